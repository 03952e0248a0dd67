// The pan-tilt bridge on the peripheral library's motor.
#include "app_sdk_porting/porting_ptz.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "boardav.h"
#include "zel_app_sdk/zel_tolk/zel_tolk.h"
#include "zel_control/log/zel_log.h"
#include "zel_db/zel_db.h"

namespace {

constexpr const char *TAG = "PORTING_PTZ";
constexpr const char *kMotorKey = "NVM.IPC:motor";
// "1" from the moment a move is sent until a position is stored with the head at rest there: a
// restart of the program in between calibrates the head (the motor start-up reads it).
constexpr const char *kAwayKey = "RAM.RUN:motor_away";

int motor_cmd_2_ptz_direction(int cmd)
{
    switch (cmd) {
    case 1:
        return ZEL_PTZ_PAN_POS;
    case 2:
        return ZEL_PTZ_PAN_NEG;
    case 3:
        return ZEL_PTZ_TILT_NEG;
    case 4:
        return ZEL_PTZ_TILT_POS;
    default:
        ZEL_LOGE(TAG, "set motor dir error, dir = %d ", cmd);
        return -1;
    }
}

// Moves the motor took from the bridge since the start (read by motion tracking), and whether the
// phone asked for a stop since the last move. A move is counted under the lock the count is read
// with, once the control call took it: a refused one never counts, and none is seen before it was
// sent. One that then fails in the motor never moved the head: when it was sent after tracking's
// last step, its callback notes it (`g_after_step`). The motor runs the moves in the order they were
// sent and ends each with one callback, so the callbacks number them as `g_moves` did; a move sent
// before the step whose failure comes only after the step went out is told apart by its number.
// Stops are sent under the lock too, so the flag always describes the last command sent. Holding
// the lock across a control call cannot deadlock: the motor's callbacks read the flag without the
// lock and neither take it nor issue a move, so a motor that holds its own lock while a callback
// runs never waits for a holder of this one.
std::mutex g_move_lock;
uint32_t g_moves = 0;
std::atomic<uint32_t> g_moves_ended{0};
// The move count when tracking's last step went out (high half) and how many moves sent after it
// failed in the motor (low half).
std::atomic<uint64_t> g_after_step{0};
std::atomic<bool> g_stop_asked{false};

// Whether the motor took a move sent since `moves` (a count at tracking's step); with g_move_lock.
bool moved_since(uint32_t moves)
{
    const uint64_t after = g_after_step.load();
    const uint32_t failed = static_cast<uint32_t>(after >> 32) == moves ? static_cast<uint32_t>(after) : 0;
    return g_moves - moves != failed;
}

// In the callback of a counted move: notes whether it failed after tracking's step; its number.
uint32_t count_end(int event)
{
    const uint32_t number = ++g_moves_ended;
    if (event != ZEL_PTZ_EVENT_FAILED)
        return number;
    uint64_t after = g_after_step.load();
    while (static_cast<int32_t>(number - static_cast<uint32_t>(after >> 32)) > 0 &&
           !g_after_step.compare_exchange_weak(after, after + 1)) {
    }
    return number;
}

// The away mark. Each move sent sets it and takes a send number; only the callback of the move sent
// last clears it: one that comes after the next move went out leaves the mark to that move. The
// senders take g_mark_lock inside g_move_lock and never across a control call; the callbacks take it
// alone.
std::mutex g_mark_lock;
uint32_t g_sends = 0;
uint32_t g_last_counted = 0;      // the number of the last counted move (as g_moves)
uint32_t g_last_counted_send = 0; // and its send number
uint32_t g_way_back_send = 0;
// The mark as last written: a go-to to the stored position is skipped only while the head rests there.
std::atomic<bool> g_away{false};
// Tracking's notice of a way back that failed in the motor.
std::atomic<void (*)(void)> g_way_back_failed{nullptr};

// Where a go-to (or the way back) was cut short by the next move, until that move's callback: when
// the next move fails, the head stays at the cut point, which is stored then. Under g_mark_lock.
struct Cut {
    bool pending = false;
    int32_t x = 0, y = 0;
};
Cut g_cut;
uint32_t g_step_send = 0; // the send number of tracking's last step, whose end tracking keeps itself

void mark_away(bool away)
{
    g_away = away;
    zel_api_db_set_value(kAwayKey, away ? "1" : "0", 1, 1);
}

// With g_move_lock held, before a move is sent: the mark set; the move's send number.
uint32_t mark_sent()
{
    std::lock_guard<std::mutex> g(g_mark_lock);
    mark_away(true);
    return ++g_sends;
}

// With g_move_lock held: the move sent as `send` was counted.
void note_counted(uint32_t send)
{
    std::lock_guard<std::mutex> g(g_mark_lock);
    g_last_counted = g_moves;
    g_last_counted_send = send;
}

// In a callback, the head at rest where its move left it: tracking's way back (`way_back`) or the
// counted move `number`. The mark is cleared unless another move was sent since.
void mark_rest(bool way_back, uint32_t number)
{
    std::lock_guard<std::mutex> g(g_mark_lock);
    const bool last = way_back ? g_way_back_send == g_sends
                               : number == g_last_counted && g_last_counted_send == g_sends;
    if (last)
        mark_away(false);
}

// Sends a move by `control` (a peripheral call) and counts it when it is taken; its result. A
// refused move sent nothing: a stop asked before it still describes the last command.
template <typename Control> int issue_move(Control control)
{
    std::lock_guard<std::mutex> g(g_move_lock);
    const uint32_t send = mark_sent();
    const int ret = control();
    if (ret == 0) {
        g_stop_asked = false;
        ++g_moves;
        note_counted(send);
    }
    return ret;
}

bool in_range(int v)
{
    return v >= 0 && v <= 100;
}

void report(int event, int angle, int elevation, int ret)
{
    char text[64];
    const int n = snprintf(text, sizeof text, "{\"ret\":%d, \"angle\":%d,\"elevation\":%d}", ret, angle, elevation);
    ZEL_LOGI(TAG, "[zel_main]motor_result: event = %d , %s\n", event, text);
    zel_tolk_send_ptz_info(text, n);
}

void store_position(const zel_ptz_result_t *result, bool save_now)
{
    char text[32];
    const int n = snprintf(text, sizeof text, "[%d,%d]", result->x, result->y);
    zel_api_db_set_value(kMotorKey, text, n, save_now ? 1 : 0);
}

void position_text(const zel_ptz_result_t *result, char *text, size_t size)
{
    snprintf(text, size, "[%d,%d]", result->x, result->y);
}

// First in every callback: a move that failed right after cutting a go-to short left the head at
// the cut point. Any other end of that move stores where it leaves the head itself.
void settle_cut(int event)
{
    Cut cut;
    {
        std::lock_guard<std::mutex> g(g_mark_lock);
        cut = g_cut;
        g_cut.pending = false;
    }
    if (!cut.pending || event != ZEL_PTZ_EVENT_FAILED)
        return;
    const zel_ptz_result_t at = {0, cut.x, cut.y};
    ZEL_LOGI(TAG, "the move after a go-to failed, set motor position = [%d,%d]", cut.x, cut.y);
    store_position(&at, true);
}

// Stores where a go-to (tracking's way back, or the counted move `number`) ended. Ended by the next
// command, the head goes on elsewhere: the position to keep is where that one leaves it (motion
// tracking's way back returns to the stored one). Ended by a stop, it stays here.
void store_goto_end(int event, const zel_ptz_result_t *result, bool way_back, uint32_t number)
{
    if (event == ZEL_PTZ_EVENT_FAILED)
        return;
    char text[32];
    position_text(result, text, sizeof text);
    if (event == ZEL_PTZ_EVENT_STOPPED && !g_stop_asked) {
        ZEL_LOGI(TAG, "go-to cut short at %s by another move, position not stored", text);
        std::lock_guard<std::mutex> g(g_mark_lock);
        if (g_sends != g_step_send)
            g_cut = Cut{true, result->x, result->y};
        return;
    }
    ZEL_LOGI(TAG, "set motor position = %s", text);
    store_position(result, true);
    mark_rest(way_back, number);
}

// Motion tracking's way back: the position is kept as a go-to's, and the phone, which asked for
// nothing, is told nothing.
void way_back_callback(int event, zel_ptz_result_t *result, void *)
{
    settle_cut(event);
    if (event == ZEL_PTZ_EVENT_FAILED) {
        if (void (*failed)(void) = g_way_back_failed.load())
            failed();
        return;
    }
    if (result)
        store_goto_end(event, result, true, 0);
}

} // namespace

int if_change_mic_gain = 0;

int ptz_control_turn(int cmd)
{
    ZEL_LOGI(TAG, "cmd:%d \n", cmd);
    const int direction = motor_cmd_2_ptz_direction(cmd);
    if (direction < 0)
        return -1;
    int32_t speed = 1;
    zel_api_ptz_prop_set(ZEL_PTZ_PROP_SPEED, &speed, sizeof speed);
    // The gain goes down before the turn starts: the motor's callback may end the turn before the
    // control call returns, and it must find the flag that tells it to restore the gain.
    ZEL_LOGI(TAG, "start ptz , close mic gain\n");
    dorvi_set_mic_gain(0);
    __atomic_store_n(&if_change_mic_gain, 1, __ATOMIC_RELEASE);
    const int ret = issue_move(
        [direction] { return zel_api_ptz_control(ZEL_PTZ_CMD_TURN, direction, nullptr, 0, PTZ_control_callback); });
    if (ret != 0 && __atomic_exchange_n(&if_change_mic_gain, 0, __ATOMIC_ACQ_REL)) {
        ZEL_LOGW(TAG, "ptz turn refused, recover  mic gain\n");
        dorvi_set_mic_gain(1);
    }
    return 0;
}

int ptz_control_stop(void)
{
    std::lock_guard<std::mutex> g(g_move_lock);
    g_stop_asked = true;
    return zel_api_ptz_control(ZEL_PTZ_CMD_STOP, -1, nullptr, 4, nullptr);
}

int ptz_control_reset(void)
{
    return ptz_control_reset_point(50, 50);
}

int ptz_control_reset_point(int x, int y)
{
    zel_ptz_point_t point = {x, y};
    return issue_move([&point] {
        return zel_api_ptz_control(ZEL_PTZ_CMD_CALIBRATE, -1, &point, sizeof point, motor_reset_callback);
    });
}

int ptz_control_goto_point(int x, int y)
{
    char target[32];
    snprintf(target, sizeof target, "[%d,%d]", x, y);
    ZEL_LOGI(TAG, "ptz move to %s\n", target);
    char saved[32];
    memset(saved, 0, sizeof saved);
    zel_api_db_get_value(kMotorKey, saved, sizeof saved);
    ZEL_LOGI(TAG, "[%s][%d]last motor position = %s", __func__, __LINE__, saved);
    // An empty saved position compares equal: without a known position the head is not sent anywhere.
    // The head is there only when it came to rest there: after a move that failed or was refused
    // (tracking's way back among them) it is elsewhere.
    if (saved[0] == '\0' || (!g_away && strncmp(saved, target, strlen(saved)) == 0)) {
        ZEL_LOGI(TAG, " gotopoint is same as Current position\xef\xbc\x8c no need to go");
        return 0;
    }
    zel_ptz_point_t point = {x, y};
    return issue_move(
        [&point] { return zel_api_ptz_control(ZEL_PTZ_CMD_GOTO, -1, &point, sizeof point, goto_point_callback); });
}

uint32_t ptz_control_send_counted(void (*send)(void *), void *arg)
{
    std::lock_guard<std::mutex> g(g_move_lock);
    const uint32_t step = mark_sent();
    {
        std::lock_guard<std::mutex> m(g_mark_lock);
        g_step_send = step;
    }
    send(arg);
    g_after_step = static_cast<uint64_t>(g_moves) << 32;
    return g_moves;
}

int ptz_control_goto_unless_moved(uint32_t moves, int x, int y, int *ret, void (*failed)(void))
{
    std::lock_guard<std::mutex> g(g_move_lock);
    if (moved_since(moves))
        return 0;
    g_way_back_failed = failed;
    const uint32_t send = mark_sent();
    {
        std::lock_guard<std::mutex> m(g_mark_lock);
        g_way_back_send = send;
    }
    zel_ptz_point_t point = {x, y};
    *ret = zel_api_ptz_control(ZEL_PTZ_CMD_GOTO, -1, &point, sizeof point, way_back_callback);
    if (*ret == 0)
        g_stop_asked = false;
    return 1;
}

int ptz_control_store_unless_moved(uint32_t moves, int x, int y)
{
    std::lock_guard<std::mutex> g(g_move_lock);
    if (moved_since(moves))
        return 0;
    const zel_ptz_result_t at = {0, x, y};
    ZEL_LOGI(TAG, "set motor position = [%d,%d]", x, y);
    store_position(&at, true);
    std::lock_guard<std::mutex> m(g_mark_lock);
    mark_away(false);
    return 1;
}

int get_current_motor_position(int *x, int *y)
{
    char saved[33];
    memset(saved, 0, sizeof saved);
    zel_api_db_get_value(kMotorKey, saved, sizeof saved);
    return sscanf(saved, "[%d,%d]", x, y);
}

uint32_t ptz_control_sends(void)
{
    std::lock_guard<std::mutex> m(g_mark_lock);
    return g_sends;
}

int ptz_control_rest_unless_sent(uint32_t sends)
{
    std::lock_guard<std::mutex> m(g_mark_lock);
    if (g_sends != sends)
        return 0;
    mark_away(false);
    return 1;
}

void PTZ_control_callback(int event, zel_ptz_result_t *result, void *)
{
    settle_cut(event);
    const uint32_t number = count_end(event);
    if (!result || event < ZEL_PTZ_EVENT_STOPPED || event > ZEL_PTZ_EVENT_FAILED)
        return;
    if (in_range(result->x) && in_range(result->y))
        report(event, 100 - result->x, 100 - result->y, result->ret);
    if (event != ZEL_PTZ_EVENT_FAILED) {
        char text[32];
        position_text(result, text, sizeof text);
        ZEL_LOGI(TAG, "motor_position = %s\n", text);
        store_position(result, false);
        if (event != ZEL_PTZ_EVENT_STOPPED || g_stop_asked)
            mark_rest(false, number);
    }
    // A turn that failed has ended too: the microphone must not stay lowered after it.
    if (__atomic_exchange_n(&if_change_mic_gain, 0, __ATOMIC_ACQ_REL)) {
        ZEL_LOGI(TAG, "ptz end, recover  mic gain\n");
        dorvi_set_mic_gain(1);
    }
}

void goto_point_callback(int event, zel_ptz_result_t *result, void *)
{
    settle_cut(event);
    const uint32_t number = count_end(event);
    if (!result)
        return;
    if (in_range(result->x) && in_range(result->y))
        report(event, result->x, result->y, result->ret);
    store_goto_end(event, result, false, number);
}

void motor_reset_callback(int event, zel_ptz_result_t *result, void *)
{
    settle_cut(event);
    const uint32_t number = count_end(event);
    if (!result || event == ZEL_PTZ_EVENT_FAILED)
        return;
    char text[32];
    position_text(result, text, sizeof text);
    ZEL_LOGI(TAG, "event:%d motor_position = %s\n", event, text);
    store_position(result, true);
    if (event != ZEL_PTZ_EVENT_STOPPED || g_stop_asked)
        mark_rest(false, number);
}

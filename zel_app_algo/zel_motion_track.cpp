// Motion tracking's two threads: "motion_track_task" turns the head one step per accepted report,
// "motion_track_back" returns it to the saved position 5 s after the last step, unless the app has
// moved the head meanwhile. Both run at most once; the stop wakes the task thread through its
// semaphore, joins both and only then destroys the semaphore. The time of the last step is monotonic
// and atomic, shared by the two threads.
#include "zel_algo.h"
#include "zel_algo_motion.h"
#include "zel_algo_state.h"
#include "zel_algo_worker.h"
#include "zel_motion_test.h"

#include "zel_control/log/zel_log.h"
#include "zel_control/thread/zel_semaphore.h"
#include "zel_control/utils/zel_parse.h"
#include "zel_db/zel_db.h"
#include "zel_peripheral.h"
#include "zelmar/zel_clock.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

// The pan-tilt bridge of the client library, when it is linked.
extern "C" uint32_t ptz_control_send_counted(void (*send)(void *), void *arg) __attribute__((weak));
extern "C" int ptz_control_goto_unless_moved(uint32_t moves, int x, int y, int *ret, void (*failed)(void))
    __attribute__((weak));
extern "C" int ptz_control_store_unless_moved(uint32_t moves, int x, int y) __attribute__((weak));

int32_t motion_track_degree[3];
int32_t motion_rect_config[4];
int32_t last_rotate_angle[3];
int32_t angle_h_src[8] = {10, 20, 25, 30, 35, 45, 50, 60};
int32_t angle_h_dst[8] = {20, 30, 40, 50, 60, 70, 80, 90};

namespace {

using algo::kTag;

constexpr int kDeadZoneH = 9;
constexpr int kDeadZoneV = 3;
constexpr int64_t kMinMoveGapMs = 100;
constexpr int64_t kBackAfterMs = 4999; // more than this after the last step
constexpr auto kBackCheck = std::chrono::milliseconds(500);
constexpr int64_t kMaxBackPauseMs = 5 * 60 * 1000; // the longest pause between two failed ways back
constexpr float kStepFactor = 0.8f;

constexpr int64_t kUnknown = -1;

int64_t pack_point(const zel_ptz_result_t &r)
{
    return static_cast<int64_t>(static_cast<uint32_t>(r.x)) << 32 | static_cast<uint32_t>(r.y);
}

struct Tracking {
    std::mutex life; // one start or stop at a time
    bool started = false;
    std::mutex data; // the exported angles and rectangle, and the semaphore's existence
    semaphore_t *wake = nullptr;
    std::atomic<int> run{1};
    std::atomic<int> on{0}; // the tracking switch
    std::atomic<int64_t> last_move_ms{0}; // monotonic; 0 while the head is home
    std::atomic<uint32_t> bridge_moves_at_step{0};
    std::atomic<int64_t> step_end{kUnknown}; // where the last step left the head (pack_point)
    std::atomic<int> steps_turning{0};        // steps the motor took whose callback has not come yet
    std::atomic<uint8_t> state{0};
    std::atomic<int> back_failures{0}; // ways back refused or failed since the last step
    int32_t speed = 2;
    algo::Worker task;
    algo::Worker back;
};

Tracking &tracking()
{
    static Tracking *t = new Tracking; // lives for the process, like the threads it may leave running
    return *t;
}

std::atomic<int64_t> g_clock_offset_ms{0};

int64_t now_ms()
{
    return time_monotonic_ms() + g_clock_offset_ms.load(std::memory_order_relaxed);
}

void ptz_done(int, zel_ptz_result_t *, void *) {}

// A step's callback: notes where the head stopped (unknown when the motor failed).
void step_done(int event, zel_ptz_result_t *result, void *)
{
    Tracking &t = tracking();
    if (result)
        t.step_end = event == ZEL_PTZ_EVENT_FAILED ? kUnknown : pack_point(*result);
    --t.steps_turning;
}

// Sends one step; its callback is counted until it comes.
void send_step_move(int direction, int32_t degrees)
{
    Tracking &t = tracking();
    ++t.steps_turning;
    if (zel_api_ptz_control(ZEL_PTZ_CMD_STEP, direction, &degrees, sizeof degrees, step_done) != 0)
        --t.steps_turning;
}

// The way back was refused or failed in the motor: the head is still away, and the way back falls
// due again at the next turn, then after pauses that double up to kMaxBackPauseMs (a head that keeps
// failing is not driven twice a second for ever), unless a step came since (it starts its own 5 s).
// When tracking has ended meanwhile (an upgrade stops it while the way back turns the head), no
// thread is left to try again and the away mark is lost at the upgrade's reboot: the next start
// calibrates the head. The mark is set first, so an end that has not yet looked at it sees it.
void way_back_due_again()
{
    Tracking &t = tracking();
    const int failures = std::min(t.back_failures++, 20);
    const int64_t pause = failures == 0 ? 0 : std::min(int64_t{kBackCheck.count()} << failures, kMaxBackPauseMs);
    int64_t home = 0;
    const bool due = t.last_move_ms.compare_exchange_strong(home, now_ms() - kBackAfterMs - 1 + pause);
    if (due)
        t.state = 1;
    if (!t.run) {
        ZEL_LOGW(kTag, "[motion_track] the way back failed after tracking ended, the next start calibrates the head \n");
        zel_api_db_set_value("NVM.IPC:motor_auto_ota_flag", "0", 1, 1);
    } else if (due) {
        ZEL_LOGE(kTag, "[motion_track] the way back did not happen, tried again \n");
    }
}

// Sends the head to `home` unless the bridge issued a move since `moves`; whether it was sent.
bool go_home_unless_moved(uint32_t moves, zel_ptz_point_t home, int *ret)
{
    if (ptz_control_goto_unless_moved)
        return ptz_control_goto_unless_moved(moves, home.x, home.y, ret, way_back_due_again) != 0;
    *ret = zel_api_ptz_control(ZEL_PTZ_CMD_GOTO, -1, &home, sizeof home, ptz_done);
    return true;
}

// The head stays where tracking left it: that is the position to keep, unless the app moved it since
// (its move stores where it ends). False when where the step left the head is not known, a step
// still turning it among them.
bool keep_step_end(Tracking &t)
{
    const bool turning = t.steps_turning != 0;
    const int64_t at = t.step_end.exchange(kUnknown);
    if (at == kUnknown || turning || !ptz_control_store_unless_moved)
        return false;
    ptz_control_store_unless_moved(t.bridge_moves_at_step, static_cast<int32_t>(at >> 32),
                                   static_cast<int32_t>(at & 0xffffffff));
    return true;
}

void motion_track_rotate(int32_t pan, int32_t tilt)
{
    Tracking &t = tracking();
    // Until the way back (or the app's next move) stores where the head stands: a restart of the
    // program meanwhile calibrates the head.
    zel_api_db_set_value("RAM.RUN:motor_away", "1", 1, 1);
    zel_api_ptz_prop_set(ZEL_PTZ_PROP_SPEED, &t.speed, sizeof t.speed);
    if (pan != 0)
        send_step_move(pan > 0 ? ZEL_PTZ_PAN_POS : ZEL_PTZ_PAN_NEG, std::abs(pan));
    if (tilt != 0)
        send_step_move(tilt > 0 ? ZEL_PTZ_TILT_POS : ZEL_PTZ_TILT_NEG, std::abs(tilt));
}

struct Step {
    int32_t pan, tilt;
};

void send_step(void *arg)
{
    const Step *step = static_cast<const Step *>(arg);
    motion_track_rotate(step->pan, step->tilt);
}

void track_report()
{
    Tracking &t = tracking();
    int32_t h, v;
    {
        std::lock_guard<std::mutex> g(t.data);
        h = motion_track_degree[0];
        v = motion_track_degree[1];
    }
    ZEL_LOGI(kTag, "rotate_buf = [%d,%d]===\n", h, v);
    if (std::abs(h) <= kDeadZoneH && std::abs(v) <= kDeadZoneV)
        return;
    const int64_t last = t.last_move_ms.load();
    if (last != 0 && now_ms() - last <= kMinMoveGapMs) {
        ZEL_LOGE(kTag, "motor is alerady running\n");
        return;
    }
    if (get_power_status() == 0)
        return;
    int32_t pan = 0, tilt = 0;
    if (std::abs(v) > kDeadZoneV && h >= -kDeadZoneH && h <= kDeadZoneH)
        tilt = static_cast<int32_t>(static_cast<float>(v) * kStepFactor);
    else
        pan = static_cast<int32_t>(static_cast<float>(h) * kStepFactor);
    // The bridge's count goes with the step: a phone's move sent just after it is never taken for
    // tracking's own, and one sent just before is one the step cut short.
    Step step{-pan, tilt};
    if (ptz_control_send_counted)
        t.bridge_moves_at_step = ptz_control_send_counted(send_step, &step);
    else
        send_step(&step);
    t.last_move_ms = now_ms();
    t.back_failures = 0;
    t.state = 1;
}

void motion_track_task_thread()
{
    prctl(PR_SET_NAME, "motion_track_task", 0, 0, 0);
    ZEL_LOGI(kTag, "motion_track_task_thread start");
    Tracking &t = tracking();
    semaphore_t *wake = t.wake; // destroyed only after this thread has ended
    while (t.run) {
        const int ret = semaphore_wait(wake, -1);
        if (ret != 0) {
            ZEL_LOGE(kTag, "motion_track_task: waiting for a report failed (%d), tracking ends", ret);
            break;
        }
        if (!t.run)
            break;
        track_report();
    }
    ZEL_LOGI(kTag, "motion_track_task thread exit\n");
}

void go_back()
{
    Tracking &t = tracking();
    int64_t last = t.last_move_ms.load();
    if (last == 0 || now_ms() - last <= kBackAfterMs)
        return;
    char power[16];
    memset(power, 0, sizeof power);
    if (zel_api_db_get_value("NVM.IPC:power", power, sizeof power) == 0 && atoi(power) == 0) {
        if (t.last_move_ms.compare_exchange_strong(last, 0)) {
            ZEL_LOGI(kTag, "Current power is off, no need to run back \n");
            keep_step_end(t);
        }
        return;
    }
    // A step made meanwhile starts its own 5 s.
    if (!t.last_move_ms.compare_exchange_strong(last, 0))
        return;
    // Where the head goes from here is stored by the way back or by the app's move; a later step the
    // motor refuses leaves it there.
    t.step_end = kUnknown;
    char motor[16];
    memset(motor, 0, sizeof motor);
    zel_api_db_get_value("NVM.IPC:motor", motor, sizeof motor);
    if (motor[0] == '\0')
        return;
    zel_ptz_point_t home{};
    if (zel_parse_position(motor, &home.x, &home.y) != 0) {
        ZEL_LOGE(kTag, "[motion_track] NVM.IPC:motor \"%s\" is not a position, the head stays \n", motor);
        return;
    }
    // The phone moved the head since (a favourite area, a turn): it stays where that move takes it.
    // The state goes to 0 before the move: a failure noticed at once sets it back.
    const uint8_t state = t.state.exchange(0);
    int ret = 0;
    if (!go_home_unless_moved(t.bridge_moves_at_step, home, &ret)) {
        t.state = state;
        ZEL_LOGI(kTag, "[motion_track] the head was moved by the app meanwhile, no need to run back \n");
        return;
    }
    ZEL_LOGI(kTag, "[motion_track] motor rotate back to [%d,%d] ret = %d \n", home.x, home.y, ret);
    if (ret != 0)
        way_back_due_again();
}

void motion_track_back_thread()
{
    prctl(PR_SET_NAME, "motion_track_back", 0, 0, 0);
    ZEL_LOGI(kTag, "motion_track_back_thread start");
    Tracking &t = tracking();
    while (t.back.pause(kBackCheck) && t.run)
        go_back();
}

// Posts the task thread's semaphore when tracking is on; with `data` held.
void wake_task(Tracking &t)
{
    if (t.on && t.wake)
        semaphore_post(t.wake);
}

// Ends both threads: the semaphore's post releases the task thread, and the semaphore goes only once
// no thread can wait on it.
void end_threads(Tracking &t)
{
    t.run = 0;
    semaphore_post(t.wake);
    t.task.stop();
    t.back.stop();
    std::lock_guard<std::mutex> g(t.data);
    semaphore_destory(t.wake);
    t.wake = nullptr;
}

} // namespace

extern "C" {

int motion_track_init(void)
{
    Tracking &t = tracking();
    std::lock_guard<std::mutex> life(t.life);
    if (t.started)
        return 0;
    {
        std::lock_guard<std::mutex> g(t.data);
        memset(motion_track_degree, 0, sizeof motion_track_degree);
        memset(motion_rect_config, 0, sizeof motion_rect_config);
        memset(last_rotate_angle, 0, sizeof last_rotate_angle);
        t.wake = semaphore_init(0);
    }
    if (!t.wake) {
        ZEL_LOGE(kTag, "motion_track_init: no semaphore");
        return -1;
    }
    t.run = 1;
    t.last_move_ms = 0;
    t.back_failures = 0;
    t.state = 0;
    if (t.task.start(motion_track_task_thread) != 0 || t.back.start(motion_track_back_thread) != 0) {
        ZEL_LOGE(kTag, "motion_track_init: a tracking thread cannot start");
        end_threads(t);
        return -1;
    }
    t.started = true;
    return 0;
}

int motion_task_exit(void)
{
    Tracking &t = tracking();
    std::lock_guard<std::mutex> life(t.life);
    if (!t.started)
        return 0;
    end_threads(t);
    t.started = false;
    // Ended with the way back still due (an upgrade stops tracking, and its reboot forgets the away
    // mark kept in RAM): the head stays where the step left it, which is stored; when that is not
    // known, the next start must calibrate rather than trust the stored position.
    if (t.last_move_ms.exchange(0) != 0 && !keep_step_end(t)) {
        ZEL_LOGW(kTag, "[motion_track] the head's position is not known, the next start calibrates it \n");
        zel_api_db_set_value("NVM.IPC:motor_auto_ota_flag", "0", 1, 1);
    }
    return 0;
}

int motion_track_mode_config(int on)
{
    Tracking &t = tracking();
    std::lock_guard<std::mutex> g(t.data);
    t.on = on;
    return 0;
}

int get_tracking_state(void)
{
    return tracking().state;
}

void motion_track_angle_config(const zel_algo_angle_t *angles)
{
    if (!angles)
        return;
    Tracking &t = tracking();
    std::lock_guard<std::mutex> g(t.data);
    motion_track_degree[0] = angles->h;
    motion_track_degree[1] = angles->v;
    wake_task(t);
}

int motion_track_coordinate_config(int x, int y, int w, int h)
{
    Tracking &t = tracking();
    std::lock_guard<std::mutex> g(t.data);
    motion_rect_config[0] = x;
    motion_rect_config[1] = y;
    motion_rect_config[2] = x + w;
    motion_rect_config[3] = y + h;
    wake_task(t);
    return 0;
}

int motion_track_calcu_rotate_angle(int *h, int *v)
{
    int32_t rect[4];
    {
        std::lock_guard<std::mutex> g(tracking().data);
        memcpy(rect, motion_rect_config, sizeof rect);
    }
    if (cal_h_v_degree(h, v, rect[0], rect[1], rect[2], rect[3]) != 0)
        return 0;
    if (*h != 0)
        *v = 0;
    ZEL_LOGI(kTag, "rotate angle h = %d, v = %d", *h, *v);
    return 0;
}

int cal_h_v_degree(int *h, int *v, float x1, float y1, float x2, float y2)
{
    if (!h || !v) {
        ZEL_LOGE(kTag, "cal_h_v_degree: no output");
        return -1;
    }
    const float cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
    const float nx = (cx - 160) * 2 / 320, ny = (cy - 96) * 2 / 192;
    const float tx = static_cast<float>(nx * 2.56 / 2.6856);
    const float ty = static_cast<float>(ny * 1.44 / 3.3888);
    *h = static_cast<int>(std::atan(static_cast<double>(tx)) * 180 / 3.14159265 + 0.5);
    *v = static_cast<int>(std::atan(static_cast<double>(ty)) * 180 / 3.14159265 + 0.5);
    return 0;
}

} // extern "C"

void zel_motion_test_advance_ms(int64_t ms)
{
    g_clock_offset_ms += ms;
}

// The phone's side of the running program, through the P2P service's hooks with the session's calls
// recorded by the test (the service's test header): pan-tilt commands move the simulated head and
// answer with the stored position, motion tracking's way back does not undo a go-to asked for
// meanwhile and leaves the stored position where the head stands, cruise queries answer on 513
// without taking over where pan-tilt reports go, talk-back audio reaches the speaker as the tone it
// carried, and the SDK's snapshot callback gives a JPEG only while the camera is on and never
// leaves the SDK memory to free.
#include "zel_client_fixture.h"

#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/p2p/ko_p2p_test.h"
#include "app_sdk_porting/porting_ptz.h"
#include "boardav_test.h"
#include "zel_algo_motion.h"
#include "zel_motion_test.h"
#include "zel_peripheral_test.h"

namespace clienttest {
namespace {

struct Sent {
    int cmd;
    std::string payload;
};

// Stands for a phone's session: the service's calls on it go to the recording table below.
vasq_session *const kPhone = reinterpret_cast<vasq_session *>(uintptr_t{0x1000});
std::mutex g_sink_lock;
std::function<void(int, const std::string &)> g_sink;

int record_cmd(vasq_session *, int code, const void *data, int length)
{
    std::lock_guard<std::mutex> g(g_sink_lock);
    if (g_sink)
        g_sink(code, std::string(static_cast<const char *>(data), static_cast<size_t>(length)));
    return 0;
}
int send_ok(vasq_session *, const vasq_frame_info *, const void *) { return 0; }
int query_empty(vasq_session *, int, void *out)
{
    if (out)
        memset(out, 0, sizeof(int));
    return 0;
}
void close_none(vasq_session *) {}
int statistics_ok(vasq_session *, int, const void *, int) { return 0; }
int rdt_ok(vasq_session *, const void *, int) { return 0; }
const ko_p2p::session_ops kRecordingOps = {send_ok, record_cmd, query_empty, close_none, statistics_ok, rdt_ok};

// The app client's command callback with exactly `payload` (a heap copy of its bytes, nothing after
// them), as the service hands a command it does not handle itself; its result.
int phone_command(int session, int cmd, const std::string &payload)
{
    std::unique_ptr<char[]> bytes(new char[payload.size() ? payload.size() : 1]);
    payload.copy(bytes.get(), payload.size());
    return ko_p2p::g_vasq_ctrl.param.user_recv_cmd(session, cmd, bytes.get(), static_cast<int>(payload.size()));
}

bool phone_connect()
{
    void *user = nullptr;
    return vasq_on_connect(kPhone, &user) == 0;
}

void phone_audio(const uint8_t *data, int length)
{
    vasq_frame_info header{};
    header.codec_id = 1032;
    vasq_on_audio_data(kPhone, &header, reinterpret_cast<const char *>(data), length, nullptr);
}

class ClientP2p : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_EQ(zel_tolk_p2p_init(), 0);
        ASSERT_TRUE(ko_p2p::g_vasq_ctrl.alive.load());
        {
            std::lock_guard<std::mutex> g(g_sink_lock);
            g_sink = [this](int cmd, const std::string &payload) {
                std::lock_guard<std::mutex> g(lock_);
                sent_.push_back({cmd, payload});
            };
        }
        ko_p2p_test_use_session_ops(&kRecordingOps);
        ASSERT_TRUE(phone_connect());
    }
    void TearDown() override
    {
        ClientTest::TearDown();
        ko_p2p_test_use_session_ops(nullptr);
        std::lock_guard<std::mutex> g(g_sink_lock);
        g_sink = nullptr;
    }

    std::vector<Sent> sent()
    {
        std::lock_guard<std::mutex> g(lock_);
        return sent_;
    }
    bool wait_sent(size_t n)
    {
        return zeltest::wait_until([&] { return sent().size() >= n; }, 10s);
    }

    std::mutex lock_;
    std::vector<Sent> sent_;
};

TEST_F(ClientP2p, PositionQueryAnswersWithTheStoredPosition)
{
    ASSERT_EQ(zel_api_db_set_value("NVM.IPC:motor", "[30,70]", 7, 0), 0);
    const char query[] = R"({"operation":6})";
    EXPECT_EQ(vasq_on_cmd(kPhone, 274, query, sizeof query - 1, nullptr), -1) << "passed on to the app client";
    ASSERT_TRUE(wait_sent(1));
    EXPECT_EQ(sent()[0].cmd, 275);
    EXPECT_EQ(sent()[0].payload, R"({"ret":0, "angle":30,"elevation":70})");
}

TEST_F(ClientP2p, TurnMovesTheHeadWithTheMicrophoneLowered)
{
    const periph_head_state start = periph_test_head();
    EXPECT_EQ(phone_command(0, 274, R"({"operation":1})"), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return periph_test_head().moving; }, 5s));
    EXPECT_EQ(board_test_mic_gain(), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return periph_test_head().x != start.x; }, 5s));
    EXPECT_EQ(ptz_control_stop(), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return board_test_mic_gain() == 1; }, 5s)) << "the end restores it";
    ASSERT_TRUE(wait_sent(1)) << "the turn's end is reported";
    EXPECT_EQ(sent().back().cmd, 275);
    char stored[32] = {};
    EXPECT_EQ(zel_api_db_get_value("NVM.IPC:motor", stored, sizeof stored), 0);
    EXPECT_EQ(ptz_control_turn(9), -1);
}

// The gain calls the board saw, in order.
std::vector<std::string> gain_calls()
{
    std::vector<std::string> out;
    for (const std::string &call : board_test_calls())
        if (call.rfind("dorvi_set_mic_gain", 0) == 0)
            out.push_back(call);
    return out;
}

TEST_F(ClientP2p, AFailedOrRefusedTurnStillRestoresTheMicrophone)
{
    board_test_clear_calls();
    periph_test_fail_next_move();
    EXPECT_EQ(phone_command(0, 274, R"({"operation":3})"), 0);
    const std::vector<std::string> lowered_then_restored = {"dorvi_set_mic_gain(0)", "dorvi_set_mic_gain(1)"};
    ASSERT_TRUE(zeltest::wait_until([&] { return gain_calls() == lowered_then_restored; }, 5s));
    EXPECT_EQ(board_test_mic_gain(), 1);
    EXPECT_EQ(if_change_mic_gain, 0);

    board_test_clear_calls();
    periph_test_fail("zel_api_ptz_control", -1);
    EXPECT_EQ(ptz_control_turn(2), 0);
    EXPECT_EQ(gain_calls(), lowered_then_restored) << "a refused turn gives the gain back at once";
    EXPECT_EQ(board_test_mic_gain(), 1);
}

TEST_F(ClientP2p, ATurnThatEndsAtOnceAtAnEndStopRestoresTheMicrophone)
{
    zel_ptz_point_t edge = {100, 50};
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_POSITION, &edge, sizeof edge), 0);
    board_test_clear_calls();
    EXPECT_EQ(ptz_control_turn(1), 0) << "pan positive, already at the end";
    const std::vector<std::string> lowered_then_restored = {"dorvi_set_mic_gain(0)", "dorvi_set_mic_gain(1)"};
    ASSERT_TRUE(zeltest::wait_until([&] { return gain_calls() == lowered_then_restored; }, 5s));
    EXPECT_EQ(board_test_mic_gain(), 1);
    EXPECT_EQ(if_change_mic_gain, 0);
}

std::string head_at()
{
    const periph_head_state h = periph_test_head();
    return "[" + std::to_string(std::lround(h.x)) + "," + std::to_string(std::lround(h.y)) + "]";
}

std::string stored_position()
{
    char text[32] = {};
    zel_api_db_get_value("NVM.IPC:motor", text, sizeof text);
    return text;
}

// One tracking step towards an object `h` degrees off the picture's centre, and the head at rest.
void track_step(int h)
{
    zel_motion_test_advance_ms(200);
    const zel_algo_angle_t object = {0, h, 0};
    motion_track_angle_config(&object);
    ASSERT_TRUE(zeltest::wait_until([] { return periph_test_head().moving; }, 5s));
    ASSERT_TRUE(zeltest::wait_until([] { return !periph_test_head().moving; }, 5s));
}

// Waits out two checks of tracking's way back and the moves they may start.
void after_way_back()
{
    std::this_thread::sleep_for(zeltest::scaled(1100ms));
    ASSERT_TRUE(zeltest::wait_until([] { return !periph_test_head().moving; }, 10s));
}

// The head at rest at its stored home [50,50], and tracking on.
void track_from_home()
{
    const zel_ptz_point_t home = {50, 50};
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_POSITION, const_cast<zel_ptz_point_t *>(&home), sizeof home), 0);
    ASSERT_EQ(zel_api_db_set_value("NVM.IPC:motor", "[50,50]", 7, 0), 0);
    ASSERT_EQ(motion_track_init(), 0);
    ASSERT_EQ(motion_track_mode_config(1), 0);
}

TEST_F(ClientP2p, AGoToJustAfterATrackingStepEndsThereAndIsStored)
{
    ASSERT_NO_FATAL_FAILURE(track_from_home());
    ASSERT_NO_FATAL_FAILURE(track_step(-40));

    zel_motion_test_advance_ms(4800);
    ASSERT_EQ(ptz_control_goto_point(90, 80), 0); // a favourite area
    zel_motion_test_advance_ms(300);              // the way back falls due while the head turns
    ASSERT_NO_FATAL_FAILURE(after_way_back());
    EXPECT_EQ(head_at(), "[90,80]");
    EXPECT_EQ(stored_position(), "[90,80]");

    // A step that cuts a go-to short: the way back returns to the stored area, and the position
    // where the go-to was cut is not kept.
    ASSERT_EQ(ptz_control_goto_point(10, 10), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(track_step(40));
    zel_motion_test_advance_ms(5100);
    ASSERT_NO_FATAL_FAILURE(after_way_back());
    EXPECT_EQ(head_at(), "[90,80]");
    EXPECT_EQ(stored_position(), "[90,80]");

    // A favourite the head refuses (outside its travel) moves nothing: the way back still comes.
    ASSERT_NO_FATAL_FAILURE(track_step(40));
    EXPECT_NE(ptz_control_goto_point(300, 40), 0);
    zel_motion_test_advance_ms(5100);
    ASSERT_NO_FATAL_FAILURE(after_way_back());
    EXPECT_EQ(head_at(), "[90,80]");

    // Nor does one that stalls in the motor.
    ASSERT_NO_FATAL_FAILURE(track_step(40));
    periph_test_fail_next_move();
    ASSERT_EQ(ptz_control_goto_point(50, 50), 0);
    zel_motion_test_advance_ms(5100);
    ASSERT_NO_FATAL_FAILURE(after_way_back());
    EXPECT_EQ(head_at(), "[90,80]");
    EXPECT_EQ(stored_position(), "[90,80]");
    EXPECT_EQ(motion_task_exit(), 0);
}

// The way back the motor fails, or whose control call is refused, comes again at a later turn; until
// the head is home a go-to to the stored home is sent, not skipped as "already there".
TEST_F(ClientP2p, AWayBackThatFailsOrIsRefusedBringsTheHeadHomeLater)
{
    ASSERT_NO_FATAL_FAILURE(track_from_home());
    ASSERT_NO_FATAL_FAILURE(track_step(-40));
    const std::string away = head_at();
    ASSERT_NE(away, "[50,50]");
    periph_test_fail("zel_api_ptz_control", -1, 1);
    zel_motion_test_advance_ms(5100);
    ASSERT_NO_FATAL_FAILURE(after_way_back());
    EXPECT_EQ(head_at(), "[50,50]") << "refused once, sent again";

    ASSERT_NO_FATAL_FAILURE(track_step(-40));
    int32_t slow = 1;
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_SPEED, &slow, sizeof slow), 0);
    periph_test_fail_next_move();
    periph_test_clear_calls();
    zel_motion_test_advance_ms(5100);
    ASSERT_TRUE(zeltest::wait_until([] { return !periph_test_calls().empty(); }, 5s)) << "the way back is sent";
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(motion_task_exit(), 0); // no later turn: only the phone can bring the head home now
    ASSERT_EQ(head_at(), away);
    ASSERT_EQ(ptz_control_goto_point(50, 50), 0);
    EXPECT_TRUE(zeltest::wait_until([] { return head_at() == "[50,50]" && !periph_test_head().moving; }, 10s))
        << "the go-to home is not skipped";
}

// A head that keeps refusing its way back is asked again after growing pauses, not twice a second for
// ever; once it takes moves again the way back brings it home.
TEST_F(ClientP2p, AWayBackRefusedAgainAndAgainIsPacedAndStillComesHome)
{
    ASSERT_NO_FATAL_FAILURE(track_from_home());
    ASSERT_NO_FATAL_FAILURE(track_step(-40));
    periph_test_fail("zel_api_ptz_control", -1, 1000);
    periph_test_clear_calls();
    zel_motion_test_advance_ms(5100);
    std::this_thread::sleep_for(4s);
    size_t tries = 0;
    for (const std::string &call : periph_test_calls())
        tries += call.rfind("zel_api_ptz_control(3,", 0) == 0;
    EXPECT_LE(tries, 4u) << "tried at 0, 1 and 3 s, not every 500 ms";
    periph_test_fail("zel_api_ptz_control", 0, 1); // takes moves again
    zel_motion_test_advance_ms(10 * 60 * 1000);
    EXPECT_TRUE(zeltest::wait_until([] { return head_at() == "[50,50]" && !periph_test_head().moving; }, 10s));
    EXPECT_EQ(motion_task_exit(), 0);
}

// Tracking ends (an automatic upgrade) while its last step still turns the head: the boot after the
// upgrade either calibrates or is told where that step leaves the head.
TEST_F(ClientP2p, TrackingEndedDuringAStepKeepsWhereThatStepLeavesTheHead)
{
    ASSERT_NO_FATAL_FAILURE(track_from_home());
    ASSERT_NO_FATAL_FAILURE(track_step(-40));
    ASSERT_EQ(zel_api_db_set_value("NVM.IPC:motor_auto_ota_flag", "1", 1, 1), 0); // "start_auto_ota"
    zel_motion_test_advance_ms(200);
    const zel_algo_angle_t object = {0, -40, 0};
    motion_track_angle_config(&object);
    ASSERT_TRUE(zeltest::wait_until([] { return periph_test_head().moving; }, 5s));
    ASSERT_EQ(motion_task_exit(), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return !periph_test_head().moving; }, 5s));
    char flag[8] = {};
    zel_api_db_get_value("NVM.IPC:motor_auto_ota_flag", flag, sizeof flag);
    EXPECT_TRUE(std::string(flag) == "0" || stored_position() == head_at())
        << "flag " << flag << ", stored " << stored_position() << ", head at " << head_at();
}

// Tracking ends (an automatic upgrade) while its way back waits for the motor, which then fails it: no
// turn is left to try again and the away mark is lost at the reboot, so the boot after it calibrates.
TEST_F(ClientP2p, AWayBackFailingAfterTrackingEndedLetsTheNextStartCalibrate)
{
    ASSERT_NO_FATAL_FAILURE(track_from_home());
    ASSERT_NO_FATAL_FAILURE(track_step(-40));
    ASSERT_EQ(zel_api_db_set_value("NVM.IPC:motor_auto_ota_flag", "1", 1, 1), 0); // "start_auto_ota"
    // A slow move whose callback, when the way back cuts it, holds the motor until let go.
    static std::atomic<int> held;
    held = 0;
    const auto hold = [](int event, zel_ptz_result_t *, void *) {
        if (event != ZEL_PTZ_EVENT_STOPPED)
            return;
        held = 1;
        zeltest::wait_until([] { return held == 2; }, 10s);
    };
    int32_t slow = 1;
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_SPEED, &slow, sizeof slow), 0);
    zel_ptz_point_t corner = {0, 0};
    const double away_x = periph_test_head().x;
    ASSERT_EQ(zel_api_ptz_control(ZEL_PTZ_CMD_GOTO, -1, &corner, sizeof corner, hold), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return periph_test_head().x != away_x; }, 5s));
    periph_test_fail_next_move();
    zel_motion_test_advance_ms(5100);
    const bool sent = zeltest::wait_until([] { return held == 1; }, 5s);
    EXPECT_EQ(motion_task_exit(), 0);
    held = 2;
    ASSERT_TRUE(sent) << "the way back is sent";
    EXPECT_TRUE(zeltest::wait_until(
        [] {
            char flag[8] = {};
            zel_api_db_get_value("NVM.IPC:motor_auto_ota_flag", flag, sizeof flag);
            return std::string(flag) == "0";
        },
        5s));
}

// A favourite cut short by a favourite the motor fails: the head stays where the first one stopped,
// and that is what is stored.
TEST_F(ClientP2p, AFavouriteCutByAFavouriteThatFailsStoresWhereTheHeadStopped)
{
    const zel_ptz_point_t home = {50, 50};
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_POSITION, const_cast<zel_ptz_point_t *>(&home), sizeof home), 0);
    ASSERT_EQ(zel_api_db_set_value("NVM.IPC:motor", "[50,50]", 7, 0), 0);
    int32_t slow = 1;
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_SPEED, &slow, sizeof slow), 0);
    ASSERT_EQ(ptz_control_goto_point(90, 50), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return periph_test_head().x > 60; }, 10s));
    periph_test_fail_next_move();
    ASSERT_EQ(ptz_control_goto_point(20, 50), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return !periph_test_head().moving; }, 5s));
    ASSERT_NE(head_at(), "[50,50]");
    EXPECT_TRUE(zeltest::wait_until([] { return stored_position() == head_at(); }, 5s)) << stored_position();

    // Stopped by the phone, with a favourite the control call refuses right after: stored too.
    ASSERT_EQ(ptz_control_goto_point(90, 50), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return periph_test_head().moving; }, 5s));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(ptz_control_stop(), 0);
    periph_test_fail("zel_api_ptz_control", -1);
    EXPECT_NE(ptz_control_goto_point(20, 50), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return !periph_test_head().moving; }, 5s));
    EXPECT_TRUE(zeltest::wait_until([] { return stored_position() == head_at(); }, 5s)) << stored_position();
}

std::atomic<bool> g_hold_head{false};
std::atomic<bool> g_head_held{false};

// A completion callback that keeps the motor's thread until the test lets it go.
void hold_head(int, zel_ptz_result_t *, void *)
{
    g_head_held = true;
    while (g_hold_head)
        std::this_thread::sleep_for(1ms);
}

TEST_F(ClientP2p, AGoToSentBeforeATrackingStepThatFailsAfterItDoesNotCancelTheWayBack)
{
    ASSERT_NO_FATAL_FAILURE(track_from_home());
    // The motor reports the go-to's failure only once the step is on its way.
    g_hold_head = true;
    zel_ptz_point_t here = {50, 50};
    ASSERT_EQ(zel_api_ptz_control(ZEL_PTZ_CMD_GOTO, -1, &here, sizeof here, hold_head), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return g_head_held.load(); }, 5s));
    periph_test_fail_next_move();
    ASSERT_EQ(ptz_control_goto_point(80, 50), 0);
    periph_test_clear_calls();
    zel_motion_test_advance_ms(200);
    const zel_algo_angle_t object = {0, -40, 0};
    motion_track_angle_config(&object);
    ASSERT_TRUE(zeltest::wait_until([] { return !periph_test_calls().empty(); }, 5s)) << "the step is sent";
    g_hold_head = false;
    ASSERT_TRUE(zeltest::wait_until([] { return periph_test_head().x > 55 && !periph_test_head().moving; }, 5s));

    zel_motion_test_advance_ms(5100);
    ASSERT_NO_FATAL_FAILURE(after_way_back());
    EXPECT_EQ(head_at(), "[50,50]") << "the head went nowhere for the go-to: tracking takes it back";
    EXPECT_EQ(stored_position(), "[50,50]");
    EXPECT_EQ(motion_task_exit(), 0);
}

TEST_F(ClientP2p, AMoveSentWhileTheLastOnesArrivalIsStoredStaysMarkedAway)
{
    const char query[] = R"({"operation":6})";
    EXPECT_EQ(vasq_on_cmd(kPhone, 274, query, sizeof query - 1, nullptr), -1);
    ASSERT_TRUE(wait_sent(1));
    // The go-to's arrival is reported, then stored: the phone's next go-to comes in between.
    static std::atomic<bool> reported{false}, hold{true};
    {
        std::lock_guard<std::mutex> g(g_sink_lock);
        g_sink = [](int, const std::string &payload) {
            if (payload.find("\"angle\":80") == std::string::npos)
                return;
            reported = true;
            while (hold)
                std::this_thread::sleep_for(1ms);
        };
    }
    ASSERT_EQ(ptz_control_goto_point(80, 50), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return reported.load(); }, 5s));
    int32_t slow = 1;
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_SPEED, &slow, sizeof slow), 0);
    ASSERT_EQ(ptz_control_goto_point(20, 50), 0);
    hold = false;
    ASSERT_TRUE(zeltest::wait_until([] { return stored_position() == "[80,50]"; }, 5s));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(periph_test_head().moving);
    char away[8] = {};
    zel_api_db_get_value("RAM.RUN:motor_away", away, sizeof away);
    EXPECT_STREQ(away, "1") << "a restart now must calibrate: the head is on its way to [20,50]";
}

TEST_F(ClientP2p, TheHeadStoppedOnTrackingsWayBackOrLeftAsleepIsWhereTheStoredPositionSays)
{
    ASSERT_NO_FATAL_FAILURE(track_from_home());
    for (int step = 0; step < 3; ++step)
        ASSERT_NO_FATAL_FAILURE(track_step(-40));
    int32_t slow = 1; // the phone's stop comes half way
    ASSERT_EQ(zel_api_ptz_prop_set(ZEL_PTZ_PROP_SPEED, &slow, sizeof slow), 0);
    zel_motion_test_advance_ms(5100);
    ASSERT_TRUE(zeltest::wait_until([] { return periph_test_head().moving; }, 5s));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(ptz_control_stop(), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return !periph_test_head().moving; }, 5s));
    ASSERT_NE(head_at(), "[50,50]");
    EXPECT_TRUE(zeltest::wait_until([] { return stored_position() == head_at(); }, 5s)) << stored_position();
    char away[8] = {};
    zel_api_db_get_value("RAM.RUN:motor_away", away, sizeof away);
    EXPECT_STREQ(away, "0") << "a restart now needs no calibration";
    ASSERT_EQ(ptz_control_goto_point(50, 50), 0);
    EXPECT_TRUE(zeltest::wait_until([] { return head_at() == "[50,50]" && !periph_test_head().moving; }, 10s))
        << "a favourite at the old home is not skipped";

    // Asleep when the way back falls due: the head stays where tracking left it.
    ASSERT_NO_FATAL_FAILURE(track_step(-40));
    ASSERT_EQ(zel_api_db_set_value("NVM.IPC:power", "0", 1, 0), 0);
    zel_motion_test_advance_ms(5100);
    ASSERT_NO_FATAL_FAILURE(after_way_back());
    EXPECT_NE(head_at(), "[50,50]");
    EXPECT_TRUE(zeltest::wait_until([] { return stored_position() == head_at(); }, 5s)) << stored_position();

    // A step the motor refused left the head where it was: that is what stays stored.
    ASSERT_EQ(ptz_control_goto_point(50, 50), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return stored_position() == "[50,50]" && !periph_test_head().moving; }, 10s));
    ASSERT_EQ(zel_api_db_set_value("NVM.IPC:power", "1", 1, 0), 0);
    periph_test_fail("zel_api_ptz_control", -1);
    periph_test_clear_calls();
    zel_motion_test_advance_ms(200);
    const zel_algo_angle_t object = {0, -40, 0};
    motion_track_angle_config(&object);
    ASSERT_TRUE(zeltest::wait_until([] { return !periph_test_calls().empty(); }, 5s));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(zel_api_db_set_value("NVM.IPC:power", "0", 1, 0), 0);
    zel_motion_test_advance_ms(5100);
    ASSERT_NO_FATAL_FAILURE(after_way_back());
    EXPECT_EQ(head_at(), "[50,50]");
    EXPECT_EQ(stored_position(), "[50,50]");
    EXPECT_EQ(motion_task_exit(), 0);
}

TEST_F(ClientP2p, CruiseQueryAnswers513AndPanTiltReportsStayOn275)
{
    ASSERT_EQ(zel_api_db_set_value("MEM.cruise_status", "1", 1, 0), 0);
    EXPECT_EQ(phone_command(0, 274, R"({"operation":6})"), 0);
    EXPECT_EQ(phone_command(0, 512, "{}"), 0);
    ASSERT_TRUE(wait_sent(2));
    EXPECT_EQ(sent()[1].cmd, 513);
    EXPECT_EQ(sent()[1].payload, R"({"method":"cruise_req","value":1,"code":0})");
    zel_ptz_result_t result = {0, 30, 80};
    PTZ_control_callback(ZEL_PTZ_EVENT_STOPPED, &result, nullptr);
    ASSERT_TRUE(wait_sent(3));
    EXPECT_EQ(sent()[2].cmd, 275);
    EXPECT_EQ(sent()[2].payload, R"({"ret":0, "angle":70,"elevation":20})");
    goto_point_callback(ZEL_PTZ_EVENT_ARRIVED, &result, nullptr);
    ASSERT_TRUE(wait_sent(4));
    EXPECT_EQ(sent()[3].payload, R"({"ret":0, "angle":30,"elevation":80})");
}

// The head stops after the phone that moved it left and another phone took its slot: the report is
// the first phone's and goes to nobody; the newcomer's own command gets its reports.
TEST_F(ClientP2p, APanTiltReportGoesOnlyToThePhoneThatAsked)
{
    const char query[] = R"({"operation":6})";
    EXPECT_EQ(vasq_on_cmd(kPhone, 274, query, sizeof query - 1, nullptr), -1);
    ASSERT_TRUE(wait_sent(1));
    vasq_on_disconnect(kPhone, 0, nullptr);
    vasq_session *const newcomer = reinterpret_cast<vasq_session *>(uintptr_t{0x2000});
    void *user = nullptr;
    ASSERT_EQ(vasq_on_connect(newcomer, &user), 0);
    ASSERT_EQ(ko_p2p::g_vasq_ctrl.slots[0].session.load(), newcomer);
    zel_ptz_result_t result = {0, 30, 80};
    PTZ_control_callback(ZEL_PTZ_EVENT_STOPPED, &result, nullptr);
    EXPECT_EQ(sent().size(), 1u) << "the newcomer got the first phone's report";
    EXPECT_EQ(vasq_on_cmd(newcomer, 274, query, sizeof query - 1, nullptr), -1);
    PTZ_control_callback(ZEL_PTZ_EVENT_STOPPED, &result, nullptr);
    ASSERT_TRUE(wait_sent(3));
    EXPECT_EQ(sent()[2].cmd, 275);
}

TEST_F(ClientP2p, CruiseQueryWithoutStatusAnswersTheReadsCode)
{
    zel_api_db_unset_value("MEM.cruise_status", 0);
    EXPECT_EQ(phone_command(0, 512, "{}"), 0);
    ASSERT_TRUE(wait_sent(1));
    EXPECT_EQ(sent()[0].payload, R"({"method":"cruise_req","value":0,"code":-1})");
}

TEST_F(ClientP2p, UnterminatedAndOversizedPayloadsAreHandledSafely)
{
    // The test header hands exactly the payload's bytes: a read past them is an ASan report.
    EXPECT_EQ(phone_command(0, 274, R"({"operation":6})"), 0);
    EXPECT_EQ(phone_command(0, 274, R"({"operation":)"), -1) << "not JSON";
    EXPECT_EQ(phone_command(0, 274, std::string(4096, ' ')), -1);
    EXPECT_EQ(phone_command(0, 274, ""), -1);
    EXPECT_EQ(zel_tolk_p2p_motor_cmd_cb(0, 274, nullptr, 4), -1);
    EXPECT_EQ(phone_command(0, 300, "{}"), 0) << "other commands are taken without a reply";
    ASSERT_TRUE(wait_sent(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ClientP2p, RepliesToAnOfflineSessionAreRefused)
{
    vasq_on_disconnect(kPhone, 0, nullptr);
    EXPECT_EQ(ko_p2p_user_cmd_send(0, 275, "x", 1), -1);
    EXPECT_EQ(ko_p2p_user_cmd_send(7, 275, "x", 1), -1);
    EXPECT_EQ(phone_connect(), true);
    EXPECT_EQ(ko_p2p_user_cmd_send(0, 275, nullptr, 1), -1);
    EXPECT_EQ(ko_p2p_user_cmd_send(0, 275, "x", 0), -1);
    ko_p2p_conn_info conn{};
    EXPECT_EQ(ko_p2p_get_clients_conn_info(&conn), 0);
    EXPECT_EQ(conn.online, 1);
    ko_p2p_param again{};
    EXPECT_EQ(ko_p2p_init(&again), -9);
}

// 440 Hz at 16 kHz, 40 ms per packet.
std::vector<std::vector<uint8_t>> tone_packets(int count)
{
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    std::vector<std::vector<uint8_t>> packets;
    for (int p = 0; p < count; ++p) {
        int16_t pcm[640];
        for (int i = 0; i < 640; ++i)
            pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * (p * 640 + i) / 16000.0));
        uint8_t out[1500];
        const int n = opus_encode(enc, pcm, 640, out, sizeof out);
        packets.emplace_back(out, out + (n > 0 ? n : 0));
    }
    opus_encoder_destroy(enc);
    return packets;
}

TEST_F(ClientP2p, TalkBackReachesTheSpeakerAsTheTone)
{
    board_test_clear_speaker_audio();
    EXPECT_EQ(vasq_on_cmd(kPhone, 262, "{}", 2, nullptr), 0);
    ASSERT_TRUE(wait_sent(1));
    EXPECT_EQ(sent()[0].cmd, 263);
    EXPECT_EQ(sent()[0].payload, std::string(4, '\0')) << "talk-back granted";
    for (const auto &packet : tone_packets(25))
        phone_audio(packet.data(), static_cast<int>(packet.size()));
    ASSERT_TRUE(zeltest::wait_until([] { return board_test_speaker_audio().size() >= 25u * 1280; }, 10s));
    const std::vector<uint8_t> bytes = board_test_speaker_audio();
    std::vector<int16_t> pcm(bytes.size() / 2);
    memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    int crossings = 0;
    for (size_t i = 1601; i < pcm.size(); ++i)
        crossings += pcm[i - 1] < 0 && pcm[i] >= 0;
    EXPECT_NEAR(crossings * 16000.0 / (pcm.size() - 1600), 440.0, 10.0);
    zel_tolk_info_t *info = get_zel_tolk_info_pointer();
    EXPECT_EQ(info->loud_ignore_secs, 35u);
    EXPECT_NE(info->loud_ignore_start, 0u);
    phone_audio(nullptr, 0); // no data: logged, nothing played
}

// A talker who stops talking is heard to the end of what its phone sent; one whose phone leaves
// with seconds of its voice still queued falls silent with it.
TEST_F(ClientP2p, ATalkersQueuedVoicePlaysOnAtItsStopButNotAfterItsPhoneLeft)
{
    board_test_clear_speaker_audio();
    EXPECT_EQ(vasq_on_cmd(kPhone, 262, "{}", 2, nullptr), 0);
    for (const auto &packet : tone_packets(25))
        phone_audio(packet.data(), static_cast<int>(packet.size()));
    ASSERT_TRUE(zeltest::wait_until([] { return board_test_speaker_audio().size() >= 3u * 1280; }, 10s));
    EXPECT_EQ(vasq_on_cmd(kPhone, 264, "", 0, nullptr), 0);
    EXPECT_TRUE(zeltest::wait_until([] { return board_test_speaker_audio().size() >= 25u * 1280; }, 5s))
        << "the end of what was said is cut: " << board_test_speaker_audio().size() / 1280 << " of 25 played";
    board_test_clear_speaker_audio();
    EXPECT_EQ(vasq_on_cmd(kPhone, 262, "{}", 2, nullptr), 0);
    for (const auto &packet : tone_packets(100))
        phone_audio(packet.data(), static_cast<int>(packet.size()));
    ASSERT_TRUE(zeltest::wait_until([] { return board_test_speaker_audio().size() >= 5u * 1280; }, 10s));
    vasq_on_disconnect(kPhone, 0, nullptr);
    std::this_thread::sleep_for(200ms);
    const size_t settled = board_test_speaker_audio().size();
    std::this_thread::sleep_for(600ms);
    EXPECT_LE(board_test_speaker_audio().size(), settled + 1280) << "the queued voice played on";
    EXPECT_LT(settled, 90u * 1280);
}

TEST_F(ClientP2p, SnapshotIsAJpegOnlyWhileTheCameraIsOn)
{
    void *jpeg = nullptr;
    int len = 0;
    uint8_t must_free = 1;
    ASSERT_EQ(zel_tolk_media_get_snap_cb(0, &jpeg, &len, &must_free), 0);
    ASSERT_NE(jpeg, nullptr);
    ASSERT_GT(len, 0);
    EXPECT_EQ(must_free, 0);
    const std::string path = root().path("/tmp/snap.jpg");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(static_cast<const char *>(jpeg), len);
    }
    std::string codec;
    ASSERT_EQ(zeltest::run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'",
                                   &codec),
              0);
    EXPECT_EQ(codec, "mjpeg\n");

    _setup_device_track_switch(0);
    void *none = nullptr;
    int none_len = 0;
    must_free = 1;
    EXPECT_EQ(zel_tolk_media_get_snap_cb(0, &none, &none_len, &must_free), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(none_len, 0);
    EXPECT_EQ(must_free, 1);
}

// The SDK frees a picture only when told to; the JPEG of a snapshot the board failed still lies in the
// media app's own buffer, which the next snapshot on that thread fills again.
TEST_F(ClientP2p, AFailedSnapshotLeavesTheNextOneWhole)
{
    const std::string stream = board_test_stream_path(0);
    std::ifstream board_jpeg(stream.substr(0, stream.rfind('/')) + "/snapshot.jpg", std::ios::binary);
    const std::string want{std::istreambuf_iterator<char>(board_jpeg), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(want.empty());
    const auto failures = [&] {
        const std::string log = root().read_file("/tmp/tolk_log.txt");
        size_t n = 0;
        for (size_t at = log.find("ko_snapshot_func output data is NULL"); at != std::string::npos;
             at = log.find("ko_snapshot_func output data is NULL", at + 1))
            ++n;
        return n;
    };
    // -2 is the board's answer to a JPEG larger than the buffer it was given.
    for (const int board_result : {-1, -2}) {
        SCOPED_TRACE(board_result);
        const size_t logged = failures();
        board_test_fail("get_jpeg_snap", board_result, 1);
        ASSERT_EQ(ko_ipc_snapshot_get(1, 0, "/tmp/failed.jpg"), 0);
        ASSERT_TRUE(zeltest::wait_until([&] { return failures() > logged; }, 10s));
        EXPECT_FALSE(root().exists("/tmp/failed.jpg"));

        const std::string next = "/tmp/next" + std::to_string(-board_result) + ".jpg";
        ASSERT_EQ(ko_ipc_snapshot_get(1, 0, next.c_str()), 0);
        ASSERT_TRUE(zeltest::wait_until([&] { return root().exists(next); }, 10s));
        EXPECT_EQ(root().read_file(next), want);
    }
}

} // namespace
} // namespace clienttest

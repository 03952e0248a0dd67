// The device settings operations against an outside app on the agent bus (the Python agent peer):
// each arrives as its message with the payload its row's kind gives, picture and light changes hold
// motion events back for 5 s, and set_power moves the pan-tilt head (the simulated peripheral
// library's record) only to positions it could read.
#include "zel_client_clocks.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/kv/ko_kv.h"
#include "common/utils/ko_time.h"
#include "common/utils/ko_time_test.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_api.h"
#include "zel_client_agent_listener.h"
#include "zel_peripheral_test.h"

namespace clienttest {
namespace {

// The method names handed to the AgentListener in SetUp; every method whose parameters last_param
// reads in this file is in this list.
const std::vector<std::string> kMethods = {
    "set_dev_status",          "set_human_config_from_app", "set_flip_config_from_app", "set_speaker_vol",
    "set_night_mode",          "set_logo_watermark_from_app", "set_track_switch_from_app", "set_wdr_config_from_app",
    "set_full_color_from_app", "set_ldc_cmd",               "set_detection_sensi_cmd",  "set_sdcard_sejected",
    "sdcard_format"};

// Builds the exact text the simulated peripheral library records for a PTZ control call, for
// example point_call(c, 30, 60) gives "zel_api_ptz_control(c,-1,8,[30,60])" with c as a number;
// called() compares it whole, so any spacing difference fails the match.
std::string point_call(int command, int x, int y)
{
    return "zel_api_ptz_control(" + std::to_string(command) + ",-1,8,[" + std::to_string(x) + "," +
           std::to_string(y) + "])";
}

class Settings : public ClientTest {
protected:
    // The tolk info pointer is read only after wait_links returns, and the listener is built last,
    // once the client app exists.
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_EQ(zel_api_peripheral_init(), 0);
        ASSERT_NE(client_app_create(0), nullptr);
        wait_links();
        info_ = get_zel_tolk_info_pointer();
        ASSERT_NE(info_, nullptr);
        listener_ = std::make_unique<AgentListener>(root(), kMethods, 60);
    }
    void TearDown() override
    {
        // The tick source is reset first, so a test that installed test_tick does not leave later
        // fixtures on the fake clock.
        ko_time_set_tick_source(nullptr);
        listener_.reset();
        ClientTest::TearDown();
    }
    // count is 1-based: it asks the listener for count messages of that method and returns the
    // count-th one, or an empty string if fewer arrived.
    std::string last_param(const std::string &method, size_t count)
    {
        const std::vector<std::string> got = listener_->params_of(method, count);
        return got.size() >= count ? got[count - 1] : "";
    }
    // Checks the whole list recorded since the last periph_test_clear_calls, so a call made
    // earlier in the same test can still match.
    static bool called(const std::string &call)
    {
        const std::vector<std::string> calls = periph_test_calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // The length excludes the terminating NUL; a failing ASSERT here ends only this helper, not
    // the calling test.
    static void put(const char *key, const char *value)
    {
        ASSERT_EQ(zel_api_db_set_value(key, value, static_cast<int>(strlen(value)), 0), 0);
    }

    zel_tolk_info_t *info_ = nullptr;
    std::unique_ptr<AgentListener> listener_;
};

TEST_F(Settings, EachOperationArrivesAsItsMessage)
{
    ASSERT_EQ(set_key_area(10, 20, 300, 200), 0);
    EXPECT_EQ(last_param("set_human_config_from_app", 1), R"("[10 20 300 200]")");
    // INT_MIN is spelled -2147483647 - 1 because the literal 2147483648 does not fit in an int.
    ASSERT_EQ(set_key_area(-2147483647 - 1, -2147483647 - 1, 2147483647, -2147483647 - 1), 0);
    EXPECT_EQ(last_param("set_human_config_from_app", 2), R"("[-2147483648 -2147483648 2147483647 -2147483648]")")
        << "four numbers of 32 bits arrive whole";
    ASSERT_EQ(set_ao_volume(0), 0);
    EXPECT_EQ(last_param("set_speaker_vol", 1), R"("volume")");
    ASSERT_EQ(set_ao_volume(3), 0);
    EXPECT_EQ(last_param("set_speaker_vol", 2), R"("mute")");
    ASSERT_EQ(set_rotate(1), 0);
    EXPECT_EQ(last_param("set_flip_config_from_app", 1), "1");
    ASSERT_EQ(set_night_mode(2), 0);
    // With ASCII, std::to_string('2') is "50", so the expected text is "50", not "2".
    EXPECT_EQ(last_param("set_night_mode", 1), std::to_string('2')) << "the digit's byte in an int";
    ASSERT_EQ(set_logo_watermark(1), 0);
    EXPECT_EQ(last_param("set_logo_watermark_from_app", 1), R"("{\"ver\":\"1.0.0\",\"switch\":1}")");
    ASSERT_EQ(set_track_switch(0), 0);
    EXPECT_EQ(last_param("set_track_switch_from_app", 1), R"("{\"ver\":\"1.0.0\",\"switch\":0,\"type\":1}")");
    ASSERT_EQ(set_wdr_mode(1), 0);
    EXPECT_EQ(last_param("set_wdr_config_from_app", 1), "1");
    ASSERT_EQ(set_glimmer_full_color(0), 0);
    EXPECT_EQ(last_param("set_full_color_from_app", 1), "0");
    ASSERT_EQ(set_video_ldc(1), 0);
    EXPECT_EQ(last_param("set_ldc_cmd", 1), "1");
    ASSERT_EQ(set_alarm_sensitivity(3), 0);
    EXPECT_EQ(last_param("set_detection_sensi_cmd", 1), "3");
    ASSERT_EQ(set_sdcard_ejected(1), 0);
    EXPECT_EQ(last_param("set_sdcard_sejected", 1), "1");
    ASSERT_EQ(format_sdcard_func(), 0);
    EXPECT_EQ(last_param("sdcard_format", 1), R"("fake_mesasage")");
    ASSERT_EQ(ctrl_led_switch(1), 0);
    ASSERT_EQ(ctrl_led_switch(0), 0);
    // The listener keeps the order of arrival: the second set_dev_status message is the one from
    // ctrl_led_switch(0).
    EXPECT_EQ(last_param("set_dev_status", 2), R"("led_off")");
    EXPECT_EQ(last_param("set_dev_status", 1), R"("led_on")");

    ASSERT_EQ(set_alarm_interval(2), 0);
    // Interval 2 is stored as 2 × 60000 = 120000 ms.
    EXPECT_EQ(info_->alarm_interval_ms, 120000);
    ASSERT_EQ(set_alarm_switch_status(3, 1), 0);
    EXPECT_EQ(info_->loud_switch, 1u);
    ASSERT_EQ(set_key_area_switch(1), 0);
    EXPECT_EQ(info_->smart_care_switch, 1u);
}

// A reset after the restart was asked for would be refused by the application: it wipes nothing.
TEST_F(Settings, ResetClearsTheKvStoreButNotOnceARestartWasAsked)
{
    ASSERT_EQ(ko_kv_set_value("S", "gone", "v", 1), 0);
    ASSERT_EQ(reset_device_info(), 0);
    EXPECT_EQ(last_param("set_dev_status", 1), R"("dev_reset")");
    char value[8] = {};
    // A nonzero return means the key is no longer found after the reset.
    EXPECT_NE(ko_kv_get_value("S", "gone", value, sizeof value), 0) << "the value stored before is gone";
    ASSERT_EQ(device_reboot(), 0);
    EXPECT_EQ(last_param("set_dev_status", 2), R"("dev_reboot")");
    ASSERT_EQ(ko_kv_set_value("S", "kept", "v", 1), 0);
    EXPECT_EQ(reset_device_info(), -1);
    // The expected 1 is the length of the single byte "v" stored just before.
    EXPECT_EQ(ko_kv_get_value("S", "kept", value, sizeof value), 1) << "nothing is wiped";
}

TEST_F(Settings, PictureAndLightChangesHoldMotionBackForFiveSeconds)
{
    // The fake tick starts at the real tick rounded down to whole seconds plus 10 s. For example,
    // a real tick of 123456 ms gives 133 s, which is 133000000 µs.
    g_tick_us = (vexa_time_tick_ms() / 1000 + 10) * 1000000;
    ko_time_set_tick_source(test_tick);
    __atomic_store_n(&info_->first_key_frame, 1u, __ATOMIC_RELEASE);
    // Counts the rpc messages first, so only device events that arrive after this push, within 700
    // ms, are counted.
    auto motion_reaches_sim = [&] {
        const int since = sim_->received_count("rpc");
        int type = ZEL_TOLK_EVENT_MOTION;
        zel_tolk_push_event_data(&type, 0);
        return device_events_since(*sim_, since, 700) > 0;
    };
    // The lambdas capture nothing, so each one converts to the plain function pointer the pair
    // holds.
    const std::vector<std::pair<const char *, int (*)()>> changes = {
        {"flip", [] { return set_rotate(0); }},
        {"night", [] { return set_night_mode(1); }},
        {"wdr", [] { return set_wdr_mode(0); }},
        {"full colour", [] { return set_glimmer_full_color(1); }},
        {"led", [] { return ctrl_led_switch(1); }},
        {"lens", [] { return set_video_ldc(0); }},
    };
    // Per change: the change happens at T, the probe at T+2 s must be held back, and the probe at
    // T+5.5 s must get through. This brackets the 5 s hold between 2 s and 5.5 s.
    for (const auto &change : changes) {
        g_tick_us += 11000000ull; // past the motion event's own 10 s rate limit
        ASSERT_EQ(change.second(), 0) << change.first;
        g_tick_us += 2000000ull;
        EXPECT_FALSE(motion_reaches_sim()) << change.first;
        g_tick_us += 3500000ull;
        EXPECT_TRUE(motion_reaches_sim()) << change.first;
    }
}

TEST_F(Settings, SleepReHomesThroughTheSleepPointWhileTracking)
{
    put("NVM.IPC:sleep_angle", "1");
    put("NVM.IPC:sleep_motor", "[30,60]");
    put("NVM.IPC:motor", "[70,20]");
    put("NVM.ALGO:track_switch", "1");
    periph_test_clear_calls();
    set_power(0);
    // With tracking on, the head is calibrated to the stored sleep point, not driven there with
    // GOTO.
    EXPECT_TRUE(called(point_call(ZEL_PTZ_CMD_CALIBRATE, 30, 60)));
    EXPECT_FALSE(called(point_call(ZEL_PTZ_CMD_GOTO, 30, 60)));
    EXPECT_EQ(last_param("set_dev_status", 1), R"("start_sleep")");
    EXPECT_EQ(info_->power, 0u);
    char saved[33] = {};
    // Sleeping copies the current motor position into the default key; 33 bytes hold the text and
    // its NUL.
    ASSERT_EQ(zel_api_db_get_value("NVM.default:motor_position", saved, sizeof saved), 0);
    EXPECT_STREQ(saved, "[70,20]") << "where the head was, for the wake-up";

    put("NVM.ALGO:track_switch", "0");
    periph_test_clear_calls();
    set_power(0);
    // With tracking off, the same sleep point is reached with GOTO instead.
    EXPECT_TRUE(called(point_call(ZEL_PTZ_CMD_GOTO, 30, 60)));
}

TEST_F(Settings, WakeUpDrivesOnlyToAPositionItCouldRead)
{
    put("NVM.IPC:motor", "[1,1]");
    put("NVM.default:motor_position", "[120,45]");
    put("NVM.IPC:sleep_angle", "0");
    periph_test_clear_calls();
    set_power(1);
    EXPECT_EQ(last_param("set_dev_status", 1), R"("stop_sleep")");
    EXPECT_EQ(info_->power, 1u);
    // motor_position is written, but with sleep angle 0 no GOTO to it is recorded.
    EXPECT_FALSE(called(point_call(ZEL_PTZ_CMD_GOTO, 120, 45))) << "sleep angle 0 keeps the head";

    put("NVM.IPC:sleep_angle", "1");
    // The calls are not cleared before this call, so called() also sees the earlier ones; the
    // first set_power(1) did not record this GOTO, so a match comes from this call.
    set_power(1);
    EXPECT_TRUE(called(point_call(ZEL_PTZ_CMD_GOTO, 120, 45)));

    // A truncated position that cannot be parsed; after clearing the calls, no PTZ call with
    // command 3 may be recorded.
    put("NVM.default:motor_position", "[12");
    periph_test_clear_calls();
    set_power(1);
    for (const std::string &call : periph_test_calls())
        EXPECT_EQ(call.find("zel_api_ptz_control(3,"), std::string::npos) << call;
}

// Uses only the base fixture: no peripheral init, client app or listener, so the agent module has
// nothing to send through.
class SettingsUnconnected : public ClientTest {};

TEST_F(SettingsUnconnected, ARefusedMessageFails)
{
    // start_business supplies the state the settings calls read, without any agent connection.
    ASSERT_NE(start_business(), nullptr);
    EXPECT_EQ(set_rotate(1), -1) << "the agent module is not connected";
    EXPECT_EQ(set_key_area(1, 2, 3, 4), -1);
    EXPECT_EQ(device_reboot(), -1);
    EXPECT_EQ(set_night_mode(1), 0) << "night mode reports no failure";
}

} // namespace
} // namespace clienttest

// The algorithm app with the simulated detection library and board, the push double in the client's
// place, the agent hub and messages from the Python agent peer: detections to client events, sleep
// and wake, the power status at start, the alarm settings at start and from the phone-facing apps,
// cry events, a second creation while the first one's workers run, and the stop before an upgrade.
#include "algo_test_env.h"
#include "media_test_env.h"

#include "agent_server_test.h"
#include "boardav_test.h"
#include "sdk_porting_double.h"
#include "zel_algo.h"
#include "zel_db/zel_db.h"
#include "zel_detection_test.h"
#include "zel_ircut.h"
#include "zel_ircut_test.h"
#include "zel_media.h"
#include "zel_peripheral_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// Defined here with C linkage and starting at 1, for app code linked into this test that refers to
// it by this name.
extern "C" int gs_zelmar_app_running;
int gs_zelmar_app_running = 1;

namespace {

using namespace std::chrono_literals;
using mediatest::store;
using mediatest::setting;
using algotest::param_floats;
using algotest::param_int;
using algotest::param_text;
using algotest::threads_named;

// The pause before the detection library starts, and a generous margin.
constexpr auto kDetectionStart = 25s;

// A text message for the agent peer: the JSON text goes as a string, as the apps send it.
std::string text_message(const std::string &method, const std::string &text)
{
    // Only double quotes are escaped, each becoming backslash-quote, and the text is wrapped in
    // quotes after "method=": text_message("m", {"a":1}) gives m="{\"a\":1}".
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return method + "=" + quoted + "\"";
}

// Hands the app an algorithm event with only the code set and every other field zero, bypassing
// the scripted detection library.
void detect(int code)
{
    zel_algo_event_t event{};
    event.code = code;
    zel_algo_trigger_event_send(&event);
}

// Each test starts from a fresh media environment, with the media layer up and the recorded calls
// of the port and board doubles cleared. TearDown finishes the algorithm and shuts media down
// before destroying the app left in first_.
class AlgoApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_ = std::make_unique<mediatest::Env>();
        ASSERT_EQ(zel_media_init(), 0);
        portdouble::clear();
        board_test_clear_calls();
    }
    void TearDown() override
    {
        zel_algo_finish();
        zel_media_deinit();
        if (first_)
            first_->invoke(first_, APP_CMD_DESTROY, 0, 0, 0);
    }
    void create()
    {
        first_ = algo_app_create(0);
        ASSERT_NE(first_, nullptr);
        // The app's subscription to set_detection_sensi_cmd shows that it listens to the agent
        // peer; until then, a message sent by a test could go unheard.
        ASSERT_TRUE(zeltest::wait_until([] { return agent_server_subscribers("set_detection_sensi_cmd") > 0; }, 10s));
    }
    void wait_detection()
    {
        ASSERT_TRUE(zeltest::wait_until([] { return detection_test_running(); }, kDetectionStart));
    }
    std::string send(const std::vector<std::string> &messages) { return mediatest::agent_send(messages); }
    std::unique_ptr<mediatest::Env> env_;
    app_object_t *first_ = nullptr;
};

TEST_F(AlgoApp, DetectionsBecomeClientEvents)
{
    create();
    wait_detection();
    // Codes 5, 2, 1, 8, 6, 14, 3 and 1 (the last field of each entry) are expected as seven client
    // events: 5 gives 1, 2 gives 0, 1 gives 3, 8 gives 2, 6 gives 5, 14 gives 6, and 3 gives none.
    detection_test_script({{0, false, 5}, {10, false, 2}, {20, false, 1}, {30, false, 8}, {40, false, 6},
                           {50, false, 14}, {60, false, 3}, {70, false, 1}});
    ASSERT_TRUE(zeltest::wait_until([] { return portdouble::events().size() >= 7; }, 5s));
    // The wait ends at seven events; this pause gives an eighth event, which would fail the check,
    // time to arrive.
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    EXPECT_EQ(portdouble::events(), (std::vector<int>{1, 0, 3, 2, 5, 6, 3})) << "code 3 is dropped";
    EXPECT_TRUE(zel_ircut_test_people_flag()) << "a person arms the smart mode's colour phase";
}

TEST_F(AlgoApp, SleepDropsEventsAndEndsTheWorkerWakingRestoresBoth)
{
    create();
    // Waits until the ircut worker thread exists, so the sleep below has a worker to end.
    ASSERT_TRUE(zeltest::wait_until([] { return threads_named("soc_ircut_ctrl") == 1; }, 10s));
    detect(2);
    // Checked with no wait: the push double is expected to hold the event as soon as detect
    // returns.
    EXPECT_EQ(portdouble::events(), std::vector<int>{0});

    send({"set_dev_status=start_sleep_for_a_while"}); // a prefix is enough
    // Sleep sets the power status to 0 and ends the ircut worker, and light 1 is switched off.
    ASSERT_TRUE(zeltest::wait_until([] { return get_power_status() == 0 && threads_named("soc_ircut_ctrl") == 0; }, 10s));
    EXPECT_FALSE(periph_test_light(1).enabled);
    detect(2);
    detect(5);
    // Both detections made while asleep are dropped, so only the awake one from before remains.
    EXPECT_EQ(portdouble::events(), std::vector<int>{0});

    send({"set_dev_status=stop_sleep"});
    ASSERT_TRUE(zeltest::wait_until([] { return get_power_status() == 1 && threads_named("soc_ircut_ctrl") == 1; }, 10s));
    detect(2);
    EXPECT_EQ(portdouble::events(), (std::vector<int>{0, 0}));
    send({"set_dev_status=sleeping"}); // neither
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    EXPECT_EQ(get_power_status(), 1);
}

TEST_F(AlgoApp, AsleepAtStartTheCryDetectorRunsAndDetectionStartsLater)
{
    store("NVM.IPC:power", "0");
    create();
    ASSERT_TRUE(zeltest::wait_until([] { return threads_named("babycry_task") == 1; }, 5s));
    EXPECT_EQ(get_power_status(), 0);
    std::this_thread::sleep_for(3s); // not scaled: the pause is 10 s of real time
    EXPECT_FALSE(detection_test_running()) << "the detection library waits 10 s";
    wait_detection();
    // Even once detection runs, no ircut worker is started while the app is asleep.
    EXPECT_EQ(threads_named("soc_ircut_ctrl"), 0);
    detection_test_script({{0, false, 2}});
    std::this_thread::sleep_for(zeltest::scaled(500ms));
    EXPECT_TRUE(portdouble::events().empty()) << "asleep, detections are dropped";

    send({"set_dev_status=stop_sleep"});
    ASSERT_TRUE(zeltest::wait_until([] { return threads_named("soc_ircut_ctrl") == 1; }, 10s));
    detection_test_script({{0, false, 2}});
    ASSERT_TRUE(zeltest::wait_until([] { return portdouble::events() == std::vector<int>{0}; }, 5s));
}

// The manager re-creates the app as the cloud comes up and an upgrade stops it a moment later: the
// stop holds, nothing of the start's second half runs after it.
TEST_F(AlgoApp, AFinishDuringTheStartPauseStaysAStop)
{
    create();
    std::this_thread::sleep_for(1s); // not scaled: the pause is 10 s of real time
    // Finished one second into the 10 s pause, before the start's second half could run.
    ASSERT_EQ(zel_algo_finish(), 0);
    // Made again and stopped at once, before its start thread may have run: that stop holds too.
    app_object_t *again = algo_app_create(0);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(zel_algo_finish(), 0);
    // Real 11 s, beyond the 10 s pause of both starts, so anything their second halves started
    // would be running by the time of the checks.
    std::this_thread::sleep_for(11s);
    EXPECT_FALSE(detection_test_running());
    EXPECT_EQ(threads_named("motion_track_task"), 0);
    first_->invoke(first_, APP_CMD_DESTROY, 0, 0, 0);
    first_ = nullptr;
    again->invoke(again, APP_CMD_DESTROY, 0, 0, 0);
}

TEST_F(AlgoApp, StoredAlarmSettingsReachTheDetectionLibraryAndTheBoard)
{
    // Settings are stored before creation: motion with an array region, human with an object
    // region, voice, and smart care as an array whose entries may lack an area.
    store("NVM.ALGO:motion_prop", R"({"switch":1,"sensitive":3,"region":[[0, 0], [10, 10]]})");
    store("NVM.ALGO:human_prop", R"({"sensitive":2,"region":{"x": 1}})");
    store("NVM.ALGO:voice_prop", R"({"sensitive":40})");
    store("NVM.ALARM:smart_care_area", R"([{"area":"[0.5,0.25],[2,4]"},{"other":1}])");
    create();
    wait_detection();
    // Parameter 7 takes the motion sensitivity and 11 its region rewritten without spaces; 6 and
    // 10 take the human ones; 12 takes the area's four numbers; the voice sensitivity reaches the
    // board's threshold call once.
    EXPECT_EQ(param_int(7), 3);
    EXPECT_EQ(param_text(11), "[[0,0],[10,10]]");
    EXPECT_EQ(param_int(6), 2);
    EXPECT_EQ(param_text(10), R"({"x":1})");
    EXPECT_EQ(param_floats(12), (std::vector<float>{0.5f, 0.25f, 2.f, 4.f}));
    EXPECT_EQ(mediatest::call_count("set_soc_lsd_threshold(40)"), 1u);
    EXPECT_EQ(setting("NVM.ALGO:motion_prop"), R"({"switch":1,"sensitive":3,"region":[[0, 0], [10, 10]]})");
}

TEST_F(AlgoApp, AlarmSettingsAreStoredOnlyWhenTheyDiffer)
{
    store("NVM.ALGO:motion_prop", R"({"sensitive":5}   )");
    // The new text is the stored one minus its trailing spaces, so the store is left as it was;
    // the sensitivity is still applied, as parameter 7 shows.
    EXPECT_EQ(zel_algo_set_motion_prop(R"({"sensitive":5})"), 0);
    EXPECT_EQ(setting("NVM.ALGO:motion_prop"), R"({"sensitive":5}   )") << "the stored text begins with it";
    EXPECT_EQ(param_int(7), 5);
    EXPECT_EQ(zel_algo_set_motion_prop(R"({"sensitive":6})"), 0);
    EXPECT_EQ(setting("NVM.ALGO:motion_prop"), R"({"sensitive":6})");

    // Empty, cut-off, non-object and non-JSON texts: every setter refuses each one with -1 and
    // changes neither the parameter, the store nor the board's threshold.
    for (const char *bad : {"", "{\"sensitive\":", "[1,2]", "sensitive=7"}) {
        EXPECT_EQ(zel_algo_set_motion_prop(bad), -1) << bad;
        EXPECT_EQ(zel_algo_set_human_prop(bad), -1) << bad;
        EXPECT_EQ(zel_algo_set_voice_prop(bad), -1) << bad;
    }
    EXPECT_EQ(zel_algo_set_motion_prop(nullptr), -1);
    EXPECT_EQ(param_int(7), 6);
    EXPECT_EQ(setting("NVM.ALGO:motion_prop"), R"({"sensitive":6})");
    EXPECT_EQ(mediatest::call_count("set_soc_lsd_threshold"), 0u);

    EXPECT_EQ(zel_algo_set_smart_care_prop(R"([{"area":"[1,2],[3,4]"},{"area":"[5,6],[7,8]"}])"), 0);
    EXPECT_EQ(param_floats(12), (std::vector<float>{5, 6, 7, 8})) << "the last area counts";
    EXPECT_EQ(zel_algo_set_smart_care_prop("{\"area\":1}"), -1);
    EXPECT_EQ(zel_algo_set_smart_care_prop("[{"), -1);
    EXPECT_EQ(param_floats(12), (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(zel_algo_set_smart_care_prop("[]"), 0);
    EXPECT_EQ(param_floats(12), (std::vector<float>{0, 0, 0, 0})) << "an empty array gives zeros";
}

// A detection setting is in force only when the next start finds it too.
TEST_F(AlgoApp, ADetectionSettingAtTheStoresLimitComesBackAtStartAndALongerOneIsRefused)
{
    // Builds a setting exactly `length` characters long by filling the region string: for
    // sensitivity 3 the text up to the region's opening quote is 25 characters, so 1536 takes 1509
    // r's plus the closing quote and brace.
    const auto setting_of = [](int sensitive, size_t length) {
        std::string text = "{\"sensitive\":" + std::to_string(sensitive) + ",\"region\":\"";
        text += std::string(length - text.size() - 2, 'r') + "\"}";
        return text;
    };
    const std::string at_limit = setting_of(3, 1536);
    EXPECT_EQ(zel_algo_set_motion_prop(at_limit.c_str()), 0);
    EXPECT_EQ(setting("NVM.ALGO:motion_prop"), at_limit);
    // 2000 characters is more than the store takes: the setting is refused with -1 and not
    // applied, as parameter 7 staying at 3 shows.
    EXPECT_EQ(zel_algo_set_motion_prop(setting_of(8, 2000).c_str()), -1);
    EXPECT_EQ(param_int(7), 3) << "a setting the store refuses is not applied either";
    EXPECT_EQ(zel_algo_set_voice_prop(setting_of(8, 2000).c_str()), -1);
    EXPECT_EQ(mediatest::call_count("set_soc_lsd_threshold"), 0u);
    // Parameter 7 is set directly to 9, bypassing the store; zel_algo_db_get_init, called here
    // without creating the app, must restore the stored 3.
    const int32_t other = 9;
    zel_api_algo_set_param(7, &other, sizeof other);
    zel_algo_db_get_init();
    EXPECT_EQ(param_int(7), 3) << "the stored setting is applied again at start";
}

TEST_F(AlgoApp, MessagesOfThePhoneFacingApps)
{
    create();
    // The last message sets parameter 6, and seeing its value there is taken to mean the messages
    // before it were handled. A full-colour value of 2 leaves the mode at 0.
    send({text_message("set_human_config_from_app", "[1.5 2 3]"),
          text_message("set_motion_config_from_app", R"({"sensitive":4,"region":[1]})"),
          text_message("set_voice_config_from_app", R"({"sensitive":70})"),
          text_message("set_track_switch_from_app", R"({"switch":1})"),
          "set_full_color_from_app=2", "set_detection_sensi_cmd=9"});
    ASSERT_TRUE(zeltest::wait_until([] { return param_int(6) == 9; }, 5s));
    EXPECT_EQ(param_floats(12), (std::vector<float>{1.5f, 2, 3, 0})) << "numbers not there stay 0";
    EXPECT_EQ(param_int(7), 4);
    EXPECT_EQ(param_text(11), "[1]");
    EXPECT_EQ(setting("NVM.ALGO:motion_prop"), R"({"sensitive":4,"region":[1]})");
    EXPECT_EQ(mediatest::call_count("set_soc_lsd_threshold(70)"), 1u);
    EXPECT_EQ(setting("NVM.ALGO:track_switch"), "1");
    EXPECT_EQ(fullcolor_mode_get(), 0);

    // Bad texts change nothing; message 4 takes the lowest byte as the mode's digit.
    send({"set_motion_config_from_app=not json", text_message("set_track_switch_from_app", "{}"),
          "set_full_color_from_app=1",
          "set_night_mode=" + std::to_string(0x139), "set_detection_sensi_cmd=11"});
    ASSERT_TRUE(zeltest::wait_until([] { return param_int(6) == 11; }, 5s));
    EXPECT_EQ(param_int(7), 4);
    EXPECT_EQ(setting("NVM.ALGO:motion_prop"), R"({"sensitive":4,"region":[1]})");
    EXPECT_EQ(setting("NVM.ALGO:track_switch"), "1");
    EXPECT_EQ(fullcolor_mode_get(), 1);
    // This pause is long enough for a mode change to reach the push double as an event.
    std::this_thread::sleep_for(zeltest::scaled(1500ms));
    EXPECT_TRUE(portdouble::events().empty()) << "mode \"9\" is refused, mode 0 by day stays";

    send({"set_night_mode=" + std::to_string(0x32)}); // mode 2: manual night
    ASSERT_TRUE(zeltest::wait_until([] { return portdouble::events() == std::vector<int>{8}; }, 5s));
    EXPECT_EQ(periph_test_ircut(), 0);

    // These two messages only need to leave the handling running: the marker after them must still
    // reach parameter 6.
    send({text_message("set_hack_alarm", R"({"light_dur":20})"), "34=call_on", "set_detection_sensi_cmd=12"});
    ASSERT_TRUE(zeltest::wait_until([] { return param_int(6) == 12; }, 5s));
}

TEST_F(AlgoApp, CryPollsGiveLoudSoundEventsAtLeast250msApart)
{
    // Three loud-sound polls are scripted before creation, so the cry worker finds them on its
    // first polls.
    board_test_script_babycry({1, 1, 1});
    create();
    ASSERT_TRUE(zeltest::wait_until([] { return portdouble::events().size() >= 3; }, 5s));
    // A pause so that a fourth event, which would fail the check, has time to show.
    std::this_thread::sleep_for(zeltest::scaled(700ms));
    EXPECT_EQ(portdouble::events(), (std::vector<int>{2, 2, 2}));
    // The push double's times are in microseconds: 250000 means 250 ms between successive events.
    const std::vector<int64_t> at = portdouble::event_times_us();
    ASSERT_EQ(at.size(), 3u);
    EXPECT_GE(at[1] - at[0], 250000);
    EXPECT_GE(at[2] - at[1], 250000);
}

TEST_F(AlgoApp, ASecondCreationStartsNothingTwiceAndTheStopEndsAll)
{
    create();
    // Waits a real 500 ms, then creates the app a second time while the first start is still in
    // its pause.
    std::this_thread::sleep_for(500ms);
    app_object_t *second = algo_app_create(0);
    ASSERT_NE(second, nullptr) << "made again, as the manager does for an abnormal app";
    wait_detection();
    std::this_thread::sleep_for(zeltest::scaled(1s)); // the second start passes the pause too
    // However many creations there are, there is one library start and one thread each for the
    // cry, ircut and ZEL_ALGO workers.
    EXPECT_EQ(detection_test_starts(), 1);
    EXPECT_EQ(threads_named("babycry_task"), 1);
    EXPECT_EQ(threads_named("soc_ircut_ctrl"), 1);
    EXPECT_EQ(threads_named("ZEL_ALGO"), 1);
    // A single cry scripted after both creations must yield exactly one event.
    board_test_script_babycry({1});
    ASSERT_TRUE(zeltest::wait_until([] { return !portdouble::events().empty(); }, 5s));
    std::this_thread::sleep_for(zeltest::scaled(700ms));
    EXPECT_EQ(portdouble::events(), std::vector<int>{2});

    // The finish returns with detection already stopped, which is checked with no wait.
    EXPECT_EQ(zel_algo_finish(), 0);
    EXPECT_FALSE(detection_test_running());
    // (A joined thread may stay listed for an instant under an emulator.)
    EXPECT_TRUE(zeltest::wait_until([] { return threads_named("babycry_task") == 0; }, 100ms))
        << "the stop waits for the cry worker";
    EXPECT_TRUE(zeltest::wait_until([] { return threads_named("soc_ircut_ctrl") == 0; }, 100ms));
    EXPECT_FALSE(periph_test_light(1).enabled);
    board_test_script_babycry({1});
    std::this_thread::sleep_for(zeltest::scaled(700ms));
    EXPECT_EQ(portdouble::events(), std::vector<int>{2}) << "nothing polls the board after the stop";
    // Both apps are destroyed here, and first_ is cleared so TearDown does not destroy it again.
    first_->invoke(first_, APP_CMD_DESTROY, 0, 0, 0);
    first_ = nullptr;
    second->invoke(second, APP_CMD_DESTROY, 0, 0, 0);
}

} // namespace

// Actions, the named methods of the older protocol, favourite-area activation and the cloud pull,
// against the running client: requests from the device-daemon simulator, device messages at the
// Python agent peer, the head's moves in the simulated peripheral library, settings read back.
#include <filesystem>

#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_action.h"
#include "zel_peripheral_test.h"
#include "zel_rpc_rows_fixture.h"

namespace clienttest {
namespace {

// Extends the Rows fixture with a request helper that keeps every message of the last exchange,
// and with a check on the calls that the simulated peripheral library has recorded.
class Methods : public Rows {
protected:
    // Sends `text` and returns the reply carrying `id`. Every message of the exchange stays in
    // got_, so later checks such as reports(got_) or events(got_) can look beyond the reply.
    json_object *ask(const std::string &text, int id)
    {
        got_ = exchange(text, id);
        return reply(got_, id);
    }
    // Compares each recorded call as a whole string, so the command number, the speed and the
    // position text must all match, as in "zel_api_ptz_control(<GOTO>,-1,8,[300,40])".
    static bool called(const std::string &call)
    {
        const std::vector<std::string> calls = periph_test_calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    std::vector<Json> got_;
};

// Switch rows are answered as "on" or "off", the stored night mode as its raw value, max_client as
// the constant "3", an unknown name as "unknow" and "track" as an empty string, each in the order
// asked.
TEST_F(Methods, GetPropAnswersSwitchesSettingsConstantsAndUnknownNames)
{
    put("NVM.IPC:power", "1");
    put("NVM.VIDEO:flip", "0");
    put("NVM.ALGO:night_mode", "2");
    EXPECT_TRUE(same(ask(R"({"id":61,"method":"get_prop","params":["power","flip","max_client","night_mode","nope",
        "track"]})", 61), R"({"id":61,"result":["on","off","3","2","unknow",""]})"))
        << text_of(reply(got_, 61));
    // Counting from here keeps replies to earlier requests out of `seen`.
    const int since = sim_->received_count("rpc");
    // The three requests go out in one send: params as a string, no params at all, and an empty
    // array. Only the last one is well formed.
    sim_->send("rpc", R"({"id":62,"method":"get_prop","params":"power"})"
                      R"({"id":63,"method":"get_prop"})"
                      R"({"id":64,"method":"get_prop","params":[]})");
    std::vector<Json> seen;
    // Request 64 is sent after 62 and 63, so once its reply has come, any reply to the two
    // malformed ones would already be in `seen`.
    ASSERT_TRUE(received_until(since, 64, seen));
    EXPECT_TRUE(same(seen.back().get(), R"({"id":64,"result":[]})"));
    for (const Json &o : seen) {
        const int id = json_object_get_int(member(o.get(), "id"));
        EXPECT_TRUE(id != 62 && id != 63) << "a malformed request gets no reply";
    }
}

TEST_F(Methods, LegacySwitchesChangeOnlyTheOtherStateAndAnswerOk)
{
    put("NVM.IPC:power", "1");
    // The count taken before the requests makes last_param(..., before + 1) pick the message that
    // this test caused.
    const size_t before = param_count("set_dev_status");
    // Power is already "1", so "on" answers OK but leaves the setting as it is and sends no
    // set_dev_status.
    EXPECT_TRUE(same(ask(R"({"id":65,"method":"set_power","params":["on"]})", 65), R"({"id":65,"result":["OK"]})"));
    EXPECT_EQ(stored("NVM.IPC:power"), "1");
    put("NVM.IPC:led_status", "1");
    EXPECT_TRUE(same(ask(R"({"id":66,"method":"set_light","params":["off"]})", 66), R"({"id":66,"result":["OK"]})"));
    EXPECT_EQ(stored("NVM.IPC:led_status"), "0");
    EXPECT_EQ(last_param("set_dev_status", before + 1), R"("led_off")");
    // A value that is neither "on" nor "off" is still answered OK, but it sends nothing and stores
    // nothing.
    EXPECT_TRUE(same(ask(R"({"id":67,"method":"set_light","params":["sideways"]})", 67),
                     R"({"id":67,"result":["OK"]})"));
    EXPECT_EQ(param_count("set_dev_status"), before + 1) << "the power request in the same state sent nothing";
    EXPECT_TRUE(reports(got_).empty()) << "the legacy switches report nothing";
}

TEST_F(Methods, CardSizesOrAnErrorWhenTheCardCannotBeQueried)
{
    // The result holds four numbers: total, used and free, with 0 as the fourth. The fixture
    // provides a mount point for the card.
    json_object *r = ask(R"({"id":68,"method":"sd_storge","params":[]})", 68);
    json_object *result = member(r, "result");
    ASSERT_EQ(result ? json_object_array_length(result) : 0u, 4u) << text_of(r);
    const int64_t total = json_object_get_int64(at(result, 0)), used = json_object_get_int64(at(result, 1)),
                  free_bytes = json_object_get_int64(at(result, 2));
    EXPECT_GT(total, 0);
    EXPECT_EQ(used, total - free_bytes);
    EXPECT_EQ(json_object_get_int64(at(result, 3)), 0);
    // With the mount point gone, statfs fails and the reply becomes an error with code -1 instead
    // of sizes.
    std::filesystem::remove_all(root().path("/mnt/sdcard"));
    EXPECT_TRUE(same(ask(R"({"id":69,"method":"sd_storge","params":[]})", 69),
                     R"({"id":69,"error":{"code":-1,"message":"statfs failed"}})"))
        << text_of(reply(got_, 69));
}

TEST_F(Methods, MotionDetectionSwitchStoresReportsOnceAndAnswersOk)
{
    put("NVM.CLOUD:detect_swtich", "0");
    // Going from "0" to true stores "1" and sends one report for 5.1. The second request carries
    // the same value and sends no report.
    EXPECT_TRUE(same(ask(R"({"id":70,"method":"motionDetectionSwitch","params":{"detectionSwitch":true}})", 70),
                     R"({"id":70,"result":["OK"]})"));
    EXPECT_EQ(reports(got_), std::vector<std::string>{report(5, 1, "true")});
    EXPECT_EQ(stored("NVM.CLOUD:detect_swtich"), "1");
    EXPECT_TRUE(same(ask(R"({"id":71,"method":"motionDetectionSwitch","params":{"detectionSwitch":true}})", 71),
                     R"({"id":71,"result":["OK"]})"));
    EXPECT_TRUE(reports(got_).empty());
}

TEST_F(Methods, LocalBindWithOkSendsTheStreamDescription)
{
    Json data = local_bind_data();
    ASSERT_TRUE(data);
    EXPECT_EQ(json_object_get_string(member(data.get(), "v_width")), std::string("2880"));
    EXPECT_EQ(json_object_get_string(member(data.get(), "v_height")), std::string("1620"));
    EXPECT_EQ(json_object_get_string(member(data.get(), "a_samplerate")), std::string("16000"));
}

// The log goes to stderr here, so capturing stderr shows the calibration's " enter " line and the
// refused write to ROM.did.
TEST_F(Methods, CalibrationOnlyLogsAndALocalDidBecomesTheDeviceIdThoughTheFactoryStoreRefusesIt)
{
    // Neither is in a table: they are called as a caller of their own would.
    ::testing::internal::CaptureStderr();
    zel_rpc::spec_action_ptz_calibrate(nullptr, 0);
    const std::string request = R"({"id":74,"method":"local.did","params":5150})";
    // The call returns -1 because the factory store refuses the value, yet func_did still takes
    // "5150".
    EXPECT_EQ(zel_rpc::rpc_func_local_did(74, request.c_str(), static_cast<int>(request.size())), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" enter \n"), std::string::npos) << log;
    EXPECT_NE(log.find("ROM.did"), std::string::npos) << log;
    EXPECT_STREQ(func_did, "5150");
}

TEST_F(Methods, OpenTrackSwitchTurnsDetectionAndTrackingOn)
{
    put("NVM.CLOUD:detect_swtich", "0");
    put("NVM.ALGO:human_detection", "0");
    // motion_detection is unset first so that the action writes its whole-day schedule, from 00:00
    // to 23:59, instead of changing a stored one.
    zel_api_db_unset_value("NVM.ALGO:motion_detection", 0);
    put("NVM.ALGO:track_switch", "0");
    const size_t before = param_count("set_track_switch_from_app");
    EXPECT_TRUE(same(ask(R"({"id":73,"method":"action","params":{"siid":17,"aiid":2}})", 73),
                     R"({"id":73,"result":{"code":0,"out":[]}})"));
    EXPECT_EQ(stored("NVM.CLOUD:detect_swtich"), "1");
    EXPECT_EQ(stored("NVM.ALGO:human_detection"), "1");
    EXPECT_EQ(stored("NVM.ALGO:motion_detection"), R"({"switch":1,"start_time":"00:00","end_time":"23:59"})");
    EXPECT_EQ(stored("NVM.ALGO:track_switch"), "1");
    EXPECT_EQ(last_param("set_track_switch_from_app", before + 1), R"("{\"ver\":\"1.0.0\",\"switch\":1,\"type\":1}")");
    EXPECT_TRUE(reports(got_).empty());
}

TEST_F(Methods, ActivatingAnAreaTurnsToItsPositionOnlyWhenItIsTwoNumbers)
{
    // Area 3's position "[7,x]" is not two numbers, so activating it must neither move the head
    // nor be stored.
    put("NVM.default.FAV_AREA", R"([{"idx":1,"pos":"[10,20]"},{"idx":2,"pos":"[300,40]"},{"idx":3,"pos":"[7,x]"}])");
    put("NVM.IPC:motor", "[0,0]");
    put("NVM.FAV_AREA:active_fav_area", "1");
    // Activating area 2 sends the head to its position [300,40] at speed 8, stores "2" and reports
    // "2".
    EXPECT_EQ(set(10, 2, "2"), std::vector<std::string>{report(10, 2, "2")});
    EXPECT_TRUE(called("zel_api_ptz_control(" + std::to_string(ZEL_PTZ_CMD_GOTO) + ",-1,8,[300,40])"));
    EXPECT_EQ(stored("NVM.FAV_AREA:active_fav_area"), "2");
    // When a value is refused, the report carries the stored area "2" and not the requested one.
    EXPECT_EQ(set(10, 2, "3"), std::vector<std::string>{report(10, 2, "2")}) << "the stored area is reported";
    EXPECT_EQ(set(10, 2, "9"), std::vector<std::string>{report(10, 2, "2")}) << "no such area";
    EXPECT_EQ(stored("NVM.FAV_AREA:active_fav_area"), "2");
    EXPECT_TRUE(same(value_of(10, 2).get(), "2"));
}

// The "event_occured" messages among `objects`, as "siid.eiid".
std::vector<std::string> events(const std::vector<Json> &objects)
{
    // Lists each "event_occured" message as "siid.eiid", in the order it arrived, and skips every
    // other method.
    std::vector<std::string> out;
    for (const Json &o : objects) {
        json_object *m = member(o.get(), "method");
        if (m && std::string(json_object_get_string(m)) == "event_occured") {
            json_object *p = member(o.get(), "params");
            out.push_back(std::to_string(json_object_get_int(member(p, "siid"))) + "." +
                          std::to_string(json_object_get_int(member(p, "eiid"))));
        }
    }
    return out;
}

TEST_F(Methods, ActivationTellsTheAreaReachedAndFirstAHeadOnAMisplacedArea)
{
    put("NVM.default.FAV_AREA", R"([{"idx":1,"pos":"[10,20]"},{"idx":2,"pos":"[300,40]"}])");
    // The head stands on idx 1's position. An area lookup that used the list's place 0 instead of
    // the idx would therefore mismatch.
    put("NVM.IPC:motor", "[10,20]");
    ask(R"({"id":74,"method":"set_properties","params":[{"siid":10,"piid":2,"value":2}]})", 74);
    // Event 10.2 comes before 10.1 within the same exchange.
    EXPECT_EQ(events(got_), (std::vector<std::string>{"10.2", "10.1"}))
        << "the head stands on idx 1, the first area: its idx is not its place 0";
    EXPECT_TRUE(called("zel_api_ptz_control(" + std::to_string(ZEL_PTZ_CMD_GOTO) + ",-1,8,[300,40])"));
}

TEST_F(Methods, FormatStopsRecordingAndFormatsTheCard)
{
    ASSERT_EQ(zel_tolk_init_storage(), 0);
    put("NVM.IPC:power", "1");
    // Switches recording on, so the format can be seen stopping it: the test mode becomes 2
    // afterwards.
    ASSERT_EQ(ko_local_storage_set_mode_v2(0, 1), 0);
    const size_t before = param_count("sdcard_format");
    // The card app runs on its own thread while the action waits, and is joined before its message
    // is checked.
    std::thread card_app = card_app_starts_format();
    EXPECT_TRUE(same(ask(R"({"id":75,"method":"action","params":{"siid":3,"aiid":1}})", 75),
                     R"({"id":75,"result":{"code":0,"out":[]}})"));
    card_app.join();
    EXPECT_EQ(ko_local_storage_test_mode(0), 2);
    EXPECT_EQ(last_param("sdcard_format", before + 1), R"("fake_mesasage")");
    // Action 7.7 is not listed. The request after it is answered with [], so by the time that
    // reply comes, a reply to 76 would already have been received.
    EXPECT_TRUE(same(ask(R"({"id":76,"method":"action","params":{"siid":7,"aiid":7}})" 
                         R"({"id":77,"method":"get_properties","params":[]})", 77),
                     R"({"id":77,"result":[]})"));
    for (const Json &o : got_)
        EXPECT_NE(json_object_get_int(member(o.get(), "id")), 76) << "an unlisted action gets no reply";
}

TEST_F(Methods, AnActionIdBeyond32BitsOrWithATailNamesNoAction)
{
    const size_t reboots = param_count("set_dev_status"), formats = param_count("sdcard_format");
    const int since = sim_->received_count("rpc");
    // 4294967298 is 2^32 + 2 and 4294967297 is 2^32 + 1. Cut to 32 bits they would read as 2 and
    // 1, so a truncating parse would name an existing action. "1x" carries a tail, and the last
    // entry is the over-range value written as text.
    for (const char *bad : {R"({"id":78,"method":"action","params":{"siid":4294967298,"aiid":2}})",
                            R"({"id":79,"method":"action","params":{"siid":3,"aiid":4294967297}})",
                            R"({"id":80,"method":"action","params":{"siid":"3","aiid":"1x"}})",
                            R"({"id":81,"method":"action","params":{"siid":"4294967298","aiid":"2"}})"})
        sim_->send("rpc", bad);
    EXPECT_TRUE(same(ask(R"({"id":82,"method":"action","params":{"siid":"18","aiid":1}})", 82),
                     R"({"id":82,"result":{"code":0,"out":[]}})"))
        << "an id in decimal text is still taken";
    std::vector<Json> seen;
    ASSERT_TRUE(received_until(since, 82, seen));
    // Every reply seen has id 82 or more, so none of the four bad requests was answered.
    for (const Json &o : seen)
        EXPECT_GE(json_object_get_int(member(o.get(), "id")), 82) << text_of(o.get());
    // No set_dev_status or sdcard_format went out, so none of the bad ids started an action.
    EXPECT_EQ(param_count("set_dev_status"), reboots);
    EXPECT_EQ(param_count("sdcard_format"), formats);
}

// The media app beside the client, so that a pulled flip has someone to take it.
class PullAtStart : public Methods {
protected:
    void before_client() override
    {
        // The media app is created before the client, and the settings are written then, so that
        // the pull at start-up finds both.
        ASSERT_NE(media_app_create(0), nullptr);
        put("NVM.IPC:bind_status", "1");
        put("NVM.VIDEO:flip", "0");
        put("NVM.SD:storage_mode", "0");
        put("NVM.IPC:led_status", "1");
        put("NVM.ALARM:smart_care_mode", "0");
        put("NVM.ko_cruise:switch", "0");
        put("NVM.IPC:sleep_angle", "0");
        // Besides the asked values, a smart-care mode that no set takes, one without a value, and
        // values as text of rows whose sets take a JSON number or boolean.
        sim_->command(R"({"cmd":"script","method":"_sync.spec_get_prop","reply":{"result":{"properties":[]},)"
                      R"("params":[{"siid":2,"piid":4,"value":"180"},{"siid":2,"piid":17,"value":"1"},)"
                      R"({"siid":2,"piid":3,"value":"0"},{"siid":13,"piid":3,"value":"1"},{"siid":13,"piid":3,"value":7},)"
                      R"({"siid":13,"piid":3},{"siid":24,"piid":1,"value":"true"},{"siid":19,"piid":1,"value":"true"},)"
                      R"({"siid":3,"piid":1,"value":"false"}]}})");
    }
};

TEST_F(PullAtStart, ThePullRestoresFlipRecordModeNightModeAndLed)
{
    // The LED (outward 3.1) comes last of these in the answer.
    EXPECT_TRUE(zeltest::wait_until([] { return stored("NVM.IPC:led_status") == "0"; }, 20s));
    EXPECT_EQ(stored("NVM.VIDEO:flip"), "1");
    EXPECT_EQ(stored("NVM.SD:storage_mode"), "1");
    EXPECT_EQ(stored("NVM.ALGO:night_mode"), "2");
    // and puts them in force.
    EXPECT_EQ(board_test_image_state().flip, 1) << "the picture is flipped";
    EXPECT_EQ(last_param("set_dev_status", 1), R"("led_off")");
    // std::to_string('2') is "50", the character's code, so the expected message carries the night
    // mode character as a number.
    EXPECT_EQ(last_param("set_night_mode", 1), std::to_string('2'));
    // Of the three 13.3 entries, only the text "1" is taken. The number 7 and the entry without a
    // value leave the mode as it is.
    EXPECT_EQ(stored("NVM.ALARM:smart_care_mode"), "1") << "a mode of 7, or none, is not taken";
    // The text "true" pulled for these rows is stored as "1".
    EXPECT_EQ(stored("NVM.ko_cruise:switch"), "1");
    EXPECT_EQ(stored("NVM.IPC:sleep_angle"), "1");
}

} // namespace
} // namespace clienttest

// The property rows end to end: the device-daemon simulator asks the running client (its RPC link,
// the engine, the table) as the phone would, a Python agent peer receives the device messages, and
// the settings are read back. The rows are this test's own list, written from the protocol the phone
// uses (outward pairs, value types, settings keys, device messages), not from the table.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "agent_server_test.h"
#include "sdcard_app.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_api.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_action.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_smart_care.h"
#include "zel_rpc_rows_fixture.h"

namespace clienttest {
namespace {

// ---- every reachable row ---------------------------------------------------------------------

enum Type { kBool, kInt, kText, kObject, kReal, kUnsupported };
// One outward pair the phone reads and the JSON type its value must have. kUnsupported marks a
// pair that must answer code -4001 and carry no value.
struct GetRow {
    int siid, piid;
    Type type;
};
// The outward pairs the phone reads, with the type of their value.
const GetRow kGetRows[] = {
    {2, 1, kBool},   {2, 2, kBool},   {2, 3, kInt},    {2, 4, kInt},    {2, 5, kBool},   {2, 6, kBool},
    {2, 7, kBool},   {2, 8, kBool},   {2, 17, kInt},   {2, 18, kBool},  {2, 19, kBool},  {3, 1, kBool},
    {4, 1, kInt},    {4, 2, kInt},    {4, 3, kUnsupported}, {4, 4, kUnsupported}, {4, 5, kBool}, {5, 1, kBool},
    {5, 2, kInt},    {5, 3, kInt},    {5, 4, kText},   {5, 5, kText},   {6, 1, kInt},    {6, 2, kBool},
    {8, 1, kBool},   {8, 3, kBool},   {8, 4, kBool},   {9, 1, kInt},    {9, 2, kInt},    {9, 3, kInt},
    {9, 4, kInt},    {9, 5, kInt},    {9, 6, kInt},    {9, 7, kReal},   {9, 8, kReal},   {9, 9, kInt},
    {9, 10, kInt},   {10, 1, kText},  {10, 2, kInt},   {11, 1, kText},  {11, 2, kText},  {11, 3, kBool},
    {13, 1, kBool},  {13, 2, kText},  {13, 3, kText},  {13, 4, kText},  {14, 9, kInt},   {15, 9, kInt},
    {16, 5, kBool},  {19, 1, kBool},  {20, 1, kObject}, {23, 1, kText}, {23, 2, kInt},   {24, 1, kBool},
    {24, 2, kText},  {31, 1, kBool},  {32, 1, kText},  {32, 2, kText},  {32, 3, kText},  {32, 4, kText},
    {32, 5, kText},  {32, 6, kText},  {32, 7, kText},  {32, 8, kText},  {33, 1, kBool},
};

// All rows go out in one get_properties request, in table order. Entry i of the reply is checked
// against kGetRows[i], so the reply must keep the request's order.
TEST_F(Rows, EveryReachableRowAnswersItsOutwardIdsAndValueType)
{
    // Builds the params as comma-joined objects. For example, rows {2,1} and {2,2} give
    // {"siid":2,"piid":1},{"siid":2,"piid":2}. A comma is added only once params already holds an
    // entry.
    std::string params;
    for (const GetRow &r : kGetRows)
        params += (params.empty() ? "" : ",") + std::string(R"({"siid":)") + std::to_string(r.siid) +
                  R"(,"piid":)" + std::to_string(r.piid) + "}";
    std::vector<Json> got = exchange(R"({"id":7,"method":"get_properties","params":[)" + params + "]}", 7);
    json_object *result = member(reply(got, 7), "result");
    ASSERT_TRUE(result);
    // The length is asserted before the loop so that at(result, i) below never indexes past the
    // reply array.
    ASSERT_EQ(json_object_array_length(result), std::size(kGetRows));
    // Indexed by the Type enum, so its order must follow kBool, kInt, kText, kObject, kReal.
    // kUnsupported has no entry and is handled before the lookup.
    const json_type want[] = {json_type_boolean, json_type_int, json_type_string, json_type_object, json_type_double};
    for (size_t i = 0; i < std::size(kGetRows); ++i) {
        const GetRow &r = kGetRows[i];
        json_object *e = at(result, i);
        // Label printed with each failed expectation: the pair plus the entry's text, for example
        // "9.7 {...}".
        const std::string where = std::to_string(r.siid) + "." + std::to_string(r.piid) + " " + text_of(e);
        EXPECT_EQ(json_object_get_int(member(e, "siid")), r.siid) << where;
        EXPECT_EQ(json_object_get_int(member(e, "piid")), r.piid) << where;
        EXPECT_EQ(json_object_get_string(member(e, "did")), std::string("424242")) << where;
        // An unsupported pair must carry code -4001 and no value. The continue also keeps want[]
        // from being indexed with kUnsupported, which lies past its end.
        if (r.type == kUnsupported) {
            EXPECT_EQ(json_object_get_int(member(e, "code")), -4001) << where;
            EXPECT_FALSE(member(e, "value")) << where;
            continue;
        }
        EXPECT_EQ(json_object_get_int(member(e, "code")), 0) << where;
        json_object *v = member(e, "value");
        ASSERT_TRUE(v) << where;
        EXPECT_TRUE(json_object_is_type(v, want[r.type])) << where;
    }
    // A plain get must not cause any property report.
    EXPECT_TRUE(reports(got).empty());
    // The media description's constants: outward 9.1 is the video codec.
    for (const auto &c : {std::make_pair(9, 1), std::make_pair(9, 7), std::make_pair(9, 9), std::make_pair(14, 9)}) {
        // Finds the reply entry for this pair by scanning the rows. e would stay null if the pair
        // were not in kGetRows.
        json_object *e = nullptr;
        for (size_t i = 0; i < std::size(kGetRows); ++i)
            if (kGetRows[i].siid == c.first && kGetRows[i].piid == c.second)
                e = at(result, i);
        // Expected constants: 9.7 gives "0.25" and 9.9 gives "7". Both 9.1 and 14.9 fall through
        // to "1": piid 1 is neither 7 nor 9, and 14.9 has piid 9 but siid 14.
        const char *want = c.second == 7 ? "0.25" : c.second == 9 && c.first == 9 ? "7" : "1";
        EXPECT_TRUE(same(member(e, "value"), want)) << text_of(e);
    }
}

// Outward night mode 0 is stored as "2". The device message's params are std::to_string('2'), the
// character code "50", as the peer prints it. Power sends nothing for an equal value.
TEST_F(Rows, NightModeSwapsZeroAndTwoAndPowerRestsOnItsValue)
{
    put("NVM.ALGO:night_mode", "1");
    // Message count before the set. Asking last_param for message before + 1 ties the check to the
    // one message this set must add.
    const size_t before = param_count("set_night_mode");
    EXPECT_EQ(set(2, 3, "0"), std::vector<std::string>{report(2, 3, "0")});
    EXPECT_EQ(stored("NVM.ALGO:night_mode"), "2");
    EXPECT_TRUE(same(value_of(2, 3).get(), "0"));
    EXPECT_EQ(last_param("set_night_mode", before + 1), std::to_string('2'));
    put("NVM.IPC:power", "1");
    const size_t status_before = param_count("set_dev_status");
    // Power is already stored as 1, so setting true is equal and yields no report.
    EXPECT_TRUE(set(2, 1, "true").empty());
    EXPECT_EQ(set(2, 1, "false"), std::vector<std::string>{report(2, 1, "false")});
    EXPECT_EQ(stored("NVM.IPC:power"), "0");
    // The equal set above sent nothing, so message status_before + 1 is the one caused by the
    // false set.
    EXPECT_EQ(last_param("set_dev_status", status_before + 1), R"("start_sleep")")
        << "the equal set before it sent nothing";
}

// The set stores and reports WDR once and rests on an equal value. The legacy set_wdr method, with
// the mode not day, stores nothing. Neither path sends the device its WDR message.
TEST_F(Rows, WdrWithAnUnknownDayNightModeIsStoredButNotSwitched)
{
    // The board is not started here: its day/night mode reads as -1, which is not day.
    put("NVM.VIDEO:wdr", "0");
    EXPECT_EQ(set(2, 6, "true"), std::vector<std::string>{report(2, 6, "true")});
    EXPECT_EQ(stored("NVM.VIDEO:wdr"), "1");
    EXPECT_TRUE(set(2, 6, "true").empty());
    put("NVM.VIDEO:wdr", "0");
    // The key is reset to 0 first, so an unchanged "0" afterwards shows the legacy call did not
    // store "on".
    exchange(R"({"id":81,"method":"set_wdr","params":["on"]})", 81);
    EXPECT_EQ(stored("NVM.VIDEO:wdr"), "0") << "the legacy switch takes wdr on in day mode only";
    // Zero messages in total: neither the property set nor the legacy call reached the device.
    EXPECT_EQ(param_count("set_wdr_config_from_app"), 0u);
}

// The wall source returns microseconds, so this is 1546000000 s. Under that clock the card status
// row 4.1 reads 1.
TEST_F(Rows, CardStatusBeforeTheClockIsValidIsAbsent)
{
    ko_time_set_wall_source([] { return uint64_t{1546000000} * 1000000; });
    EXPECT_TRUE(same(value_of(4, 1).get(), "1"));
}

// ---- sets: stored, reported once under the outward pair, the device told; equal values rest -----

struct SetRow {
    // The outward pair the set goes to.
    int siid, piid;
    const char *value;  // JSON
    const char *key;    // "" where the row stores nothing
    const char *stored;
    const char *agent;  // device message, or null
    const char *param;  // its params as the peer printed them
};
// Each row is set once with its value and once more with the same value. Row 2.3 expects params
// "49", the character code of '1', matching how night mode is printed in the test above.
const SetRow kSetRows[] = {
    {2, 5, "false", "NVM.VIDEO:watermark", "0", "set_logo_watermark_from_app", R"("{\"ver\":\"1.0.0\",\"switch\":0}")"},
    {2, 7, "false", "NVM.ALGO:full_color", "0", "set_full_color_from_app", "0"},
    {2, 8, "true", "NVM.ALGO:track_switch", "1", "set_track_switch_from_app",
     R"("{\"ver\":\"1.0.0\",\"switch\":1,\"type\":1}")"},
    {2, 18, "false", "NVM.IPC:ldc_status", "0", "set_ldc_cmd", "0"},
    {3, 1, "false", "NVM.IPC:led_status", "0", "set_dev_status", R"("led_off")"},
    {2, 3, "1", "NVM.ALGO:night_mode", "1", "set_night_mode", "49"},
    {5, 3, "4", "NVM.ALGO:sensitivity", "4", "set_detection_sensi_cmd", "4"},
    {8, 3, "true", "NVM.ALGO:pet_switch", "1", nullptr, nullptr},
    {11, 3, "true", "NVM.ALGO:sound_alarm_enable", "1", nullptr, nullptr},
    {16, 5, "true", "NVM.CLOUD:babycry_switch", "1", nullptr, nullptr},
    {24, 1, "true", "NVM.ko_cruise:switch", "1", nullptr, nullptr},
    {11, 1, R"("door bell")", "NVM.ALGO:sound_alarm_name", "door bell", nullptr, nullptr},
    {11, 2, R"("siren")", "NVM.ALGO:sound_alarm_type", "siren", nullptr, nullptr},
    {32, 7, R"("07:30:00")", "NVM.CLOUD:md_start_time", "07:30:00", nullptr, nullptr},
    {32, 6, R"("21:00:00")", "NVM.CLOUD:pet_end_time", "21:00:00", nullptr, nullptr},
    {24, 2, R"("{\"mode\":1}")", "NVM.ko_cruise:config", "{\"mode\":1}", nullptr, nullptr},
};

// Each row must: report exactly once under its pair; store the expected text; send its device
// message once, if it has one. Then an equal second set must do none of these, and a get must
// answer the value.
TEST_F(Rows, ANewValueIsStoredReportedOnceAndSentAndTheSameValueRests)
{
    for (const SetRow &r : kSetRows) {
        const std::string where = std::to_string(r.siid) + "." + std::to_string(r.piid);
        // The agent message count is read only for rows that have one, so rows with a null agent
        // skip every message check.
        const size_t before = r.agent ? param_count(r.agent) : 0;
        const std::vector<std::string> got = set(r.siid, r.piid, r.value);
        ASSERT_EQ(got.size(), 1u) << where;
        // The report must carry the outward pair and the value exactly as the phone sent it.
        EXPECT_EQ(got[0], report(r.siid, r.piid, r.value)) << where;
        EXPECT_EQ(stored(r.key), r.stored) << where;
        if (r.agent) {
            EXPECT_EQ(last_param(r.agent, before + 1), r.param) << where;
        }
        // Same value again: no report is expected.
        EXPECT_TRUE(set(r.siid, r.piid, r.value).empty()) << where << ": an equal value is not reported";
        EXPECT_TRUE(same(value_of(r.siid, r.piid).get(), r.value)) << where;
        if (r.agent) {
            // Still before + 1: the equal value sent no second message.
            EXPECT_EQ(param_count(r.agent), before + 1) << where << ": nor sent again";
        }
    }
}

// `text` as a JSON string value.
std::string json_string(const std::string &text)
{
    Json s(json_object_new_string_len(text.c_str(), static_cast<int>(text.size())));
    return json_object_to_json_string_ext(s.get(), JSON_C_TO_STRING_PLAIN);
}

// A value of another JSON type, outside what the camera takes, or one the settings store would not
// keep is refused before anything is stored, sent or reported.
TEST_F(Rows, AValueOfAnotherTypeOrRangeOrThatTheStoreCannotKeepIsRefused)
{
    // 2000 characters, well past the 1536 that the 24.2 case below shows the store keeps.
    const std::string long_text(2000, 'a');
    // Each case names the pair, the JSON value text, and the settings key that must stay unchanged
    // after the refusal.
    const struct {
        int siid, piid;
        std::string value;
        const char *key;
    } refused[] = {
        {6, 1, "150", "NVM.IPC:speaker_volume"},      {6, 1, "-5", "NVM.IPC:speaker_volume"},
        {6, 1, "2147483647", "NVM.IPC:speaker_volume"}, {6, 1, R"("50")", "NVM.IPC:speaker_volume"},
        {2, 3, "12", "NVM.ALGO:night_mode"},           {2, 3, "-3", "NVM.ALGO:night_mode"},
        {13, 3, "5", "NVM.ALARM:smart_care_mode"},     {2, 1, R"("true")", "NVM.IPC:power"},
        {2, 1, "0", "NVM.IPC:power"},                  {5, 2, "5.0", "NVM.CLOUD:interval"},
        {2, 17, R"("2")", "NVM.SD:storage_mode"},      {2, 4, "180.0", "NVM.VIDEO:flip"},
        {2, 4, "90", "NVM.VIDEO:flip"},                {5, 3, "4294967300", "NVM.ALGO:sensitivity"},
        {11, 1, json_string(long_text), "NVM.ALGO:sound_alarm_name"},
        {11, 1, json_string("bell\\"), "NVM.ALGO:sound_alarm_name"},
        {11, 2, json_string("si\x7fren"), "NVM.ALGO:sound_alarm_type"},
        {24, 2, json_string(std::string(1537, 'c')), "NVM.ko_cruise:config"},
        {13, 4, json_string(R"([{"idx":0,"days":")" + long_text + R"("}])"), "NVM.ALARM:smart_care_config0"},
        {13, 2, json_string(R"([{"area":"[0,0],[1,1]","n":")" + long_text + R"("}])"), "NVM.ALARM:smart_care_area"},
    };
    // Power is put on before the messages are counted, so any set_dev_status a refused power value
    // could cause would show in the sum.
    put("NVM.IPC:power", "1");
    // Sum of four device messages before the loop. The same sum after the loop must be equal,
    // proving no refused value was sent.
    const size_t messages = param_count("set_speaker_vol") + param_count("set_night_mode") +
                            param_count("set_dev_status") + param_count("set_flip_config_from_app");
    for (const auto &r : refused) {
        // The value is cut to 40 characters so the 2000-character cases keep the failure label
        // short.
        const std::string where = std::to_string(r.siid) + "." + std::to_string(r.piid) + " " + r.value.substr(0, 40);
        const std::string before = stored(r.key);
        // The extra argument is the error code each refusal must answer. An empty result means no
        // report went out.
        EXPECT_TRUE(set(r.siid, r.piid, r.value, -4005).empty()) << where;
        EXPECT_EQ(stored(r.key), before) << where;
    }
    EXPECT_EQ(param_count("set_speaker_vol") + param_count("set_night_mode") + param_count("set_dev_status") +
                  param_count("set_flip_config_from_app"),
              messages)
        << "nothing refused reaches the camera";

    // A favourite area the store cannot keep is refused and the areas the phone had stay.
    EXPECT_EQ(set(23, 1, json_string(R"([{"idx":1,"pos":"[1,2]"}])")).size(), 1u);
    // The idx2 entry is valid, but idx1's name is too long, so the whole list is refused. idx1
    // keeps its earlier text and idx2 is never written.
    EXPECT_TRUE(
        set(23, 1, json_string(R"([{"idx":2,"pos":"[3,4]"},{"idx":1,"pos":"[5,6]","name":")" + long_text + R"("}])"),
            -4005)
            .empty());
    EXPECT_EQ(stored("NVM.FAV_AREA:idx1"), R"({"idx":1,"pos":"[1,2]"})");
    EXPECT_EQ(stored("NVM.FAV_AREA:idx2"), "<absent>");

    // A value at the store's limit is kept and answered whole.
    const std::string at_limit(1536, 'c');
    EXPECT_EQ(set(24, 2, json_string(at_limit)).size(), 1u);
    Json v = value_of(24, 2);
    // The get must return all 1536 characters, not a shortened text.
    EXPECT_EQ(v ? json_object_get_string(v.get()) : "", at_limit);
}

// Unlike the rows above, the active area is reported on each set, including the second, equal one.
TEST_F(Rows, TheActiveAreaIsReportedAlsoWhenItIsUnchanged)
{
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(set(23, 2, "3"), std::vector<std::string>{report(23, 2, "3")}) << "set " << i + 1;
    EXPECT_EQ(stored("NVM.FAV_AREA:active_fav_area"), "3");
}

// The three detection rows write straight into the cloud alarm record. For example, start 06:05:04
// reads back as 6*10000 + 5*100 + 4 = 60504.
TEST_F(Rows, DetectionSwitchAndTimesGoIntoTheCloudAlarmRecord)
{
    ASSERT_EQ(zel_tolk_init_cloud(), 0);
    // After init the record holds record_seconds 9, before any set.
    ASSERT_EQ(ko_cloud_test_alarm_config().record_seconds, 9);
    // The key name is spelled as the client uses it. Starting at 0 makes the true set below a
    // change that must reach schedule_on.
    put("NVM.CLOUD:detect_swtich", "0");
    EXPECT_EQ(set(5, 1, "true").size(), 1u);
    EXPECT_EQ(ko_cloud_test_alarm_config().schedule_on, 1u);
    EXPECT_EQ(set(5, 2, "7").size(), 1u);
    EXPECT_EQ(ko_cloud_test_alarm_config().interval, 7);
    EXPECT_EQ(set(5, 4, R"("06:05:04")").size(), 1u);
    cloud_alarm_config_t c = ko_cloud_test_alarm_config();
    EXPECT_EQ(c.start_hour * 10000 + c.start_minute * 100 + c.start_second, 60504);

    // A bad time or interval is answered as refused and leaves key, record and reports as they were.
    for (const char *bad : {R"("24:00:00")", R"("10:61:00")", R"("7")"})
        EXPECT_TRUE(set(5, 4, bad, -4005).empty()) << bad;
    // Intervals 35792 and -1 are refused. Both the key and the record must keep 7.
    EXPECT_TRUE(set(5, 2, "35792", -4005).empty());
    EXPECT_TRUE(set(5, 2, "-1", -4005).empty());
    EXPECT_EQ(stored("NVM.CLOUD:detect_start_time"), "06:05:04");
    EXPECT_EQ(stored("NVM.CLOUD:interval"), "7");
    c = ko_cloud_test_alarm_config();
    EXPECT_EQ(c.start_hour, 6);
    EXPECT_EQ(c.interval, 7);
    // A valid end time is still taken after the refusals, and fills end_hour.
    EXPECT_EQ(set(5, 5, R"("23:59:59")").size(), 1u) << "the record still takes good values";
    EXPECT_EQ(ko_cloud_test_alarm_config().end_hour, 23);

    // A time stored without seconds keeps its hour and minute when the record is filled again.
    EXPECT_EQ(set(5, 4, R"("08:30")").size(), 1u);
    EXPECT_EQ(set(5, 1, "false").size(), 1u);
    c = ko_cloud_test_alarm_config();
    EXPECT_EQ(c.start_hour * 10000 + c.start_minute * 100 + c.start_second, 83000);
}

// Each new value is a prefix of the stored text: "1" of "10", "10:10:1" of "10:10:10", "door" of
// "door bell". Each must still count as a change, be stored and be reported.
TEST_F(Rows, PrefixesOfTheStoredTextTake)
{
    put("NVM.ALGO:sensitivity", "10");
    EXPECT_EQ(set(5, 3, "1"), std::vector<std::string>{report(5, 3, "1")});
    EXPECT_EQ(stored("NVM.ALGO:sensitivity"), "1");
    put("NVM.CLOUD:human_start_time", "10:10:10");
    EXPECT_EQ(set(32, 1, R"("10:10:1")").size(), 1u);
    EXPECT_EQ(stored("NVM.CLOUD:human_start_time"), "10:10:1");
    put("NVM.ALGO:sound_alarm_name", "door bell");
    EXPECT_EQ(set(11, 1, R"("door")").size(), 1u);
    EXPECT_EQ(stored("NVM.ALGO:sound_alarm_name"), "door");
    // The empty text is not reported, and the stored name stays "door".
    EXPECT_TRUE(set(11, 1, R"("")").empty()) << "an empty text changes nothing";
    EXPECT_EQ(stored("NVM.ALGO:sound_alarm_name"), "door");
}

TEST_F(Rows, OddTextsComeBackAsSent)
{
    // Quotes, a tab, a backslash, UTF-8 bytes, and text that closes a JSON object all have to
    // survive storing and reading back.
    const std::string odd = "say \"hi\"\t\\ back \xC3\xBC\xE6\x97\xA5 \"},{\"x\":1";
    Json s(json_object_new_string(odd.c_str()));
    const std::string quoted = json_object_to_json_string_ext(s.get(), JSON_C_TO_STRING_PLAIN);
    EXPECT_EQ(set(11, 1, quoted).size(), 1u);
    Json v = value_of(11, 1);
    EXPECT_EQ(v ? json_object_get_string(v.get()) : "", odd);
    // Same text through the cruise config row 24.2, which also stores it as text.
    EXPECT_EQ(set(24, 2, quoted).size(), 1u);
    v = value_of(24, 2);
    EXPECT_EQ(v ? json_object_get_string(v.get()) : "", odd);

    // An area list whose first name is the odd text. Row 10.1 takes the list as a string, so it is
    // serialized, wrapped as a JSON string and serialized again.
    Json list = zeltest::parse_json(R"([{"idx":1,"pos":"[10,20]","name":""},{"idx":2,"pos":"[300,40]"}])");
    json_object_object_add(at(list.get(), 0), "name", json_object_new_string(odd.c_str()));
    Json list_text(json_object_new_string(json_object_to_json_string_ext(list.get(), JSON_C_TO_STRING_PLAIN)));
    EXPECT_EQ(set(10, 1, json_object_to_json_string_ext(list_text.get(), JSON_C_TO_STRING_PLAIN)).size(), 1u);
    v = value_of(10, 1);
    ASSERT_TRUE(v && json_object_is_type(v.get(), json_type_string));
    Json back = zeltest::parse_json(json_object_get_string(v.get()));
    // The text read back is parsed and compared structurally, so any escaping that changed the
    // name fails here.
    EXPECT_TRUE(back && json_object_equal(back.get(), list.get())) << json_object_get_string(v.get());
}

TEST_F(Rows, FavouriteSlotsTakeOnlyIdx1To6AndABadListWipesNothing)
{
    // Before any set, the favourite list reads as an empty string.
    EXPECT_TRUE(same(value_of(23, 1).get(), R"("")"));
    // Each entry is stored under its own key, for example idx2 under NVM.FAV_AREA:idx2. A get
    // rebuilds the array from those keys.
    EXPECT_EQ(set(23, 1, R"("[{\"idx\":2,\"pos\":\"[1,2]\"},{\"idx\":5,\"pos\":\"[3,4]\"}]")").size(), 1u);
    EXPECT_EQ(stored("NVM.FAV_AREA:idx2"), R"({"idx":2,"pos":"[1,2]"})");
    EXPECT_EQ(stored("NVM.FAV_AREA:idx5"), R"({"idx":5,"pos":"[3,4]"})");
    Json v = value_of(23, 1);
    ASSERT_TRUE(v);
    EXPECT_TRUE(same(zeltest::parse_json(json_object_get_string(v.get())).get(),
                     R"([{"idx":2,"pos":"[1,2]"},{"idx":5,"pos":"[3,4]"}])"));
    // Refused: idx 7, -1 and 100000 out of range, an unterminated array, and an object that is not
    // an array.
    for (const char *bad : {R"("[{\"idx\":7}]")", R"("[{\"idx\":-1}]")", R"("[{\"idx\":100000}]")", R"("[{\"idx\":1},")",
                            R"("{\"idx\":1}")"})
        EXPECT_TRUE(set(23, 1, bad, -4005).empty()) << bad;
    EXPECT_EQ(stored("NVM.FAV_AREA:idx2"), R"({"idx":2,"pos":"[1,2]"})") << "a refused list wipes nothing";
    EXPECT_TRUE(set(10, 1, R"("{\"idx\":1}")", -4005).empty()) << "the older pair's list is an array too";
    // The refused 10.1 list leaves its key absent.
    EXPECT_EQ(stored("NVM.default.FAV_AREA"), "<absent>");
    // No key is created for an out-of-range slot, and idx0 is never written either.
    for (const char *key : {"NVM.FAV_AREA:idx7", "NVM.FAV_AREA:idx-1", "NVM.FAV_AREA:idx100000", "NVM.FAV_AREA:idx0"})
        EXPECT_EQ(stored(key), "<absent>") << key;
}

TEST_F(Rows, SchedulesTakeOnlyIdx0And1AndALongOneReadsBackWhole)
{
    // Days text of 1400 characters makes the single entry longer than 1400 bytes, checked by the
    // assert below.
    std::string days(1400, 'x');
    Json one = zeltest::parse_json(R"({"idx":0,"clock":1,"start":"08:00","end":"09:00","days":""})");
    json_object_object_add(one.get(), "days", json_object_new_string(days.c_str()));
    const std::string one_text = json_object_to_json_string_ext(one.get(), JSON_C_TO_STRING_PLAIN);
    ASSERT_GT(one_text.size(), 1400u);
    Json list(json_object_new_array());
    // json_object_get adds a reference because both one and list hold the object. Without it,
    // freeing list would free one.
    json_object_array_add(list.get(), json_object_get(one.get()));
    // Serializes the list, wraps the result as a JSON string and serializes that, so 13.4 receives
    // a string holding array text. It returns the number of reports.
    const auto set_list = [&](int code) {
        Json text(json_object_new_string(json_object_to_json_string_ext(list.get(), JSON_C_TO_STRING_PLAIN)));
        return set(13, 4, json_object_to_json_string_ext(text.get(), JSON_C_TO_STRING_PLAIN), code).size();
    };
    // A list with a slot the smart-care module does not keep is refused whole.
    json_object_array_add(list.get(), zeltest::parse_json(R"({"idx":7})").release());
    json_object_array_add(list.get(), zeltest::parse_json(R"({"idx":-1})").release());
    const std::string slot0 = stored("NVM.ALARM:smart_care_config0");
    EXPECT_EQ(set_list(-4005), 0u);
    EXPECT_EQ(stored("NVM.ALARM:smart_care_config0"), slot0);
    EXPECT_EQ(stored("NVM.ALARM:smart_care_config7"), "<absent>");
    // Removes the two bad entries at indices 1 and 2, leaving only the long idx 0 entry.
    json_object_array_del_idx(list.get(), 1, 2);
    EXPECT_EQ(set_list(0), 1u);
    Json v = value_of(13, 4);
    ASSERT_TRUE(v && json_object_is_type(v.get(), json_type_string));
    Json back = zeltest::parse_json(json_object_get_string(v.get()));
    ASSERT_TRUE(back && json_object_is_type(back.get(), json_type_array)) << json_object_get_string(v.get());
    // The first entry read back must equal the long entry in full.
    EXPECT_TRUE(json_object_equal(at(back.get(), 0), one.get()));

    // So is a list with a clock time that is no time of day.
    const std::string slot1 = stored("NVM.ALARM:smart_care_config1");
    // A start hour of 99999999 is no time of day. The list is refused and slot 1 keeps its text.
    json_object_array_add(list.get(), zeltest::parse_json(R"({"idx":1,"clock":[{"start":"99999999:00","end":"09:00",)"
                                                          R"("repeat":0,"enable":true,"clock_idx":1}]})")
                                          .release());
    EXPECT_EQ(set_list(-4005), 0u);
    EXPECT_EQ(stored("NVM.ALARM:smart_care_config1"), slot1);
}

// The phone moves a one-shot clock while its morning window ends: the switch-off (the test, holding the
// table as the evaluation does) edits the text it read, and the phone's text is stored after it.
TEST_F(Rows, AOneShotSwitchOffNeverOverwritesTheScheduleThePhoneStores)
{
    const char *key = "NVM.ALARM:smart_care_config0";
    const std::string morning =
        R"({"idx":0,"clock":[{"start":"10:00","end":"11:00","repeat":0,"enable":true,"clock_idx":8}]})";
    const std::string evening =
        R"({"idx":0,"clock":[{"start":"20:00","end":"21:00","repeat":0,"enable":true,"clock_idx":8}]})";
    put(key, morning);
    // The table is loaded with the morning schedule so the switch-off below has clock_idx 8 in
    // slot 0 to act on.
    ASSERT_EQ(smart_care_config_set(0, morning.c_str(), static_cast<unsigned>(morning.size())), 0);
    Json value(json_object_new_string(("[" + evening + "]").c_str()));
    const int id = ++request_id_;
    const int since = sim_->received_count("rpc");
    // The table lock is held while the set is sent, as the evaluation holds it. The set therefore
    // cannot finish its table update until the unlock.
    pthread_mutex_lock(g_smart_care_config.lock);
    sim_->send("rpc", R"({"id":)" + std::to_string(id) + R"(,"method":"set_properties","params":[{"siid":13,)"
                      R"("piid":4,"value":)" + text_of(value.get()) + "}]}");
    // The result of this wait is not asserted. If the key never changes within 1 s, the switch-off
    // still runs on the morning text.
    zeltest::wait_until([&] { return stored(key) != morning; }, 1s); // the store waits for the table
    // Switches off clock_idx 8 of slot 0 while the table is still held.
    const int switched = smart_care_db_update_clock_switch(0, 8);
    pthread_mutex_unlock(g_smart_care_config.lock);
    ASSERT_EQ(switched, 0);
    std::vector<Json> got;
    ASSERT_TRUE(received_until(since, id, got));
    // This get is answered only after the set, so the checks below see the set's final effect.
    value_of(13, 4); // served after the set: the set is done
    // The phone's evening text must be what remains stored. The table must hold it as well:
    // enabled, start hour 20.
    EXPECT_TRUE(same(zeltest::parse_json(stored(key)).get(), evening)) << stored(key);
    pthread_mutex_lock(g_smart_care_config.lock);
    const smart_care_clock_t clock = g_smart_care_config.clock[0][0];
    pthread_mutex_unlock(g_smart_care_config.lock);
    EXPECT_EQ(clock.enable, 1);
    EXPECT_EQ(clock.start_hour, 20);
}

// Volume rows always send volume then mute to the speaker. For example, an equal 60 still sends
// both messages but reports only mute false.
TEST_F(Rows, SpeakerRowsAlwaysOpenTheSpeaker)
{
    put("NVM.IPC:speaker_volume", "60");
    const size_t before = param_count("set_speaker_vol");
    EXPECT_EQ(set(6, 1, "60"), std::vector<std::string>{report(6, 2, "false")})
        << "an equal volume still unmutes and reports mute false";
    EXPECT_EQ(stored("NVM.IPC:speaker_mute"), "0");
    // Message before + 1 is "volume" and before + 2 is "mute", so the volume message goes first.
    EXPECT_EQ(last_param("set_speaker_vol", before + 2), R"("mute")");
    EXPECT_EQ(last_param("set_speaker_vol", before + 1), R"("volume")");
    // A new volume reports the volume and also mute false.
    EXPECT_EQ(set(6, 1, "70"), (std::vector<std::string>{report(6, 1, "70"), report(6, 2, "false")}));
    EXPECT_TRUE(set(6, 2, "false").empty());
    // Five messages in total: two for the equal volume, two for 70, one for the unchanged mute.
    EXPECT_EQ(param_count("set_speaker_vol"), before + 5) << "mute calls the speaker also when nothing changed";
}

TEST_F(Rows, FlipLeavesTheHeadPositionToTheMediaApp)
{
    // The flip starts at 0 and the head position at [10,20], so the expected [90,80] can only come
    // from the media part below.
    put("NVM.VIDEO:flip", "0");
    put("NVM.IPC:motor", "[10,20]");
    const size_t before = param_count("set_flip_config_from_app");
    // With nobody to take message 21 the flip is not reported, and a get answers what the picture shows.
    EXPECT_TRUE(set(2, 4, "180").empty());
    // The get answers the stored flip, 0, since nothing took the first message.
    EXPECT_TRUE(same(value_of(2, 4).get(), "0"));
    // The media app's part, played by the test: on message 21 it stores the flip and, 50 ms later, the
    // mirrored position.
    std::thread media([&] {
        // The media part acts only once the second flip message since before is present. It then
        // writes flip and, 50 ms later, the position.
        if (listener_->params_of("set_flip_config_from_app", before + 2).size() > before + 1) {
            put("NVM.VIDEO:flip", "1");
            std::this_thread::sleep_for(50ms);
            put("NVM.IPC:motor", "[90,80]");
        }
    });
    EXPECT_EQ(set(2, 4, "180"), std::vector<std::string>{report(2, 4, "180")}) << "asked again, and taken";
    media.join();
    // A scaled 300 ms wait lets any later write to the motor key happen before the check.
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    EXPECT_EQ(stored("NVM.IPC:motor"), "[90,80]");
    EXPECT_EQ(last_param("set_flip_config_from_app", before + 2), "1");
}

// The media app beside the client, as the manager creates it first.
class RowsWithMediaApp : public Rows {
protected:
    // Creates the media app before the client starts; a null result stops the test.
    void before_client() override { ASSERT_NE(media_app_create(0), nullptr); }
};

// A flip taken back at once, in one write (as a set or the legacy method, either way round), reaches
// the media app before it has stored the first one: the picture, the key it stores and the get all
// end at the second.
TEST_F(RowsWithMediaApp, FlipTakenBackAtOnceEndsAtTheSecond)
{
    put("NVM.VIDEO:flip", "0");
    // Waits for two subscribers to the flip message before writing, so the media app is listening.
    ASSERT_TRUE(zeltest::wait_until([] { return agent_server_subscribers("set_flip_config_from_app") == 2; }, 10s));
    auto set_flip = [&](int value) {
        return R"({"id":)" + std::to_string(++request_id_) +
               R"(,"method":"set_properties","params":[{"siid":2,"piid":4,"value":)" + std::to_string(value) + "}]}";
    };
    auto legacy = [&](const char *word) {
        return R"({"id":)" + std::to_string(++request_id_) + R"(,"method":"set_flip","params":[")" + word + R"("]})";
    };
    // Each step has: one write holding one or two requests; the flip it must end at; and the board
    // calls it must cause. For example, from 1, "0 then 180" makes two calls and ends at 1.
    const struct {
        std::string write;
        int flip;
        size_t board_calls;
    } steps[] = {{set_flip(180) + set_flip(0), 0, 2}, {legacy("on") + legacy("off"), 0, 2}, {set_flip(180), 1, 1},
                 {set_flip(0) + set_flip(180), 1, 2}, {legacy("off") + legacy("on"), 1, 2}};
    // Counts calls to both board functions that set the picture's orientation.
    auto board_calls = [] { return mediatest::call_count("set_video_Vflip") + mediatest::call_count("set_video_normal"); };
    for (const auto &step : steps) {
        const size_t before = board_calls();
        sim_->send("rpc", step.write);
        // The count must reach exactly before plus the step's calls within 5 s. The stored key
        // must then settle on the step's flip.
        ASSERT_TRUE(zeltest::wait_until([&] { return board_calls() == before + step.board_calls; }, 5s)) << step.write;
        ASSERT_TRUE(zeltest::wait_until([&] { return stored("NVM.VIDEO:flip") == std::to_string(step.flip); }, 5s))
            << step.write;
        EXPECT_EQ(board_test_image_state().flip, step.flip) << step.write;
        // A get answers 180 when the flip is 1, and 0 otherwise.
        EXPECT_TRUE(same(value_of(2, 4).get(), step.flip ? "180" : "0")) << step.write;
    }
}

TEST_F(Rows, RecordModeFollowsPowerAndTheCardReadyAgainAfterACardOperationRestoresIt)
{
    ASSERT_EQ(zel_tolk_init_storage(), 0);
    // Reads the recorder mode of channel 0; a negative value fails the test.
    ASSERT_GE(ko_local_storage_test_mode(0), 0);
    put("NVM.IPC:power", "1");
    put("NVM.SD:storage_mode", "0");
    // With power stored as 1, the new mode reaches the recorder at once.
    EXPECT_EQ(set(2, 17, "1").size(), 1u);
    EXPECT_EQ(ko_local_storage_test_mode(0), 1);
    EXPECT_TRUE(set(2, 17, "5", -4005).empty()) << "an unknown mode is refused and changes nothing";
    EXPECT_TRUE(set(2, 17, "-1", -4005).empty());
    EXPECT_EQ(ko_local_storage_test_mode(0), 1);
    EXPECT_EQ(stored("NVM.SD:storage_mode"), "1");
    put("NVM.IPC:power", "0");
    // With power stored as 0, the mode is stored and reported, but the recorder keeps 1.
    EXPECT_EQ(set(2, 17, "0").size(), 1u);
    EXPECT_EQ(ko_local_storage_test_mode(0), 1) << "asleep, the recorder is left alone";
    EXPECT_EQ(stored("NVM.SD:storage_mode"), "0");

    put("NVM.IPC:power", "1");
    put("NVM.SD:storage_mode", "1");
    // Format action 3.1 with no card app answering: the action code must be nonzero, and recording
    // stays at 1.
    std::vector<Json> got = exchange(R"({"id":43,"method":"action","params":{"siid":3,"aiid":1}})", 43);
    json_object *code = member(member(reply(got, 43), "result"), "code");
    EXPECT_NE(code ? json_object_get_int(code) : 0, 0) << "acknowledged, but no card app said it formats";
    EXPECT_EQ(ko_local_storage_test_mode(0), 1) << "recording as before";

    // The card app's part runs on a thread started before the request, and is joined once the
    // reply is in.
    std::thread card_app = card_app_starts_format();
    got = exchange(R"({"id":44,"method":"action","params":{"siid":3,"aiid":1,"in":[]}})", 44);
    card_app.join();
    EXPECT_TRUE(same(reply(got, 44), R"({"id":44,"result":{"code":0,"out":[]}})"));
    // During the format the recorder is at mode 2. Status 10 from the card app, sent after 0.2 s,
    // brings back the stored mode 1.
    EXPECT_EQ(ko_local_storage_test_mode(0), 2) << "formatting stops recording";
    mediatest::agent_send({"--wait", "0.2", "sdcard_status=10"});
    EXPECT_TRUE(zeltest::wait_until([] { return ko_local_storage_test_mode(0) == 1; }, 10s))
        << "the card app's ready status sets the stored mode again";

    // Pop-up action 3.2 with no card app: the code is nonzero and recording is left at 1.
    got = exchange(R"({"id":45,"method":"action","params":{"siid":3,"aiid":2}})", 45);
    code = member(member(reply(got, 45), "result"), "code");
    EXPECT_NE(code ? json_object_get_int(code) : 0, 0) << "no card app took the card out";
    EXPECT_EQ(ko_local_storage_test_mode(0), 1) << "recording as before";
}

// The simulated card app beside the client, with the root's card folder as its card. It starts after
// the client, as in the program, so that the client hears the card's first status.
class RowsWithCardApp : public Rows {
protected:
    // The base setup runs first. After a fatal failure no card app is created, so TearDown sees
    // card_ still null.
    void SetUp() override
    {
        Rows::SetUp();
        if (HasFatalFailure())
            return;
        card_ = sdcard_app_create(0);
        ASSERT_NE(card_, nullptr);
    }
    // The card app is destroyed before the base teardown, and only if it was created.
    void TearDown() override
    {
        if (card_)
            card_->destroy(card_);
        Rows::TearDown();
    }
    app_object_t *card_ = nullptr;
};

TEST_F(RowsWithCardApp, AFormatTheCardAppRefusesLeavesRecordingAsItWasAndSaysSo)
{
    ASSERT_EQ(zel_tolk_init_storage(), 0);
    put("NVM.IPC:power", "1");
    put("NVM.SD:storage_mode", "1");
    // Puts the recorder in mode 1 directly, so a refused format must leave exactly that.
    ASSERT_EQ(ko_local_storage_set_mode_v2(0, 1), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return agent_server_subscribers("sdcard_format") == 2; }, 10s));
    // No card: the card app refuses to format. Its looks leave a probe file in the card for a moment.
    ASSERT_TRUE(zeltest::wait_until([&] { return rmdir(root().path("/mnt/sdcard").c_str()) == 0; }, 5s));
    std::vector<Json> got = exchange(R"({"id":46,"method":"action","params":{"siid":3,"aiid":1}})", 46);
    json_object *code = member(member(reply(got, 46), "result"), "code");
    EXPECT_NE(code ? json_object_get_int(code) : 0, 0) << text_of(reply(got, 46));
    EXPECT_EQ(ko_local_storage_test_mode(0), 1) << "recording goes on in the stored mode";
}

TEST_F(RowsWithCardApp, APopUpTheCardAppTakesStopsRecordingUntilACardIsBack)
{
    ASSERT_EQ(zel_tolk_init_storage(), 0);
    put("NVM.IPC:power", "1");
    put("NVM.SD:storage_mode", "1");
    ASSERT_EQ(ko_local_storage_set_mode_v2(0, 1), 0);
    // Waits until the card app's card shows status 0 before asking to pop it up.
    ASSERT_TRUE(zeltest::wait_until([] { return get_sdcard_status() == 0; }, 10s)) << "the card app's card";
    std::vector<Json> got = exchange(R"({"id":47,"method":"action","params":{"siid":3,"aiid":2}})", 47);
    EXPECT_TRUE(same(reply(got, 47), R"({"id":47,"result":{"code":0,"out":[]}})")) << text_of(reply(got, 47));
    // Once the pop-up is taken, the recorder is at 2.
    EXPECT_EQ(ko_local_storage_test_mode(0), 2) << "the card is out: nothing records";
    const std::string card = root().path("/mnt/sdcard");
    // Renames the folder away and creates a new one in its place. The recorder must then return to
    // the stored mode 1 within 10 s.
    ASSERT_EQ(rename(card.c_str(), (card + ".out").c_str()), 0);
    ASSERT_EQ(mkdir(card.c_str(), 0755), 0) << "another card, whether or not the card app saw the first go";
    EXPECT_TRUE(zeltest::wait_until([] { return ko_local_storage_test_mode(0) == 1; }, 10s))
        << "the next card records again in the stored mode";
}

// The card app's status (agent key 15) is reported only when it is 1, its card message (key 44)
// always.
TEST_F(Rows, CardStatusFromTheCardAppIsReportedUnder4_1)
{
    // Only rpc messages received after this count are collected.
    const int since = sim_->received_count("rpc");
    // The agent sends status 2, status 1 and card message 5, with a 0.2 s wait.
    mediatest::agent_send({"--wait", "0.2", "sdcard_status=2", "sdcard_status=1", "set_sdcard_message=5"});
    std::vector<Json> got;
    int next = since;
    const bool two = zeltest::wait_until(
        [&] {
            // next moves past each message it collects, so no message is read twice across polls.
            for (const int n = sim_->received_count("rpc"); next < n; ++next)
                got.push_back(sim_->wait_object("rpc", "", next));
            return reports(got).size() >= 2;
        },
        10s);
    // At least two reports must arrive within 10 s.
    ASSERT_TRUE(two) << reports(got).size() << " reports";
    EXPECT_EQ(reports(got), (std::vector<std::string>{report(4, 1, "1"), report(4, 1, "5")}))
        << "in the order sent: status 2 is not reported";
}

// Fake clocks: ticks in milliseconds, wall time in seconds. The sources installed in the test
// below scale both to microseconds.
std::atomic<uint64_t> g_tick_ms{0};
std::atomic<int64_t> g_wall_s{0};

TEST_F(Rows, PlayAlarmWaitsTwelveSecondsOfTheMonotonicClock)
{
    // Both clocks start at fixed values. Only their movement after the action matters.
    g_tick_ms = 1000000;
    g_wall_s = 1700000000;
    ko_time_set_tick_source([] { return g_tick_ms.load() * 1000; });
    ko_time_set_wall_source([] { return static_cast<uint64_t>(g_wall_s.load()) * 1000000; });
    std::vector<Json> got = exchange(R"({"id":51,"method":"action","params":{"siid":18,"aiid":1}})", 51);
    EXPECT_TRUE(same(reply(got, 51), R"({"id":51,"result":{"code":0,"out":[]}})"));
    // 5000 ms of ticks after the action is not yet enough to take the alarm.
    g_tick_ms += 5000;
    EXPECT_FALSE(zel_rpc::play_alarm_take()) << "within 11 s";
    // The wall clock goes back an hour while ticks reach 12000 ms in total. The alarm is taken, so
    // only the tick count decides.
    g_wall_s -= 3600;
    g_tick_ms += 7000;
    EXPECT_TRUE(zel_rpc::play_alarm_take()) << "12 s later, whatever the wall clock did";
}

class RowsOfTheLargerModel : public Rows {
protected:
    // Builds the base with hid 900303001 and lock_region 2.
    RowsOfTheLargerModel() : Rows({{"hid", "900303001"}, {"lock_region", "2"}}) {}
};

TEST_F(RowsOfTheLargerModel, CapacityAndLockRegionAnswer)
{
    // For this model, 18.1 answers 7, and 20.1 combines the lock region with the stored legal
    // status.
    EXPECT_TRUE(same(value_of(18, 1).get(), "7"));
    put("NVM.default:legal_status", "1");
    EXPECT_TRUE(same(value_of(20, 1).get(), R"({"lock_region":2,"legal_status":1})"));
    // The set takes the object as a string. One that lacks legal_status is refused, and the stored
    // 0 from the first set stays.
    EXPECT_EQ(set(20, 1, R"("{\"lock_region\":2,\"legal_status\":0}")").size(), 1u);
    EXPECT_TRUE(set(20, 1, R"("{\"lock_region\":2}")", -4005).empty());
    EXPECT_EQ(stored("NVM.default:legal_status"), "0");
}

TEST_F(RowsOfTheLargerModel, LocalBindDescribesTheLargerMainStream)
{
    // The local bind data describes the main stream as 2880 by 1620, with both values given as
    // strings.
    Json data = local_bind_data();
    ASSERT_TRUE(data);
    EXPECT_EQ(json_object_get_string(member(data.get(), "v_width")), std::string("2880"));
    EXPECT_EQ(json_object_get_string(member(data.get(), "v_height")), std::string("1620"));
}

} // namespace
} // namespace clienttest

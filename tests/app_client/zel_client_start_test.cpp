// The business layer's start-up: the SDK's start parameters from the factory keys and the firmware
// version, the stream channels by hardware id, the SDK logger by the debug marker, the clip-directory
// clean-up, the alarm settings with their range checks, the hooks before and after the start, and the
// end of the process when a factory key is missing.
#include "zel_client_fixture.h"

#include <sys/stat.h>

#include "common/ko_porting_hooks.h"
#include "common/utils/ko_log.h"

namespace clienttest {
namespace {

// Seeds a twelve-character hardware id; the channel test below expects it to give a 2560 x 1440
// main stream, as a fifteen-character id also does, while the six-character id further down gets
// 2880 x 1620.
class ClientStart : public ClientTest {
protected:
    ClientStart() : ClientTest({{"hid", "900202000001"}}) {}
};

TEST_F(ClientStart, SdkInfoHoldsTheFactoryValues)
{
    // The fixture's factory keys and firmware version feed the SDK parameters, so each expected
    // string below is one of those seeded values carried through the start unchanged.
    start_business();
    const ko_sdk_info *sdk = ko_ipc_get_sdk_info();
    ASSERT_NE(sdk, nullptr);
    ASSERT_TRUE(sdk->valid);
    const ko_ipc_sdk_param &p = sdk->param;
    EXPECT_STREQ(p.vendor, "Halvorn");
    EXPECT_STREQ(p.model, "ZT-CAM1");
    EXPECT_STREQ(p.mac, "02:11:22:33:44:55");
    EXPECT_STREQ(p.oob, "oob-0123456789");
    EXPECT_STREQ(p.qelt_i2c, "/dev/i2c-1");
    EXPECT_STREQ(p.qelt_gpio, "57");
    EXPECT_STREQ(p.fw_ver, "2.4.1_0107");
    // Only the exact stored numbers are checked here; what these chip and type values select is
    // left to the SDK.
    EXPECT_EQ(p.chip_type, 0u);
    EXPECT_EQ(p.sc_type, 8u);
    EXPECT_EQ(p.auto_ota, 1);
    EXPECT_EQ(p.wpa_required, 1);
    EXPECT_STREQ(p.wpa_intf, "/var/run/wpa_supplicant/wlan0");
    EXPECT_STREQ(p.data_dir, "/mnt/data");
    EXPECT_STREQ(p.country, "");
    // The start must install both callbacks; a null pointer here would leave snapshots and status
    // words unanswered.
    EXPECT_NE(p.ko_snapshot_func, nullptr);
    EXPECT_NE(p.status_callback, nullptr);
}

TEST_F(ClientStart, HardwareIdSelectsTheMainResolutionAndTheChannelsStand)
{
    start_business();
    // Channels 0, 1 and 4 are read as main, sub and audio; no other index is checked.
    const ko_stream_chn_info *main = ko_ipc_get_stream_info(0);
    const ko_stream_chn_info *sub = ko_ipc_get_stream_info(1);
    const ko_stream_chn_info *audio = ko_ipc_get_stream_info(4);
    ASSERT_TRUE(main && sub && audio);
    EXPECT_EQ(main->resolution.width, 2560);
    EXPECT_EQ(main->resolution.height, 1440);
    EXPECT_EQ(main->bitrate, 2000u);
    EXPECT_EQ(sub->resolution.width, 864);
    EXPECT_EQ(sub->resolution.height, 480);
    EXPECT_EQ(audio->samplerate, 16000u);
    EXPECT_EQ(audio->encode, 1032u);
    // The start also creates the audio encoder and decoder on the device record, not only the
    // channel descriptions.
    EXPECT_NE(get_device_info_pointer()->audio_encoder, nullptr);
    EXPECT_NE(get_device_info_pointer()->audio_decoder, nullptr);
}

class ClientStartOtherHid : public ClientTest {
protected:
    // The short id takes the other branch of the hardware-id choice and so a larger main picture.
    ClientStartOtherHid() : ClientTest({{"hid", "900303"}}) {}
};

TEST_F(ClientStartOtherHid, OtherHardwareGetsTheLargerPicture)
{
    start_business();
    const ko_stream_chn_info *main = ko_ipc_get_stream_info(0);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->resolution.width, 2880);
    EXPECT_EQ(main->resolution.height, 1620);
}

// The media app reads the id whole into 16 bytes and streams 2560 x 1440: the channel says so too.
class ClientStartLongHid : public ClientTest {
protected:
    ClientStartLongHid() : ClientTest({{"hid", "900101000001234"}}) {}
};

TEST_F(ClientStartLongHid, AFifteenCharacterIdGetsThePictureTheMediaAppStreams)
{
    start_business();
    const ko_stream_chn_info *main = ko_ipc_get_stream_info(0);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->resolution.width, 2560);
    EXPECT_EQ(main->resolution.height, 1440);
}

// Only the marker file's presence in the data directory matters, and it must exist before the
// start because the logger is set up during the start.
TEST_F(ClientStart, DebugMarkerLogsEverythingToTheFileOnly)
{
    root().write_file("/mnt/data/tolk_debug", "");
    start_business();
    ko_log_param p{};
    ASSERT_EQ(ko_log_param_get(&p), 0);
    // With the marker, level 0 and file output only, at the fixed log path.
    EXPECT_EQ(p.level, 0u);
    EXPECT_EQ(p.output, static_cast<uint32_t>(KO_LOG_OUT_FILE));
    EXPECT_STREQ(p.file_path, "/tmp/tolk_log.txt");
}

TEST_F(ClientStart, WithoutTheMarkerLevelOneToConsoleAndFile)
{
    start_business();
    ko_log_param p{};
    ASSERT_EQ(ko_log_param_get(&p), 0);
    EXPECT_EQ(p.level, 1u);
    EXPECT_EQ(p.output, static_cast<uint32_t>(KO_LOG_OUT_CONSOLE | KO_LOG_OUT_FILE));
    // Without the marker the file is capped at 102400 bytes, which is 100 x 1024.
    EXPECT_EQ(p.file_size, 102400u);
}

TEST_F(ClientStart, HiddenClipFilesSurviveTheCleanUp)
{
    // An ordinary clip and a dot file are placed in the clip directory before the start, so the
    // clean-up runs on both.
    root().write_file("/tmp/stream/clip_0001.mp4", "clip");
    root().write_file("/tmp/stream/.index", "keep");
    start_business();
    struct stat st {};
    // stat fails once the clean-up has removed the clip, while the dot file still stats.
    EXPECT_NE(stat(root().path("/tmp/stream/clip_0001.mp4").c_str(), &st), 0);
    EXPECT_EQ(stat(root().path("/tmp/stream/.index").c_str(), &st), 0);
}

TEST_F(ClientStart, OtaKeysAreServedAfterTheStart)
{
    start_business();
    // Each OTA key must be answered synchronously with 0, which shows the OTA service is up after
    // the start.
    for (const char *key : {"lumo.ota", "sdkinfo_resp", "ota.downgrade"})
        EXPECT_EQ(ko_message_send(KO_UID_APP, KO_UID_OTA, key, "{}", 2, KO_MSG_MODE_SYNC), 0) << key;
    // Calling the OTA start again returns 0 and has no further effect.
    EXPECT_EQ(ko_ota_init(0), 0) << "a second start changes nothing";
}

TEST_F(ClientStart, RpcHookRefusesUntilTheEngineStands)
{
    const char text[] = R"({"id":1,"method":"get_properties","params":[]})";
    // The length excludes the terminating zero; before the start the hook answers -1, after it 0
    // for the same request.
    EXPECT_EQ(ko_rpc_receive(text, sizeof text - 1), -1);
    start_business();
    EXPECT_EQ(ko_rpc_receive(text, sizeof text - 1), 0);
}

TEST_F(ClientStart, BindHooksFollowTheStoredBindStatus)
{
    int bound = -1;
    // Before the start there is no business state, so the Wi-Fi mode hook refuses with -1.
    EXPECT_EQ(ko_ipc_wifi_mode_get(&bound), -1) << "no business state yet";
    // The bind status is stored before the start, so the start must read it back; the hook then
    // reports it as 1.
    ASSERT_EQ(zel_api_db_set_value("NVM.IPC:bind_status", "1", 1, 0), 0);
    start_business();
    ASSERT_EQ(ko_ipc_wifi_mode_get(&bound), 0);
    EXPECT_EQ(bound, 1);
    EXPECT_EQ(ko_ipc_on_bind(0), 0);
    EXPECT_EQ(ko_ipc_on_error(3), 0);
    EXPECT_EQ(ko_ipc_wifi_reload(1), 0);
    ko_wifi_connect_info request{};
    // The connect, info and PIN hooks still answer -1 after the start.
    EXPECT_EQ(ko_ipc_wifi_connect_start(&request), -1);
    ko_wifi_info wifi{};
    EXPECT_EQ(ko_ipc_wifi_info_get(&wifi), -1);
    EXPECT_EQ(ko_ipc_wifi_show_pin(nullptr), -1);
}

TEST_F(ClientStart, StatusWordsSetTheCloudState)
{
    start_business();
    device_sdk_info_t *device = get_device_info_pointer();
    // Only the word "cloud_connected" sets the flag to 1; any other word, even one right after it,
    // clears it to 0.
    EXPECT_EQ(zel_tolk_status_change_cb("cloud_connected"), 0);
    EXPECT_EQ(device->cloud_connected, 1);
    zel_tolk_status_change_cb("cloud_retry_later");
    EXPECT_EQ(device->cloud_connected, 0);
    zel_tolk_status_change_cb("cloud_connected");
    zel_tolk_status_change_cb("wifi_connecting");
    EXPECT_EQ(device->cloud_connected, 0) << "every other word is offline";
    // A null word is refused with -1 and changes nothing.
    EXPECT_EQ(zel_tolk_status_change_cb(nullptr), -1);
    // The bind Wi-Fi codes map as traced: 2 gives state 1, 4 gives state 3 and 7 gives state 2.
    EXPECT_EQ(_set_bind_wifi_status(2), 0);
    EXPECT_EQ(device->wifi_connect_state, 1);
    _set_bind_wifi_status(4);
    EXPECT_EQ(device->wifi_connect_state, 3);
    _set_bind_wifi_status(7);
    EXPECT_EQ(device->wifi_connect_state, 2);
}

class ClientStartNoModel : public ClientTest {
protected:
    // No settings and both fixture flags false, so the model factory key is absent for the death
    // test.
    ClientStartNoModel() : ClientTest({}, false, false) {}
};

TEST_F(ClientStartNoModel, MissingModelEndsTheProcessWithItsLine)
{
    // EXPECT_DEATH runs the start in a child process, which must end and print this line on
    // stderr.
    EXPECT_DEATH(zel_tolk_init(), "zel_db get KEY_ROM_MODEL fail");
}

// The firmware version and the alarm settings read the files and settings alone.
class ClientSettings : public ClientTest {};

TEST_F(ClientSettings, FirmwareVersionStripsOnlyANewlineAndStaysInItsBuffer)
{
    char v[64];
    // The version value is taken from the HALVORN_VERSION line, wherever that line stands in the
    // file.
    root().write_file("/etc/os-release", "A=1\nHALVORN_VERSION=3.0.7");
    ASSERT_EQ(get_firmware_version(v, sizeof v), 0);
    EXPECT_STREQ(v, "3.0.7") << "a last line without newline keeps its last character";
    root().write_file("/etc/os-release", "HALVORN_VERSION=");
    // The buffer is filled with 'x' first, so the empty result proves a terminator was written.
    memset(v, 'x', sizeof v);
    ASSERT_EQ(get_firmware_version(v, sizeof v), 0);
    EXPECT_STREQ(v, "");
    root().write_file("/etc/os-release", "HALVORN_VERSION=123456789\n");
    char small[5];
    memset(small, 'x', sizeof small);
    // A nine-digit value into a 5-byte buffer keeps 4 characters and the terminator: "1234".
    ASSERT_EQ(get_firmware_version(small, sizeof small), 0);
    EXPECT_STREQ(small, "1234");
    root().write_file("/etc/os-release", "NAME=x\n");
    ASSERT_EQ(get_firmware_version(v, sizeof v), 0);
    EXPECT_STREQ(v, "") << "no version line: an empty version";
    unlink(root().path("/etc/os-release").c_str());
    // A missing file, a null buffer or a zero size each answer -1.
    EXPECT_EQ(get_firmware_version(v, sizeof v), -1);
    EXPECT_EQ(get_firmware_version(nullptr, 8), -1);
    EXPECT_EQ(get_firmware_version(v, 0), -1);
}

// Values the alarm reader keeps whenever a stored setting is rejected: 10000 ms interval and power
// on.
zel_tolk_info_t defaults()
{
    zel_tolk_info_t info{};
    info.alarm_interval_ms = 10000;
    info.power = 1;
    return info;
}

// Stores the minutes setting, reads the alarm configuration over fresh defaults and returns the
// interval, so a rejected value shows up as 10000.
int interval_for(const char *minutes)
{
    zel_api_db_set_value("NVM.CLOUD:interval", minutes, static_cast<int>(strlen(minutes)), 0);
    zel_tolk_info_t info = defaults();
    get_device_alarm_configration(&info);
    return info.alarm_interval_ms;
}

TEST_F(ClientSettings, AlarmIntervalInMinutesWithinRange)
{
    // The interval is minutes x 60000: 5 gives 300000.
    EXPECT_EQ(interval_for("5"), 300000);
    EXPECT_EQ(interval_for("0"), 0);
    // 35791 x 60000 = 2147460000, still below 2147483647; 35792 x 60000 = 2147520000 exceeds it,
    // so the default stays.
    EXPECT_EQ(interval_for("35791"), 2147460000);
    EXPECT_EQ(interval_for("35792"), 10000) << "would wrap past 32 bits";
    EXPECT_EQ(interval_for("4294967"), 10000);
    // Negative and non-numeric minutes also leave the default.
    EXPECT_EQ(interval_for("-1"), 10000);
    EXPECT_EQ(interval_for("soon"), 10000);
}

TEST_F(ClientSettings, SwitchesCountTheirFirstCharacterOnly)
{
    // "10" counts as on by its first character "1"; " 1" counts as off because its first character
    // is a space.
    zel_api_db_set_value("NVM.ALGO:motion_detection", "10", 2, 0);
    zel_api_db_set_value("NVM.ALGO:human_detection", " 1", 2, 0);
    zel_api_db_set_value("NVM.IPC:power", "0", 1, 0);
    // The 22-character start time comes back cut to its first 15 characters.
    zel_api_db_set_value("NVM.CLOUD:md_start_time", "08:00:00-and-more-text", 22, 0);
    zel_tolk_info_t info = defaults();
    EXPECT_EQ(get_device_alarm_configration(&info), 0);
    EXPECT_EQ(info.motion_switch, 1u);
    EXPECT_EQ(info.people_switch, 0u);
    EXPECT_EQ(info.power, 0u);
    EXPECT_STREQ(info.motion_start_time, "08:00:00-and-mo");
    // A null info pointer is refused with -1.
    EXPECT_EQ(get_device_alarm_configration(nullptr), -1);
}

TEST_F(ClientSettings, DetectionSwitchesStoredAsObjectsReadTheirSwitch)
{
    // Detection settings may also be JSON objects, whose "switch" field is what counts.
    const std::string on = R"({"switch":1,"start_time":"00:00","end_time":"23:59"})";
    const std::string off = R"({"switch":0,"start_time":"00:00","end_time":"23:59"})";
    zel_api_db_set_value("NVM.ALGO:motion_detection", on.c_str(), static_cast<int>(on.size()), 0);
    zel_api_db_set_value("NVM.ALGO:human_detection", off.c_str(), static_cast<int>(off.size()), 0);
    zel_tolk_info_t info = defaults();
    // Preset to 1 so the stored off object must actively clear it.
    info.people_switch = 1;
    EXPECT_EQ(get_device_alarm_configration(&info), 0);
    EXPECT_EQ(info.motion_switch, 1u);
    EXPECT_EQ(info.people_switch, 0u);
}

} // namespace
} // namespace clienttest

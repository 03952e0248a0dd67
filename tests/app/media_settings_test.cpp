// The media app's image and speaker side: the stored settings applied at start, every agent key sent
// by an outside app (the Python peer) seen on the board, the pan-tilt head and the settings; the
// refusals before the board starts; snapshots that stay intact per thread; day/night requests that
// take effect in the order they were made.
#include "media_test_env.h"

#include "agent_server.h"
#include "agent_server_test.h"
#include "sdk_porting_double.h"
#include "zel_db/zel_db.h"
#include "zel_media.h"
#include "zel_peripheral_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

// Checks the media app's settings side against the simulated board: stored values applied at
// create, agent messages sent by name or by number changing the image, the head and the stored
// settings, and the refusals, snapshots and day/night switching of the wrappers. Each test gets a
// fresh Env, stores its NVM values with store, then create() starts the app. create() waits until
// the module subscribes to set_ldc_cmd on the agent server, so messages are sent only after it has
// registered. Messages go through the agent peer, and send_then_barrier adds a WDR toggle so that
// checks after it see every earlier message handled.
extern "C" int gs_zelmar_app_running;
int gs_zelmar_app_running = 1;

namespace {

using namespace std::chrono_literals;
using mediatest::store;
using mediatest::setting;
using mediatest::call_count;

class MediaSettings : public ::testing::Test {
protected:
    void SetUp() override { env_ = std::make_unique<mediatest::Env>(); }
    void TearDown() override
    {
        // Only tests that created or initialized the module deinit it;
        // WrappersRefuseBeforeTheBoardStarts never starts it.
        if (started_)
            zel_media_deinit();
    }
    void create()
    {
        ASSERT_NE(media_app_create(0), nullptr);
        started_ = true;
        // Registration is asynchronous to media_app_create, so without this wait the first message
        // a test sends could come before the module is listening.
        ASSERT_TRUE(zeltest::wait_until([] { return agent_server_subscribers("set_ldc_cmd") > 0; }, 10s));
    }
    // Runs the agent peer with `messages`; its output.
    std::string send(const std::vector<std::string> &messages) { return mediatest::agent_send(messages); }
    // Sends `messages`, then a WDR switch as a barrier: once the board shows it, the messages before
    // it were handled (one receive thread, in order).
    void send_then_barrier(const std::vector<std::string> &messages)
    {
        // Alternates 1, 0, 1, ... so each barrier asks the board for the WDR value the previous
        // barrier did not set, and the wait below sees a change rather than an old value.
        barrier_ = 1 - barrier_;
        std::vector<std::string> all(messages);
        all.push_back("set_wdr_config_from_app=" + std::to_string(barrier_));
        send(all);
        // A handled barrier shows on the board as its wdr field; up to 5 s is allowed.
        ASSERT_TRUE(zeltest::wait_until([&] { return board_test_image_state().wdr == barrier_; }, 5s));
    }
    std::unique_ptr<mediatest::Env> env_;
    bool started_ = false;
    int barrier_ = 0;
};

TEST_F(MediaSettings, StoredSettingsAreAppliedAtStart)
{
    store("NVM.VIDEO:wdr", "1");
    store("NVM.VIDEO:flip", "1");
    store("NVM.VIDEO:watermark", "0");
    store("NVM.IPC:ldc_status", "1");
    store("NVM.IPC:speaker_volume", "70");
    store("NVM.IPC:speaker_mute", "1");
    create();
    const board_image_state image = board_test_image_state();
    EXPECT_EQ(image.wdr, 1);
    EXPECT_EQ(image.flip, 1);
    // The watermark setting shows on the board as its osd field, so watermark 0 is osd 0.
    EXPECT_EQ(image.osd, 0);
    EXPECT_EQ(image.ldc, 1);
    const board_speaker_state speaker = board_test_speaker_state();
    EXPECT_EQ(speaker.vol_percent, 70);
    EXPECT_EQ(speaker.mute, 1);
}

TEST_F(MediaSettings, FlipFromTheAppTurnsTheImageTheHeadAndItsStoredPosition)
{
    store("NVM.VIDEO:flip", "0");
    // Flipping mirrors each head coordinate as 100 minus it: [30,80] becomes [70,20], and flipping
    // back gives [30,80] again.
    store("NVM.IPC:motor", "[30,80]");
    create();
    // The peer's output echoes the JSON it put on the bus, with the value as an integer param.
    const std::string out = send({"set_flip_config_from_app=1"});
    EXPECT_NE(out.find("sent {\"method\":\"set_flip_config_from_app\",\"params\":1}"), std::string::npos) << out;
    ASSERT_TRUE(zeltest::wait_until([] { return board_test_image_state().flip == 1; }, 5s));
    ASSERT_TRUE(zeltest::wait_until([] { return setting("NVM.IPC:motor") == "[70,20]"; }, 5s));
    EXPECT_EQ(periph_test_head().flip, 1);
    EXPECT_EQ(setting("NVM.VIDEO:flip"), "1");

    send_then_barrier({"set_flip_config_from_app=1"});
    // The repeated flip reaches the module but makes no second Vflip call and leaves the stored
    // position.
    EXPECT_EQ(call_count("set_video_Vflip"), 1u) << "an equal flip changes nothing";
    EXPECT_EQ(setting("NVM.IPC:motor"), "[70,20]");

    // 21 is the numeric key of the flip message and is handled the same way as the named one.
    send_then_barrier({"21=0"});
    EXPECT_EQ(board_test_image_state().flip, 0);
    EXPECT_EQ(periph_test_head().flip, 0);
    EXPECT_EQ(setting("NVM.VIDEO:flip"), "0");
    EXPECT_EQ(setting("NVM.IPC:motor"), "[30,80]");
}

// Parameterized over stored head positions the flip should leave untouched.
class MediaSettingsBadPosition : public MediaSettings, public ::testing::WithParamInterface<const char *> {};

TEST_P(MediaSettingsBadPosition, IsLeftAsItIs)
{
    store("NVM.VIDEO:flip", "0");
    store("NVM.IPC:motor", GetParam());
    create();
    send_then_barrier({"set_flip_config_from_app=1"});
    // The image still flips even though the stored position cannot be mirrored.
    EXPECT_EQ(board_test_image_state().flip, 1);
    EXPECT_EQ(setting("NVM.IPC:motor"), GetParam());
}

// Text that is not a list, a list with one number, numbers above 100 or below 0, and a valid list
// with trailing text.
INSTANTIATE_TEST_SUITE_P(Positions, MediaSettingsBadPosition,
                         ::testing::Values("junk", "[30]", "[130,20]", "[-1,5]", "[30,80]x"));

TEST_F(MediaSettings, WatermarkFollowsTheSwitchMemberAndIgnoresOtherText)
{
    create();
    // Only the switch member of the JSON object decides the watermark; 26 is the numeric key for
    // the same message.
    send_then_barrier({"set_logo_watermark_from_app={\"switch\":0}"});
    EXPECT_EQ(board_test_image_state().osd, 0);
    send_then_barrier({"26={\"switch\":1}"});
    EXPECT_EQ(board_test_image_state().osd, 1);
    // Counting both OSD calls shows that the invalid texts below make no board call at all.
    const size_t calls = call_count("disable_osd") + call_count("enable_osd");
    // Unparsable text, a string switch, a missing switch and an array each leave osd at 1.
    send_then_barrier({"26=not json", "26={\"switch\":\"off\"}", "26={\"other\":0}", "26=[0]"});
    EXPECT_EQ(board_test_image_state().osd, 1);
    EXPECT_EQ(call_count("disable_osd") + call_count("enable_osd"), calls);
}

TEST_F(MediaSettings, SpeakerKeyAppliesTheStoredMuteOrVolume)
{
    store("NVM.IPC:speaker_mute", "0");
    store("NVM.IPC:speaker_volume", "40");
    create();
    // The stores after create change the settings the module reads when the speaker message
    // arrives, not what it applied at start.
    store("NVM.IPC:speaker_mute", "1");
    store("NVM.IPC:speaker_volume", "55");
    send_then_barrier({"set_speaker_vol=mute"});
    EXPECT_EQ(board_test_speaker_state().mute, 1);
    EXPECT_EQ(board_test_speaker_state().vol_percent, 40) << "mute leaves the volume";
    send_then_barrier({"set_speaker_vol=80"});
    // The value 80 in the message is ignored; the volume becomes the stored 55.
    EXPECT_EQ(board_test_speaker_state().vol_percent, 55) << "the volume comes from the settings";
}

TEST_F(MediaSettings, SpeakerStatusSwitchesTheSubVideoFlag)
{
    create();
    send_then_barrier({"set_speaker_status=video_on"});
    // 34 is the numeric key of set_speaker_status; video_on and video_off set
    // dev_status.sub_video_switch to 1 and 0.
    EXPECT_EQ(__atomic_load_n(&dev_status.sub_video_switch, __ATOMIC_ACQUIRE), 1);
    send_then_barrier({"34=video_off"});
    EXPECT_EQ(__atomic_load_n(&dev_status.sub_video_switch, __ATOMIC_ACQUIRE), 0);
}

TEST_F(MediaSettings, WdrLensCorrectionAndTheIgnoredHotConfiguration)
{
    create();
    send_then_barrier({"set_ldc_cmd=1"});
    EXPECT_EQ(board_test_image_state().ldc, 1);
    // 41 is the numeric key of set_ldc_cmd.
    send_then_barrier({"41=0"});
    EXPECT_EQ(board_test_image_state().ldc, 0);
    // Clearing first makes the call list cover only the hot configuration message and its barrier.
    board_test_clear_calls();
    send_then_barrier({"set_hot_config_from_cloud={\"video\":{\"bitrate\":1}}"});
    const auto calls = board_test_calls();
    EXPECT_EQ(calls.size(), 1u) << "only the barrier's WDR call";
}

// A hostile app on the bus: wrong types, oversized text and a flood. The module keeps its state sane,
// stays registered and serves the next message.
TEST_F(MediaSettings, JunkAndFloodsFromAnotherAppLeaveTheModuleServing)
{
    store("NVM.VIDEO:flip", "0");
    store("NVM.IPC:motor", "[30,80]");
    create();
    const board_image_state before = board_test_image_state();
    // Each known key gets a value of the wrong type, and the watermark gets a 60000-character
    // switch string.
    std::vector<std::string> junk{"21=\"one\"",
                                  "21=[1]",
                                  "21=null",
                                  "26=12",
                                  "26=null",
                                  "33=7",
                                  "33=null",
                                  "34=[\"call_on\"]",
                                  "37=\"1\"",
                                  "41={}",
                                  "26={\"switch\":\"" + std::string(60000, 'x') + "\"}"};
    // 300 messages on key 22 follow before the barrier, which must still be handled.
    for (int i = 0; i < 300; ++i)
        junk.push_back("22=flood" + std::to_string(i));
    send_then_barrier(junk);
    const board_image_state after = board_test_image_state();
    EXPECT_EQ(after.flip, before.flip);
    EXPECT_EQ(after.osd, before.osd);
    EXPECT_EQ(setting("NVM.IPC:motor"), "[30,80]");
    // A valid message after the junk still reaches the board.
    send_then_barrier({"set_ldc_cmd=1"});
    EXPECT_EQ(board_test_image_state().ldc, 1);
}

// The agent server goes away and comes back: the module connects and registers again.
TEST_F(MediaSettings, TheModuleRejoinsARestartedAgentServer)
{
    create();
    // The server is stopped and started again in process; the module has up to 15 s to register
    // anew.
    agent_server_stop();
    ASSERT_EQ(agent_server_init(), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return agent_server_subscribers("set_ldc_cmd") > 0; }, 15s));
    send_then_barrier({"set_ldc_cmd=1"});
    EXPECT_EQ(board_test_image_state().ldc, 1);
}

TEST_F(MediaSettings, WrappersRefuseBeforeTheBoardStarts)
{
    // Passed by address as the payload of message 41.
    const int one = 1;
    board_test_clear_calls();
    EXPECT_EQ(zel_set_video_vflip(), -1);
    EXPECT_EQ(zel_req_IDR(), -1);
    EXPECT_EQ(zel_req_IDR_one(0), -1);
    int mode = -1;
    EXPECT_EQ(zel_get_isp_dnmode(&mode), -1);
    EXPECT_EQ(zel_set_isp_dnmode(1), -1);
    void *jpeg = nullptr;
    int len = 0;
    EXPECT_EQ(zel_media_get_snapshot(&jpeg, &len), -1);
    zel_wdr_set("1");
    // The message handler returns 0 before start, yet, like the wrappers that return -1, it makes
    // no board call.
    EXPECT_EQ(handle_zel_media_message(41, &one), 0);
    EXPECT_TRUE(board_test_calls().empty()) << "no board call before the start";
}

TEST_F(MediaSettings, SnapshotIsAJpegOfTheSubStreamSize)
{
    create();
    void *jpeg = nullptr;
    int len = 0;
    ASSERT_GT(zel_media_get_snapshot(&jpeg, &len), 0);
    const std::string path = env_->root().path("/tmp/snap.jpg");
    std::ofstream(path, std::ios::binary).write(static_cast<const char *>(jpeg), len);
    std::string size;
    zeltest::run_command("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + path + "'", &size);
    // 864 x 480 is the sub stream's size on the simulated board.
    EXPECT_EQ(size, "864,480\n");
    EXPECT_EQ(g_jpeg_is_getting, 1);
}

TEST_F(MediaSettings, ASnapshotLongerThanTheBufferGivesNoBytes)
{
    create();
    void *jpeg = nullptr;
    int len = -1;
    // The board reports one byte more than the 131072-byte buffer, and the snapshot returns 0 with
    // len set to 0.
    board_test_misreport_jpeg_length(131073);
    EXPECT_EQ(zel_media_get_snapshot(&jpeg, &len), 0);
    EXPECT_EQ(len, 0);
    board_test_misreport_jpeg_length(131072);
    EXPECT_EQ(zel_media_get_snapshot(&jpeg, &len), 131072) << "exactly the buffer is fine";
}

// A snapshot taken on one thread, even a failed one, leaves the JPEG another thread still holds.
TEST_F(MediaSettings, SnapshotsOnTwoThreadsEachStayIntact)
{
    create();
    void *mine = nullptr;
    int mine_len = 0;
    ASSERT_GT(zel_media_get_snapshot(&mine, &mine_len), 0);
    const std::vector<uint8_t> want(static_cast<uint8_t *>(mine), static_cast<uint8_t *>(mine) + mine_len);
    // The second thread's snapshot fails on the board and returns 0 with len 0, yet the first
    // thread's JPEG must stay as it was.
    std::thread([] {
        board_test_fail("get_jpeg_snap", -1, 1);
        void *other = nullptr;
        int other_len = -1;
        EXPECT_EQ(zel_media_get_snapshot(&other, &other_len), 0);
        EXPECT_EQ(other_len, 0);
    }).join();
    EXPECT_TRUE(std::equal(want.begin(), want.end(), static_cast<uint8_t *>(mine)));

    // Each taker checks its bytes right after the call and again after yielding, when the other
    // thread may have taken a snapshot of its own.
    std::atomic<int> torn{0};
    auto taker = [&] {
        for (int i = 0; i < 30; ++i) {
            void *p = nullptr;
            int n = 0;
            if (zel_media_get_snapshot(&p, &n) != static_cast<int>(want.size()) ||
                !std::equal(want.begin(), want.end(), static_cast<uint8_t *>(p)))
                ++torn;
            std::this_thread::yield();
            if (!std::equal(want.begin(), want.end(), static_cast<uint8_t *>(p)))
                ++torn;
        }
    };
    std::thread a(taker), b(taker);
    a.join();
    b.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(MediaSettings, DayNightRequestsTakeEffectInOrder)
{
    // Initialized without media_app_create, so no agent registration is waited for.
    ASSERT_EQ(zel_media_init(), 0);
    started_ = true;
    // Requests alternate 0, 1, 0, 1, 0, 1; the board must get them in that order, and the last
    // one, 1, is what the getter reports.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(zel_set_isp_dnmode(i % 2), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return call_count("set_isp_dnmode") == 6; }, 5s));
    std::vector<std::string> want, got;
    for (int i = 0; i < 6; ++i)
        want.push_back("set_isp_dnmode(" + std::to_string(i % 2) + ")");
    for (const std::string &c : board_test_calls())
        if (c.rfind("set_isp_dnmode", 0) == 0)
            got.push_back(c);
    EXPECT_EQ(got, want);
    int mode = -1;
    ASSERT_EQ(zel_get_isp_dnmode(&mode), 0);
    EXPECT_EQ(mode, 1);

    // A burst beyond what may wait drops the oldest waiting requests, never the newest.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(zel_set_isp_dnmode(i == 39 ? 0 : 1), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return board_test_image_state().dnmode == 0; }, 5s));
    // The short scaled pause lets any call still queued behind the final 0 show up in the call
    // list.
    std::this_thread::sleep_for(zeltest::scaled(100ms));
    EXPECT_EQ(board_test_calls().back(), "set_isp_dnmode(0)");
}

TEST_F(MediaSettings, WdrIsOnByDayOnlyAndComesBackWithTheDay)
{
    store("NVM.VIDEO:wdr", "1");
    create();
    EXPECT_EQ(board_test_image_state().wdr, 1);
    ASSERT_EQ(zel_set_isp_dnmode(1), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return board_test_image_state().dnmode == 1; }, 5s));
    // Switching to night (mode 1) turns WDR off on the board.
    EXPECT_TRUE(zeltest::wait_until([] { return board_test_image_state().wdr == 0; }, 5s)) << "off at night";
    zel_wdr_set("1"); // the stored setting applied by a start at night
    // While it is night, a request to turn WDR on leaves it off.
    EXPECT_EQ(board_test_image_state().wdr, 0);
    ASSERT_EQ(zel_set_isp_dnmode(0), 0);
    EXPECT_TRUE(zeltest::wait_until([] { return board_test_image_state().wdr == 1; }, 5s)) << "on again by day";
}

TEST_F(MediaSettings, AFailedDayNightSwitchIsRetriedAfterTenSecondsUnlessANewerOneCame)
{
    ASSERT_EQ(zel_media_init(), 0);
    started_ = true;
    board_test_fail("set_isp_dnmode", -1, 1);
    ASSERT_EQ(zel_set_isp_dnmode(1), 0);
    // The first call fails and a second call with 1 follows; 13 s covers the 10 s retry delay.
    ASSERT_TRUE(zeltest::wait_until([] { return call_count("set_isp_dnmode(1)") == 2; }, 13s));
    const auto calls = board_test_timed_calls();
    std::vector<int64_t> at;
    for (const sim::TimedCall &c : calls)
        if (c.text == "set_isp_dnmode(1)")
            at.push_back(c.mono_us);
    ASSERT_EQ(at.size(), 2u);
    // The retry comes 10 s after the failed call, within 0.5 s scaled by the test time scale.
    EXPECT_NEAR(static_cast<double>(at[1] - at[0]), 10e6, 0.5e6 * zeltest::time_scale());

    board_test_fail("set_isp_dnmode", -1, 1);
    ASSERT_EQ(zel_set_isp_dnmode(0), 0);
    ASSERT_TRUE(zeltest::wait_until([] { return call_count("set_isp_dnmode(0)") == 1; }, 2s));
    ASSERT_EQ(zel_set_isp_dnmode(1), 0);
    // Count 3 is the two calls from the first part plus the newer request for 1.
    ASSERT_TRUE(zeltest::wait_until([] { return call_count("set_isp_dnmode(1)") == 3; }, 2s));
    // A little more than the retry delay passes, and no second call for the failed 0 is made.
    std::this_thread::sleep_for(zeltest::scaled(11s));
    EXPECT_EQ(call_count("set_isp_dnmode(0)"), 1u) << "the newer request took the retry's place";
    int mode = -1;
    ASSERT_EQ(zel_get_isp_dnmode(&mode), 0);
    EXPECT_EQ(mode, 1);
}

} // namespace

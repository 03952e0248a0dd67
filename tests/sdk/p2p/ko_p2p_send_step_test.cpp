// One live-video send step at a time on scripted send-ring figures: dropping until a key frame,
// stream switching in both directions and its hold time, the congestion message without switching,
// saturated samples of a stalled phone, windows sized from the frame rate, and the frame header.
#include <string.h>

#include "common/utils/ko_time_test.h"
#include "p2p_lab.h"

namespace p2ptest {
namespace {

using ko_p2p::p2p_client;

std::atomic<uint64_t> g_now_us{0};
uint64_t fake_tick() { return g_now_us.load(); }

class SendStep : public P2pTest {
protected:
    void SetUp() override
    {
        P2pTest::SetUp();
        // start() takes last_switch_ms from this clock, so every test begins 1,000,000 ms in, and
        // a switch only comes after advance_s has moved the clock on.
        g_now_us = 1000000000ull;
        ko_time_set_tick_source(fake_tick);
    }
    void TearDown() override
    {
        // Removes the fake tick source installed in SetUp before the base fixture is torn down.
        ko_time_set_tick_source(nullptr);
        P2pTest::TearDown();
    }
    // A phone watching `channel` as a video start leaves it.
    void start(int channel, bool auto_switch)
    {
        c_.session = phone(0);
        c_.online = true;
        c_.channel = channel;
        // The drop figures are loaded from the channel's stream information first, and the
        // automatic-switch flag and last switch time are set after the load, so the tests see the
        // values chosen here.
        ko_p2p::load_drop_params(c_.drop, channel);
        c_.drop.auto_switch = auto_switch;
        // Counting the hold time from now means the tests call advance_s(5) before they expect any
        // switch.
        c_.drop.last_switch_ms = g_now_us / 1000;
    }
    void figures(int frames, int bytes)
    {
        // These are the send-ring figures that the send step reads in its drop and congestion
        // checks; they stay in force until the next call.
        Lab::get().frames_held = frames;
        Lab::get().bytes_held = bytes;
    }
    // Sends `n` frames (key frames when `key`) of the client's channel; the number that went out.
    size_t send(int n, bool key = false, uint32_t tag = 2)
    {
        // The result is a difference in the Lab's frame count, so it counts only the frames this
        // call let through.
        const size_t before = Lab::get().frames.size();
        for (int i = 0; i < n; i++) {
            ko_av_frame f{};
            // Sequence numbers keep rising across calls; setting seq_ back replays numbers that
            // were already sent.
            f.seq_no = ++seq_;
            // A fixed capture time of 123456789 us, which the header test expects as 123456 ms and
            // 123 s.
            f.timestamp_us = 123456789;
            f.frame_type = key ? KO_FRAME_TYPE_I : KO_FRAME_TYPE_P;
            f.frame_tag = tag;
            f.data = payload_;
            f.size = sizeof payload_;
            // The channel is read again for each frame, so frames after a switch inside this loop
            // use the new channel's stream information.
            ko_p2p::send_video_frame(c_, info_.stream_info[c_.channel.load()], f);
        }
        return Lab::get().frames.size() - before;
    }
    // The value is cast before multiplying, so the seconds are scaled in 64 bits rather than in
    // int.
    void advance_s(int s) { g_now_us += static_cast<uint64_t>(s) * 1000000; }

    p2p_client c_;
    uint32_t seq_ = 0;
    char payload_[100] = {0};
};

TEST_F(SendStep, DefaultFiguresFollowTheStreamInformation)
{
    start(0, false);
    const ko_p2p::drop_state &d = c_.drop;
    EXPECT_EQ(d.vfps, 20);
    EXPECT_EQ(d.short_len, 60);
    EXPECT_EQ(d.long_len, 100);
    EXPECT_EQ(d.max_frames, 135) << "(20 + 25) x 60 / 20 with the audio rate read as 0";
    EXPECT_EQ(d.resume_frames, 45);
    EXPECT_EQ(d.max_bytes, 257024);
    // Without stream information the defaults are used: max_frames stays 135 while long_len
    // becomes 320.
    g_sdk_info = nullptr;
    ko_p2p::load_drop_params(c_.drop, 0);
    EXPECT_EQ(c_.drop.max_frames, 135) << "the default set without stream information";
    EXPECT_EQ(c_.drop.long_len, 320);
}

TEST_F(SendStep, DroppingEndsOnAKeyFrameBelowTheResumeFigures)
{
    start(0, false);
    // 150 frames held is above max_frames 135, so dropping starts.
    figures(150, 1000);
    EXPECT_EQ(send(3), 0u) << "frames held above the maximum: dropping";
    EXPECT_TRUE(c_.drop.dropping);
    // 44 frames is below resume_frames 45, and the bytes are also below their resume figure.
    figures(44, 51199);
    EXPECT_EQ(send(1), 0u) << "below the resume figures a non-key frame is still dropped";
    EXPECT_EQ(send(1, true), 1u) << "the key frame ends it";
    EXPECT_FALSE(c_.drop.dropping);
    EXPECT_EQ(c_.drop.drop_episodes, 1u);
    // Four frames were dropped: the three non-key frames, then the one non-key frame below the
    // resume figures.
    EXPECT_EQ(c_.drop.dropped, 4u);
    EXPECT_EQ(send(5), 5u);
    // 257000 bytes held plus this 100-byte frame makes 257100, which is above max_bytes 257024.
    figures(10, 257000);
    EXPECT_EQ(send(1), 0u) << "bytes held plus the frame above the maximum";
    EXPECT_EQ(c_.drop.drop_episodes, 2u);
}

TEST_F(SendStep, AutomaticSwitchStepsDownOnceAndHoldsFourSeconds)
{
    start(0, true);
    advance_s(5);
    figures(40, 1000); // 40 >= 1.5 x 20: congested
    EXPECT_EQ(send(60), 59u) << "on main nothing is dropped but the frame in hand when the switch clears the rings";
    EXPECT_EQ(c_.channel.load(), 1);
    EXPECT_EQ(c_.drop.auto_switches, 1u);
    EXPECT_EQ(Lab::get().clears, 1);
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(c_.drop.short_win[i], 0) << "stepping down clears the short window";
    // 120 more congested frames inside the 4 s hold leave the channel unchanged.
    send(120);
    EXPECT_EQ(c_.channel.load(), 1) << "not again within 4 s";
    advance_s(5);
    send(60);
    EXPECT_EQ(c_.channel.load(), 2) << "sub to third with three streams";
    advance_s(5);
    send(60);
    EXPECT_EQ(c_.channel.load(), 2) << "nothing below third";
    EXPECT_EQ(c_.drop.auto_switches, 2u);
}

TEST_F(SendStep, AReaderRestartedBehindWhatWasSentSendsNothingTwice)
{
    start(0, false);
    ASSERT_EQ(send(1, true), 1u);
    ASSERT_EQ(send(3), 3u);
    seq_ = 0; // a forced key frame restarts the reader at the recent key frame, already sent
    EXPECT_EQ(send(1, true), 0u);
    // The reader has sent seq 1 to 4, so of the replayed seq 2 to 5 only seq 5 goes out.
    EXPECT_EQ(send(4), 1u) << "only the frame not sent yet";
    ko_av_frame audio{};
    audio.seq_no = 7;
    audio.timestamp_us = 123456789;
    audio.frame_type = KO_FRAME_TYPE_AUDIO;
    audio.data = payload_;
    audio.size = 10;
    ko_p2p::send_audio_frame(c_, info_.stream_info[4], audio);
    // The same seq 7 a second time is not counted again, so audio_frames stays 1.
    ko_p2p::send_audio_frame(c_, info_.stream_info[4], audio); // the newest audio frame again
    EXPECT_EQ(c_.audio_frames, 1u);
}

TEST_F(SendStep, IdleLinkStepsUpAndFillsTheLongWindow)
{
    start(2, true);
    advance_s(5);
    figures(0, 0);
    // With nothing held the link reads as idle, and twenty frames on channel 2 step up one
    // channel; after stepping up, the long window is full of idle (255) samples.
    send(20);
    EXPECT_EQ(c_.channel.load(), 1);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(c_.drop.long_win[i], 255);
    advance_s(5);
    // 100 frames is one whole long window at 20 fps, and it lets the next step up to main happen.
    send(100);
    EXPECT_EQ(c_.channel.load(), 0) << "once the long window holds only idle samples again";
}

TEST_F(SendStep, TwoStreamsStopAtSub)
{
    // Only two streams exist, so stepping down ends at channel 1.
    set_streams(2);
    start(0, true);
    advance_s(5);
    figures(40, 1000);
    send(60);
    ASSERT_EQ(c_.channel.load(), 1);
    advance_s(5);
    send(60);
    EXPECT_EQ(c_.channel.load(), 1);
}

TEST_F(SendStep, ThirdStreamNeverDrops)
{
    start(2, true);
    // On channel 2 no drop check runs, so dropped stays 0 even with figures far above any maximum.
    figures(500, 10000000);
    EXPECT_EQ(send(50), 50u) << "the send ring refuses what does not fit";
    EXPECT_EQ(c_.drop.dropped, 0u);
}

TEST_F(SendStep, AfterARefusedFrameNothingGoesOutBeforeTheNextKeyFrame)
{
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        start(channel, channel == 0); // on main with automatic switching no drop check runs
        // A frame_limit of 99, one below the 100-byte payload, makes the Lab refuse the frame; 0
        // lifts the limit again.
        Lab::get().frame_limit = sizeof payload_ - 1;
        EXPECT_EQ(send(1, true), 0u) << "the send ring refuses the key frame";
        Lab::get().frame_limit = 0;
        EXPECT_EQ(send(19), 0u) << "the rest of its GOP would decode against a picture the phone never got";
        EXPECT_EQ(send(1, true), 1u);
        EXPECT_EQ(send(3), 3u);
        Lab::get().frame_limit = sizeof payload_ - 1;
        EXPECT_EQ(send(1), 0u) << "a refused non-key frame breaks the chain as well";
        Lab::get().frame_limit = 0;
        EXPECT_EQ(send(2), 0u);
        EXPECT_EQ(send(1, true), 1u);
    }
}

TEST_F(SendStep, StalledPhoneSamplesSaturateAndCongestionIsTold)
{
    start(0, false);
    advance_s(10);
    figures(300, 0); // 300 mod 256 = 44 would read as light, 280 mod 256 = 24 as idle
    send(1);
    // A held count of 300 is stored as 255 rather than wrapping to 44.
    EXPECT_EQ(c_.drop.short_win[0], 255);
    figures(280, 0);
    send(59);
    const std::vector<Sent> sent = Lab::get().sent();
    ASSERT_EQ(sent.size(), 1u) << "without automatic switching the phone is told once";
    EXPECT_EQ(sent[0].code, 276);
    EXPECT_EQ(sent[0].data, std::string(4, '\0'));
    send(60);
    EXPECT_EQ(Lab::get().sent().size(), 1u) << "not again within 9 s";
}

TEST_F(SendStep, WindowsFollowTheFrameRate)
{
    for (uint32_t fps : {15u, 30u}) {
        SCOPED_TRACE(fps);
        info_.stream_info[0].fps = fps;
        info_.stream_info[1].fps = fps;
        start(0, true);
        const int vfps = static_cast<int>(fps);
        // The windows hold 3 s and 5 s of frames. At 15 fps that is 45 and 75, with max_frames
        // (15+25) x 4 = 160 and resume_frames 40; at 30 fps it is 90 and 150, with 55 x 2 = 110
        // and 55.
        EXPECT_EQ(c_.drop.short_len, 3 * vfps);
        EXPECT_EQ(c_.drop.long_len, 5 * vfps);
        EXPECT_EQ(c_.drop.max_frames, (vfps + 25) * (60 / vfps));
        EXPECT_EQ(c_.drop.resume_frames, vfps + 25);
        advance_s(5);
        // 2 x vfps frames held is above 1.5 x vfps, so every sample reads as congested.
        figures(2 * vfps, 1000);
        send(3 * vfps);
        EXPECT_EQ(c_.channel.load(), 1) << "congested over one short window";
        for (int i = 0; i < 3 * vfps; i++)
            ASSERT_EQ(c_.drop.short_win[i], 0);
        // short_win is checked up to the long window's maximum, so no sample may be written past
        // the short window's end.
        for (int i = 3 * vfps; i < ko_p2p::kLongWindowMax; i++)
            ASSERT_EQ(c_.drop.short_win[i], 0) << "nothing beyond the window";
        advance_s(5);
        figures(0, 0);
        send(5 * vfps);
        EXPECT_EQ(c_.channel.load(), 0);
        for (int i = 0; i < 5 * vfps; i++)
            ASSERT_EQ(c_.drop.long_win[i], 255);
        for (int i = 5 * vfps; i < ko_p2p::kLongWindowMax; i++)
            ASSERT_EQ(c_.drop.long_win[i], 0) << "nothing beyond the window";
    }
}

TEST_F(SendStep, HeaderCarriesTimesFlagsAndTheResolution)
{
    // 1088x1080 is expected as resolution code 9 in the flags from bit 17, with extra left at 0.
    info_.stream_info[0].resolution = {1088, 1080};
    start(0, false);
    ASSERT_EQ(send(1, true, 2 | 4), 1u);
    vasq_frame_info h = Lab::get().frames.back();
    EXPECT_EQ(h.length, 100u);
    EXPECT_EQ(h.codec_id, 5u);
    EXPECT_EQ(h.seq, 1u);
    EXPECT_EQ(h.time_ms, 123456u);
    EXPECT_EQ(h.time_s, 123u);
    // The key frame sets flag 1, frame tag 2|4 adds 0x2000 and 0x8000, and the resolution code
    // goes in from bit 17.
    EXPECT_EQ(h.flags, 1u | 0x2000u | 0x8000u | 9u << 17);
    EXPECT_EQ(h.extra, 0u);
    info_.stream_info[0].resolution = {1000, 1000};
    ASSERT_EQ(send(1, false, 0), 1u);
    h = Lab::get().frames.back();
    EXPECT_EQ(h.flags, 15u << 17);
    // A resolution outside the table gives code 15, and the size goes in extra as width << 16 |
    // height.
    EXPECT_EQ(h.extra, 1000u << 16 | 1000u);
    info_.stream_info[0].resolution = {2560, 1440};
    send(1);
    // 2560x1440 gives code 7.
    EXPECT_EQ(Lab::get().frames.back().flags >> 17, 7u);
}

} // namespace
} // namespace p2ptest

// The cloud recorder on a started SDK core, fed the board's main stream and Opus audio in real time,
// with alarms from the event manager and pictures from the SDK's snapshot hook. Each clip file is
// checked with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../sdk/ko_sdk_fixture.h"
#include "app/cloud/cloud_list.h"
#include "app/cloud/cloud_resolution.h"
#include "app/cloud/ko_cloud.h"
#include "app/cloud/ko_cloud_test.h"
#include "app/record/sd_io_test.h"
#include "common/event/ko_event.h"
#include "common/report_stat/ko_thread_alive.h"
#include "common/utils/ko_time_test.h"
#include "common/utils/ko_time.h"
#include "record_media.h"

namespace {

using namespace std::chrono_literals;

// 20 frames per second, so one frame every 50 ms.
constexpr int kFps = 20;
// 25 audio frames per second, so 40 ms per frame.
constexpr int kAudioFps = 25;

std::string g_jpeg; // what the snapshot hook hands out

uint64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds and nanoseconds are both brought to microseconds before they are added.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// A tick that runs 30 times as fast from the moment it is put in: a minute passes in two seconds.
std::atomic<uint64_t> g_fast_from_us{0};
// Two real seconds after g_fast_from_us, this returns from + 60 s; before it is set, from is 0 and
// the whole monotonic time is scaled.
uint64_t fast_tick()
{
    const uint64_t from = g_fast_from_us.load();
    return from + (monotonic_us() - from) * 30;
}

std::atomic<bool> g_snapshot_off{false}; // the hook gives no picture

// Hands out a malloc'd copy of g_jpeg and sets must_free so the caller frees it; when switched off
// it returns -1 with no data. The channel argument is ignored.
int snapshot_hook(int, void **data, int *size, uint8_t *must_free)
{
    if (g_snapshot_off) {
        *data = nullptr;
        *size = 0;
        return -1;
    }
    *data = malloc(g_jpeg.size());
    memcpy(*data, g_jpeg.data(), g_jpeg.size());
    *size = static_cast<int>(g_jpeg.size());
    *must_free = 1;
    return 0;
}

// Plays a board stream and 40 ms Opus frames into channels 0 and 4 at their real rates.
class Feeder {
public:
    // thread_ is declared last, so video_, audio_ and both atomics are set up before run() starts
    // on the new thread.
    Feeder(const rectest::Stream &video, std::vector<std::vector<uint8_t>> audio)
        : video_(video), audio_(std::move(audio)), thread_([this] { run(); })
    {
    }
    // The stop flag is read on each 5 ms turn of run(), so the join waits at most about one turn.
    ~Feeder()
    {
        stop_ = true;
        thread_.join();
    }
    int video_fed() const { return video_fed_.load(); }

private:
    void run()
    {
        // Frame v is due at start + v × 50 ms; each wake puts every frame due since the last one,
        // so a late wake gives a burst, not a gap.
        const uint64_t start = vexa_time_tick_us();
        size_t v = 0, a = 0;
        while (!stop_) {
            const uint64_t now = vexa_time_tick_us();
            while (start + v * 1000000 / kFps <= now) {
                // The access units are played in a loop, wrapping at the end of the stream.
                const board::AccessUnit &u = video_.units[v % video_.units.size()];
                ko_av_frame f{};
                f.data = const_cast<uint8_t *>(video_.bytes.data() + u.offset);
                f.size = static_cast<uint32_t>(u.size);
                f.frame_type = u.key ? KO_FRAME_TYPE_I : KO_FRAME_TYPE_P;
                // The timestamp is the frame's scheduled time, not the moment it is put.
                f.timestamp_us = start + v * 1000000 / kFps;
                ko_ipc_stream_put_frame(0, &f);
                v++;
                video_fed_ = static_cast<int>(v);
            }
            // Audio follows the same schedule at 40 ms a frame, looping over the given packets.
            while (start + a * 1000000 / kAudioFps <= now) {
                const auto &pkt = audio_[a % audio_.size()];
                ko_av_frame f{};
                f.data = const_cast<uint8_t *>(pkt.data());
                f.size = static_cast<uint32_t>(pkt.size());
                f.frame_type = KO_FRAME_TYPE_AUDIO;
                f.timestamp_us = start + a * 1000000 / kAudioFps;
                ko_ipc_stream_put_frame(4, &f);
                a++;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // A reference: the fixture's stream_ must outlive the Feeder, which is reset in TearDown and
    // declared after it.
    const rectest::Stream &video_;
    std::vector<std::vector<uint8_t>> audio_;
    std::atomic<bool> stop_{false};
    std::atomic<int> video_fed_{0};
    std::thread thread_;
};

struct Clip {
    cloud_file_node_t node;
    // take copies the files aside here.
    std::string mp4, jpeg; // copies kept after the list deleted the originals
};

class CloudRecord : public sdktest::SdkTest {
protected:
    CloudRecord() : sdktest::SdkTest({"--did", "424242", "--time", "1700000000"}, false) {}

    // Skips when ffprobe or ffmpeg is missing; otherwise makes one 2880x1620 JPEG with ffmpeg,
    // loads it into g_jpeg and installs the hook before the SDK is started.
    void SetUp() override
    {
        if (!rectest::have_tool("ffprobe") || !rectest::have_tool("ffmpeg"))
            GTEST_SKIP() << "ffprobe and ffmpeg are needed";
        sdktest::SdkTest::SetUp();
        keep_ = root_.dir() + "/kept";
        std::filesystem::create_directories(keep_);
        const std::string jpg =
            rectest::make_stream(keep_, "snap.jpg", "-f lavfi -i testsrc2=size=2880x1620 -frames:v 1 -q:v 5");
        ASSERT_FALSE(jpg.empty());
        std::ifstream in(jpg, std::ios::binary);
        g_jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        param_.ko_snapshot_func = snapshot_hook;
        ASSERT_EQ(ko_ipc_sdk_init(&param_), 0);
        wait_links();
    }

    void TearDown() override
    {
        // Puts back the shared settings a test may change: no injected write fault, the snapshot
        // hook on, the real tick.
        ko_cloud_deinit();
        feeder_.reset();
        sd_io_fault_set(0, SD_IO_FAULT_ERRNO, 0);
        sdktest::SdkTest::TearDown();
        g_snapshot_off = false;
        ko_time_set_tick_source(nullptr);
    }

    // Channels 0 and 4 with the board's stream; feeding starts.
    void start_media(const char *stream, uint32_t encode)
    {
        stream_ = rectest::load_stream(rectest::board_media(stream));
        ASSERT_FALSE(stream_.units.empty());
        // Channel 0: a 60-frame GOP at 20 fps is a key frame every 3 s, the GOP length the clip
        // and group checks rely on.
        ko_stream_chn_info v{};
        v.channel = 0;
        v.resolution = {2880, 1620};
        v.gop = 60;
        v.encode = encode;
        v.bitrate = 2000;
        v.fps = kFps;
        v.seconds = 10;
        ASSERT_EQ(ko_ipc_stream_chn_add(&v), 0);
        // Channel 4: 16 kHz audio with encode 1032, which the clips report as audio_codec 1032 and
        // ffprobe shows as opus.
        ko_stream_chn_info a{};
        a.channel = 4;
        a.samplerate = 16000;
        a.samplebit = 16;
        a.encode = 1032;
        a.bitrate = 32;
        a.fps = kAudioFps;
        a.seconds = 10;
        ASSERT_EQ(ko_ipc_stream_chn_add(&a), 0);
        // 150 audio packets, played in a loop.
        feeder_ = std::make_unique<Feeder>(stream_, rectest::audio_frames(1032, 150));
    }

    void start_cloud(uint16_t record_s, uint16_t back_s, int mode = 0, bool schedule = true)
    {
        // Clips go to /tmp/stream with audio from channel 4; with schedule on the alarm window
        // runs to 23:59, and with it off clips come marked outside_schedule.
        cloud_init_param_t p{};
        snprintf(p.dir, sizeof p.dir, "/tmp/stream");
        p.mode = mode;
        p.check_face = p.check_baby_cry = 1;
        p.audio_channel = 4;
        p.buffer_size = 8 * 1024 * 1024;
        p.auto_switch = 1;
        ASSERT_EQ(ko_cloud_init(&p), 0);
        cloud_alarm_config_t c{};
        c.record_seconds = record_s;
        c.back_seconds = back_s;
        c.schedule_on = schedule ? 1 : 0;
        c.end_hour = 23;
        c.end_minute = 59;
        ASSERT_EQ(ko_alarm_config_set(&c), 0);
        ASSERT_EQ(ko_cloud_set_upload_switch(1), 0);
    }

    void wait_fed(int frames)
    {
        // Waits until the feeder has put frames, e.g. 4 × kFps is 4 s of video, enough for the
        // look-back before an alarm.
        ASSERT_TRUE(zeltest::wait_until([&] { return feeder_->video_fed() >= frames; }, 30s));
    }

    static void motion()
    {
        ko_event_info e{};
        // Type 0 is the event the clips report as bit 1, motion.
        e.type = 0;
        ASSERT_EQ(ko_ipc_event_trigger(KO_EVENT_CONSUMER_CLOUD, &e), 0);
    }

    // The next queued clip, its files copied aside, taken off the list as the uploader would.
    bool take(Clip *out, std::chrono::milliseconds timeout = 30s)
    {
        cloud_file_node_t n{};
        // Waits up to timeout for a queued clip; false means none came.
        if (!zeltest::wait_until([&] { return cloud_list_getfile(&n) > 0; }, timeout))
            return false;
        out->node = n;
        const int i = taken_++;
        out->mp4 = keep_ + "/" + std::to_string(i) + ".mp4";
        out->jpeg = keep_ + "/" + std::to_string(i) + ".jpeg";
        std::filesystem::copy_file(root_.path(n.mp4_path), out->mp4);
        std::error_code ec;
        // The picture is copied without throwing, since a clip may have no snapshot.
        std::filesystem::copy_file(root_.path(n.jpeg_path), out->jpeg, ec);
        // cloud_list_delete removes the clip's files, which is why they are copied first.
        cloud_list_delete();
        return true;
    }

    // Clip files still in the clip directory (snapshots on their way included).
    std::vector<std::string> clip_dir_files()
    {
        std::vector<std::string> names;
        // With error_code, a missing directory gives an empty list instead of an exception.
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(root_.path("/tmp/stream"), ec))
            names.push_back(e.path().filename().string());
        return names;
    }

    rectest::Stream stream_;
    std::unique_ptr<Feeder> feeder_;
    std::string keep_;
    int taken_ = 0;
};

void expect_clean_file(const Clip &c, const char *video_codec)
{
    EXPECT_EQ(rectest::ffprobe_stream(c.mp4, "v:0", "codec_name,width,height"),
              std::string(video_codec) + ",2880,1620");
    // The decoder always reports 48 kHz: the track time scale is the source rate.
    EXPECT_EQ(rectest::ffprobe_stream(c.mp4, "a:0", "codec_name,channels,time_base"), "opus,1,1/16000");
    const auto packets = rectest::ffprobe_packets(c.mp4, "v:0");
    ASSERT_FALSE(packets.empty());
    // The first video packet must be a key frame.
    EXPECT_TRUE(packets.front().key) << "a file opens on a key frame";
    EXPECT_EQ(rectest::ffmpeg_decode_errors(c.mp4), "");
}

TEST_F(CloudRecord, MotionAlarmGivesANineSecondClipWithLookBack)
{
    start_media("main_2880x1620.h265", 5);
    // record_s 0 with 3 back seconds; the clip is expected to last about 9 s.
    start_cloud(0, 3);
    wait_fed(4 * kFps);
    const uint64_t trigger_ms = vexa_time_get_ms();
    motion();
    std::vector<Clip> clips;
    do {
        clips.emplace_back();
        ASSERT_TRUE(take(&clips.back())) << "clip " << clips.size();
        // At most six files, each 3.5 s at most, before the end block.
        ASSERT_LE(clips.size(), 6u);
    } while (!clips.back().node.end_of_block);

    uint64_t total_ms = 0;
    size_t video_packets = 0, audio_packets = 0;
    for (const Clip &c : clips) {
        SCOPED_TRACE(c.node.mp4_path);
        total_ms += c.node.duration_ms;
        EXPECT_LE(c.node.duration_ms, 3500u);
        EXPECT_EQ(c.node.group, clips.front().node.group);
        EXPECT_EQ(c.node.video_codec, 35);
        EXPECT_EQ(c.node.audio_codec, 1032);
        EXPECT_EQ(c.node.width, 2880);
        EXPECT_EQ(c.node.outside_schedule, 0);
        EXPECT_TRUE(c.node.event.types & 1) << "motion";
        expect_clean_file(c, "hevc");
        video_packets += rectest::ffprobe_packets(c.mp4, "v:0").size();
        audio_packets += rectest::ffprobe_packets(c.mp4, "a:0").size();
        EXPECT_EQ(rectest::ffprobe_stream(c.jpeg, "v:0", "codec_name,width,height"), "mjpeg,2880,1620");
    }
    // The slack of 3000 ms is one 3 s GOP.
    EXPECT_NEAR(static_cast<double>(total_ms), 9080.0, 3000.0) << "9 s and 80 ms, within one GOP";
    const ko_cloud_test_counts counts = ko_cloud_test_counters();
    // Each file read is counted once, and each frame read appears as exactly one packet.
    EXPECT_EQ(counts.rec_mp4, clips.size());
    EXPECT_EQ(video_packets, counts.video_frames) << "every frame read is a packet";
    EXPECT_EQ(audio_packets, counts.audio_frames);
    EXPECT_GT(audio_packets, video_packets);
    const uint64_t first = clips.front().node.first_frame_ms;
    // 60 ms leaves one 50 ms frame of slack: the first frame lies between trigger − 3060 ms and
    // trigger + 60 ms.
    EXPECT_LE(first, trigger_ms + 60) << "the clip looks back";
    EXPECT_GE(first + 3000 + 60, trigger_ms) << "by at most the back seconds";
}

TEST_F(CloudRecord, AlarmClipRunsItsTimeWithTheScheduleOff)
{
    start_media("main_2880x1620.h265", 5);
    start_cloud(0, 0, 0, false); // the default settings: no alarm schedule
    wait_fed(kFps);
    motion();
    uint64_t total_ms = 0;
    Clip c;
    do {
        ASSERT_TRUE(take(&c)) << "the clip ended before its end block";
        total_ms += c.node.duration_ms;
        EXPECT_EQ(c.node.outside_schedule, 1);
    } while (!c.node.end_of_block);
    EXPECT_NEAR(static_cast<double>(total_ms), 9080.0, 3000.0);
}

TEST_F(CloudRecord, AnEncoderStallNeverSilencesTheRecorder)
{
    start_media("main_2880x1620.h265", 5);
    // A 30 s clip, so recording is still running when the feeder stops.
    start_cloud(30, 0);
    wait_fed(kFps);
    motion();
    Clip c;
    ASSERT_TRUE(take(&c)) << "recording runs";
    feeder_.reset(); // the encoder stalls
    g_fast_from_us = monotonic_us();
    ko_time_set_tick_source(fast_tick);
    // 2.5 s real at 30 times speed is 75 s of tick.
    const auto until = std::chrono::steady_clock::now() + 2500ms; // 75 s of tick
    while (std::chrono::steady_clock::now() < until) {
        thread_alive_info silent{};
        // thread_alive_check returns 1 and fills in the name when a thread has stopped reporting,
        // polled every 20 ms.
        ASSERT_NE(thread_alive_check(&silent), 1) << silent.name << " stopped reporting";
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(CloudRecord, H264StreamGivesCodec33)
{
    // Encode 4 on channel 0 gives an H.264 stream, which the node reports as codec 33.
    start_media("main_2880x1620.h264", 4);
    start_cloud(3, 3);
    wait_fed(kFps);
    motion();
    Clip c;
    ASSERT_TRUE(take(&c));
    EXPECT_EQ(c.node.video_codec, 33);
    expect_clean_file(c, "h264");
}

TEST_F(CloudRecord, SubscribedAccountRecordsContinuousGroups)
{
    start_media("main_2880x1620.h265", 5);
    start_cloud(9, 3);
    // Groups of three 3 s GOPs: a new group once one has run past 2.5 GOPs and its time is used.
    ko_cloud_test_set_gop_limits(3, 3);
    // No trigger is sent, and continuous files still come in groups.
    ko_cloud_test_set_account(1, 1);
    std::vector<Clip> clips(6);
    for (Clip &c : clips)
        ASSERT_TRUE(take(&c));
    size_t audio_after_first = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        const cloud_file_node_t &n = clips[i].node;
        SCOPED_TRACE(n.mp4_path);
        // Six files of 3 s in groups of three: i / 3 steps the group, and every third file ends a
        // block.
        EXPECT_EQ(n.group, clips[0].node.group + static_cast<int32_t>(i / 3));
        EXPECT_EQ(n.end_of_block, i % 3 == 2 ? 1 : 0);
        EXPECT_EQ(n.event.types, 1u) << "no alarm: marked as motion";
        EXPECT_NEAR(static_cast<double>(n.duration_ms), 3000.0, 100.0);
        // 40 ms audio frames up to the end of the file's pictures, also where a group ends.
        const size_t audio = rectest::ffprobe_packets(clips[i].mp4, "a:0").size();
        // Enough 40 ms frames to cover the pictures, e.g. 3000 ms needs at least 74 frames.
        EXPECT_GE(audio * 40 + 40, n.duration_ms);
        if (i > 0)
            audio_after_first += audio;
    }
    // 5 × 3000 / 40 = 375, with one frame of slack.
    EXPECT_GE(audio_after_first, 374u) << "five files of 3 s following on: 375 audio frames";
    EXPECT_EQ(ko_cloud_test_counters().event, 0u);
}

TEST_F(CloudRecord, ContinuousClipsFollowOnAndKeepAnAlarmBetweenThem)
{
    start_media("main_2880x1620.h265", 5);
    start_cloud(9, 3);
    // Groups of 44 s over a stream of 3 s GOPs: the first clip meets the 30080 ms limit and the
    // second the group's end, each with time left that cannot reach the next key frame.
    ko_cloud_test_set_gop_limits(4, 11);
    ko_cloud_test_set_account(1, 1);
    std::vector<Clip> files;
    size_t ends = 0, alarm_after = 0;
    // Reads files until three clips have ended, at most 45 files.
    while (ends < 3) {
        files.emplace_back();
        ASSERT_TRUE(take(&files.back())) << "file " << files.size();
        ASSERT_LE(files.size(), 45u);
        if (!files.back().node.end_of_block)
            continue;
        if (++ends == 1) {
            // Right at the end of the first clip, before the next one has begun.
            ko_event_info e{};
            // Type 1 is the people alarm, reported as bit 0x2.
            e.type = 1;
            ASSERT_EQ(ko_ipc_event_trigger(KO_EVENT_CONSUMER_CLOUD, &e), 0);
            alarm_after = files.size();
        }
    }
    // 1000 / 20 = 50 ms.
    const int64_t frame_ms = 1000 / kFps;
    uint64_t clip_ms = 0;
    bool clip_starts = true;
    for (size_t i = 0; i < files.size(); ++i) {
        const cloud_file_node_t &n = files[i].node;
        SCOPED_TRACE(n.mp4_path);
        if (i > 0) {
            const cloud_file_node_t &prev = files[i - 1].node;
            // The gap from the end of the previous file to this file's first frame must lie within
            // one frame either way.
            const int64_t gap = static_cast<int64_t>(n.first_frame_ms - (prev.first_frame_ms + prev.duration_ms));
            EXPECT_GT(gap, -frame_ms) << "no frame twice";
            EXPECT_LT(gap, frame_ms) << "the next frame after the previous file's last";
        }
        if (clip_starts) {
            const auto packets = rectest::ffprobe_packets(files[i].mp4, "v:0");
            ASSERT_FALSE(packets.empty());
            EXPECT_TRUE(packets.front().key) << "a clip opens on a key frame";
        }
        if (i > 0) {
            // From this file's first picture to the next file's: every 40 ms audio frame of the span.
            const size_t audio = rectest::ffprobe_packets(files[i].mp4, "a:0").size();
            // Between duration / 40 and its rounded-up value: 3000 ms allows exactly 75 frames.
            EXPECT_GE(audio, n.duration_ms / 40) << "no audio lost at the seams";
            EXPECT_LE(audio, (n.duration_ms + 39) / 40);
        }
        clip_ms += n.duration_ms;
        // The file after an end block opens a new clip, whose first packet must be a key frame.
        clip_starts = n.end_of_block;
        if (clip_starts) {
            EXPECT_LE(clip_ms, 30080u);
            clip_ms = 0;
        }
    }
    // The alarm came after file alarm_after − 1, so one of the later files must carry bit 0x2.
    EXPECT_TRUE(std::any_of(files.begin() + static_cast<std::ptrdiff_t>(alarm_after), files.end(),
                            [](const Clip &c) { return (c.node.event.types & 0x2) != 0; }))
        << "the people alarm between two clips goes with the next one";
}

TEST_F(CloudRecord, AlarmInAFileTheFullListDropsGoesWithTheNextKeptFile)
{
    start_media("main_2880x1620.h265", 5);
    start_cloud(3, 3);
    wait_fed(kFps);
    // An upload outage: ten files wait in the list.
    for (int i = 0; i < CLOUD_LIST_MAX; ++i) {
        // Fills the list with CLOUD_LIST_MAX placeholder nodes so the next additions fail.
        cloud_file_node_t n{};
        snprintf(n.mp4_path, sizeof n.mp4_path, "/tmp/stream/waiting%d.mp4", i);
        n.size = 1;
        ASSERT_EQ(cloud_list_add(&n), 0);
    }
    ko_event_info e{};
    e.type = 1;
    ASSERT_EQ(ko_ipc_event_trigger(KO_EVENT_CONSUMER_CLOUD, &e), 0);
    // Both files of the people alarm's 3 s clip are refused.
    ASSERT_TRUE(zeltest::wait_until([] { return ko_cloud_test_counters().add_node_err >= 2; }, 30s));
    // Once the list is emptied, the next file added must still carry the alarm.
    cloud_list_delete_all();
    Clip c;
    ASSERT_TRUE(take(&c)) << "the alarm is still waiting for a file";
    EXPECT_TRUE(c.node.event.types & 0x2);
}

TEST_F(CloudRecord, FailedWriteDropsOnlyThatFile)
{
    start_media("main_2880x1620.h265", 5);
    start_cloud(6, 3);
    wait_fed(2 * kFps);
    // The first file's third change to storage: its second sample.
    sd_io_fault_set(3, SD_IO_FAULT_ERRNO, ENOSPC);
    // With the snapshot hook off, the dropped file has no picture when its deletion runs.
    g_snapshot_off = true;
    motion();
    Clip c;
    ASSERT_TRUE(take(&c));
    // 1.mp4 failed on its write, so the first file queued is 2.mp4.
    EXPECT_STREQ(c.node.mp4_path, "/tmp/stream/2.mp4");
    EXPECT_EQ(ko_cloud_test_counters().mp4_finish_err, 1u);
    EXPECT_FALSE(root_.exists("/tmp/stream/1.mp4"));
    // The dropped file's snapshot lands after its deletion gave up waiting for it.
    root_.write_file("/tmp/stream/1.jpeg", g_jpeg);
    g_snapshot_off = false;
    // The late picture is removed within 10 s.
    EXPECT_TRUE(zeltest::wait_until([&] { return !root_.exists("/tmp/stream/1.jpeg"); }, 10s));
    expect_clean_file(c, "hevc");
}

TEST_F(CloudRecord, DeinitMidClipLeavesNoFilesAndReinitRecords)
{
    start_media("main_2880x1620.h265", 5);
    start_cloud(9, 3);
    wait_fed(kFps);
    motion();
    // 1.jpeg existing shows the clip is under way when deinit comes.
    ASSERT_TRUE(zeltest::wait_until([&] { return root_.exists("/tmp/stream/1.jpeg"); }, 10s));
    ASSERT_EQ(ko_cloud_deinit(), 0);
    // Deinit leaves the clip directory empty.
    EXPECT_EQ(clip_dir_files(), std::vector<std::string>{});
    start_cloud(3, 3);
    motion();
    Clip c;
    EXPECT_TRUE(take(&c));
}

// The switch's thresholds, on a main, a middle and a sub stream (the ring's view given here).
bool three_channels(unsigned ch, uint64_t *buffered)
{
    static const uint64_t bytes[] = {1000000, 500000, 100000};
    if (ch > 2)
        return false;
    *buffered = bytes[ch];
    return true;
}

TEST(CloudResolution, SwitchThresholds)
{
    // The result is the channel to use; a higher number is a lower stream, channel 2 the sub
    // stream.
    cloud_switch_input in{};
    in.channel = 0;
    in.buffer_size = 10000000;
    in.upload_speed = 200000;
    in.avg_bitrate = 250000;
    in.reader_caught_up = true;
    in.since_switch_ms = 10000;

    in.free_bytes = 3900000; // 39 %
    // Under 40 % free with the reader caught up steps down, here from channel 0 to 1.
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 1u) << "under 40 % free";
    in.reader_caught_up = false;
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 0u) << "not while reader 1 is behind";
    in.reader_caught_up = true;
    in.free_bytes = 1400000;
    // 1.4 MB of 2 MB is 70 % free, but under 1.5 × 1 MB = 1.5 MB, so it still steps down.
    in.buffer_size = 2000000; // 70 %, but under 1.5 x the 1 MB the channel buffers
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 1u);
    in.buffer_size = 10000000;

    in.free_bytes = 5000000; // 50 %
    // 200 kB/s of upload against a 250 kB/s stream at 50 % free steps down.
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 1u) << "upload slower than the stream";
    in.upload_speed = 300000;
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 0u) << "upload keeps up";
    in.free_bytes = 7000000; // 70 %
    in.upload_speed = 100000;
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 0u) << "between 60 % and 80 % nothing moves";

    in.channel = 2;
    in.upload_speed = 300000;
    in.free_bytes = 8100000; // 81 %
    // Over 80 % free, upload faster than the stream and 6 s since the last switch: channel 2 moves
    // up to 1.
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 1u) << "room and speed: one step up";
    in.since_switch_ms = 5999;
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 2u) << "not within 6 s of the last switch";
    in.since_switch_ms = 6000;
    in.upload_speed = 250000;
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 2u) << "upload not faster than the stream";
    in.upload_speed = 300000;
    in.channel = 1;
    in.buffer_size = 1600000;
    in.free_bytes = 1400000; // 87 %, but under 1.5 x the main stream's 1 MB
    // Moving up to channel 0 needs 1.5 × 1 MB = 1.5 MB free; 1.4 MB keeps channel 1.
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 1u) << "not enough free space";

    in.channel = 2;
    in.buffer_size = 10000000;
    in.free_bytes = 1000000;
    // At 10 % free, channel 2 has no lower stream to move to.
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 2u) << "nothing below the sub stream";
    in.channel = 6;
    EXPECT_EQ(cloud_switch_decide(in, three_channels), 6u) << "channels 6 and 7 keep their stream";
}

} // namespace

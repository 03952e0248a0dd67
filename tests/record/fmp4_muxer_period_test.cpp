// The writer's periods, limits and reuse: index boxes, the commit order of a period, a full file, a
// resumed and a reused file, period deletion, and frames that are not what they claim to be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "app/record/ko_local_storage_test.h"
#include "common/tiny_fmp4/fmp4_box.h"
#include "common/tiny_fmp4/fmp4_demuxer.h"
#include "common/tiny_fmp4/fmp4_muxer.h"
#include "common/utils/ko_time_test.h"
#include "record_media.h"
#include "zel_test_support.h"

using namespace rectest;

namespace {

// Size of the pool file that SetUp creates for every fixture test, filled with 'x'. The 125 s
// recordings and the 130 s run fit in it, and the "full file" test swaps in a 4 MiB file instead.
constexpr uint64_t kFileSize = 16 * 1024 * 1024;

json_object *member(json_object *o, const char *key)
{
    // v starts null, so a missing key gives nullptr, and the json-c getters in the tests then
    // receive an absent member.
    json_object *v = nullptr;
    json_object_object_get_ex(o, key, &v);
    return v;
}

// Returns the demuxer's index entries as a copy, or an empty vector when the file does not open.
// The count is bytes / FMP4_INDEX_ENTRY_SIZE; for example, three periods give 96 bytes and three
// entries.
std::vector<fmp4_index_entry_t> entries_of(const std::string &file)
{
    std::vector<fmp4_index_entry_t> out;
    fmp4_demuxer_t *d = fmp4_demuxer_open(file.c_str());
    if (!d)
        return out;
    const fmp4_index_entry_t *e = nullptr;
    uint32_t bytes = 0;
    fmp4_demuxer_read_fileinfo(d, &e, &bytes);
    // The entries are copied before fmp4_demuxer_close, so the vector does not rest on the
    // demuxer's memory. If read_fileinfo fails, e stays null and bytes stays 0, so the assign
    // makes an empty vector.
    out.assign(e, e + bytes / FMP4_INDEX_ENTRY_SIZE);
    fmp4_demuxer_close(d);
    return out;
}

fmp4_index_entry_t entry_on_card(const std::string &file, uint32_t position)
{
    // Reads a whole index box straight from the file at the given position, bypassing the demuxer.
    // It then decodes the entry inside it, which shows what is physically on the card rather than
    // what the index list reports.
    uint8_t box[FMP4_INDEX_BOX_SIZE] = {};
    std::ifstream in(file, std::ios::binary);
    in.seekg(position);
    in.read(reinterpret_cast<char *>(box), sizeof box);
    return fmp4::decode_index_entry(box + fmp4::kIndexEntryOffset);
}

// Holds what the callbacks observed: the entries handed to the update callback and, at each finish
// callback, the matching box as read from disk.
struct PeriodLog {
    std::string file;
    std::vector<fmp4_index_entry_t> at_update;
    std::vector<fmp4_index_entry_t> on_card_at_finish;
    fmp4_index_entry_t last{};
};
// The callbacks are plain function pointers with no user argument, so they reach the fixture's log
// through this global. SetUp sets it before registering them.
PeriodLog *g_log = nullptr;

// Records the period the writer hands over and answers motion = 1. The tests later expect that 1
// in the entry on the card (e.motion, byte 9), which proves the callback's answer is written back.
int on_update(uint8_t channel, uint32_t *start, uint8_t *duration, uint8_t *motion)
{
    fmp4_index_entry_t e{};
    e.channel = channel;
    e.start = *start;
    e.duration = *duration;
    *motion = 1;
    g_log->at_update.push_back(e);
    return 0;
}

int on_finish()
{
    // Finds the index entry whose start matches the latest update and reads its box from the card
    // at that moment. This captures the period's state on disk when the finish callback runs.
    for (const auto &e : entries_of(g_log->file))
        if (e.start == g_log->at_update.back().start)
            g_log->on_card_at_finish.push_back(entry_on_card(g_log->file, e.position));
    return 0;
}

class MuxerPeriods : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The board's H.265 stream and 200 Opus frames are shared by every test; frame_of wraps
        // unit indices, so any frame count can be fed.
        video_ = load_stream(board_media("sub_864x480.h265"));
        audio_ = audio_frames(FMP4_CODEC_OPUS, 200);
        file_ = root_.dir() + "/video.mp4";
        make_pool_file(file_, kFileSize, 'x');
        // The log and g_log are set before the callbacks are registered, so the first callback
        // already finds the file path.
        log_.file = file_;
        g_log = &log_;
        const fmp4_muxer_callbacks_t cb = {on_update, on_finish};
        fmp4_muxer_set_callbacks(&cb);
    }
    // Unregisters the callbacks so g_log, which points at this fixture's log, is not used after
    // the fixture is gone. The recorder test further down relies on no registration being in
    // place.
    void TearDown() override { fmp4_muxer_set_callbacks(nullptr); }

    // 125 s from 1700000000 into a fresh file: periods at +0, +60 and +120 s. The finish's result.
    int record_125_seconds()
    {
        // cover 1 starts the file over; the tests open with 0 to resume an existing file.
        fmp4_muxer_t *m = open(1);
        if (!m)
            return -1;
        FeedPlan plan;
        // At 20 frames per second this is 2500 frames. The three periods start at +0, +60 and +120
        // s, and the last holds 5 s, which is 100 samples.
        plan.frames = 20 * 125;
        feed(m, video_, audio_, plan);
        return fmp4_muxer_finish(m);
    }

    fmp4_muxer_t *open(int cover)
    {
        // The fixture always passes true. The codec test passes false to get a configuration that
        // the H.265 file refuses to resume.
        fmp4_muxer_config_t cfg = muxer_config(file_, true, FMP4_CODEC_OPUS);
        return fmp4_muxer_init(&cfg, cover);
    }

    // One fragment of the board's frames at these stamps (the first a key frame, passed twice as the
    // writer asks); the video sample durations the walker reads back.
    void record_stamps(const std::vector<uint64_t> &stamps, std::vector<int> *durations);

    zeltest::TempRoot root_;
    Stream video_;
    std::vector<std::vector<uint8_t>> audio_;
    std::string file_;
    PeriodLog log_;
};

ko_av_frame frame_of(const Stream &s, size_t unit, uint64_t ts_us)
{
    ko_av_frame f{};
    const auto &u = s.units[unit % s.units.size()];
    // const_cast only because the frame's data field is non-const; the bytes stay those of the
    // shared stream.
    f.data = const_cast<uint8_t *>(s.bytes.data() + u.offset);
    f.size = static_cast<uint32_t>(u.size);
    f.frame_type = u.key ? KO_FRAME_TYPE_I : KO_FRAME_TYPE_P;
    f.timestamp_us = ts_us;
    f.timestamp_s = ts_us / 1000000;
    return f;
}

void MuxerPeriods::record_stamps(const std::vector<uint64_t> &stamps, std::vector<int> *durations)
{
    // Uses ASSERT inside a void method, so a failure returns early and the caller must wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    fmp4_muxer_t *m = open(1);
    ASSERT_NE(m, nullptr);
    ko_av_frame k = frame_of(video_, 0, stamps[0]);
    // The first key frame only opens the index box (FMP4_NEW_INDEX); the same frame passed again
    // is the one stored.
    ASSERT_EQ(fmp4_muxer_update_video(m, &k), FMP4_NEW_INDEX);
    ASSERT_EQ(fmp4_muxer_update_video(m, &k), 0);
    for (size_t i = 1; i < stamps.size(); i++) {
        ko_av_frame p = frame_of(video_, static_cast<int>(i), stamps[i]);
        ASSERT_EQ(fmp4_muxer_update_video(m, &p), 0);
    }
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    Json w = walk(file_);
    // Takes the first fragment and its first track, the video one, and copies that track's
    // per-sample durations.
    json_object *frag = json_object_array_get_idx(member(w.get(), "fragments"), 0);
    json_object *d = member(json_object_array_get_idx(member(frag, "tracks"), 0), "durations");
    for (size_t i = 0; i < json_object_array_length(d); i++)
        durations->push_back(json_object_get_int(json_object_array_get_idx(d, i)));
}

// Covers the order a recording must start in: P frames and audio are not stored before the first
// key frame, and that key frame must be passed twice.
TEST_F(MuxerPeriods, TheFirstKeyFrameOpensAnIndexBoxAndMustBePassedAgain)
{
    fmp4_muxer_t *m = open(1);
    ASSERT_NE(m, nullptr);
    ko_av_frame p = frame_of(video_, 1, 1700000000000000ull);
    int stored = 1;
    EXPECT_EQ(fmp4_muxer_store_video(m, &p, &stored), 0);
    EXPECT_EQ(stored, 0) << "a non-key frame before the first key is skipped";
    ko_av_frame a{};
    a.data = audio_[0].data();
    a.size = static_cast<uint32_t>(audio_[0].size());
    // Audio is refused with -99 before the moov exists, which happens only after the first key
    // frame.
    EXPECT_EQ(fmp4_muxer_update_audio(m, &a), -99) << "audio before the moov";
    ko_av_frame k = frame_of(video_, 0, 1700000000050000ull);
    // The first call with the key frame returns FMP4_NEW_INDEX and stores nothing; the repeat
    // returns 0 and stores it.
    EXPECT_EQ(fmp4_muxer_store_video(m, &k, &stored), FMP4_NEW_INDEX);
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(fmp4_muxer_store_video(m, &k, &stored), 0);
    EXPECT_EQ(stored, 1);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    Json w = walk(file_);
    json_object *index = member(w.get(), "index");
    ASSERT_EQ(json_object_array_length(index), 1u);
    // The index start is the key frame's whole second: 1700000000.05 s truncates to 1700000000,
    // not the second of the P frame that was skipped.
    EXPECT_EQ(json_int(json_object_array_get_idx(index, 0), "start"), 1700000000);
    EXPECT_EQ(ffprobe_packets(file_, "v:0").size(), 1u);
}

// 2041-06-01T00:00:00Z: past 2040-02-06, where the seconds since 1904 no longer fit 32 bits.
constexpr uint64_t k2041 = 2253657600;
// Wall clock source in microseconds: 2253657600 × 1000000.
uint64_t wall_2041() { return k2041 * 1000000; }

TEST_F(MuxerPeriods, AFileWrittenPast2040KeepsItsDateAndIsResumed)
{
    if (!have_tool("ffprobe"))
        GTEST_SKIP() << "ffprobe missing";
    // The wall source is set before open so the moov takes the 2041 time.
    ko_time_set_wall_source(wall_2041); // the moov takes the time of the first key frame's arrival
    fmp4_muxer_t *m = open(1);
    FeedPlan plan;
    plan.frames = 20 * 10;
    plan.start_s = k2041;
    // Feeds only when the open succeeded; the ASSERT on m comes after the wall source is restored.
    const int errors = m ? feed(m, video_, audio_, plan).errors : 0;
    // The source is reset before any ASSERT can return early, so later tests never see the 2041
    // clock.
    ko_time_set_wall_source(nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(errors, 0);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    std::string out;
    zeltest::run_command("ffprobe -v error -show_entries format_tags=creation_time:stream_tags=creation_time "
                         "-of default=nw=1:nk=1 '" + file_ + "'",
                         &out);
    EXPECT_EQ(out, "2041-06-01T00:00:00.000000Z\n2041-06-01T00:00:00.000000Z\n2041-06-01T00:00:00.000000Z\n")
        << "the movie and both tracks";
    m = open(0);
    ASSERT_NE(m, nullptr) << "our reader takes the 64-bit headers when it resumes the file";
    plan.start_s = k2041 + 10;
    EXPECT_EQ(feed(m, video_, audio_, plan).errors, 0);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    // 200 frames from the first session plus 200 from the resumed one.
    EXPECT_EQ(ffprobe_packets(file_, "v:0").size(), 400u);
    EXPECT_EQ(ffmpeg_decode_errors(file_), "");
}

// A camera without a microphone: the recorder gives no audio codec and time scale 0.
TEST_F(MuxerPeriods, ARecordingWithoutAudioHasOnlyAVideoTrackAndIsResumed)
{
    if (!have_tool("ffprobe") || !have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg/ffprobe missing";
    fmp4_muxer_config_t cfg = muxer_config(file_, true, FMP4_CODEC_NONE);
    // All audio parameters are zeroed, as a recorder without a microphone would pass them.
    cfg.audio_time_scale = cfg.audio_fps = cfg.audio_bitrate = 0;
    fmp4_muxer_t *m = fmp4_muxer_init(&cfg, 1);
    ASSERT_NE(m, nullptr);
    FeedPlan plan;
    plan.frames = 20 * 70;
    EXPECT_EQ(feed(m, video_, {}, plan).errors, 0);
    ko_av_frame a{};
    a.data = audio_[0].data();
    a.size = static_cast<uint32_t>(audio_[0].size());
    // With no audio track, audio is refused with -100.
    EXPECT_EQ(fmp4_muxer_update_audio(m, &a), -100);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    m = fmp4_muxer_init(&cfg, 0);
    ASSERT_NE(m, nullptr) << "our reader takes the file and the writer goes on behind its last period";
    // The resumed session starts at +70 s, right after the first session's 70 s.
    plan.start_s += 70;
    EXPECT_EQ(feed(m, video_, {}, plan).errors, 0);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    EXPECT_EQ(ffprobe_stream(file_, "a", "codec_name"), "");
    // Two sessions of 70 s at 20 fps give 2800 video packets.
    EXPECT_EQ(ffprobe_packets(file_, "v:0").size(), 2u * 20 * 70);
    EXPECT_EQ(ffmpeg_decode_errors(file_), "");
    Json w = walk(file_);
    ASSERT_TRUE(w);
    EXPECT_TRUE(json_object_get_boolean(member(w.get(), "ok"))) << json_object_to_json_string(w.get());
    cfg = muxer_config(file_, true, FMP4_CODEC_OPUS);
    EXPECT_EQ(fmp4_muxer_init(&cfg, 0), nullptr) << "no audio goes into a file made without its track";
}

TEST_F(MuxerPeriods, APeriodClosesAfterSixtySecondsAndIsDurableBeforeItsCommit)
{
    fmp4_muxer_t *m = open(1);
    ASSERT_NE(m, nullptr);
    FeedPlan plan;
    // Expects three new-index returns: the periods at +0, +60 and +120 s.
    plan.frames = 20 * 130; // 130 s: two closed periods and an open one
    const FeedResult r = feed(m, video_, audio_, plan);
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.new_index, 3);
    // Only the two closed periods reach the update callback during the feed; the open third one
    // has not been closed yet.
    ASSERT_EQ(log_.at_update.size(), 2u);
    ASSERT_EQ(log_.on_card_at_finish.size(), 2u);
    for (const auto &e : log_.on_card_at_finish) {
        EXPECT_EQ(e.duration, 60);
        EXPECT_GT(e.length, 0u);
        EXPECT_EQ(e.motion, 1) << "the callback's motion flag is on the card before the commit";
    }
    EXPECT_EQ(log_.at_update[0].start, 1700000000u);
    EXPECT_EQ(log_.at_update[1].start, 1700000060u);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    const auto entries = entries_of(file_);
    ASSERT_EQ(entries.size(), 3u);
    // An entry's length runs from its own box to the next box, so position + length equals the
    // next position.
    EXPECT_EQ(entries[0].position + entries[0].length, entries[1].position) << "a period runs to the next box";
    // The last period holds 130 − 120 = 10 s.
    EXPECT_EQ(entries[2].duration, 10);
    EXPECT_EQ(ffprobe_packets(file_, "v:0").size(), static_cast<size_t>(plan.frames));
    EXPECT_EQ(ffmpeg_decode_errors(file_), "");
}

TEST_F(MuxerPeriods, AFullFileSaysSoAndIsNeverWrittenPastItsSize)
{
    const uint64_t small = 4 * 1024 * 1024;
    // Replaces the fixture's 16 MiB pool with 4 MiB, which is too small for 180 s.
    make_pool_file(file_, small, 'x');
    fmp4_muxer_t *m = open(1);
    ASSERT_NE(m, nullptr);
    FeedPlan plan;
    plan.frames = 20 * 180;
    const FeedResult r = feed(m, video_, audio_, plan);
    EXPECT_EQ(r.full, 1);
    EXPECT_EQ(r.errors, 0);
    // The feed stops once the writer reports the file full, so fewer frames are fed than planned.
    EXPECT_LT(r.video_fed, plan.frames);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    // The file size is unchanged: the writer never grew the pool file.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), small);
    Json w = walk(file_);
    EXPECT_TRUE(json_object_get_boolean(member(w.get(), "ok")));
    EXPECT_EQ(ffmpeg_decode_errors(file_), "");
}

TEST_F(MuxerPeriods, AResumedFileContinuesBehindItsLastCommittedPeriod)
{
    fmp4_muxer_t *m = open(1);
    ASSERT_NE(m, nullptr);
    FeedPlan plan;
    plan.frames = 20 * 70;
    feed(m, video_, audio_, plan);
    // A cut: the open period (10 s) was never committed and is dropped without a finish.
    fmp4_muxer_abort(m);
    // Both boxes are listed after the cut. After the resume, though, the second start is +200 s
    // and only 60 s of the first session play, so the writer resumed over the uncommitted box.
    ASSERT_EQ(entries_of(file_).size(), 2u);

    m = open(0);
    ASSERT_NE(m, nullptr);
    plan.start_s = 1700000200;
    plan.frames = 20 * 12;
    feed(m, video_, audio_, plan);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    const auto entries = entries_of(file_);
    ASSERT_EQ(entries.size(), 2u) << "the uncommitted period is no longer walkable";
    EXPECT_EQ(entries[0].start, 1700000000u);
    EXPECT_EQ(entries[1].start, 1700000200u);
    // 1200 packets from the committed first period plus 240 from the 12 resumed seconds.
    EXPECT_EQ(ffprobe_packets(file_, "v:0").size(), static_cast<size_t>(20 * 60 + 20 * 12));
    EXPECT_EQ(ffmpeg_decode_errors(file_), "");
}

// The stream was switched to H.264: the H.265 file is not resumed, and its periods still play.
TEST_F(MuxerPeriods, AFileOfAnotherCodecIsNotResumedAndKeepsItsPeriods)
{
    ASSERT_EQ(record_125_seconds(), 0);
    // false gives a video codec the H.265 file does not match, so init refuses to resume it.
    fmp4_muxer_config_t cfg = muxer_config(file_, false, FMP4_CODEC_OPUS);
    EXPECT_EQ(fmp4_muxer_init(&cfg, 0), nullptr);
    fmp4_demuxer_t *d = fmp4_demuxer_open(file_.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(fmp4_demuxer_seek_fragment(d, 1700000000), 0);
    // The first period still plays: 60 s × 20 fps = 1200 samples on track 0.
    EXPECT_EQ(fmp4_demuxer_sample_count(d, 0), 60u * 20);
    fmp4_demuxer_close(d);
}

TEST_F(MuxerPeriods, AReusedFileShowsNothingOfItsPreviousRecording)
{
    ASSERT_EQ(record_125_seconds(), 0);
    ASSERT_EQ(entries_of(file_).size(), 3u);

    // Reopening with cover 1 over a finished recording makes it a reused file.
    fmp4_muxer_t *m = open(1);
    ASSERT_NE(m, nullptr);
    // Before any new frame: only the header and the tail are walkable.
    Json w = walk(file_);
    EXPECT_TRUE(json_object_get_boolean(member(w.get(), "ok")));
    EXPECT_EQ(json_object_array_length(member(w.get(), "top")), 3u) << json_object_to_json_string(w.get());
    // The timestamp 1800000000 s is well after the old recording, so no old entry can match it.
    ko_av_frame k = frame_of(video_, 0, 1800000000000000ull);
    ASSERT_EQ(fmp4_muxer_update_video(m, &k), FMP4_NEW_INDEX);
    ASSERT_EQ(fmp4_muxer_update_video(m, &k), 0);
    fmp4_muxer_abort(m); // a cut inside the first fragment
    w = walk(file_);
    EXPECT_TRUE(json_object_get_boolean(member(w.get(), "ok")));
    // The cut inside the first fragment leaves only the new boxes walkable: ftyp, free, moov, the
    // new index box and the tail.
    EXPECT_EQ(json_object_array_length(member(w.get(), "top")), 5u) << "ftyp, free, moov, uuid, tail";
    EXPECT_EQ(json_object_array_length(member(w.get(), "index")), 1u) << "old index boxes are hidden";
}

TEST_F(MuxerPeriods, DeletingAPeriodBlanksItOnceAndKeepsTheRest)
{
    ASSERT_EQ(record_125_seconds(), 0);
    // Deletes the middle period, the one starting at +60 s.
    ASSERT_EQ(fmp4_muxer_fragment_delete(file_.c_str(), 1700000060), 0);
    auto entries = entries_of(file_);
    // Deletion only flags the entry: it stays listed and is marked FMP4_INDEX_DELETED.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].flags & FMP4_INDEX_DELETED, FMP4_INDEX_DELETED);
    fmp4_demuxer_t *d = fmp4_demuxer_open(file_.c_str());
    ASSERT_NE(d, nullptr);
    // Seeking to the deleted period returns 1; the next period still loads with its 5 s, which is
    // 100 samples.
    EXPECT_EQ(fmp4_demuxer_seek_fragment(d, 1700000060), 1) << "a deleted period is not loaded";
    EXPECT_EQ(fmp4_demuxer_seek_fragment(d, 1700000120), 0);
    EXPECT_EQ(fmp4_demuxer_sample_count(d, 0), 5u * 20);
    fmp4_demuxer_close(d);
    // 60 s + 5 s remain playable: 1300 packets.
    EXPECT_EQ(ffprobe_packets(file_, "v:0").size(), static_cast<size_t>(20 * 65));
    struct stat before, after;
    stat(file_.c_str(), &before);
    // A second delete of the same start returns 0, and the unchanged modification time shows
    // nothing was written.
    EXPECT_EQ(fmp4_muxer_fragment_delete(file_.c_str(), 1700000060), 0) << "already deleted";
    stat(file_.c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "nothing written";
    // A start that no entry has gives -1.
    EXPECT_EQ(fmp4_muxer_fragment_delete(file_.c_str(), 1234), -1);
    // A stale entry (its box is gone) blanks nothing.
    fmp4_index_entry_t stale = entries[0];
    // The start no longer matches the box at that position, so delete_by_index refuses it even
    // with the deleted flag set.
    stale.start = 42;
    stale.flags = FMP4_INDEX_DELETED;
    EXPECT_EQ(fmp4_muxer_fragment_delete_by_index(file_.c_str(), &stale), -1);
    EXPECT_EQ(fmp4_muxer_fragment_delete_by_index(file_.c_str(), nullptr), -1);
}

// The list is count x 32 bytes of little-endian records: read by offset, not through the struct.
TEST_F(MuxerPeriods, TheEntryListIsThirtyTwoByteRecordsWithTheDeletedFlagInByteEleven)
{
    ASSERT_EQ(record_125_seconds(), 0);
    fmp4_demuxer_t *d = fmp4_demuxer_open(file_.c_str());
    ASSERT_NE(d, nullptr);
    const fmp4_index_entry_t *entries = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(fmp4_demuxer_read_fileinfo(d, &entries, &bytes), 0);
    // Three periods × 32 bytes.
    ASSERT_EQ(bytes, 3u * 32);
    // The raw bytes are copied before the demuxer is closed; only the copy is read afterwards.
    const std::vector<uint8_t> raw(reinterpret_cast<const uint8_t *>(entries),
                                   reinterpret_cast<const uint8_t *>(entries) + bytes);
    fmp4_demuxer_close(d);
    uint32_t end_of_previous = 0;
    for (uint32_t i = 0; i < 3; i++) {
        const uint8_t *e = raw.data() + i * 32;
        SCOPED_TRACE("entry " + std::to_string(i));
        // Offset 4 holds the start as little-endian 32 bits, 60 s apart per entry.
        EXPECT_EQ(fmp4::le32(e + 4), 1700000000u + 60 * i);
        // Byte 8 is the duration in seconds: at least 59 for the closed periods and at least 4 for
        // the last one, which holds 5 s.
        EXPECT_GE(e[8], i < 2 ? 59 : 4) << "duration";
        EXPECT_EQ(e[9], 1) << "motion";
        EXPECT_EQ(e[11], 0) << "flags";
        if (i > 0)
            EXPECT_EQ(fmp4::le32(e + 12), end_of_previous) << "the box follows the previous period";
        // Offset 12 is the box position and offset 16 the length. The length exceeds one index box
        // because it covers the footage up to the next box.
        EXPECT_GT(fmp4::le32(e + 16), static_cast<uint32_t>(FMP4_INDEX_BOX_SIZE));
        end_of_previous = fmp4::le32(e + 12) + fmp4::le32(e + 16);
        // Bytes 20 to 31 stay zero.
        EXPECT_EQ(std::vector<uint8_t>(e + 20, e + 32), std::vector<uint8_t>(12, 0));
    }
    // A record built by that layout, bit 0 of byte 11 set, is taken as a deletion.
    alignas(fmp4_index_entry_t) uint8_t second[32];
    memcpy(second, raw.data() + 32, sizeof second);
    second[11] |= 1;
    ASSERT_EQ(fmp4_muxer_fragment_delete_by_index(file_.c_str(), reinterpret_cast<const fmp4_index_entry_t *>(second)),
              0);
    uint8_t on_card[FMP4_INDEX_BOX_SIZE];
    std::ifstream in(file_, std::ios::binary);
    // Reads back the box at the record's own position (offset 12).
    in.seekg(fmp4::le32(second + 12));
    in.read(reinterpret_cast<char *>(on_card), sizeof on_card);
    // The test reads the record at offset 24 within the box, so byte 35 is its flags byte, now 1.
    EXPECT_EQ(on_card[24 + 11], 1);
    EXPECT_EQ(ffprobe_packets(file_, "v:0").size(), static_cast<size_t>(20 * 65)) << "its footage is gone";
}

TEST_F(MuxerPeriods, AGapOfASecondOrMoreGivesTheFrameFiftyMilliseconds)
{
    const uint64_t ts = 1700000000000000ull;
    std::vector<int> durations;
    // Sample 1 is followed by a 3 s jump; sample 2 is last and has no successor.
    ASSERT_NO_FATAL_FAILURE(record_stamps({ts, ts + 50000, ts + 50000 + 3000000}, &durations));
    ASSERT_EQ(durations.size(), 3u);
    // Both get 4500 ticks instead of a duration stretched across the gap.
    EXPECT_EQ(durations[1], 4500);
    EXPECT_EQ(durations[2], 4500);
}

TEST_F(MuxerPeriods, FramesOfOneTimeStampStillDecodeInOrder)
{
    const uint64_t ts = 1700000000000000ull;
    std::vector<uint64_t> stamps{ts};
    for (uint64_t i = 1; i < 8; i++)
        stamps.push_back(ts + i / 2 * 50000); // a stalled encoder hands two frames the same stamp now and then
    std::vector<int> durations;
    ASSERT_NO_FATAL_FAILURE(record_stamps(stamps, &durations));
    ASSERT_EQ(durations.size(), 8u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_GT(durations[i], 0) << "sample " << i;
    if (have_tool("ffmpeg"))
        EXPECT_EQ(ffmpeg_decode_errors(file_), "");
}

TEST_F(MuxerPeriods, JunkFramesAreRefusedOrSkippedAndTheFileStaysWalkable)
{
    fmp4_muxer_t *m = open(1);
    // A fixed seed makes the junk the same in every run.
    std::mt19937 rng(7);
    std::vector<uint8_t> junk(64 * 1024);
    uint64_t ts = 1700000000000000ull;
    for (int i = 0; i < 200; i++) {
        for (auto &b : junk)
            b = static_cast<uint8_t>(rng());
        if (i % 3 == 0) // start codes with random NAL types
            for (size_t at = 0; at + 4 < junk.size(); at += 997) {
                junk[at] = 0;
                junk[at + 1] = 0;
                junk[at + 2] = 1;
            }
        ko_av_frame f{};
        f.data = junk.data();
        // Size is 1 to 65536 bytes, never 0 here; frame_type stays the zero from f{}.
        f.size = static_cast<uint32_t>(1 + rng() % junk.size());
        f.timestamp_us = ts += 50000;
        f.timestamp_s = ts / 1000000;
        const int rc = fmp4_muxer_update_video(m, &f);
        // Every junk frame must end in one of these known outcomes; the test never expects any
        // given one.
        EXPECT_TRUE(rc == 0 || rc == -98 || rc == FMP4_NEW_INDEX || rc == FMP4_FILE_FULL) << rc;
        f.size = 0;
        // The same frame with size 0 is refused with -100 each time.
        EXPECT_EQ(fmp4_muxer_update_video(m, &f), -100);
    }
    EXPECT_EQ(fmp4_muxer_update_video(nullptr, nullptr), -100);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    Json w = walk(file_);
    EXPECT_TRUE(json_object_get_boolean(member(w.get(), "ok")));
}

TEST_F(MuxerPeriods, AudioIsKeptWhenTheConfiguredAudioBitRateIsZero)
{
    fmp4_muxer_config_t cfg = muxer_config(file_, true, FMP4_CODEC_ALAW);
    // The existing comment names the risk; the check below is that every fed A-law frame still
    // becomes a packet.
    cfg.audio_bitrate = 0; // a staging buffer sized from it would hold nothing
    fmp4_muxer_t *m = fmp4_muxer_init(&cfg, 1);
    ASSERT_NE(m, nullptr);
    FeedPlan plan;
    plan.frames = 20 * 10;
    const FeedResult r = feed(m, video_, audio_frames(FMP4_CODEC_ALAW, 300), plan);
    EXPECT_EQ(r.errors, 0) << r.first_error;
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    EXPECT_EQ(ffprobe_packets(file_, "a:0").size(), static_cast<size_t>(r.audio_fed));
}

TEST(MuxerConfig, BadConfigurationsAreRefused)
{
    zeltest::TempRoot root;
    const std::string file = root.dir() + "/f.mp4";
    make_pool_file(file, 1024 * 1024);
    fmp4_muxer_config_t good = muxer_config(file, true, FMP4_CODEC_OPUS);
    // Each lambda spoils one field of a copy of the good configuration, so every rejection is tied
    // to that single field.
    for (auto spoil : std::vector<void (*)(fmp4_muxer_config_t &)>{
             [](fmp4_muxer_config_t &c) { c.width = 0; }, [](fmp4_muxer_config_t &c) { c.video_time_scale = 0; },
             [](fmp4_muxer_config_t &c) { c.video_codec = 96; }, [](fmp4_muxer_config_t &c) { c.audio_codec = 7; },
             [](fmp4_muxer_config_t &c) { c.fps = 0; }, [](fmp4_muxer_config_t &c) { c.gop = 0; },
             [](fmp4_muxer_config_t &c) { c.path[0] = 0; },
             [](fmp4_muxer_config_t &c) { snprintf(c.path, sizeof c.path, "%s", "/nonexistent/f.mp4"); }}) {
        fmp4_muxer_config_t c = good;
        spoil(c);
        EXPECT_EQ(fmp4_muxer_init(&c, 1), nullptr);
    }
    EXPECT_EQ(fmp4_muxer_init(nullptr, 1), nullptr);
    // The new pool file holds no recording the reader can open, so cover 0 refuses it.
    EXPECT_EQ(fmp4_muxer_init(&good, 0), nullptr) << "a file the reader cannot open is not resumed";
}

// Nobody registered anything: the periods the writer closes still reach the recorder's callbacks,
// which the recorder counts as period closes.
TEST(MuxerRecorder, PeriodsCloseIntoTheRecorderWithoutARegistration)
{
    zeltest::TempRoot root;
    const std::string file = root.dir() + "/video.mp4";
    make_pool_file(file, kFileSize);
    char stats[4096];
    // The statistics call must succeed before the recording as well as after.
    ASSERT_EQ(ko_local_storage_statistics(stats, sizeof stats), 0);
    fmp4_muxer_config_t cfg = muxer_config(file, true, FMP4_CODEC_OPUS);
    fmp4_muxer_t *m = fmp4_muxer_init(&cfg, 1);
    ASSERT_NE(m, nullptr);
    FeedPlan plan;
    plan.frames = 20 * 125;
    // No fmp4_muxer_set_callbacks call here; the fixture's TearDown has cleared any earlier
    // registration.
    feed(m, load_stream(board_media("sub_864x480.h265")), audio_frames(FMP4_CODEC_OPUS, 200), plan);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    ASSERT_EQ(ko_local_storage_statistics(stats, sizeof stats), 0);
    Json o(json_tokener_parse(stats), &json_object_put);
    ASSERT_TRUE(o);
    // 125 s gives three periods, and the count expects all three, including the one closed at
    // finish.
    EXPECT_EQ(json_object_get_int64(member(o.get(), "total_mp4_file")), 3) << stats;
}

TEST(Demuxer, SmallBrokenAndCorruptedFilesAreRefusedWithinBounds)
{
    zeltest::TempRoot root;
    const std::string file = root.dir() + "/f.mp4";
    make_pool_file(file, 32767);
    // One byte below 32768 is refused.
    EXPECT_EQ(fmp4_demuxer_open(file.c_str()), nullptr) << "under 32768 bytes";
    make_pool_file(file, 1024 * 1024);
    EXPECT_EQ(fmp4_demuxer_open(file.c_str()), nullptr) << "no moov, no index";
    EXPECT_EQ(fmp4_demuxer_open(nullptr), nullptr);

    // A real recording with random bytes overwritten: open never reads out of bounds or hangs.
    const Stream video = load_stream(board_media("sub_864x480.h265"));
    fmp4_muxer_config_t cfg = muxer_config(file, true, FMP4_CODEC_OPUS);
    // The recording goes into the 1 MiB pool file, which the writer does not grow.
    fmp4_muxer_t *m = fmp4_muxer_init(&cfg, 1);
    FeedPlan plan;
    plan.frames = 20 * 70;
    feed(m, video, audio_frames(FMP4_CODEC_OPUS, 100), plan);
    ASSERT_EQ(fmp4_muxer_finish(m), 0);
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> pristine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::mt19937 rng(11);
    // Caps the corruption range at 2 MiB or the file size, whichever is smaller; with this 1 MiB
    // file that is the whole file.
    const size_t used = 2 * 1024 * 1024 < pristine.size() ? 2 * 1024 * 1024 : pristine.size();
    for (int round = 0; round < 40; round++) {
        std::vector<char> bytes = pristine;
        for (int k = 0; k < 8; k++)
            bytes[rng() % (round < 20 ? 4096 : used)] = static_cast<char>(rng());
        // Each round rewrites the whole file from the pristine copy, so only that round's
        // corruption is present.
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
        if (fmp4_demuxer_t *d = fmp4_demuxer_open(file.c_str())) {
            const fmp4_index_entry_t *e = nullptr;
            uint32_t n = 0;
            fmp4_demuxer_read_fileinfo(d, &e, &n);
            // When the damaged file still opens, every listed period is also sought, so the index
            // walk runs on corrupted data too.
            for (uint32_t i = 0; i < n / FMP4_INDEX_ENTRY_SIZE; i++)
                fmp4_demuxer_seek_fragment(d, e[i].start);
            fmp4_demuxer_close(d);
        }
    }
}

} // namespace

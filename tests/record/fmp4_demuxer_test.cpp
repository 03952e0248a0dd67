// The recording reader on the writer's own files, checked against ffprobe: every frame in order with
// its key flag and millisecond time, its NAL units those of the access unit fed, parameter sets in
// front of each key frame; seeking; deleted periods; and files damaged on purpose.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "common/tiny_fmp4/fmp4_box.h"
#include "common/tiny_fmp4/fmp4_demuxer.h"
#include "common/tiny_fmp4/fmp4_demuxer_internal.h"
#include "common/tiny_fmp4/fmp4_muxer.h"
#include "common/tiny_fmp4/fmp4_nal.h"
#include "common/tiny_fmp4/fmp4_walk.h"
#include "record_media.h"
#include "zel_test_support.h"

using namespace rectest;

namespace {

// Records H.264 or H.265 streams with the muxer into a 16 MiB file made beforehand, then reads
// them back through the demuxer. record produces a Recording. open_file wraps the demuxer so that
// it is closed on scope exit. entries_of lists the index entries, one per recording period, and
// read_file seeks to each one and collects its frames through read_all. ffprobe and ffmpeg supply
// the reference packets, key flags and decode times, and nals_of compares frames NAL by NAL.
// Damage tests edit the file bytes with slurp and spit, then check that the reader refuses what it
// cannot use.
constexpr uint64_t kFileSize = 16 * 1024 * 1024;

// One frame as read back: its bytes, its key flag and its millisecond time.
struct Frame {
    std::vector<uint8_t> data;
    bool key;
    uint64_t ms;
};

using Demuxer = std::unique_ptr<fmp4_demuxer_t, decltype(&fmp4_demuxer_close)>;
// A null open gives an empty Demuxer; a non-null one is closed by fmp4_demuxer_close when it
// leaves scope.
Demuxer open_file(const std::string &path) { return Demuxer(fmp4_demuxer_open(path.c_str()), fmp4_demuxer_close); }

std::vector<fmp4_index_entry_t> entries_of(fmp4_demuxer_t *d)
{
    const fmp4_index_entry_t *e = nullptr;
    uint32_t bytes = 0;
    EXPECT_EQ(fmp4_demuxer_read_fileinfo(d, &e, &bytes), 0);
    // The file info comes as a byte count, which is divided by FMP4_INDEX_ENTRY_SIZE to give the
    // entries copied out.
    return std::vector<fmp4_index_entry_t>(e, e + bytes / FMP4_INDEX_ENTRY_SIZE);
}

// Reads one track until a read returns non-zero: 0 is a frame, a positive code stops without
// failing, and a negative one fails the EXPECT and also stops. Each frame's data is freed once it
// has been copied.
std::vector<Frame> read_all(fmp4_demuxer_t *d, bool video)
{
    std::vector<Frame> out;
    for (;;) {
        fmp4_frame_t f{};
        const int rc = video ? fmp4_demuxer_read_video(d, &f, nullptr) : fmp4_demuxer_read_audio(d, &f, nullptr);
        EXPECT_GE(rc, 0);
        if (rc != 0)
            break;
        out.push_back({std::vector<uint8_t>(f.data, f.data + f.size), f.kind == FMP4_FRAME_KEY, f.timestamp_ms});
        free(f.data);
    }
    return out;
}

// All frames of every period, in file order.
std::vector<Frame> read_file(fmp4_demuxer_t *d, bool video)
{
    std::vector<Frame> all;
    for (const fmp4_index_entry_t &e : entries_of(d)) {
        EXPECT_EQ(fmp4_demuxer_seek_fragment(d, e.start), 0);
        for (Frame &f : read_all(d, video))
            all.push_back(std::move(f));
    }
    return all;
}

// ffprobe's decode times in ms of one stream.
std::vector<uint64_t> ffprobe_dts_ms(const std::string &path, const std::string &stream)
{
    std::string out;
    zeltest::run_command("ffprobe -v error -select_streams " + stream +
                             " -show_entries packet=dts_time -of csv=p=0 '" + path + "'",
                         &out);
    std::vector<uint64_t> ms;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            ms.push_back(static_cast<uint64_t>(std::llround(std::stod(line) * 1e6)) / 1000);
    return ms;
}

using NalList = std::vector<std::vector<uint8_t>>;
// Splits a buffer into NAL units with fmp4::next_nal. Access unit delimiters are always dropped,
// and VPS, SPS and PPS are dropped unless keep_param_sets is set, so a read frame and the access
// unit fed can be compared on their other units.
NalList nals_of(const uint8_t *p, size_t n, bool h265, bool keep_param_sets)
{
    NalList out;
    size_t pos = 0;
    fmp4::Nal nal;
    const fmp4::VideoCodec codec = h265 ? fmp4::VideoCodec::h265 : fmp4::VideoCodec::h264;
    while (fmp4::next_nal(p, n, &pos, &nal)) {
        const fmp4::NalRole role = fmp4::nal_role(codec, nal);
        if (role == fmp4::NalRole::aud)
            continue;
        const bool ps = role == fmp4::NalRole::vps || role == fmp4::NalRole::sps || role == fmp4::NalRole::pps;
        if (ps && !keep_param_sets)
            continue;
        out.emplace_back(nal.data, nal.data + nal.size);
    }
    return out;
}

struct Recording {
    std::string file;
    Stream video;
    FeedResult fed;
};

// Records `frames` frames of `stream_path` (and 25 audio frames per second) into a fresh file.
Recording record(const zeltest::TempRoot &root, const std::string &stream_path, int audio_codec, int gop, int fps,
                 int frames)
{
    Recording r;
    r.video = load_stream(stream_path);
    r.file = root.dir() + "/video.mp4";
    // The target file is made at kFileSize before the muxer is set up on it.
    make_pool_file(r.file, kFileSize, 'x');
    fmp4_muxer_config_t cfg = muxer_config(r.file, r.video.h265, audio_codec, gop, fps);
    fmp4_muxer_t *m = fmp4_muxer_init(&cfg, 1);
    EXPECT_NE(m, nullptr);
    if (!m)
        return r;
    FeedPlan plan;
    plan.frames = frames;
    plan.fps = fps;
    r.fed = feed(m, r.video, audio_frames(audio_codec, 2000), plan);
    EXPECT_EQ(r.fed.errors, 0);
    EXPECT_EQ(fmp4_muxer_finish(m), 0);
    return r;
}

bool tools() { return have_tool("ffprobe") && have_tool("ffmpeg"); }

// One parameter set. file names a board stream; when it is empty, ffmpeg holds the encoder
// arguments used to make the stream.
struct Input {
    const char *name;
    const char *file;
    const char *ffmpeg;
    int audio_codec;
    int gop, fps, frames;
};

class ReaderInputs : public ::testing::TestWithParam<Input> {};

TEST_P(ReaderInputs, FramesMatchFfprobeAndTheAccessUnitsFed)
{
    if (!tools())
        GTEST_SKIP() << "ffmpeg/ffprobe missing";
    const Input in = GetParam();
    zeltest::TempRoot root;
    // libx265 in the encoder arguments picks the .h265 suffix, and anything else picks .h264.
    const std::string made = std::string(in.name) + (strstr(in.ffmpeg, "libx265") ? ".h265" : ".h264");
    const std::string src = in.file[0] ? board_media(in.file) : make_stream(root.dir(), made, in.ffmpeg);
    ASSERT_FALSE(src.empty());
    const Recording rec = record(root, src, in.audio_codec, in.gop, in.fps, in.frames);
    Demuxer d = open_file(rec.file);
    ASSERT_TRUE(d);

    const std::vector<Frame> video = read_file(d.get(), true);
    const auto packets = ffprobe_packets(rec.file, "v:0");
    const auto times = ffprobe_dts_ms(rec.file, "v:0");
    ASSERT_EQ(video.size(), packets.size());
    ASSERT_EQ(times.size(), packets.size());
    const bool h265 = rec.video.h265;
    for (size_t i = 0; i < video.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(video[i].key, packets[i].key);
        EXPECT_EQ(video[i].ms, times[i]);
        // Frame i is checked against access unit i modulo the unit count, so a stream shorter than
        // the frame count is taken as repeating.
        const board::AccessUnit &au = rec.video.units[i % rec.video.units.size()];
        const uint8_t *src_bytes = rec.video.bytes.data() + au.offset;
        // Compared without parameter sets, so the sets the reader puts in front of key frames do
        // not count against the source.
        EXPECT_EQ(nals_of(video[i].data.data(), video[i].data.size(), h265, false),
                  nals_of(src_bytes, au.size, h265, false));
        const NalList all = nals_of(video[i].data.data(), video[i].data.size(), h265, true);
        ASSERT_FALSE(all.empty());
        if (video[i].key) {
            // VPS (H.265), SPS, PPS, then the picture
            const size_t sets = h265 ? 3 : 2;
            // More units than sets, so at least one unit follows the sets.
            ASSERT_GT(all.size(), sets);
            const fmp4::VideoCodec codec = h265 ? fmp4::VideoCodec::h265 : fmp4::VideoCodec::h264;
            for (size_t k = 0; k < sets; k++) {
                const fmp4::Nal n{all[k].data(), all[k].size()};
                // None of the first `sets` units may be a key slice or of role other.
                EXPECT_NE(fmp4::nal_role(codec, n), fmp4::NalRole::key_slice);
                EXPECT_NE(fmp4::nal_role(codec, n), fmp4::NalRole::other);
            }
        }
    }
    EXPECT_EQ(read_file(d.get(), false).size(), ffprobe_packets(rec.file, "a:0").size())
        << "every audio frame, the last of a period too";
}

// The name lambda names each instance after Input::name.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReaderInputs,
    ::testing::Values(
        Input{"board_h265_opus", "sub_864x480.h265", "", FMP4_CODEC_OPUS, 60, 20, 240},
        Input{"board_h264_alaw", "sub_864x480.h264", "", FMP4_CODEC_ALAW, 60, 20, 240},
        Input{"x264_slices_aud", "", kX264SlicesAud,
              FMP4_CODEC_OPUS, 60, 20, 120},
        Input{"gop_equals_fps", "", kX265GopEqualsFps,
              FMP4_CODEC_OPUS, 20, 20, 120}),
    [](const ::testing::TestParamInfo<Input> &info) { return std::string(info.param.name); });

class ReaderBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 400 frames at 20 fps with a key every 60: 20 s in a single period, with keys at samples
        // 1, 61, ..., 361.
        rec_ = record(root_, board_media("sub_864x480.h265"), FMP4_CODEC_OPUS, 60, 20, 400);
        d_ = open_file(rec_.file);
        ASSERT_TRUE(d_);
        entries_ = entries_of(d_.get());
        ASSERT_EQ(entries_.size(), 1u);
        // Leaves each test at the start of the only period.
        ASSERT_EQ(fmp4_demuxer_seek_fragment(d_.get(), entries_[0].start), 0);
    }
    zeltest::TempRoot root_;
    Recording rec_;
    Demuxer d_{nullptr, fmp4_demuxer_close};
    std::vector<fmp4_index_entry_t> entries_;
};

TEST_F(ReaderBoard, SeekLandsOnTheKeyFrameAtOrBeforeTheTimeAndAudioFollows)
{
    // Seek takes seconds, and 101 s, well past the 20 s recording, is refused.
    EXPECT_EQ(fmp4_demuxer_seek(d_.get(), 101), -1);
    ASSERT_EQ(fmp4_demuxer_seek(d_.get(), 0), 0);
    fmp4_frame_t f{};
    ASSERT_EQ(fmp4_demuxer_read_video(d_.get(), &f, nullptr), 0);
    // Samples are numbered from 1.
    EXPECT_EQ(f.sample, 1u);
    EXPECT_EQ(f.kind, FMP4_FRAME_KEY);
    const uint64_t start = f.timestamp_ms;
    free(f.data);

    // 20 fps, a key every 60 frames: 7 s is frame 140, its key frame is 120 (6 s)
    ASSERT_EQ(fmp4_demuxer_seek(d_.get(), 7), 0);
    ASSERT_EQ(fmp4_demuxer_read_video(d_.get(), &f, nullptr), 0);
    EXPECT_EQ(f.kind, FMP4_FRAME_KEY);
    // Frame 140 at 7 s lies in the group starting at sample 121 (frame index 120), which is 120 /
    // 20 = 6 s after the first.
    EXPECT_EQ(f.sample, 121u);
    const uint64_t video_ms = f.timestamp_ms;
    EXPECT_EQ(video_ms - start, 6000u);
    free(f.data);
    ASSERT_EQ(fmp4_demuxer_read_audio(d_.get(), &f, nullptr), 0);
    // The audio after the seek must be within 40 ms of the key frame on either side.
    EXPECT_GE(f.timestamp_ms + 40, video_ms);
    EXPECT_LE(f.timestamp_ms, video_ms + 40);
    free(f.data);
}

TEST_F(ReaderBoard, NextKeyFrameJumpsAndReportsTheEnd)
{
    fmp4_frame_t f{};
    ASSERT_EQ(fmp4_demuxer_read_video(d_.get(), &f, nullptr), 0);
    free(f.data);
    // From sample 1 the jump lands on the next key, sample 61.
    ASSERT_EQ(fmp4_seek_I_frame_playback(d_.get()), 0);
    ASSERT_EQ(fmp4_demuxer_read_video(d_.get(), &f, nullptr), 0);
    EXPECT_EQ(f.sample, 61u);
    EXPECT_EQ(f.kind, FMP4_FRAME_KEY);
    free(f.data);
    EXPECT_EQ(fmp4_demuxer_sync_video_audio(d_.get()), 0);
    ASSERT_EQ(fmp4_demuxer_read_audio(d_.get(), &f, nullptr), 0);
    // After sample 61 the next video frame is sample 62, at 61 x 50 = 3050 ms at 20 fps; the
    // synced audio must be within 60 ms of it.
    EXPECT_NEAR(static_cast<double>(f.timestamp_ms), 3050.0 + 0, 60.0) << "the audio at frame 62's time";
    free(f.data);
    // 400 frames: keys at 1, 61, ... 361; after 361 none is left
    for (int i = 0; i < 6; i++)
        if (fmp4_seek_I_frame_playback(d_.get()) == 0) {
            ASSERT_EQ(fmp4_demuxer_read_video(d_.get(), &f, nullptr), 0);
            free(f.data);
        }
    EXPECT_EQ(fmp4_seek_I_frame_playback(d_.get()), 1);
    fmp4_video_info_t info{};
    ASSERT_EQ(fmp4_demuxer_video_info(d_.get(), &info), 0);
    EXPECT_EQ(info.samples, 400u);
    // Keys 1, 61, ..., 361 make seven; 400 frames at 20 fps make 20 s.
    EXPECT_EQ(info.keys, 7u);
    EXPECT_EQ(info.duration_s, 20u);
    EXPECT_EQ(info.codec, 5);
}

TEST_F(ReaderBoard, DeletedPeriodIsNotLoaded)
{
    // The reader is closed before the period is deleted and opened again afterwards.
    d_.reset();
    ASSERT_EQ(fmp4_muxer_fragment_delete(rec_.file.c_str(), entries_[0].start), 0);
    d_ = open_file(rec_.file);
    ASSERT_TRUE(d_);
    // The deleted period's start still seeks, but returns 1 and loads no samples; a start that
    // names no period gives -1.
    EXPECT_EQ(fmp4_demuxer_seek_fragment(d_.get(), entries_[0].start), 1);
    EXPECT_EQ(fmp4_demuxer_sample_count(d_.get(), 0), 0u);
    fmp4_frame_t f{};
    EXPECT_EQ(fmp4_demuxer_read_video(d_.get(), &f, nullptr), -1);
    EXPECT_EQ(fmp4_demuxer_seek_fragment(d_.get(), entries_[0].start + 1), -1);
}

TEST(ReaderOpen, RefusesSmallAndEmptyFiles)
{
    zeltest::TempRoot root;
    const std::string small = root.dir() + "/small.mp4";
    // A 32767-byte file, a blank 32768-byte file, a missing file and a null path are all refused;
    // closing null returns 0.
    make_pool_file(small, 32767);
    EXPECT_EQ(fmp4_demuxer_open(small.c_str()), nullptr);
    const std::string blank = root.dir() + "/blank.mp4";
    make_pool_file(blank, 32768);
    EXPECT_EQ(fmp4_demuxer_open(blank.c_str()), nullptr);
    EXPECT_EQ(fmp4_demuxer_open((root.dir() + "/absent.mp4").c_str()), nullptr);
    EXPECT_EQ(fmp4_demuxer_open(nullptr), nullptr);
    EXPECT_EQ(fmp4_demuxer_close(nullptr), 0);
}

std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file, or returns an empty vector when it cannot be opened.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Damaged copies made by the Python crafter (written from the box layout alone): each must be refused
// at open, at the period load or at a frame read, and never read outside what the file holds.
TEST(ReaderDamaged, CraftedFilesAreRefusedCleanly)
{
    zeltest::TempRoot root;
    const Recording rec = record(root, board_media("sub_864x480.h265"), FMP4_CODEC_OPUS, 60, 20, 200);
    std::string cmd, listing;
    // The crafter writes damaged copies into root.dir() and prints each copy's name on its own
    // line.
    for (const std::string &arg : zeltest::python_peer("fmp4_damage.py", {rec.file, root.dir()}))
        cmd += "'" + arg + "' ";
    ASSERT_EQ(zeltest::run_command(cmd, &listing), 0) << listing;
    std::vector<std::string> lines;
    std::istringstream names(listing);
    for (std::string name; std::getline(names, name);)
        lines.push_back(name);
    ASSERT_GE(lines.size(), 6u);
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        const std::string path = root.dir() + "/" + line;
        Demuxer d = open_file(path);
        // A copy refused at open needs no further check.
        if (!d)
            continue;
        int refused = 0;
        for (const fmp4_index_entry_t &e : entries_of(d.get())) {
            if (fmp4_demuxer_seek_fragment(d.get(), e.start) != 0) {
                refused++;
                continue;
            }
            for (int track = 0; track < 2; track++)
                for (int i = 0; i < 1000; i++) {
                    fmp4_frame_t f{};
                    const int rc = track == 0 ? fmp4_demuxer_read_video(d.get(), &f, nullptr)
                                              : fmp4_demuxer_read_audio(d.get(), &f, nullptr);
                    if (rc != 0) {
                        // Only negative codes count as refusals; a positive code ends the track
                        // normally.
                        refused += rc < 0;
                        break;
                    }
                    free(f.data);
                }
        }
        // Copies whose names start with tail_ may pass, so only the others must show a refusal.
        if (line.rfind("tail_", 0) != 0) {
            EXPECT_GT(refused, 0) << "the damage went unnoticed";
        }
    }
}

// A damaged card's moov that ends in a version-1 track header cut short (16 bytes of payload, the track
// id would lie at 20): nothing is read past that box, and the recording still plays in full.
TEST(ReaderDamaged, ShortVersionOneBoxAtTheMoovEndIsNotReadPast)
{
    zeltest::TempRoot root;
    const Recording rec = record(root, board_media("sub_864x480.h265"), FMP4_CODEC_OPUS, 60, 20, 200);
    Demuxer d = open_file(rec.file);
    ASSERT_TRUE(d);
    const size_t frames = read_file(d.get(), true).size();
    d.reset();
    std::vector<uint8_t> bytes = slurp(rec.file);
    fmp4::BoxRef moov{}, mvex{};
    // The callback returns false at moov to stop the walk, leaving moov as the last box visited;
    // the ASSERT below catches a file with no moov.
    fmp4::walk_buffer(bytes.data(), 0, bytes.size(), [&](const fmp4::BoxRef &b) {
        moov = b;
        return memcmp(b.type, "moov", 4) != 0;
    });
    ASSERT_EQ(memcmp(moov.type, "moov", 4), 0);
    const size_t moov_end = static_cast<size_t>(moov.pos + moov.size);
    // Walks only moov's payload, from just past its header to its end, stopping at mvex in the
    // same way.
    fmp4::walk_buffer(bytes.data(), static_cast<size_t>(moov.pos + moov.header), moov_end, [&](const fmp4::BoxRef &b) {
        mvex = b;
        return memcmp(b.type, "mvex", 4) != 0;
    });
    ASSERT_EQ(memcmp(mvex.type, "mvex", 4), 0);
    // The new trak needs its own 8-byte header, a free box of at least 8 bytes and the 24-byte
    // tkhd, so mvex must be at least 40 bytes.
    ASSERT_GE(mvex.size, 40u);
    // the mvex (which the reader does not need) gives way to a trak at the moov's end that holds
    // padding and then the short header
    const uint32_t size = static_cast<uint32_t>(mvex.size);
    // Shifts the rest of moov back over mvex, so that moov's last size bytes are free for the new
    // trak while moov's size stays the same.
    memmove(bytes.data() + mvex.pos, bytes.data() + mvex.pos + size, moov_end - mvex.pos - size);
    uint8_t *trak = bytes.data() + moov_end - size;
    // A trak of size bytes holding a free box of size - 32 bytes at offset 8, which ends at size -
    // 24 where the 24-byte tkhd begins.
    fmp4::put_box_header(trak, size, "trak");
    fmp4::put_box_header(trak + 8, size - 32, "free");
    fmp4::put_box_header(trak + size - 24, 24, "tkhd");
    // Version 1 with flags 1, then 12 zero bytes: 16 bytes of payload in all.
    fmp4::put_be32(trak + size - 16, 0x01000001);
    memset(trak + size - 12, 0, 12);
    spit(rec.file, bytes);
    d = open_file(rec.file);
    ASSERT_TRUE(d);
    EXPECT_EQ(read_file(d.get(), true).size(), frames);
}

// A power cut leaves a broken tail behind the last complete index box: every complete one is listed.
TEST(ReaderDamaged, PowerCutTailListsEveryCompleteIndexBox)
{
    zeltest::TempRoot root;
    const Recording rec = record(root, board_media("sub_864x480.h265"), FMP4_CODEC_OPUS, 60, 20, 1300);
    Demuxer d = open_file(rec.file);
    ASSERT_TRUE(d);
    const auto entries = entries_of(d.get());
    ASSERT_EQ(entries.size(), 2u);
    d.reset();
    std::vector<uint8_t> bytes = slurp(rec.file);
    // a moof header torn in the second period: its size runs far past the file
    const size_t torn = entries[1].position + FMP4_INDEX_BOX_SIZE;
    ASSERT_EQ(memcmp(bytes.data() + torn + 4, "moof", 4), 0);
    bytes[torn] = 0x7f;
    spit(rec.file, bytes);
    d = open_file(rec.file);
    ASSERT_TRUE(d);
    EXPECT_EQ(entries_of(d.get()).size(), 2u);
    EXPECT_EQ(fmp4_demuxer_seek_fragment(d.get(), entries[0].start), 0);
    // The first period still loads whole with its 1200 samples, while the torn second period fails
    // with a negative code.
    EXPECT_EQ(fmp4_demuxer_sample_count(d.get(), 0), 1200u);
    EXPECT_LT(fmp4_demuxer_seek_fragment(d.get(), entries[1].start), 0);
}

// Fragments of two periods, renumbered and moved back in time behind the file's ftyp and moov, make
// one clean stream whose times start at 0 and run on without a jump.
TEST(ReaderRebase, FragmentsOfTwoPeriodsJoinIntoOneStream)
{
    if (!tools())
        GTEST_SKIP() << "ffmpeg/ffprobe missing";
    zeltest::TempRoot root;
    const Recording rec = record(root, board_media("sub_864x480.h265"), FMP4_CODEC_OPUS, 60, 20, 1300);
    Demuxer d = open_file(rec.file);
    ASSERT_TRUE(d);
    const auto entries = entries_of(d.get());
    ASSERT_EQ(entries.size(), 2u);
    const std::vector<uint8_t> bytes = slurp(rec.file);
    // The box at byte 160 is taken as moov, and its big-endian size gives the end of the header
    // part copied into out.
    const size_t moov_end = 160 + fmp4::be32(bytes.data() + 160);
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<long>(moov_end));
    // The sequence starts at 1 and is expected to read 5 after four moofs, so each reorganize call
    // numbers one fragment and moves the count on.
    fmp4_rebase_t rebase{1, 0, 0};
    uint64_t joined_end[2] = {0, 0};
    size_t frames = 0;
    // the last two fragments of the first period, then the first two of the second
    for (size_t p = 0; p < 2; p++) {
        fmp4::PeriodInfo period;
        ASSERT_TRUE(fmp4::demuxer_load_period(d.get(), p, &period));
        ASSERT_GE(period.fragments.size(), 2u);
        const size_t first = p == 0 ? period.fragments.size() - 2 : 0;
        // The offsets move each period's first chosen fragment to where the joined stream ends: 0
        // for the first period, and the summed durations so far for the second.
        rebase.video_offset = period.fragments[first].base[0] - joined_end[0];
        rebase.audio_offset = period.fragments[first].base[1] - joined_end[1];
        for (size_t i = first; i < first + 2; i++) {
            const fmp4::FragmentInfo &f = period.fragments[i];
            const size_t moof_size = fmp4::be32(bytes.data() + f.moof_pos);
            const size_t mdat_size = fmp4::be32(bytes.data() + f.moof_pos + moof_size);
            std::vector<uint8_t> moof(bytes.begin() + static_cast<long>(f.moof_pos),
                                      bytes.begin() + static_cast<long>(f.moof_pos + moof_size));
            ASSERT_EQ(fmp4_reorganize_moof_box(d.get(), moof.data(), static_cast<uint32_t>(moof.size()), &rebase), 0);
            out.insert(out.end(), moof.begin(), moof.end());
            out.insert(out.end(), bytes.begin() + static_cast<long>(f.moof_pos + moof_size),
                       bytes.begin() + static_cast<long>(f.moof_pos + moof_size + mdat_size));
            frames += f.samples[0].size();
            for (int t = 0; t < 2; t++) {
                // joined_end becomes this fragment's rebased base plus its sample durations, which
                // is where the next fragment must begin.
                joined_end[t] = f.base[t] - (t == 0 ? rebase.video_offset : rebase.audio_offset);
                for (const fmp4::MoofSample &s : f.samples[t])
                    joined_end[t] += s.duration;
            }
        }
    }
    EXPECT_EQ(rebase.sequence, 5u);
    const std::string joined = root.dir() + "/joined.mp4";
    spit(joined, out);
    EXPECT_EQ(ffmpeg_decode_errors(joined), "");
    const auto ms = ffprobe_dts_ms(joined, "v:0");
    ASSERT_EQ(ms.size(), frames);
    EXPECT_EQ(ms[0], 0u);
    for (size_t i = 1; i < ms.size(); i++)
        EXPECT_LE(ms[i] - ms[i - 1], 100u) << "frame " << i;

    // A moof header claiming 200 bytes in a 64-byte buffer is refused with -1.
    uint8_t junk[64] = {0, 0, 0, 200, 'm', 'o', 'o', 'f'};
    EXPECT_EQ(fmp4_reorganize_moof_box(d.get(), junk, sizeof junk, &rebase), -1);
}

} // namespace

/*
 * Test helpers for recording tests. They load or generate H.264/H.265 elementary streams split
 * into access units, and build A-law or Opus audio frames from a PCM clip. They drive an fmp4
 * muxer with interleaved video and audio at planned timestamps, then inspect the output through
 * ffprobe, ffmpeg and a Python walker script whose stdout is parsed as JSON. A test can generate
 * or load a stream, build audio, configure and feed the muxer, wait with closed_name for the file
 * to close, and then probe it. Every external tool runs through zeltest::run_command, with file
 * paths wrapped in single quotes.
 */
#include "record_media.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/audio/ko_g711.h"
#include "common/audio/ko_opus.h"
#include "zel_test_support.h"

namespace rectest {

// Counts the access units flagged as keyframes.
int Stream::keys() const
{
    int n = 0;
    for (const auto &u : units)
        n += u.key ? 1 : 0;
    return n;
}

// ffmpeg arguments for make_stream: a 6 s, 20 fps test pattern with four slices per picture,
// access unit delimiters, a 60-frame GOP, no B-frames, and extra data repeated at each keyframe.
const char *const kX264SlicesAud =
    "-f lavfi -i testsrc2=size=320x240:rate=20 -t 6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -g 60 "
    "-sc_threshold 0 -x264-params slices=4:aud=1 -bsf:v dump_extra=freq=keyframe -f h264";
// Keyframe interval and minimum are both 20, so at 20 fps there is exactly one keyframe per
// second, with parameter sets repeated and no scene-cut keyframes.
const char *const kX265GopEqualsFps =
    "-f lavfi -i testsrc2=size=320x240:rate=20 -t 6 -c:v libx265 -preset ultrafast -pix_fmt yuv420p -x265-params "
    "log-level=error:keyint=20:min-keyint=20:scenecut=0:bframes=0:repeat-headers=1 -f hevc";

std::string board_media(const std::string &name)
{
    return std::string(ZEL_TEST_BINARY_DIR) + "/platform/board/media/" + name;
}

// A missing or unreadable file leaves bytes empty and is split as-is.
Stream load_stream(const std::string &path)
{
    Stream s;
    std::ifstream in(path, std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The codec is chosen by extension alone: only a name ending in ".h265" with at least one
    // character before it is treated as H.265; anything else is parsed as H.264.
    s.h265 = path.size() > 5 && path.compare(path.size() - 5, 5, ".h265") == 0;
    s.units = board::split_access_units(s.bytes.data(), s.bytes.size(), s.h265 ? board::Codec::h265 : board::Codec::h264);
    return s;
}

// Returns the output path, or an empty string when ffmpeg exits nonzero; stderr is folded into the
// captured output.
std::string make_stream(const std::string &dir, const std::string &name, const std::string &args)
{
    const std::string out = dir + "/" + name;
    const int rc = zeltest::run_command("ffmpeg -hide_banner -loglevel error -y " + args + " '" + out + "' 2>&1");
    return rc == 0 ? out : "";
}

// Each frame covers 1280 PCM bytes, and the clip is reused cyclically when count exceeds it. Any
// codec other than FMP4_CODEC_OPUS produces A-law.
std::vector<std::vector<uint8_t>> audio_frames(int codec, size_t count)
{
    std::ifstream in(board_media("audio_16k_mono.pcm"), std::ios::binary);
    std::vector<char> pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr size_t kFrameBytes = 1280; // 40 ms of 16 kHz 16-bit mono
    std::vector<std::vector<uint8_t>> frames;
    // Also keeps the modulo divisor below from being zero.
    if (pcm.size() < kFrameBytes)
        return frames;
    ko_audio_param p{16000, 16, static_cast<uint32_t>(codec)};
    ko_opus_encoder *opus = codec == FMP4_CODEC_OPUS ? opus_encode_init(&p) : nullptr;
    for (size_t i = 0; i < count; i++) {
        // Wraps over whole frames only: with a 3000-byte clip the usable length is 2560, so frame
        // 2 starts again at offset 0.
        const size_t at = (i * kFrameBytes) % (pcm.size() - pcm.size() % kFrameBytes);
        std::vector<uint8_t> out(kFrameBytes);
        if (opus) {
            const int n = opus_encode_single_frame(opus, pcm.data() + at, kFrameBytes, out.data(), (int)out.size());
            // A failed encode yields an empty frame rather than dropping it, so indices stay
            // aligned.
            out.resize(n > 0 ? n : 0);
        } else {
            // A-law stores one byte per 16-bit sample, giving 640 bytes per frame.
            out.resize(kFrameBytes / 2);
            for (size_t k = 0; k < out.size(); k++) {
                int16_t sample;
                memcpy(&sample, pcm.data() + at + 2 * k, 2);
                out[k] = linear2alaw(sample);
            }
        }
        frames.push_back(std::move(out));
    }
    if (opus)
        opus_encoder_exit(opus);
    return frames;
}

// Polls for up to 10 s until the descriptor is no longer busy. It returns the path read under the
// same lock at that moment, or an empty string on timeout.
std::string closed_name(sd_file_info_t *f)
{
    std::string name;
    const bool done = zeltest::wait_until(
        [&] {
            pthread_mutex_lock(&f->lock);
            const bool idle = !f->busy;
            name = f->path;
            pthread_mutex_unlock(&f->lock);
            return idle;
        },
        std::chrono::seconds(10));
    return done ? name : "";
}

// Video frame i gets start + i*1e6/fps µs; at 20 fps that is steps of 50000. Units are taken
// cyclically from first_unit. After each video frame, every pending audio frame whose timestamp is
// at or before it is sent. With 25 fps audio, ts 50000 releases the audio frame at 40000.
// next_ts_us tells a following call where to resume.
FeedResult feed(fmp4_muxer_t *m, const Stream &video, const std::vector<std::vector<uint8_t>> &audio,
                const FeedPlan &plan)
{
    FeedResult r;
    const uint64_t start_us = plan.start_s * 1000000ull;
    size_t next_audio = 0;
    // FMP4_FILE_FULL is tallied separately and is not counted as an error; first_error keeps the
    // earliest negative code and last_error the latest.
    auto count = [&r](int rc) {
        if (rc == FMP4_FILE_FULL)
            r.full++;
        else if (rc < 0) {
            if (r.errors++ == 0)
                r.first_error = rc;
            r.last_error = rc;
        }
    };
    for (int i = 0; i < plan.frames; i++) {
        const board::AccessUnit &u = video.units[(plan.first_unit + i) % video.units.size()];
        const uint64_t ts = start_us + static_cast<uint64_t>(i) * 1000000ull / plan.fps;
        ko_av_frame f{};
        f.timestamp_us = ts;
        f.timestamp_s = ts / 1000000;
        f.frame_type = u.key ? KO_FRAME_TYPE_I : KO_FRAME_TYPE_P;
        f.data = const_cast<uint8_t *>(video.bytes.data() + u.offset);
        f.size = static_cast<uint32_t>(u.size);
        int rc = fmp4_muxer_update_video(m, &f);
        // On FMP4_NEW_INDEX the same frame is submitted once more, and only the second result is
        // counted.
        if (rc == FMP4_NEW_INDEX) {
            r.new_index++;
            rc = fmp4_muxer_update_video(m, &f);
        }
        r.video_fed++;
        count(rc);
        // Stops after the full frame has been counted, so video_fed includes it and no audio
        // follows it.
        if (rc == FMP4_FILE_FULL)
            break;
        while (plan.audio_fps > 0 && !audio.empty() &&
               start_us + next_audio * 1000000ull / plan.audio_fps <= ts) {
            const auto &a = audio[next_audio % audio.size()];
            ko_av_frame af{};
            af.timestamp_us = start_us + next_audio * 1000000ull / plan.audio_fps;
            af.timestamp_s = af.timestamp_us / 1000000;
            af.frame_type = KO_FRAME_TYPE_AUDIO;
            af.data = const_cast<uint8_t *>(a.data());
            af.size = static_cast<uint32_t>(a.size());
            const int arc = fmp4_muxer_update_audio(m, &af);
            r.audio_fed++;
            count(arc);
            next_audio++;
        }
        r.next_ts_us = ts + 1000000ull / plan.fps;
    }
    return r;
}

// Width, height and rates are fixed; audio_fps 25 matches the 40 ms frames from audio_frames. The
// path is truncated to fit the buffer.
fmp4_muxer_config_t muxer_config(const std::string &path, bool h265, int audio_codec, int gop, int fps)
{
    fmp4_muxer_config_t c{};
    snprintf(c.path, sizeof c.path, "%s", path.c_str());
    c.video_codec = h265 ? FMP4_CODEC_H265 : FMP4_CODEC_H264;
    c.audio_codec = audio_codec;
    c.width = 864;
    c.height = 480;
    c.gop = gop;
    c.fps = fps;
    c.audio_fps = 25;
    c.video_bitrate = 2000;
    // A-law gets 128 and every other audio codec gets 32.
    c.audio_bitrate = audio_codec == FMP4_CODEC_ALAW ? 128 : 32;
    c.video_time_scale = 90000;
    c.audio_time_scale = 16000;
    return c;
}

// Writes exactly size bytes of fill in 64 KiB blocks, with a shorter final block; a size of 0
// leaves an existing file truncated to empty.
void make_pool_file(const std::string &path, uint64_t size, char fill)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 16, fill);
    for (uint64_t left = size; left > 0;) {
        const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Each CSV line is "size,flags", and a packet counts as a keyframe when its flags begin with 'K'.
// Lines without a comma are skipped.
std::vector<Packet> ffprobe_packets(const std::string &path, const std::string &stream)
{
    std::string out;
    zeltest::run_command("ffprobe -v error -select_streams " + stream +
                             " -show_entries packet=size,flags -of csv=p=0 '" + path + "'",
                         &out);
    std::vector<Packet> packets;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        packets.push_back({std::stoul(line.substr(0, comma)), line[comma + 1] == 'K'});
    }
    return packets;
}

std::string ffprobe_stream(const std::string &path, const std::string &stream, const std::string &entries)
{
    std::string out;
    zeltest::run_command("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entries +
                             " -of csv=p=0 '" + path + "'",
                         &out);
    // Strips trailing newlines and commas so single-field queries compare as plain values.
    while (!out.empty() && (out.back() == '\n' || out.back() == ','))
        out.pop_back();
    return out;
}

std::string ffmpeg_decode_errors(const std::string &path)
{
    std::string out;
    // The frames keep the file's own time base on their way to the null output: one guessed from
    // the frame rate of a recording whose passes ran late could give two frames the same tick.
    zeltest::run_command("ffmpeg -nostdin -v error -xerror -i '" + path + "' -enc_time_base -1 -f null - 2>&1", &out);
    // -xerror stops at the first decode error, so an empty string means the file decoded cleanly.
    return out;
}

// The returned Json owns the parsed object and releases it with json_object_put. It holds null
// when the script's output is not valid JSON.
Json walk(const std::string &path)
{
    std::string out;
    zeltest::run_command("'" ZEL_PYTHON "' '" ZEL_TEST_PEERS_DIR "/fmp4_walk.py' '" + path + "'", &out);
    return Json(json_tokener_parse(out.c_str()), &json_object_put);
}

Json walk_index(const std::string &kind, const std::string &path)
{
    std::string out;
    zeltest::run_command("'" ZEL_PYTHON "' '" ZEL_TEST_PEERS_DIR "/fmp4_walk.py' --index " + kind + " '" + path + "'",
                         &out);
    return Json(json_tokener_parse(out.c_str()), &json_object_put);
}

Json walk_pictures(const std::string &path)
{
    std::string out;
    zeltest::run_command("'" ZEL_PYTHON "' '" ZEL_TEST_PEERS_DIR "/fmp4_walk.py' --pic '" + path + "'", &out);
    return Json(json_tokener_parse(out.c_str()), &json_object_put);
}

// Returns -1 when the object is null or the key is absent.
int64_t json_int(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return o && json_object_object_get_ex(o, key, &v) ? json_object_get_int64(v) : -1;
}

bool have_tool(const char *name)
{
    // Relies on the shell builtin command -v, so shell functions and aliases count too.
    return zeltest::run_command(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

} // namespace rectest

/*
 * Cuts frames from ring reader CLOUD_READER into one MP4 file through the MP4 muxer. open resets
 * the counters and creates the writer. Each step then reads one video frame, writes it with the
 * audio older than it, and ends the file on a key frame once the file is more than 2 s long or
 * that GOP would overrun the clip's room. The cutting key frame goes back to the reader and the
 * audio before it is drained first, so the next file opens on that frame with its audio. An audio
 * frame read too early waits in ahead_ between calls, and finish or abort closes the writer.
 */
#include "app/cloud/cloud_clip_file.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "app/cloud/cloud_types.h"
#include "common/ringbuffer/ko_ringbuffer.h"
#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"

namespace {

constexpr uint64_t kCutAfterUs = 2000 * 1000;
constexpr int kAudioPerVideo = 10;
// How long a file's end waits for audio that reaches the ring after the picture that cuts it.
constexpr int kSeamAudioWaitMs = 200;
constexpr int kSeamAudioPollMs = 20;
constexpr uint32_t kDefaultSampleRate = 16000;

} // namespace

int32_t cloud_video_codec(uint32_t encode)
{
    return encode == 5 ? 35 : encode == 4 ? 33 : -1;
}

int cloud_clip_file::open(const cloud_clip_source &src, const char *path)
{
    // This is the member abort: any writer still open from an earlier file is thrown away before a
    // new one is made.
    abort();
    // The last measured GOP carries over between files of one video channel and is forgotten when
    // the channel changes.
    if (src.video != src_.video)
        seen_gop_us_ = 0;
    src_ = src;
    first_us_ = last_us_ = key_us_ = 0;
    has_ahead_ = false;
    video_frames_ = audio_frames_ = video_errors_ = audio_errors_ = 0;
    mp4_muxer_config_t c{};
    c.path = path;
    c.video_codec = cloud_video_codec(src.vinfo.encode);
    c.audio_channels = 1;
    c.width = src.vinfo.resolution.width;
    c.height = src.vinfo.resolution.height;
    c.video_time_scale = 90000;
    // The sample rate is the audio time scale, and 16000 is used when there is no audio or its
    // rate is 0.
    c.audio_time_scale = src.has_audio && src.ainfo.samplerate ? src.ainfo.samplerate : kDefaultSampleRate;
    muxer_ = mp4_muxer_init(&c);
    if (!muxer_) {
        KO_LOGE(CLOUD_MODULE, "creat mp4 file failed!\n");
        return -1;
    }
    // Both buffers are sized to the ring's largest frame; an empty abuf_ turns audio off in
    // write_audio_before.
    vbuf_.resize(ringbuffer_get_max_frame_size(src.video));
    abuf_.resize(src.has_audio ? ringbuffer_get_max_frame_size(src.audio) : 0);
    return 0;
}

uint64_t cloud_clip_file::frame_us() const
{
    // Example: 25 fps gives 40000 µs; an fps of 0 counts as 20 fps.
    return src_.vinfo.fps ? 1000000 / src_.vinfo.fps : 50000;
}

uint64_t cloud_clip_file::gop_us() const
{
    // Example: a GOP of 50 at 25 fps is 2,000,000 µs; if the last two key frames were 2,400,000 µs
    // apart, that longer value is used.
    return std::max<uint64_t>(seen_gop_us_, static_cast<uint64_t>(src_.vinfo.gop) * frame_us());
}

uint64_t cloud_clip_file::duration_ms() const
{
    // Example: with the first frame at 0 and the last at 1,960,000 at 25 fps, the file ends at
    // 2,000,000, which is 2000 ms; a file with no video gives 0.
    return video_frames_ ? (end_us() - first_us_) / 1000 : 0;
}

clip_step cloud_clip_file::step(uint64_t room_us)
{
    if (!muxer_ || vbuf_.empty())
        return clip_step::idle;
    ko_av_frame f{};
    if (ringbuffer_get_video_frame(src_.video, CLOUD_READER, &f, vbuf_.data(), static_cast<uint32_t>(vbuf_.size())) != 0)
        return clip_step::idle;
    const bool key = f.frame_type == KO_FRAME_TYPE_I;
    // A file opens on a key frame; what comes before the first one cannot be decoded.
    if (!video_frames_ && !key)
        return clip_step::wrote;
    // The file's first key frame never cuts. Later ones are measured, and seen_gop_us_ is set
    // before gop_us() is called, so the interval just seen counts.
    if (video_frames_ && key) {
        seen_gop_us_ = ko_sub_uint64(f.timestamp_us, key_us_);
        const uint64_t into_us = ko_sub_uint64(f.timestamp_us, first_us_);
        // Example: room 3 s, a key frame 1.5 s in and a GOP of 2 s make 3.5 s > 3 s, so last; a
        // key frame 2.04 s in with enough room gives cut.
        const bool last = into_us + gop_us() > room_us;
        if (last || into_us > kCutAfterUs) {
            KO_LOGI(CLOUD_MODULE, "keyframe %d,   ms diff %llu, video frame over\n", 1,
                    static_cast<unsigned long long>(into_us / 1000));
            // The key frame goes back to the reader unwritten, so the next file opens on it.
            ringbuffer_mark_user_to_node(src_.video, CLOUD_READER, &f);
            write_audio_to_seam(f.timestamp_us);
            return last ? clip_step::last : clip_step::cut;
        }
    }
    // A failed write is counted, yet the frame still counts as written and still moves the file's
    // times.
    if (mp4_muxer_update_video(muxer_, &f) != 0)
        video_errors_++;
    if (!video_frames_)
        first_us_ = f.timestamp_us;
    if (key)
        key_us_ = f.timestamp_us;
    last_us_ = f.timestamp_us;
    video_frames_++;
    write_audio_before(f.timestamp_us, kAudioPerVideo);
    return clip_step::wrote;
}

bool cloud_clip_file::write_audio_before(uint64_t video_us, int limit)
{
    if (!src_.has_audio || abuf_.empty())
        return true;
    for (int i = 0; i < limit; ++i) {
        if (!has_ahead_) {
            if (ringbuffer_get_audio_frame(src_.audio, CLOUD_READER, &ahead_, abuf_.data(),
                                           static_cast<uint32_t>(abuf_.size())) != 0)
                return false;
            has_ahead_ = true;
        }
        if (ahead_.timestamp_us >= video_us)
            return true; // it goes with a later video frame: kept, not read again
        has_ahead_ = false;
        if (ahead_.timestamp_us < first_us_)
            continue; // older than the file's first picture
        if (mp4_muxer_update_audio(muxer_, &ahead_) != 0)
            audio_errors_++;
        audio_frames_++;
    }
    // When the limit is INT_MAX, only an empty ring ends the loop here.
    return false;
}

// Example: it polls at most 10 times, 20 ms apart, and stops as soon as an audio frame at or after
// next_us is read.
void cloud_clip_file::write_audio_to_seam(uint64_t next_us)
{
    // The next file drops audio older than its first picture, so all of it goes into this one,
    // also what reaches the ring a little after that picture. A file without audio waits for none.
    for (int waited = 0; !write_audio_before(next_us, INT_MAX) && audio_frames_ && waited < kSeamAudioWaitMs;
         waited += kSeamAudioPollMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSeamAudioPollMs));
}

void cloud_clip_file::put_back_audio()
{
    // Nothing is held when the last audio read was already written or no audio was read.
    if (has_ahead_)
        ringbuffer_mark_user_to_node(src_.audio, CLOUD_READER, &ahead_);
    has_ahead_ = false;
}

int cloud_clip_file::finish()
{
    // muxer_ is cleared first, so the destructor's abort never touches a finished writer.
    mp4_muxer_t *m = muxer_;
    muxer_ = nullptr;
    return mp4_muxer_finish(m);
}

void cloud_clip_file::abort()
{
    // Afterwards step returns idle until open is called again.
    if (muxer_)
        mp4_muxer_abort(muxer_);
    muxer_ = nullptr;
}

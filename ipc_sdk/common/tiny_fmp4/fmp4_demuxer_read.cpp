// Frames of the loaded period. Every sample was placed inside the period's window when the period
// was loaded, so a read only has to check the lengths inside the sample: each 4-byte NAL length
// becomes a start code and must end within the sample.
#include <stdlib.h>
#include <string.h>

#include "common/utils/ko_log.h"
#include "fmp4_box.h"
#include "fmp4_demuxer.h"
#include "fmp4_demuxer_state.h"
#include "fmp4_walk.h"

namespace fmp4 {

namespace {

constexpr const char *kModule = "fmp4";
// build_tables refuses any sample larger than this, which also bounds the allocation read_sample
// makes for one frame.
constexpr uint32_t kMaxFrameSize = 8 * 1024 * 1024;
// build_param_sets fails when VPS, SPS and PPS, each with its start code, come to more than this
// many bytes.
constexpr size_t kMaxParamSetBuffer = 8191;
// fmp4_demuxer_seek rejects any offset above this many seconds, before it takes the lock.
constexpr uint32_t kMaxSeekSeconds = 100;

// A zero time scale gives 0 rather than dividing by zero; 180000 ticks at a scale of 90000 give
// 180000 * 1000 / 90000 = 2000 ms.
uint64_t to_ms(uint64_t ticks, uint32_t scale) { return scale ? ticks * 1000 / scale : 0; }

// Only the list's first NAL unit is written, behind a 4-byte start code; an empty list adds
// nothing.
void append_param_set(std::vector<uint8_t> *out, const ParamSetList &list)
{
    size_t n;
    const uint8_t *nal = list.first(&n);
    if (!nal)
        return;
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    out->insert(out->end(), kStart, kStart + 4);
    out->insert(out->end(), nal, nal + n);
}

// Replaces every 4-byte length of the sample by a start code; false when one runs past the sample.
// Sets *irap when a NAL unit is an IDR (H.264) or any IRAP picture (H.265).
bool lengths_to_start_codes(uint8_t *p, size_t size, VideoCodec codec, bool *irap)
{
    *irap = false;
    // at always stands on a length field: it starts at 0 and moves by 4 plus the unit just
    // checked.
    size_t at = 0;
    while (at < size) {
        // Fewer than 5 bytes left cannot hold a length and a non-empty unit, so trailing bytes
        // fail the whole sample.
        if (size - at < 5)
            return false;
        const uint32_t n = be32(p + at);
        // n is compared with what follows the length field, so the sum never overflows; with size
        // 10 and at 0, n = 6 fits exactly and ends the loop, n = 7 fails.
        if (n == 0 || n > size - at - 4)
            return false;
        // The start code is as wide as the length it replaces, so the conversion happens in place
        // without moving the payload.
        p[at] = p[at + 1] = p[at + 2] = 0;
        p[at + 3] = 1;
        const Nal nal{p + at + 4, n};
        if (nal_role(codec, nal) == NalRole::key_slice)
            *irap = true;
        at += 4 + n;
    }
    return true;
}

// Index of the first sample whose decode time reaches `t`, or the sample count.
uint32_t sample_at_time(const TrackTable &t, uint64_t time)
{
    // A lower-bound binary search that assumes decode times do not decrease; for times {0, 3000,
    // 6000}, 4000 and 6000 both give 2, and 7000 gives 3, the count.
    uint32_t lo = 0, hi = static_cast<uint32_t>(t.samples.size());
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (t.samples[mid].decode_time < time)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The audio sample at the video cursor's time; false when there is none, and the audio cursor is
// then at its end.
bool align_audio(fmp4_demuxer_t *h)
{
    TrackTable &v = h->tables[0];
    TrackTable &a = h->tables[1];
    // Without audio samples, or with a zero video time scale that the division below would hit,
    // the audio cursor is parked at its end.
    if (a.samples.empty() || !h->tracks[0].timescale) {
        a.cursor = static_cast<uint32_t>(a.samples.size());
        return false;
    }
    // Past the last video sample, the last sample's time stands in, so the audio cursor lands near
    // the end.
    const uint64_t vt = v.cursor < v.samples.size() ? v.samples[v.cursor].decode_time
                                                    : (v.samples.empty() ? 0 : v.samples.back().decode_time);
    // Converts video ticks to audio ticks; 90000 ticks at 90000 with audio at 8000 give 8000, one
    // second in.
    const uint64_t at = vt * h->tracks[1].timescale / h->tracks[0].timescale;
    a.cursor = sample_at_time(a, at);
    return a.cursor < a.samples.size();
}

uint8_t *read_sample(fmp4_demuxer_t *h, const SampleRef &s, size_t front, const char *what)
{
    // front bytes of headroom precede the sample so the parameter sets can be copied in front
    // without a second allocation; on success the buffer passes to the caller, who frees it.
    uint8_t *buf = static_cast<uint8_t *>(malloc(front + s.size + 1));
    if (!buf) {
        KO_LOGE(kModule, "malloc %s frame fail", what);
        return nullptr;
    }
    if (!read_at(h->fp, s.pos, buf + front, s.size)) {
        KO_LOGE(kModule, "read %s frame fail", what);
        free(buf);
        return nullptr;
    }
    return buf;
}

} // namespace

bool build_tables(fmp4_demuxer_t *h, const fmp4_index_entry_t &e)
{
    // The window is [begin, end), widened to 64 bits so position plus length cannot wrap.
    const uint64_t begin = e.position;
    const uint64_t end = static_cast<uint64_t>(e.position) + e.length;
    for (int track = 0; track < 2; track++) {
        TrackTable &t = h->tables[track];
        t.clear();
        // Positions and times restart at each fragment's data_pos and base and then grow by each
        // sample's size and duration.
        for (const FragmentInfo &f : h->period.fragments) {
            uint64_t pos = f.data_pos[track];
            uint64_t time = f.base[track];
            for (size_t i = 0; i < f.samples[track].size(); i++) {
                const MoofSample &m = f.samples[track][i];
                // pos > end is checked first so end - pos cannot wrap; with begin 1000 and length
                // 500, a sample at 1400 of 100 bytes fits and one of 101 bytes fails.
                if (m.size == 0 || m.size > kMaxFrameSize || pos < begin || pos > end || m.size > end - pos) {
                    KO_LOGE(kModule, "sample %zu of %u bytes at %llu lies outside its period [%llu, %llu)",
                            t.samples.size() + 1, m.size, static_cast<unsigned long long>(pos),
                            static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end));
                    return false;
                }
                // Every audio sample is sync; a video sample is sync only when it opens its
                // fragment and the fragment's first-sample flags lack the bit that kSampleNonSync
                // sets.
                const bool sync = track == 1 || (i == 0 && !(f.first_flags[track] & 0x00010000));
                // keys holds ascending video sample indices, which fmp4_seek_I_frame_playback
                // scans in order.
                if (sync && track == 0)
                    t.keys.push_back(static_cast<uint32_t>(t.samples.size()));
                t.samples.push_back({pos, time, m.size, m.duration, sync});
                pos += m.size;
                time += m.duration;
            }
        }
    }
    return true;
}

bool build_param_sets(fmp4_demuxer_t *h)
{
    const TrackInfo &v = h->tracks[0];
    // H.265 gets VPS, SPS, PPS in that order; H.264 only SPS and PPS.
    h->param_sets.clear();
    if (v.codec == FMP4_CODEC_H265)
        append_param_set(&h->param_sets, v.vps);
    append_param_set(&h->param_sets, v.sps);
    append_param_set(&h->param_sets, v.pps);
    if (h->param_sets.size() > kMaxParamSetBuffer) {
        KO_LOGE(kModule, "parameter sets of %zu bytes do not fit the %zu-byte buffer", h->param_sets.size(),
                kMaxParamSetBuffer);
        return false;
    }
    return true;
}

} // namespace fmp4

using namespace fmp4;

extern "C" int fmp4_demuxer_video_info(fmp4_demuxer_t *h, fmp4_video_info_t *out)
{
    if (!h || !out)
        return -1;
    std::lock_guard<std::mutex> guard(h->lock);
    const TrackInfo &v = h->tracks[0];
    const TrackTable &t = h->tables[0];
    uint64_t ticks = 0;
    for (const SampleRef &s : t.samples)
        ticks += s.duration;
    // H.264 reports 4 and any other video codec 5.
    out->codec = v.codec == FMP4_CODEC_H264 ? 4 : 5;
    out->width = v.width;
    out->height = v.height;
    out->time_scale = v.timescale;
    out->samples = static_cast<uint32_t>(t.samples.size());
    // The duration rounds up to whole seconds: 90001 ticks at 90000 give 2.
    out->duration_s = v.timescale ? static_cast<uint32_t>((ticks + v.timescale - 1) / v.timescale) : 0;
    out->keys = static_cast<uint32_t>(t.keys.size());
    out->start_ms = t.samples.empty() ? 0 : to_ms(t.samples[0].decode_time, v.timescale);
    return 0;
}

extern "C" int fmp4_demuxer_audio_info(fmp4_demuxer_t *h, fmp4_audio_info_t *out)
{
    if (!h || !out)
        return -1;
    std::lock_guard<std::mutex> guard(h->lock);
    const TrackInfo &a = h->tracks[1];
    // A codec other than A-law or Opus reports 0.
    out->codec = a.codec == FMP4_CODEC_ALAW || a.codec == FMP4_CODEC_OPUS ? a.codec : 0;
    out->time_scale = a.timescale;
    out->samples = static_cast<uint32_t>(h->tables[1].samples.size());
    return 0;
}

extern "C" int fmp4_demuxer_read_video(fmp4_demuxer_t *h, fmp4_frame_t *frame, uint32_t *duration_ms)
{
    if (!h || !frame)
        return -1;
    std::lock_guard<std::mutex> guard(h->lock);
    TrackTable &t = h->tables[0];
    // Returns 0 with a frame, 1 at the end of the table, and -1 on error; a table of fewer than
    // two samples is always an error.
    if (t.samples.size() < 2) {
        KO_LOGE(kModule, "video total frame is too small");
        return -1;
    }
    if (t.cursor >= t.samples.size()) {
        KO_LOGD(kModule, "video frame read over");
        return 1;
    }
    const SampleRef &s = t.samples[t.cursor];
    const size_t front = h->param_sets.size();
    uint8_t *buf = read_sample(h, s, front, "video");
    if (!buf)
        return -1;
    const VideoCodec codec = h->tracks[0].codec == FMP4_CODEC_H264 ? VideoCodec::h264 : VideoCodec::h265;
    bool irap = false;
    // On failure the buffer is freed and the cursor stays, so the same sample fails again on the
    // next call.
    if (!lengths_to_start_codes(buf + front, s.size, codec, &irap)) {
        KO_LOGE(kModule, "video sample %u: a NAL length runs past its %u bytes", t.cursor + 1, s.size);
        free(buf);
        return -1;
    }
    // A key frame in the middle of a continued fragment has no sync flag in the table, so an IRAP
    // unit found in its data also marks it.
    const bool key = s.sync || irap;
    size_t size = s.size;
    // A key frame keeps the parameter sets in the headroom; any other frame slides its data to the
    // buffer start, with memmove because the two ranges can overlap.
    if (key && front) {
        memcpy(buf, h->param_sets.data(), front);
        size += front;
    } else if (front) {
        memmove(buf, buf + front, s.size);
    }
    // Sample numbers reported to callers are 1-based.
    frame->sample = t.cursor + 1;
    frame->data = buf;
    frame->size = static_cast<uint32_t>(size);
    frame->kind = key ? FMP4_FRAME_KEY : FMP4_FRAME_OTHER;
    frame->timestamp_ms = to_ms(s.decode_time, h->tracks[0].timescale);
    if (duration_ms)
        *duration_ms = static_cast<uint32_t>(to_ms(s.duration, h->tracks[0].timescale));
    t.cursor++;
    return 0;
}

extern "C" int fmp4_demuxer_read_audio(fmp4_demuxer_t *h, fmp4_frame_t *frame, uint32_t *duration_ms)
{
    if (!h || !frame)
        return -1;
    std::lock_guard<std::mutex> guard(h->lock);
    TrackTable &t = h->tables[1];
    if (t.samples.size() < 2) {
        KO_LOGE(kModule, "audio total frame is too small");
        return -1;
    }
    if (t.cursor >= t.samples.size()) {
        KO_LOGD(kModule, "audio frame read over");
        return 1;
    }
    const SampleRef &s = t.samples[t.cursor];
    const int codec = h->tracks[1].codec;
    frame->sample = t.cursor + 1;
    frame->data = nullptr;
    frame->size = 0;
    // Any other codec still yields a frame and advances the cursor, but with no data and size 0.
    if (codec == FMP4_CODEC_ALAW || codec == FMP4_CODEC_OPUS) {
        frame->data = read_sample(h, s, 0, "audio");
        if (!frame->data)
            return -1;
        frame->size = s.size;
    }
    frame->kind = FMP4_FRAME_KEY;
    frame->timestamp_ms = to_ms(s.decode_time, h->tracks[1].timescale);
    if (duration_ms)
        *duration_ms = static_cast<uint32_t>(to_ms(s.duration, h->tracks[1].timescale));
    t.cursor++;
    return 0;
}

extern "C" int fmp4_demuxer_seek(fmp4_demuxer_t *h, uint32_t seconds)
{
    if (!h)
        return -1;
    if (seconds > kMaxSeekSeconds) {
        KO_LOGE(kModule, "invalid mp4 seek offset");
        return -1;
    }
    std::lock_guard<std::mutex> guard(h->lock);
    TrackTable &v = h->tables[0];
    if (v.samples.empty())
        return -1;
    // The target counts from the first sample's time; a first time of 900000 with 10 seconds at
    // 90000 gives 1800000.
    const uint64_t target = v.samples[0].decode_time + static_cast<uint64_t>(seconds) * h->tracks[0].timescale;
    uint32_t i = sample_at_time(v, target);
    if (i >= v.samples.size())
        i = static_cast<uint32_t>(v.samples.size() - 1);
    // The search steps back to the nearest sync sample, and stops at sample 0 even when it is not
    // one.
    while (i > 0 && !v.samples[i].sync)
        i--;
    KO_LOGD(kModule, "seek I frame ok, index %u", i + 1);
    v.cursor = i;
    // A camera without a microphone, or audio that stops before this key frame: the video plays on
    // with its audio at an end.
    if (!align_audio(h))
        KO_LOGI(kModule, "aduio get_sampleid_from_time offset:[%u]", seconds);
    KO_LOGD(kModule, "mp4 demuxer seek offset %u, sample_v %u sample_a %u", seconds, v.cursor + 1,
            h->tables[1].cursor + 1);
    return 0;
}

extern "C" int fmp4_demuxer_sync_video_audio(fmp4_demuxer_t *h)
{
    if (!h)
        return -1;
    std::lock_guard<std::mutex> guard(h->lock);
    // The result is ignored, so this call returns 0 even when the audio cursor ends up at its end.
    align_audio(h);
    return 0;
}

extern "C" int fmp4_seek_I_frame_playback(fmp4_demuxer_t *h)
{
    if (!h)
        return -1;
    std::lock_guard<std::mutex> guard(h->lock);
    TrackTable &v = h->tables[0];
    if (!h->tracks[0].present || v.samples.empty())
        return -1;
    // The cursor moves forward to the first key frame at or after it; 1 is returned, leaving the
    // cursor unchanged, when none follows.
    for (uint32_t k : v.keys) {
        if (k >= v.cursor) {
            v.cursor = k;
            return 0;
        }
    }
    return 1;
}

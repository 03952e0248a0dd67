// Field by field as a player expects them: a 16.16 unity matrix, "und" language, empty sample tables
// and the parameter sets of the stream in the sample entry.
#include "fmp4_moov.h"

#include <string.h>

namespace fmp4 {

namespace {

constexpr uint64_t kMacEpochOffset = 2082844800; // 1904-01-01 to 1970-01-01
// An identity matrix: 16.16 ones on the diagonal, with the last entry, 0x40000000, being 1.0 in
// 2.30 fixed point.
constexpr uint32_t kMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};

void write_matrix(BoxWriter &w)
{
    for (uint32_t v : kMatrix)
        w.u32(v);
}

// The header's times: in 32 bits (version 0) while the date fits, which it does up to 2040-02-06;
// after that in 64 bits (version 1), with the duration as wide.
struct HeaderTimes {
    uint64_t mac_time;
    uint8_t version;
};

HeaderTimes header_times(uint64_t unix_time)
{
    // Version 1 is chosen only when the 1904-based seconds exceed 32 bits; a Unix time of
    // 1,700,000,000 gives 3,782,844,800, which still fits version 0.
    const uint64_t mac_time = unix_time + kMacEpochOffset;
    return {mac_time, static_cast<uint8_t>(mac_time > UINT32_MAX ? 1 : 0)};
}

void put_time(BoxWriter &w, const HeaderTimes &t, uint64_t value)
{
    // The width follows the version, so the box must be opened with that same version for readers
    // to find the following fields.
    if (t.version == 1)
        w.u64(value);
    else
        w.u32(static_cast<uint32_t>(value));
}

// Creation and modification time.
void put_times(BoxWriter &w, const HeaderTimes &t)
{
    put_time(w, t, t.mac_time);
    put_time(w, t, t.mac_time);
}

uint16_t packed_language(const char *lang)
{
    // Each letter keeps its low 5 bits, giving three 5-bit fields; "und" gives 21 << 10 | 14 << 5
    // | 4 = 0x55C4.
    return static_cast<uint16_t>((lang[0] & 0x1F) << 10 | (lang[1] & 0x1F) << 5 | (lang[2] & 0x1F));
}

void visual_fields(BoxWriter &w, const VideoParams &v)
{
    w.zeros(6);
    w.u16(1); // data reference index
    w.zeros(16);
    w.u16(v.width);
    w.u16(v.height);
    // 0x00480000 is 72 in 16.16 fixed point, written once for the horizontal resolution and once
    // for the vertical.
    w.u32(0x00480000);
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1); // frame count
    w.zeros(32);
    w.u16(24);
    w.u16(0xFFFF);
}

void audio_fields(BoxWriter &w, uint16_t sample_size, uint32_t rate)
{
    w.zeros(6);
    w.u16(1);
    w.zeros(8);
    w.u16(1); // channel count
    w.u16(sample_size);
    w.u32(0);
    // The rate is stored as 16.16 fixed point, so only rates below 65536 survive the shift.
    w.u32(rate << 16);
}

void param_array(BoxWriter &w, uint8_t type, const ParamSetList *list)
{
    // Writes the type byte, a 16-bit count of units, and the list's stored bytes as they are; a
    // null list yields a count of 0 and no bytes.
    w.u8(type);
    w.u16(static_cast<uint16_t>(list ? list->count() : 0));
    if (list)
        w.bytes(list->bytes().data(), list->bytes().size());
}

void trex(BoxWriter &w, uint32_t track_id, uint32_t duration)
{
    w.open_full("trex", 0, 0);
    w.u32(track_id);
    // Sets default sample description 1 and the given default duration, with zero default size and
    // flags; fragments give each sample's size and duration in trun anyway.
    w.u32(1);
    w.u32(duration);
    w.u32(0);
    w.u32(0);
    w.close();
}

void empty_table(BoxWriter &w, const char *type)
{
    w.open_full(type, 0, 0);
    // The entry count is 0 because every sample is described in the fragments.
    w.u32(0);
    w.close();
}

void trak(BoxWriter &w, const MoovParams &p, bool video)
{
    TrakHeader t;
    t.video = video;
    // Track ids 1 and 2 match the ids the moof writer uses and the next track id 3 in mvhd.
    t.track_id = video ? 1 : 2;
    t.unix_time = p.unix_time;
    t.time_scale = video ? p.video_time_scale : p.audio_time_scale;
    t.width = p.video.width;
    t.height = p.video.height;
    open_trak(w, t);
    if (video)
        write_video_sample_entry(w, p.video);
    else
        write_audio_sample_entry(w, p.audio);
    w.close(); // stsd
    empty_table(w, "stts");
    w.open_full("stsz", 0, 0);
    w.u32(0);
    w.u32(0);
    w.close();
    empty_table(w, "stsc");
    empty_table(w, "stco");
    if (!video)
        empty_table(w, "stss");
    close_trak(w);
}

} // namespace

// Leaves trak, mdia, minf, stbl and stsd open; the caller closes stsd itself, and close_trak
// closes the other four in reverse order.
void open_trak(BoxWriter &w, const TrakHeader &t)
{
    const HeaderTimes times = header_times(t.unix_time);
    const bool video = t.video;
    w.open("trak");
    // tkhd flag 1 marks the track enabled.
    w.open_full("tkhd", times.version, 1);
    put_times(w, times);
    w.u32(t.track_id);
    w.u32(0);
    put_time(w, times, t.movie_duration);
    w.zeros(8);
    w.u16(0); // layer
    w.u16(0); // alternate group
    // An audio track gets volume 1.0 in 8.8 fixed point; video gets 0.
    w.u16(video ? 0 : 0x0100);
    w.u16(0);
    write_matrix(w);
    // Width and height go into tkhd in 16.16 fixed point; audio writes zeros.
    w.u32(video ? static_cast<uint32_t>(t.width) << 16 : 0);
    w.u32(video ? static_cast<uint32_t>(t.height) << 16 : 0);
    w.close();

    w.open("mdia");
    w.open_full("mdhd", times.version, 0);
    put_times(w, times);
    w.u32(t.time_scale);
    put_time(w, times, t.media_duration);
    w.u16(packed_language("und"));
    w.u16(0);
    w.close();
    w.open_full("hdlr", 0, 0);
    w.u32(0);
    w.fourcc(video ? "vide" : "soun");
    w.zeros(12);
    const char *name = video ? "VideoHandler" : "SoundHandler";
    // The handler name is written with its terminating NUL.
    w.bytes(name, strlen(name) + 1);
    w.close();

    w.open("minf");
    if (video) {
        w.open_full("vmhd", 0, 1);
        w.zeros(8);
    } else {
        w.open_full("smhd", 0, 0);
        w.zeros(4);
    }
    w.close();
    w.open("dinf");
    w.open_full("dref", 0, 0);
    w.u32(1);
    // Flag 1 on the url entry says the media data is in this same file, so no location string
    // follows.
    w.open_full("url ", 0, 1);
    w.close();
    w.close();
    w.close();

    w.open("stbl");
    w.open_full("stsd", 0, 0);
    w.u32(1);
}

void close_trak(BoxWriter &w)
{
    w.close(); // stbl
    w.close(); // minf
    w.close(); // mdia
    w.close(); // trak
}

void write_mvhd(BoxWriter &w, uint64_t unix_time, uint32_t time_scale, uint32_t duration)
{
    const HeaderTimes times = header_times(unix_time);
    w.open_full("mvhd", times.version, 0);
    put_times(w, times);
    w.u32(time_scale);
    put_time(w, times, duration);
    w.u32(0x00010000);
    // Sets a rate of 1.0 in 16.16 fixed point, then a volume of 1.0 in 8.8 fixed point.
    w.u16(0x0100);
    w.zeros(10);
    write_matrix(w);
    w.zeros(24);
    w.u32(3);
    w.close();
}

void build_head(uint8_t out[kHeadSize])
{
    BoxWriter w(out, kHeadSize);
    // The ftyp is an 8-byte header plus four 4-byte fields, 24 bytes; free is 8 plus 128 zero
    // bytes, 136; together they fill kHeadSize.
    w.open("ftyp");
    w.fourcc("iso5");
    w.u32(512);
    w.fourcc("iso6");
    w.fourcc("mp41");
    w.close();
    w.open("free");
    w.zeros(128);
    w.close();
}

void write_video_sample_entry(BoxWriter &w, const VideoParams &v)
{
    if (v.codec == VideoCodec::h264) {
        w.open("avc1");
        visual_fields(w, v);
        w.open("avcC");
        w.u8(1);
        size_t sps_size = 0;
        const uint8_t *sps = v.sps ? v.sps->first(&sps_size) : nullptr;
        // Bytes 1 to 3 of the first SPS supply profile, compatibility and level; a missing or
        // too-short SPS yields zeros.
        w.u8(sps && sps_size > 1 ? sps[1] : 0);
        w.u8(sps && sps_size > 2 ? sps[2] : 0);
        w.u8(sps && sps_size > 3 ? sps[3] : 0);
        // 0xFF sets the length size to 4 bytes, matching the 4-byte lengths the samples carry.
        w.u8(0xFF);
        // The SPS count shares a byte with three reserved bits, so only the low 5 bits hold the
        // count.
        w.u8(static_cast<uint8_t>(0xE0 | (v.sps ? v.sps->count() : 0)));
        if (v.sps)
            w.bytes(v.sps->bytes().data(), v.sps->bytes().size());
        w.u8(static_cast<uint8_t>(v.pps ? v.pps->count() : 0));
        if (v.pps)
            w.bytes(v.pps->bytes().data(), v.pps->bytes().size());
        w.close();
        w.close();
        return;
    }
    w.open("hvc1");
    visual_fields(w, v);
    w.open("hvcC");
    w.u8(1);
    // The hvcC profile, compatibility and level fields are fixed values here, not read from the
    // SPS.
    w.u8(0x01);
    w.u32(0x60000000);
    w.zeros(6);
    w.u8(0); // level
    w.u16(0xF000);
    w.u8(0xFC);
    w.u8(0xFC);
    w.u8(0xF8);
    w.u8(0xF8);
    w.u16(0); // average frame rate
    // The low two bits, 3, give 4-byte NAL lengths, and three parameter-set arrays follow.
    w.u8(0x03);
    w.u8(3);
    param_array(w, 0xA0, v.vps);
    param_array(w, 0xA1, v.sps);
    param_array(w, 0xA2, v.pps);
    w.close();
    w.close();
}

void write_audio_sample_entry(BoxWriter &w, const AudioParams &a)
{
    if (a.codec == FMP4_CODEC_ALAW) {
        w.open("alaw");
        audio_fields(w, 16, a.sample_rate);
        w.close();
    } else if (a.codec == FMP4_CODEC_OPUS) {
        w.open("Opus");
        audio_fields(w, 0, a.sample_rate);
        // Writes version 0, one channel, a pre-skip, the input rate, zero gain and channel mapping
        // family 0.
        w.open("dOps");
        w.u8(0);
        w.u8(1);
        w.u16(104);
        w.u32(a.sample_rate);
        w.u16(0);
        w.u8(0);
        w.close();
        w.close();
    }
}

void build_moov(BoxWriter &w, const MoovParams &p)
{
    w.open("moov");
    // The movie duration is 0 because time is carried by the fragments.
    write_mvhd(w, p.unix_time, p.video_time_scale, 0);
    // The audio trex and trak are written only when the audio codec is not FMP4_CODEC_NONE.
    const bool audio = p.audio.codec != FMP4_CODEC_NONE;
    w.open("mvex");
    trex(w, 1, 0);
    if (audio)
        trex(w, 2, p.audio_default_duration);
    w.close();
    trak(w, p, true);
    if (audio)
        trak(w, p, false);
    w.close();
}

} // namespace fmp4

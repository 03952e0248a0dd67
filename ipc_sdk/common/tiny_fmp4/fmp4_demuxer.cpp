// The reader keeps to what the writer lays down and bounds every size it reads: a moov or moof is
// read whole into memory only up to kMaxBoxInMemory, and a walk that breaks after at least one index
// box keeps what it found (a power cut leaves a broken tail). A field is read only where its box's own
// payload holds it, at the offset of the box's version.
#include "fmp4_demuxer.h"
#include "fmp4_demuxer_internal.h"
#include "fmp4_demuxer_state.h"

#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "common/utils/ko_log.h"
#include "fmp4_box.h"
#include "fmp4_walk.h"


namespace fmp4 {

namespace {

constexpr const char *kModule = "fmp4";
// Files shorter than this are rejected in open before any box is read.
constexpr uint64_t kMinFileSize = 32768;
// Caps the whole-box reads of moov and moof. A larger box fails instead of allocating its full
// size.
constexpr uint64_t kMaxBoxInMemory = 4 * 1024 * 1024;
// Bounds recursion through mdia, minf and stbl nesting in scan_trak.
constexpr int kMaxDepth = 8;

bool is(const BoxRef &b, const char *type) { return memcmp(b.type, type, 4) == 0; }

// The length leaves out the box header. The pointer is relative to buf because box positions are
// offsets into that same buffer.
const uint8_t *payload(const uint8_t *buf, const BoxRef &b, size_t *len)
{
    *len = static_cast<size_t>(b.size - b.header);
    return buf + b.pos + b.header;
}

// Parameter-set entries (2-byte length + NAL) of a run of `count` entries; false when they overrun.
bool read_param_entries(const uint8_t *p, size_t len, size_t *at, int count, ParamSetList *out)
{
    // Each entry must fit entirely inside len. With len 20 and at 6, a 10-byte NAL needs 12 bytes
    // and leaves at at 18. The second test subtracts only after the first has shown at + 2 <= len,
    // so it cannot wrap.
    for (int i = 0; i < count; i++) {
        if (*at + 2 > len)
            return false;
        const size_t n = be16(p + *at);
        if (n > len - *at - 2)
            return false;
        out->add(p + *at + 2, n);
        *at += 2 + n;
    }
    return true;
}

void parse_avcc(const uint8_t *p, size_t len, TrackInfo *t)
{
    if (len < 7)
        return;
    // The low five bits of byte 5 count the SPS entries, which start at offset 6. The PPS count is
    // the single byte after them. A record shorter than 7 bytes is skipped without marking the
    // track damaged.
    size_t at = 6;
    // at >= len means no byte is left for the PPS count.
    if (!read_param_entries(p, len, &at, p[5] & 0x1F, &t->sps) || at >= len) {
        KO_LOGE(kModule, "_mp4_read_spspps read sps fail");
        t->damaged = true;
        return;
    }
    const int pps = p[at++];
    if (!read_param_entries(p, len, &at, pps, &t->pps)) {
        KO_LOGE(kModule, "_mp4_read_spspps read pps fail");
        t->damaged = true;
    }
}

void parse_hvcc(const uint8_t *p, size_t len, TrackInfo *t)
{
    if (len < 23)
        return;
    // Byte 22 holds the number of arrays. Each array starts with a type byte, whose low six bits
    // give the NAL type, and a 16-bit entry count.
    size_t at = 23;
    for (int a = 0; a < p[22]; a++) {
        if (at + 3 > len) {
            t->damaged = true;
            return;
        }
        const int type = p[at] & 0x3F;
        const int count = be16(p + at + 1);
        at += 3;
        // HEVC NAL types 32, 33 and 34 are VPS, SPS and PPS. Other arrays are read into a
        // throwaway list only to step past them.
        ParamSetList *list = type == 32 ? &t->vps : type == 33 ? &t->sps : type == 34 ? &t->pps : nullptr;
        ParamSetList ignored;
        if (!read_param_entries(p, len, &at, count, list ? list : &ignored)) {
            KO_LOGE(kModule, "_mp4_read_vpsspspps read %s fail, offset = %zu, readbytes = %zu",
                    type == 32 ? "vps" : type == 33 ? "sps" : "pps", at, len);
            t->damaged = true;
            return;
        }
    }
}

void parse_sample_entry(const uint8_t *buf, const BoxRef &entry, TrackInfo *t)
{
    const bool h264 = is(entry, "avc1");
    const bool h265 = is(entry, "hvc1") || is(entry, "hev1");
    // Audio entries set the codec and return at the next test, with no size or parameter sets.
    if (is(entry, "alaw"))
        t->codec = FMP4_CODEC_ALAW;
    else if (is(entry, "Opus"))
        t->codec = FMP4_CODEC_OPUS;
    if (!h264 && !h265)
        return;
    t->codec = h264 ? FMP4_CODEC_H264 : FMP4_CODEC_H265;
    const size_t start = static_cast<size_t>(entry.pos + entry.header);
    const size_t end = static_cast<size_t>(entry.pos + entry.size);
    // The visual sample entry has 78 bytes of fixed fields before its child boxes, with width at
    // 24 and height at 26. A shorter entry keeps the codec but leaves the size unset.
    if (end - start < 78)
        return;
    t->width = be16(buf + start + 24);
    t->height = be16(buf + start + 26);
    // Every child box is visited, but only avcC or hvcC is parsed.
    walk_buffer(buf, start + 78, end, [&](const BoxRef &c) {
        size_t len;
        const uint8_t *p = payload(buf, c, &len);
        if (is(c, "avcC"))
            parse_avcc(p, len, t);
        else if (is(c, "hvcC"))
            parse_hvcc(p, len, t);
        return true;
    });
}

struct TrakScan {
    TrackInfo info;
    // Five bytes, so the four-character handler type stays terminated for strcmp.
    char handler[5] = {0};
};

void scan_trak(const uint8_t *buf, size_t start, size_t end, int depth, TrakScan *out)
{
    // Nesting deeper than kMaxDepth stops the scan of that branch only. Boxes already read keep
    // their values.
    if (depth > kMaxDepth) {
        KO_LOGE(kModule, "err:too deep atoms nesting!");
        return;
    }
    walk_buffer(buf, start, end, [&](const BoxRef &b) {
        size_t len;
        const uint8_t *p = payload(buf, b, &len);
        if (is(b, "mdia") || is(b, "minf") || is(b, "stbl")) {
            scan_trak(buf, static_cast<size_t>(b.pos + b.header), static_cast<size_t>(b.pos + b.size), depth + 1,
                      out);
        } else if (is(b, "tkhd") || is(b, "mdhd")) {
            // track id and time scale both follow the creation and modification times
            uint32_t &field = is(b, "tkhd") ? out->info.track_id : out->info.timescale;
            // Version 0 puts the field at 12, after 4-byte times, and version 1 at 20, after
            // 8-byte times. An offset of 0 means the payload is too short, and the field keeps its
            // earlier value.
            if (const size_t at = versioned_field(p, len, {12, 4}, {20, 4}))
                field = be32(p + at);
        } else if (is(b, "hdlr") && len >= 12) {
            // The handler type follows the version/flags word and a 4-byte pre_defined field.
            memcpy(out->handler, p + 8, 4);
        } else if (is(b, "stsd") && len >= 8) {
            // The stsd payload starts with version/flags and an entry count, so the entries begin
            // 8 bytes in.
            walk_buffer(buf, static_cast<size_t>(b.pos + b.header + 8), static_cast<size_t>(b.pos + b.size),
                        [&](const BoxRef &e) {
                            parse_sample_entry(buf, e, &out->info);
                            return false; // the first entry describes the track
                        });
        }
        return true;
    });
}

bool parse_moov(fmp4_demuxer_t *h, const BoxRef &moov)
{
    if (moov.size > kMaxBoxInMemory) {
        KO_LOGE(kModule, "moov of %llu bytes is too large", static_cast<unsigned long long>(moov.size));
        return false;
    }
    // buf begins at moov.pos, so box positions are offsets within it, and the walk starts after
    // moov's own header.
    std::vector<uint8_t> buf(static_cast<size_t>(moov.size));
    if (!read_at(h->fp, moov.pos, buf.data(), buf.size()))
        return false;
    walk_buffer(buf.data(), moov.header, buf.size(), [&](const BoxRef &b) {
        if (!is(b, "trak"))
            return true;
        TrakScan scan;
        scan_trak(buf.data(), static_cast<size_t>(b.pos + b.header), static_cast<size_t>(b.pos + b.size), 1, &scan);
        // Slot 0 is video and slot 1 audio. A trak with another handler, or a second trak of a
        // handler already taken, is dropped.
        const int slot = strcmp(scan.handler, "vide") == 0 ? 0 : strcmp(scan.handler, "soun") == 0 ? 1 : -1;
        if (slot >= 0 && !h->tracks[slot].present) {
            h->tracks[slot] = scan.info;
            h->tracks[slot].present = true;
        }
        return true;
    });
    // Returns true even when no trak was found, leaving the track check to the open path.
    return true;
}

bool parse_traf(const uint8_t *buf, const BoxRef &traf, const fmp4_demuxer_t *h, uint64_t moof_pos, FragmentInfo *f)
{
    // slot stays -1 until tfhd names a known track, so tfdt or trun boxes ahead of it are ignored.
    int slot = -1;
    bool ok = true;
    walk_buffer(buf, static_cast<size_t>(traf.pos + traf.header), static_cast<size_t>(traf.pos + traf.size),
                [&](const BoxRef &b) {
                    size_t len;
                    const uint8_t *p = payload(buf, b, &len);
                    if (is(b, "tfhd") && len >= 8) {
                        // The track id follows the version/flags word. An id matching neither
                        // present track stops the traf and fails it.
                        const uint32_t id = be32(p + 4);
                        for (int i = 0; i < 2; i++)
                            if (h->tracks[i].present && h->tracks[i].track_id == id)
                                slot = i;
                        if (slot < 0) {
                            KO_LOGE(kModule, "_read_payload error, track_id = %u, max track count:%u", id, 2u);
                            ok = false;
                            return false;
                        }
                    } else if (is(b, "tfdt") && slot >= 0) {
                        // Both versions put the decode time at offset 4: 32 bits wide in version 0
                        // and 64 bits in version 1.
                        const size_t at = versioned_field(p, len, {4, 4}, {4, 8});
                        if (!at)
                            return ok = false;
                        f->base[slot] = p[0] == 1 ? be64(p + at) : be32(p + at);
                    } else if (is(b, "trun") && slot >= 0 && len >= 8) {
                        const uint32_t flags = be32(p) & 0xFFFFFF;
                        const uint32_t count = be32(p + 4);
                        size_t at = 8;
                        int32_t offset = 0;
                        // Optional fields appear in flag order, data offset (0x1) then
                        // first-sample flags (0x4). Each is checked for room before it is read.
                        if (flags & 0x1) {
                            if (at + 4 > len)
                                return ok = false;
                            offset = static_cast<int32_t>(be32(p + at));
                            at += 4;
                        }
                        if (flags & 0x4) {
                            if (at + 4 > len)
                                return ok = false;
                            f->first_flags[slot] = be32(p + at);
                            at += 4;
                        }
                        // The per-sample fields are duration (0x100), size (0x200), flags (0x400)
                        // and composition offset (0x800). Only duration and size are kept.
                        const size_t per = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) +
                                           ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
                        // A run with no per-sample fields is rejected. Otherwise every sample must
                        // fit: 40 bytes left at 8 bytes per sample allows at most 5 samples.
                        if (per == 0 || count > (len - at) / per)
                            return ok = false;
                        // The data offset is signed and relative to the start of the moof.
                        f->data_pos[slot] = moof_pos + static_cast<uint64_t>(static_cast<int64_t>(offset));
                        f->samples[slot].reserve(count);
                        for (uint32_t i = 0; i < count; i++) {
                            MoofSample s{0, 0};
                            if (flags & 0x100) {
                                s.duration = be32(p + at);
                                at += 4;
                            }
                            if (flags & 0x200) {
                                s.size = be32(p + at);
                                at += 4;
                            }
                            at += ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
                            f->samples[slot].push_back(s);
                        }
                    }
                    return true;
                });
    return ok;
}

bool parse_moof(fmp4_demuxer_t *h, const BoxRef &moof, FragmentInfo *f)
{
    // An oversized moof fails without a log, which fails the whole period load.
    if (moof.size > kMaxBoxInMemory)
        return false;
    std::vector<uint8_t> buf(static_cast<size_t>(moof.size));
    if (!read_at(h->fp, moof.pos, buf.data(), buf.size()))
        return false;
    f->moof_pos = moof.pos;
    bool ok = true;
    walk_buffer(buf.data(), moof.header, buf.size(), [&](const BoxRef &b) {
        size_t len;
        const uint8_t *p = payload(buf.data(), b, &len);
        if (is(b, "mfhd") && len >= 8)
            f->sequence = be32(p + 4);
        else if (is(b, "traf"))
            ok = parse_traf(buf.data(), b, h, moof.pos, f) && ok;
        // Returning ok stops the walk at the first failed traf, and the && keeps any earlier
        // failure.
        return ok;
    });
    return ok;
}

} // namespace

uint64_t PeriodInfo::samples(int track) const
{
    uint64_t n = 0;
    for (const FragmentInfo &f : fragments)
        n += f.samples[track].size();
    return n;
}

uint64_t PeriodInfo::end_time(int track) const
{
    for (auto it = fragments.rbegin(); it != fragments.rend(); ++it) {
        if (it->samples[track].empty())
            continue;
        // Base 9000 with durations 3000 and 3000 ends at 15000. Fragments with no samples for this
        // track are skipped, and 0 means the track has none.
        uint64_t t = it->base[track];
        for (const MoofSample &s : it->samples[track])
            t += s.duration;
        return t;
    }
    return 0;
}

const TrackInfo *demuxer_track(const fmp4_demuxer_t *h, int track)
{
    // Returns a track only for index 0 or 1 and only if the moov held it; anything else yields
    // null.
    return h && track >= 0 && track < 2 && h->tracks[track].present ? &h->tracks[track] : nullptr;
}

// Returns a reference to the demuxer's own vector, and h must not be null here.
const std::vector<fmp4_index_entry_t> &demuxer_entries(const fmp4_demuxer_t *h) { return h->entries; }

bool demuxer_load_period(fmp4_demuxer_t *h, size_t index, PeriodInfo *out)
{
    // out is cleared first. On failure it may still hold the fragments parsed before the error.
    out->fragments.clear();
    if (index >= h->entries.size())
        return false;
    const fmp4_index_entry_t &e = h->entries[index];
    const uint64_t start = e.position;
    const uint64_t end = start + e.length;
    // Each index entry covers its own index box followed by the fragments. An entry shorter than
    // the index box, or one running past the end of the file, is refused.
    if (e.length < FMP4_INDEX_BOX_SIZE || end > h->size) {
        KO_LOGE(kModule, "mp4_demuxer_seek_fragment seek fragment offset failed!");
        return false;
    }
    bool ok = true;
    const WalkResult r = walk_file(h->fp, start + FMP4_INDEX_BOX_SIZE, end, [&](const BoxRef &b) {
        if (is(b, "moof")) {
            FragmentInfo f;
            if (!parse_moof(h, b, &f))
                return ok = false;
            out->fragments.push_back(std::move(f));
        }
        return true;
    });
    // Unlike open, a walk that breaks inside the period fails the load instead of keeping a
    // partial tail.
    if (!ok || r != WalkResult::done) {
        KO_LOGE(kModule, "seek fragemnt failed ...");
        return false;
    }
    KO_LOGD(kModule, "read box over, read movie fragment count: %zu", out->fragments.size());
    return true;
}

} // namespace fmp4

using namespace fmp4;

extern "C" fmp4_demuxer_t *fmp4_demuxer_open(const char *path)
{
    if (!path) {
        KO_LOGE(kModule, "input mp4 file path err");
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        KO_LOGE(kModule, "mp4 file not found, filepath:%s", path);
        return nullptr;
    }
    KO_LOGD(kModule, "start demuxer file %s", path);
    auto h = std::make_unique<fmp4_demuxer>();
    h->fp = fopen(path, "rb");
    // ftello after this seek gives the file size in bytes.
    if (!h->fp || fseeko(h->fp, 0, SEEK_END) != 0) {
        KO_LOGE(kModule, "mp4 file not found, filepath:%s", path);
        // Handing ownership to fmp4_demuxer_close closes the file and deletes the handle on each
        // failure path.
        fmp4_demuxer_close(h.release());
        return nullptr;
    }
    h->size = static_cast<uint64_t>(ftello(h->fp));
    if (h->size < kMinFileSize) {
        KO_LOGE(kModule, "invalid mp4 file %s size %lld", path, static_cast<long long>(h->size));
        fmp4_demuxer_close(h.release());
        return nullptr;
    }
    bool moov_ok = true;
    // The lambda returns moov_ok, so a moov that cannot be read stops the walk at once.
    const WalkResult r = walk_file(h->fp, 0, h->size, [&](const BoxRef &b) {
        if (is(b, "moov")) {
            moov_ok = parse_moov(h.get(), b);
        } else if (is(b, "uuid") && b.size == FMP4_INDEX_BOX_SIZE) {
            uint8_t box[FMP4_INDEX_BOX_SIZE];
            if (read_at(h->fp, b.pos, box, sizeof box) && memcmp(box + 8, "tolk_index", 10) == 0)
                h->entries.push_back(decode_index_entry(box + kIndexEntryOffset));
        }
        return moov_ok;
    });
    // A broken or cut-off walk is accepted when at least one index entry was found, keeping what
    // came before the break.
    if (r != WalkResult::done || !moov_ok) {
        if (h->entries.empty()) {
            KO_LOGE(kModule, "read box fail");
            fmp4_demuxer_close(h.release());
            return nullptr;
        }
        KO_LOGW(kModule, "tolk index exist, there may be valid data, continue parsing the file info");
    }
    // The video track is needed; the audio track is absent from a recording made without a microphone.
    const int tracks = (h->tracks[0].present ? 1 : 0) + (h->tracks[1].present ? 1 : 0);
    if (!h->tracks[0].present) {
        KO_LOGE(kModule, "track num is wrong track num is %d", tracks);
        fmp4_demuxer_close(h.release());
        return nullptr;
    }
    // A damaged video track, or parameter sets that build_param_sets rejects, refuses the file. A
    // damaged audio track is accepted.
    if (h->tracks[0].damaged || !build_param_sets(h.get())) {
        fmp4_demuxer_close(h.release());
        return nullptr;
    }
    KO_LOGD(kModule, "video [%d x %d] codec %d , timescale %u", h->tracks[0].width, h->tracks[0].height,
            h->tracks[0].codec == FMP4_CODEC_H264 ? 4 : 5, h->tracks[0].timescale);
    KO_LOGD(kModule, "audio codec %d , timescale %u", h->tracks[1].codec, h->tracks[1].timescale);
    return h.release();
}

extern "C" int fmp4_demuxer_read_fileinfo(fmp4_demuxer_t *h, const fmp4_index_entry_t **entries, uint32_t *bytes)
{
    if (!h || !entries || !bytes)
        return -1;
    // The entries pointer refers to the demuxer's own storage, not a copy. bytes is the entry
    // count times FMP4_INDEX_ENTRY_SIZE.
    std::lock_guard<std::mutex> guard(h->lock);
    *entries = h->entries.data();
    *bytes = static_cast<uint32_t>(h->entries.size() * FMP4_INDEX_ENTRY_SIZE);
    return 0;
}

extern "C" int fmp4_demuxer_seek_fragment(fmp4_demuxer_t *h, uint32_t timestamp)
{
    if (!h)
        return -1;
    std::lock_guard<std::mutex> guard(h->lock);
    // Walks from the last entry back, so when several entries share a start time the latest one in
    // the file wins.
    for (size_t i = h->entries.size(); i-- > 0;) {
        const fmp4_index_entry_t &e = h->entries[i];
        if (e.start != timestamp)
            continue;
        if (e.flags & FMP4_INDEX_DELETED) {
            KO_LOGI(kModule, "fragment timestamp:%u, duration:%u is deleted!", e.start, e.duration);
            // 1 marks a deleted fragment, distinct from the -1 of a failure or a time not found.
            return 1;
        }
        // The previous period's tables are dropped before loading, and again on failure, so sample
        // counts read 0 instead of stale values after a failed seek.
        h->tables[0].clear();
        h->tables[1].clear();
        h->period.fragments.clear();
        if (!demuxer_load_period(h, i, &h->period) || !build_tables(h, e)) {
            h->tables[0].clear();
            h->tables[1].clear();
            return -1;
        }
        return 0;
    }
    KO_LOGE(kModule, "not find fragment timestamp:%u in the demuxer", timestamp);
    return -1;
}

extern "C" uint32_t fmp4_demuxer_sample_count(fmp4_demuxer_t *h, int track)
{
    if (!h || track < 0 || track > 1)
        return 0;
    std::lock_guard<std::mutex> guard(h->lock);
    // Counts come from the tables built by the last seek.
    return static_cast<uint32_t>(h->tables[track].samples.size());
}

extern "C" int fmp4_demuxer_close(fmp4_demuxer_t *h)
{
    // A null handle is accepted and returns 0.
    if (!h)
        return 0;
    if (h->fp)
        fclose(h->fp);
    delete h;
    return 0;
}

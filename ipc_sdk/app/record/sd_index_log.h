// The circular log under the video, picture and event indexes: a 128-byte head, then fixed-size
// records from offset 128, each carrying a sequence number, a delete byte and a CRC-32 over the bytes
// before the CRC. The file position is the write cursor. The codecs of the three record kinds describe
// where their fields lie (IndexLayout); everything here works on whole slots.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sd_pool.h"

namespace sd {

constexpr int64_t kIndexHeadSize = 128;
constexpr uint32_t kIndexMinTime = 999999999; // record times lie above
constexpr int kIndexMaxSlot = 152;

struct IndexLayout {
    uint32_t slot;       // bytes per record
    uint32_t crc_off;    // the CRC covers [0, crc_off) and is stored there
    uint32_t seq_off;
    uint32_t delete_off;
    uint32_t time_off;   // u32 (the low word of the event index's u64)
    uint32_t name_off = 0, name_len = 0; // the data file's name (none in the event index)
};

// The 128-byte head {u32 kind, u32 1, 116 zero bytes, u32 CRC-32 of bytes 0..123}: kind 3 for the
// indexes, 2 for picture data files.
std::array<uint8_t, 128> index_head(uint32_t kind);

uint32_t get_u32(const uint8_t *p);
void put_u32(uint8_t *p, uint32_t v);
void put_u64(uint8_t *p, uint64_t v);

inline uint32_t next_seq(uint32_t seq) { return seq == 0xFFFFFFFFu ? 1 : seq + 1; }
// The seq `n` records after `seq`.
inline uint32_t seq_after(uint32_t seq, uint64_t n)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(seq) - 1 + n) % 0xFFFFFFFFu + 1);
}
// The seq `n` records before `seq`.
inline uint32_t seq_before(uint32_t seq, uint64_t n)
{
    return seq_after(seq, 0xFFFFFFFFu - n % 0xFFFFFFFFu);
}
// Serial comparison: a is newer than b (the numbers wrap from 0xFFFFFFFF to 1).
inline bool seq_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

bool slot_valid(const IndexLayout &l, const uint8_t *slot);
inline uint32_t slot_seq(const IndexLayout &l, const uint8_t *s) { return get_u32(s + l.seq_off); }
inline uint32_t slot_time(const IndexLayout &l, const uint8_t *s) { return get_u32(s + l.time_off); }
inline bool slot_deleted(const IndexLayout &l, const uint8_t *s) { return s[l.delete_off] != 0; }
void slot_seal(const IndexLayout &l, uint8_t *slot);

// One module's access-mode word: 3 after an index opened read-write, 1 read-only.
struct IndexMode {
    int word = 0;
    int need_read() const { return (word & 1) ? 0 : -7; }
    int need_write() const { return (word & 2) ? 0 : SD_ERR_READ_ONLY; }
};

// One channel's log. The recursive lock guards everything; `file`'s position is the write cursor.
struct IndexLog {
    int channel = SD_CHANNEL_NONE;
    std::recursive_mutex lock;
    std::string name; // pool name of the index file, empty until opened
    FILE *file = nullptr;
    int64_t capacity = 0;
    uint32_t max_seq = 0;
    int64_t beg_pos = kIndexHeadSize;
    uint32_t valid_count = 0;
    // Times ascend from the record with seq `descent_seq` to the newest (0: along the whole run). A
    // clock put right makes a record older than the one before it; walks may end at a time past
    // what they look for only from there on.
    uint32_t descent_seq = 0;
    uint32_t newest_time = 0;

    void reset();
};

// Saves the cursor and seeks back to it when it goes out of scope.
class CursorGuard {
public:
    CursorGuard(IndexLog &log);
    ~CursorGuard();
    int64_t saved() const { return pos_; }

private:
    IndexLog &log_;
    int64_t pos_;
};

// Opens `path` ("rb+", else "rb"; the mode word follows), checks the head and scans the log. A file
// without the head gets every slot invalidated and then the head, and starts empty. *open_failed (when
// given) tells whether the file itself could not be opened.
int log_open(IndexLog &log, const IndexLayout &l, IndexMode &mode, const char *path, const char *who,
             bool *open_failed = nullptr);
// Finds the newest valid record (the cursor goes after it), max_seq, the oldest live record after it
// (beg_pos) and the live count. Records live in one run of consecutive seqs ending at the newest; an
// invalid slot inside the run, whose neighbours' seqs run on across it, is a hole: the run goes on
// past it and the slot is free for the next record that comes round to it.
int log_scan(IndexLog &log, const IndexLayout &l, const IndexMode &mode);
// A slot torn as its record was rewritten in place (a rename or a deletion mark), made whole from its
// neighbours in the log: the record it was, or the one it was to become where only its CRC was torn.
// false when it is no such slot.
bool slot_mend(const IndexLayout &l, uint8_t *slot, const uint8_t *older, const uint8_t *newer);
// Offset of the slot following `off`, wrapping to 128 when a whole slot no longer fits.
int64_t log_next(const IndexLog &log, const IndexLayout &l, int64_t off);
int64_t log_prev(const IndexLog &log, const IndexLayout &l, int64_t off);
// Moves the cursor to 128 when the slot there would pass the end of the file.
int log_wrap(IndexLog &log, const IndexLayout &l);
int log_read_at(IndexLog &log, const IndexLayout &l, const IndexMode &mode, int64_t off, uint8_t *slot);
int log_write_at(IndexLog &log, const IndexLayout &l, const IndexMode &mode, int64_t off, const uint8_t *slot);
// Appends the record at the cursor: seq = max_seq + 1, CRC; refuses (-5) a slot holding a live record.
int log_append(IndexLog &log, const IndexLayout &l, const IndexMode &mode, uint8_t *slot);
// Live when valid, not deleted and not newer than max_seq.
bool log_live(const IndexLog &log, const IndexLayout &l, const uint8_t *slot);
// Whether no record after this one (up to the newest) is older than it: a walk looking for earlier
// times may end here.
inline bool log_ordered_from(const IndexLog &log, const IndexLayout &l, const uint8_t *slot)
{
    return log.descent_seq == 0 || !seq_newer(log.descent_seq, slot_seq(l, slot));
}

enum class Walk { Next, Stop };
// Reads up to `max` whole slots from `off` without passing the end of the file: the count, or an error.
int log_read_run(IndexLog &log, const IndexLayout &l, const IndexMode &mode, int64_t off, int64_t max, uint8_t *buf);
constexpr int64_t kWalkChunkSlots = 128;
// Whether the slot before `off` holds a valid record: its seq in *seq.
bool run_before(IndexLog &log, const IndexLayout &l, const IndexMode &mode, int64_t off, uint32_t *seq);

// Visits the valid slots from the one at `off` to the newest record (seq = max_seq), at most one turn
// of the file. Invalid slots are stepped over when the next valid record carries the seq the run had
// reached (holes: a record torn as it was rewritten in place); otherwise the walk ends at the first
// invalid slot. visit(slot, offset) may rewrite the slot through log_write_at.
template <typename Visit>
int log_walk_from(IndexLog &log, const IndexLayout &l, const IndexMode &mode, int64_t off, Visit visit)
{
    const int64_t slots = (log.capacity - kIndexHeadSize) / l.slot;
    std::vector<uint8_t> chunk(static_cast<size_t>(kWalkChunkSlots * l.slot));
    int64_t left = slots;
    uint32_t last_seq = 0;
    int64_t holes = 0;
    while (left > 0) {
        if (off + l.slot > log.capacity)
            off = kIndexHeadSize;
        const int n = log_read_run(log, l, mode, off, std::min(left, kWalkChunkSlots), chunk.data());
        if (n < 0)
            return n;
        for (int i = 0; i < n; i++, off += l.slot, left--) {
            uint8_t *slot = chunk.data() + static_cast<size_t>(i) * l.slot;
            if (!slot_valid(l, slot)) {
                // A walk may start on a hole (a prune or a deletion ended just before it): the record
                // before it gives the seq the run had reached.
                if (left == slots && !run_before(log, l, mode, off, &last_seq))
                    return 0;
                holes++;
                continue;
            }
            if (holes > 0 && slot_seq(l, slot) != seq_after(last_seq, holes + 1))
                return 0;
            holes = 0;
            last_seq = slot_seq(l, slot);
            const bool newest = slot_seq(l, slot) == log.max_seq;
            if (visit(slot, off) == Walk::Stop || newest)
                return 0;
        }
    }
    return 0;
}

// The same walk from the oldest live record.
template <typename Visit>
int log_walk(IndexLog &log, const IndexLayout &l, const IndexMode &mode, Visit visit)
{
    return log_walk_from(log, l, mode, log.beg_pos, visit);
}

// Marks deleted (new CRC) every live record that `match` accepts, walking from the oldest until a
// record `stop` accepts (told whether no later record is older) or the newest, durably; beg_pos moves
// to the oldest record kept.
int log_del_matching(IndexLog &log, const IndexLayout &l, const IndexMode &mode,
                     const std::function<bool(const uint8_t *slot, bool ordered)> &stop,
                     const std::function<bool(const uint8_t *slot)> &match);
// Marks every live record before `end` deleted (new CRC) and moves beg_pos after it.
int log_del_before(IndexLog &log, const IndexLayout &l, const IndexMode &mode, uint64_t end);
// Marks every live record of the file at `path` deleted and leaves its CRC stale, so that no slot
// passes; a file without the head is left alone.
int log_clear_file(const IndexLayout &l, const char *path, const char *who);
// Writes the head at offset 0 and makes the file durable: the last step of a rebuild.
int log_seal_file(FILE *fp, const char *who);
// Visits every valid record of an index file from offset 128 up to the first invalid slot: 0, or a
// read error. A file without the head is not visited: 1 when its first slot holds a valid record, else 0.
// visit returns nonzero to end the scan with that result.
int log_scan_file(FILE *fp, const IndexLayout &l, const std::function<int(const uint8_t *slot)> &visit);

} // namespace sd

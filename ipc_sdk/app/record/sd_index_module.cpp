#include "sd_index_module.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "common/utils/ko_log.h"
#include "sd_io.h"

namespace sd {
namespace {
constexpr const char *kModule = "KO REC";
}

namespace {
IndexLog *find_bound(IndexModule &m, int channel)
{
    const int n = m.cameras == 2 ? 2 : 1;
    for (int i = 0; i < n; i++)
        if (m.contexts[i].channel == channel)
            return &m.contexts[i];
    return nullptr;
}
} // namespace

IndexLog *index_bound_context(IndexModule &m, int channel)
{
    std::lock_guard<std::mutex> guard(m.lock);
    return find_bound(m, channel);
}

IndexLog *index_context(IndexModule &m, int channel)
{
    std::lock_guard<std::mutex> guard(m.lock);
    if (IndexLog *bound = find_bound(m, channel))
        return bound;
    const int n = m.cameras == 2 ? 2 : 1;
    for (int i = 0; i < n; i++) {
        if (m.contexts[i].channel == SD_CHANNEL_NONE) {
            m.contexts[i].channel = channel;
            return &m.contexts[i];
        }
    }
    KO_LOGE(kModule, "_get_context fail, channel=%u, [%d, %d]\n", static_cast<unsigned>(channel),
            m.contexts[0].channel, m.contexts[1].channel);
    return nullptr;
}

int index_open_context(IndexModule &m, IndexLog &log, bool *open_failed)
{
    sd_file_info_t *f = sd_get_path_and_set_channel(m.kind, log.channel, nullptr);
    if (!f) {
        KO_LOGE(kModule, "sd_get_path_and_set_channel fail. file=%s\n", m.who);
        return -1;
    }
    char path[1024];
    if (sd_get_path(f->path, path) != 0) {
        KO_LOGE(kModule, "sd_get_path fail. file=%s\n", f->path);
        return -2;
    }
    log.name = f->path;
    const int rc = log_open(log, m.layout, m.mode, path, m.who, open_failed);
    if (rc != 0)
        log.name.clear();
    return rc;
}

int index_ensure_open(IndexModule &m, IndexLog &log)
{
    if (log.file)
        return 0;
    const int rc = index_open_context(m, log);
    if (rc != 0)
        KO_LOGE(kModule, "_init_context fail. file=%s\n", log.name.c_str());
    return rc;
}

bool index_module_ready(IndexModule &m) { return m.initialised; }

namespace {
// Frees every context, each under its own lock and then the table's.
void free_contexts(IndexModule &m)
{
    for (IndexLog &log : m.contexts) {
        std::lock_guard<std::recursive_mutex> guard(log.lock);
        std::lock_guard<std::mutex> table(m.lock);
        log.reset();
    }
}
} // namespace

int index_module_init(IndexModule &m, int cameras, const std::function<void(IndexLog &log)> &before_open)
{
    std::lock_guard<std::mutex> start(m.start_lock);
    if (m.initialised)
        return 0;
    m.cameras = cameras == 2 ? 2 : 1;
    free_contexts(m);
    int channels[2] = {SD_CHANNEL_NONE, SD_CHANNEL_NONE};
    if (sd_get_exist_channel(m.kind, channels, 2) == 0) {
        for (int i = 0; i < m.cameras; i++) {
            if (channels[i] == SD_CHANNEL_NONE)
                continue;
            IndexLog *log = index_context(m, channels[i]);
            if (!log)
                continue;
            std::lock_guard<std::recursive_mutex> guard(log->lock);
            if (before_open)
                before_open(*log);
            bool open_failed = false;
            const int rc = index_open_context(m, *log, &open_failed);
            if (rc != 0 && open_failed && m.open_later)
                continue;
            if (rc != 0) {
                KO_LOGE(kModule, "%s _init_context fail\n", m.who);
                free_contexts(m);
                return rc;
            }
        }
    }
    m.initialised = true;
    return 0;
}

int index_module_deinit(IndexModule &m)
{
    std::lock_guard<std::mutex> start(m.start_lock);
    if (!m.initialised) {
        KO_LOGI(kModule, "%s not init \n", m.who);
        return 0;
    }
    m.initialised = false;
    free_contexts(m);
    return 0;
}

int index_del_matching(IndexModule &m, int channel, const std::function<bool(const uint8_t *slot, bool ordered)> &stop,
                       const std::function<bool(const uint8_t *slot)> &match)
{
    if (!index_module_ready(m))
        return -1;
    IndexLog *log = index_bound_context(m, channel);
    if (!log) {
        // A channel this unit has no camera for (a card from another unit) keeps its index on the
        // card: its records of a file taken back go all the same, or the file's new use would leave
        // them listed without their footage.
        char name[128], path[1024];
        if (sd_find_index_file(m.kind, channel, name) != 0 || sd_get_path(name, path) != 0)
            return 0;
        IndexLog other;
        IndexMode mode;
        std::lock_guard<std::recursive_mutex> guard(other.lock);
        other.channel = channel;
        other.name = name;
        // One that cannot be opened lists nothing this unit could delete: the file goes all the same,
        // or no recording could take it while it is the oldest.
        if (log_open(other, m.layout, mode, path, m.who) != 0)
            return 0;
        const int rc = log_del_matching(other, m.layout, mode, stop, match);
        other.reset();
        return rc;
    }
    std::lock_guard<std::recursive_mutex> guard(log->lock);
    return log->file && log->channel == channel ? log_del_matching(*log, m.layout, m.mode, stop, match) : 0;
}

int index_del_before(IndexModule &m, int channel, uint64_t time)
{
    const IndexLayout &l = m.layout;
    return index_del_matching(
        m, channel, [&](const uint8_t *slot, bool) { return time < (1ull << 32) && slot_time(l, slot) >= time; },
        [](const uint8_t *) { return true; });
}

int index_file_records(IndexModule &m, int channel, const char *name,
                       const std::function<std::string(const uint8_t *slot)> &name_of, bool remove,
                       std::vector<uint32_t> *times)
{
    // The pool number's part of a name ("kind_number_channel_"): the open and the closed name share it.
    const auto prefix = [](const std::string &n) {
        size_t from = 0;
        for (int i = 0; i < 3; i++) {
            const size_t at = n.find('_', from);
            if (at == std::string::npos)
                return n;
            from = at + 1;
        }
        return n.substr(0, from);
    };
    const std::string own = prefix(name ? name : "");
    const IndexLayout &l = m.layout;
    bool seen = false;
    const auto named = [&](const uint8_t *slot) { return prefix(name_of(slot)) == own; };
    // A file's records follow each other in the log: the first record of another file after them ends
    // the walk.
    const int rc = index_del_matching(
        m, channel,
        [&](const uint8_t *slot, bool) {
            const bool mine = named(slot);
            seen = seen || mine;
            return seen && !mine;
        },
        [&](const uint8_t *slot) {
            if (!named(slot))
                return false;
            if (times)
                times->push_back(slot_time(l, slot));
            return remove;
        });
    if (times)
        std::sort(times->begin(), times->end());
    return rc;
}

int index_del_times(IndexModule &m, int channel, const std::vector<uint32_t> &times)
{
    if (times.empty())
        return 0;
    const IndexLayout &l = m.layout;
    // The records of a channel's periods follow each other in the order they were recorded, and its
    // recordings are taken back in that order: every record up to the last of the times goes, also one
    // whose period was never listed (its add failed, or a rebuild dropped its missing file), which
    // nothing else would delete.
    uint32_t last = 0;
    int rc = index_del_matching(
        m, channel, [&](const uint8_t *slot, bool ordered) { return ordered && slot_time(l, slot) > times.back(); },
        [&](const uint8_t *slot) {
            if (std::binary_search(times.begin(), times.end(), slot_time(l, slot)))
                last = slot_seq(l, slot);
            return false;
        });
    if (rc != 0 || last == 0)
        return rc;
    return index_del_matching(
        m, channel, [&](const uint8_t *slot, bool) { return seq_newer(slot_seq(l, slot), last); },
        [](const uint8_t *) { return true; });
}

namespace {
// The next live record at or after `from` whose time is in the ascending list `times`: its offset in
// *off, -1 when none is left. Records need not be in time order (a clock put right): the walk ends
// early only where no later record can be older.
int find_listed(IndexLog &log, const IndexLayout &l, const IndexMode &mode, int64_t from, const uint32_t *times,
                int count, uint8_t *found, int64_t *off)
{
    *off = -1;
    CursorGuard cursor(log);
    return log_walk_from(log, l, mode, from, [&](uint8_t *slot, int64_t at) {
        const uint32_t t = slot_time(l, slot);
        if (t > times[count - 1] && log_ordered_from(log, l, slot))
            return Walk::Stop;
        if (slot_deleted(l, slot) || !std::binary_search(times, times + count, t))
            return Walk::Next;
        memcpy(found, slot, l.slot);
        *off = at;
        return Walk::Stop;
    });
}

// Marks the record at `off` deleted, durably, when it is still the live record `found` (it may have
// been renamed meanwhile, or deleted as its file was taken back): 0 or the write error.
int mark_listed(IndexLog &log, const IndexLayout &l, const IndexMode &mode, int64_t off, const uint8_t *found)
{
    CursorGuard cursor(log);
    uint8_t slot[kIndexMaxSlot];
    int rc = log_read_at(log, l, mode, off, slot);
    if (rc != 0 || !log_live(log, l, slot) || slot_seq(l, slot) != slot_seq(l, found) ||
        slot_time(l, slot) != slot_time(l, found))
        return rc;
    slot[l.delete_off] = 1;
    slot_seal(l, slot);
    if ((rc = log_write_at(log, l, mode, off, slot)) != 0)
        return rc;
    log.valid_count--;
    // The phone is answered once the deletion returns: a deleted record must not come back after a
    // power cut.
    return sd_io_sync(log.file) == 0 ? 0 : _get_system_err(SD_ERR_WRITE, errno);
}
} // namespace

int index_del_listed(IndexModule &m, int channel, const uint32_t *times, int count,
                     const std::function<ListedDelete(const uint8_t *slot)> &before_delete)
{
    if (!index_module_ready(m) || (!times && count > 0))
        return -1;
    IndexLog *log = index_context(m, channel);
    if (!log)
        return -1;
    const IndexLayout &l = m.layout;
    // One record at a time: the lock is let go between records, and before_delete (which may mark the
    // period in its recording, card I/O) runs without it, so that a period commit waits for one
    // record's write at most however many are deleted.
    int result = 0;
    int64_t from = -1;
    uint8_t found[kIndexMaxSlot];
    for (;;) {
        int64_t off = -1;
        {
            std::lock_guard<std::recursive_mutex> guard(log->lock);
            if (!log->file || log->channel != channel || count <= 0)
                return from < 0 ? 0 : -1;
            const int rc = find_listed(*log, l, m.mode, from < 0 ? log->beg_pos : from, times, count, found, &off);
            if (rc != 0)
                return rc;
        }
        if (off < 0)
            return result;
        const ListedDelete verdict = before_delete ? before_delete(found) : ListedDelete::mark;
        if (verdict != ListedDelete::mark)
            result = -1;
        std::lock_guard<std::recursive_mutex> guard(log->lock);
        if (!log->file || log->channel != channel)
            return -1;
        if (verdict != ListedDelete::keep_and_fail) {
            const int rc = mark_listed(*log, l, m.mode, off, found);
            if (rc != 0) {
                sd_io_forget_failed_write(log->file);
                return rc;
            }
        }
        if (slot_seq(l, found) == log->max_seq)
            return result;
        from = log_next(*log, l, off);
    }
}

namespace {

// visit(slot) for each valid record of the index file (pool name), read-only: 1 when the file cannot
// be opened or scanned, else visit's nonzero result, which ends the scan, or 0.
int scan_index_file(const char *index_name, const IndexLayout &l, const std::function<int(const uint8_t *slot)> &visit)
{
    char path[1024];
    if (!index_name || sd_get_path(index_name, path) != 0)
        return 1;
    int err = 0;
    FILE *fp = _open_file(path, "rb", &err);
    if (!fp)
        return 1;
    const int rc = log_scan_file(fp, l, visit);
    _close_file(fp);
    return rc;
}

} // namespace

int index_visit_named_files(const char *index_name, const IndexLayout &l, bool deleted,
                            const std::function<std::string(const uint8_t *slot)> &name_of,
                            const std::function<int(const char *name, const char *path)> &visit)
{
    std::string previous;
    return scan_index_file(index_name, l, [&](const uint8_t *slot) {
        if (slot_deleted(l, slot) != deleted)
            return 0;
        const std::string name = name_of(slot);
        if (previous == name)
            return 0;
        previous = name;
        char file[1024];
        return sd_get_path(name.c_str(), file) != 0 ? 1 : visit(name.c_str(), file);
    });
}

int index_names_by_age(const char *index_name, const IndexLayout &l,
                       const std::function<std::string(const uint8_t *slot)> &name_of,
                       std::vector<std::string> *names)
{
    std::vector<std::pair<uint32_t, std::string>> records; // seq, name
    uint32_t newest = 0;
    const int rc = scan_index_file(index_name, l, [&](const uint8_t *slot) {
        records.emplace_back(slot_seq(l, slot), name_of(slot));
        if (newest == 0 || seq_newer(slot_seq(l, slot), newest))
            newest = slot_seq(l, slot);
        return 0;
    });
    if (rc != 0)
        return 1;
    // Newest first by their distance back from the newest seq (the seqs wrap); each file where its
    // newest record is.
    std::sort(records.begin(), records.end(),
              [newest](const auto &a, const auto &b) { return newest - a.first < newest - b.first; });
    names->clear();
    std::unordered_set<std::string> seen;
    for (const auto &r : records)
        if (seen.insert(r.second).second)
            names->push_back(r.second);
    std::reverse(names->begin(), names->end());
    return 0;
}

int index_named_file_missing(const char *index_name, const IndexLayout &l,
                             const std::function<std::string(const uint8_t *slot)> &name_of)
{
    const int rc = index_visit_named_files(index_name, l, false, name_of, [](const char *name, const char *file) {
        // A closed file is renamed on the card before its records: their open name leads to it.
        char data[1024];
        if (access(file, F_OK) == 0 || (sd_get_data_path(name, data) == 0 && access(data, F_OK) == 0))
            return 0;
        KO_LOGW(kModule, "%s path is not exist \n", name);
        return 1;
    });
    return rc != 0 ? 1 : 0;
}

int index_send_pieces(int channel, uint32_t kind, const std::vector<uint8_t> &payload, uint32_t size,
                      uint32_t unit, index_piece_cb cb, void *user)
{
    constexpr uint32_t kHead = 12;
    if (size < kHead + unit)
        return -3;
    const uint32_t total = static_cast<uint32_t>(payload.size()) + kHead;
    std::vector<uint8_t> buf(size);
    put_u32(buf.data(), kind);
    put_u32(buf.data() + 4, static_cast<uint32_t>(payload.size()));
    put_u32(buf.data() + 8, 0);
    size_t used = kHead, taken = 0;
    uint32_t remaining = total;
    do {
        const size_t n = std::min((size - used) / unit * unit, payload.size() - taken);
        memcpy(buf.data() + used, payload.data() + taken, n);
        taken += n;
        used += n;
        remaining -= static_cast<uint32_t>(used);
        const int rc = cb(channel, total, remaining, buf.data(), static_cast<uint32_t>(used), user);
        if (rc != 0) {
            KO_LOGE(kModule, "callback fail. ret: %d\n", rc);
            return rc;
        }
        used = 0;
    } while (taken < payload.size());
    return 0;
}

} // namespace sd

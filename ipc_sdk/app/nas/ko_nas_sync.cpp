// The sync: thread "nas_sync" copies the card's new recordings to the share in time order and
// prunes what the retention time has passed; the service starts it and takes its results after
// the join. The thread takes no service lock.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "app/nas/ko_nas_internal.h"
#include "app/nas/nas_share_common.h"
#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"
#include "zelmar/zel_path.h"

namespace ko_nas {

namespace {

constexpr const char *kCardDevice = "/dev/mmcblk0p1";
constexpr const char *kDefaultMount = "/mnt/media/mmcblk0p1";
// Names carry local time and are read with the offset of now: once the offset changes (the clocks
// go back, the camera moves to another zone) a name reads up to this much later or earlier than
// its true time. The listing reaches this far below the newest copy; what the share holds
// already is kept out by the name-and-size check.
constexpr int64_t kOffsetChangeS = 26 * 3600; // UTC-12 to UTC+14
// How far the clock may be set forward between two syncs beyond the time passed (small
// corrections of its drift) and still count as agreeing with the share.
constexpr int64_t kClockSlackS = 60;
constexpr int64_t kClockSaveS = 3600;
// The copies one prune deletes at most.
constexpr size_t kPruneBatch = 4096;
// How far the clock may be ahead of the share server's and still count as agreeing with it.
constexpr int64_t kShareClockSlackS = 600;

struct CardFile {
    int64_t stamp;
    std::string name;
    uint64_t size;
};

// The card's mount point as /proc/mounts names it (both through the path root).
std::string card_dir()
{
    std::string mount = kDefaultMount;
    FILE *f = std::fopen(zel_path("/proc/mounts").c_str(), "r");
    if (!f) {
        KO_LOGE(kModule, "Can not read /proc/mounts\n");
    } else {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            char dev[256], point[256];
            if (std::sscanf(line, "%255s %255s", dev, point) == 2 && std::strcmp(dev, kCardDevice) == 0) {
                mount = point;
                break;
            }
        }
        std::fclose(f);
    }
    return zel_path(mount);
}

// The copy's name on the share: the pool name without its kind, number, channel and priority
// ("video_0003_0_10_<start>_<end>.mp4" -> "<start>_<end>.mp4"). The other cameras' copies keep
// their channel ("video_0004_1_10_<start>_<end>.mp4" -> "<start>_<end>_ch1.mp4"): two cameras
// recording together close files in the same second, and one copy name would hold only one of them.
std::string remote_name(const std::string &name)
{
    size_t pos = 0, channel = 0;
    for (int i = 0; i < 4; ++i) {
        pos = name.find('_', pos);
        if (pos == std::string::npos)
            return name;
        ++pos;
        if (i == 1)
            channel = pos;
    }
    std::string out = name.substr(pos);
    const std::string ch = name.substr(channel, name.find('_', channel) - channel);
    if (ch != "0")
        out.insert(std::min(out.rfind('.'), out.size()), "_ch" + ch);
    return out;
}

// The recordings that end after `after` and start no earlier than `kept_from`: the retention time
// prunes the share by the start, and a copy it would prune next time is not made again.
int list_card(const std::string &dir, int64_t after, int64_t kept_from, std::vector<CardFile> *out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        KO_LOGE(kModule, "sync_thread: can not open %s: %s\n", dir.c_str(), std::strerror(errno));
        return NAS_ERR_SDCARD;
    }
    errno = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".mp4") != 0)
            continue;
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const size_t us = name.rfind('_');
        const int64_t stamp = us == std::string::npos ? -1 : stamp_seconds(name.c_str() + us + 1);
        const int64_t start = stamp_seconds(remote_name(name).c_str());
        if (stamp >= 0 && stamp > after && (start < 0 || start >= kept_from)) // an open file has no stamp
            out->push_back(CardFile{stamp, name, static_cast<uint64_t>(st.st_size)});
    }
    const int err = errno;
    closedir(d);
    if (err != 0)
        return NAS_ERR_SDCARD;
    // Pool numbers leave time order once the card wraps: the stamp gives it.
    std::sort(out->begin(), out->end(), [](const CardFile &a, const CardFile &b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.name < b.name;
    });
    KO_LOGI(kModule, "sync_thread: %d folders is found in sdcard\n", static_cast<int>(out->size()));
    return 0;
}

// Deletes the copies that started more than the retention time before now and returns that
// bound. The newest copy on the share caps it: a clock gone ahead (a wrong answer from the
// server) must not take every copy with it, also those whose card originals are gone. Once a
// copy stamped by that clock is the newest, `cap` does: the time the clock may show by the tick.
int64_t prune(SyncJob &job, int64_t now, int64_t cap, const int *stop)
{
    nas_share_ops_t *s = job.share;
    int err = 0;
    nas_share_dir_t *dir = s->opendir(s, job.root.c_str(), &err);
    if (!dir) {
        KO_LOGE(kModule, "%s: can not list %s (%d)\n", __func__, job.root.c_str(), err);
        return std::min(now, cap) - job.retention;
    }
    // Only the oldest copies are kept in memory (a share kept for years holds hundreds of
    // thousands); the rest of those past the bound go in the next syncs.
    using Copy = std::pair<int64_t, nas_share_entry_t>;
    const auto later = [](const Copy &a, const Copy &b) { return a.first < b.first; };
    std::vector<Copy> copies; // a heap, the latest of them on top
    bool any = false;
    int64_t newest = now; // stays now when the share holds no copy
    nas_share_entry_t entry;
    while (s->readdir(s, dir, &entry) == 1) {
        const int64_t stamp = stamp_seconds(entry.name);
        if (stamp < 0)
            continue;
        newest = any ? std::max(newest, stamp) : stamp;
        any = true;
        if (copies.size() == kPruneBatch) {
            if (stamp >= copies.front().first)
                continue;
            std::pop_heap(copies.begin(), copies.end(), later);
            copies.pop_back();
        }
        copies.emplace_back(stamp, entry);
        std::push_heap(copies.begin(), copies.end(), later);
    }
    s->closedir(s, dir);
    std::sort_heap(copies.begin(), copies.end(), later);
    job.share_listed = true;
    if (any)
        job.share_newest = newest;
    const int64_t bound = std::min({now, newest, cap}) - job.retention;
    KO_LOGI(kModule, "%s: search files older than %ld\n", __func__, static_cast<long>(bound));
    for (const auto &[stamp, e] : copies) {
        if (__atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0)
            break;
        if (stamp >= bound || !nas_share_plain_name(e.name))
            continue;
        const std::string path = job.root + "/" + e.name;
        KO_LOGI(kModule, "%s: delete folder on nas %s\n", __func__, path.c_str());
        const int rc =
            e.kind == NAS_ENTRY_DIR ? s->rmdir_recursive(s, path.c_str(), stop) : s->unlink(s, path.c_str());
        if (rc != 0)
            KO_LOGE(kModule, "%s: can not delete %s (%d)\n", __func__, path.c_str(), rc);
    }
    return bound;
}

// A copy cut by a dropped connection or a power cut leaves its ".part", which the failed copy could
// not delete: such files go before the next copies.
void drop_cut_copies(SyncJob &job, const int *stop)
{
    nas_share_ops_t *s = job.share;
    int err = 0;
    nas_share_dir_t *dir = s->opendir(s, job.root.c_str(), &err);
    if (!dir)
        return;
    std::vector<std::string> parts;
    nas_share_entry_t entry;
    while (s->readdir(s, dir, &entry) == 1) {
        const size_t len = std::strlen(entry.name);
        if (entry.kind == NAS_ENTRY_FILE && len > 5 && std::strcmp(entry.name + len - 5, ".part") == 0 &&
            nas_share_plain_name(entry.name))
            parts.emplace_back(entry.name);
    }
    s->closedir(s, dir);
    for (const std::string &name : parts) {
        if (__atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0)
            return;
        const std::string path = job.root + "/" + name;
        if (s->unlink(s, path.c_str()) == 0)
            KO_LOGI(kModule, "%s: delete %s\n", __func__, path.c_str());
    }
}

int make_root(SyncJob &job)
{
    nas_share_ops_t *s = job.share;
    int rc = s->mkdir(s, job.root.c_str());
    if (rc == EAGAIN)
        rc = s->mkdir(s, job.root.c_str());
    if (rc == EEXIST)
        rc = 0;
    if (rc != 0)
        KO_LOGE(kModule, "%s: Fail to create remote root directory(%d).\n", __func__, rc);
    return rc;
}

int copy_files(SyncJob &job, const int *stop, int64_t lower, int64_t kept_from)
{
    std::vector<CardFile> files;
    int rc = list_card(job.card_dir, lower, kept_from, &files);
    if (rc != 0)
        return rc;
    job.listed = true;
    nas_share_ops_t *s = job.share;
    bool failed = false;
    for (const CardFile &f : files) {
        if (__atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0)
            return kResultStopped;
        const std::string local = job.card_dir + "/" + f.name;
        if (access(local.c_str(), R_OK) != 0) {
            KO_LOGE(kModule, "%s: Fail to open %s: %s\n", __func__, local.c_str(), std::strerror(errno));
            rc = NAS_ERR_SDCARD;
            failed = true;
            continue;
        }
        const std::string remote = job.root + "/" + remote_name(f.name);
        nas_share_stat_t st{};
        int one = 0;
        if (s->stat(s, remote.c_str(), &st) == 0 && !st.is_dir && st.size == f.size) {
            KO_LOGI(kModule, "%s: Skip %s due to equal size\n", __func__, f.name.c_str());
        } else {
            KO_LOGI(kModule, "goto sync file %s\n", f.name.c_str());
            one = s->writefile(s, local.c_str(), remote.c_str(), stop);
            if (one == 0)
                job.bytes += f.size;
            if (one == 0 && job.ahead_of_share == INT64_MAX && s->stat(s, remote.c_str(), &st) == 0) {
                const int64_t clock = job.now + static_cast<int64_t>((vexa_time_tick_ms() - job.start_ms) / 1000);
                job.ahead_of_share = clock - st.mtime;
            }
        }
        if (one == kResultStopped)
            return kResultStopped;
        if (one != 0) {
            rc = one;
            failed = true;
        } else if (!failed && f.stamp <= job.now) {
            // Past the first failure the stamp stays, so the failed file is tried again next time.
            // A stamp above the clock, of a recording made while it ran ahead, would take the last
            // sync time above it again.
            job.new_last_sync = static_cast<uint64_t>(f.stamp);
        }
    }
    return rc;
}

void *sync_thread(void *arg)
{
    Nas &n = *static_cast<Nas *>(arg);
    SyncJob &job = n.job;
    setpriority(PRIO_PROCESS, 0, 19);
    const uint64_t start_ms = vexa_time_tick_ms();
    const int64_t now = static_cast<int64_t>(vexa_time_realtime_ms() / 1000);
    KO_LOGI(kModule, "sync_thread: start at %ld\n", static_cast<long>(now));
    nas_share_ops_t *s = job.share;
    // A last sync time above now was set while the clock ran ahead: it is taken anew from what
    // this sync copies or finds at or below now. Kept, every later listing would reach back from
    // now only, and a share away for longer than that would never get what was recorded meanwhile.
    job.now = now;
    job.start_ms = start_ms;
    job.retake_last_sync = static_cast<int64_t>(job.last_sync) > now;
    job.new_last_sync = job.retake_last_sync ? 0 : job.last_sync;
    int rc = 0;
    if (!s->isconnected(s) && (rc = s->reconnect(s)) != 0)
        KO_LOGE(kModule, "nas reconnect failed.\n");
    if (rc == 0)
        rc = make_root(job);
    if (rc == 0) {
        // A last sync time above now was made while the clock ran ahead: the listing reaches below
        // now, or what is recorded after the clock was put right waits until it catches up.
        const int64_t synced = std::min(static_cast<int64_t>(job.last_sync), now);
        int64_t lower = synced - kOffsetChangeS;
        // A clear above now was made before the clock went back: kept, it would hold back what is
        // recorded from now on until the clock passed it again.
        if (static_cast<int64_t>(job.cleared_sync) <= now)
            lower = std::max(lower, static_cast<int64_t>(job.cleared_sync));
        // Since the clock last agreed with the share it has run no faster than the tick (than the
        // time since boot when a reboot came between).
        int64_t cap = INT64_MAX;
        if (job.clock.wall_s > 0) {
            const uint64_t ran_ms = start_ms >= job.clock.tick_ms ? start_ms - job.clock.tick_ms : start_ms;
            cap = job.clock.wall_s + static_cast<int64_t>(ran_ms / 1000) + kClockSlackS;
        }
        drop_cut_copies(job, &n.stop_flag);
        int64_t kept_from = INT64_MIN;
        if (job.retention > 0) {
            kept_from = prune(job, now, cap, &n.stop_flag);
            lower = std::max(lower, kept_from);
        }
        rc = __atomic_load_n(&n.stop_flag, __ATOMIC_ACQUIRE) != 0 ? kResultStopped
                                                                  : copy_files(job, &n.stop_flag, lower, kept_from);
        // It agrees when it is behind neither the last sync time nor the newest copy on the share,
        // and not ahead of the tick or, failing that, of the share server's own clock (after the
        // camera was off, only the server tells a clock that ran on from one gone ahead). A clock
        // gone back (to 2000, say) agrees with none: taken, its cap would hold every later prune
        // below it once the clock is put right.
        const int64_t newest = static_cast<int64_t>(job.new_last_sync);
        if (job.share_listed && !job.retake_last_sync && newest > 0 && newest <= now && job.share_newest <= now &&
            (now <= cap || job.ahead_of_share <= kShareClockSlackS))
            job.clock = ClockCheck{now, start_ms};
        else if (now > cap)
            // A clock ahead of the tick, or one that ran on while the camera was off: the cap is
            // what it may show now, kept at this tick, so that the next boot counts on from here
            // and not from an agreement a whole boot ago.
            job.clock = ClockCheck{cap - kClockSlackS, start_ms};
    }
    job.result = rc;
    job.ms = vexa_time_tick_ms() - start_ms;
    KO_LOGI(kModule, "sync_thread: exit with code %d\n", rc);
    if (s->isconnected(s))
        s->disconnect(s);
    post_self("nas.sync_end", n.sync_gen);
    return nullptr;
}

} // namespace

int64_t stamp_seconds(const char *text)
{
    if (!text)
        return -1;
    for (int i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9')
            return -1;
    struct tm tm {};
    if (std::sscanf(text, "%04d%02d%02d%02d%02d%02d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // An open pool file's end reads as the local time of -1, in 1969 or 1970: no stamp.
    if (tm.tm_year < 70 || ko_check_tm_time(&tm) != 0)
        return -1;
    // Names carry local time; the offset of now applies (no 32-bit mktime, which ends in 2038).
    const time_t t = time(nullptr);
    struct tm local {};
    localtime_r(&t, &local);
    const int64_t seconds = static_cast<int64_t>(ko_time_make_second(&tm)) - static_cast<int64_t>(local.tm_gmtoff);
    return seconds > 86400 ? seconds : -1;
}

int sync_start(Nas &n)
{
    if (n.sync_thread) {
        KO_LOGI(kModule, "nas_sync: The last sync process is still in working. Skip.\n");
        return EAGAIN;
    }
    if (!n.share)
        return NAS_ERR_SERVER;
    n.job = SyncJob{};
    n.job.share = n.share;
    n.job.card_dir = card_dir();
    n.job.root = share_root(n.share_cfg);
    n.job.last_sync = n.rec.last_sync;
    n.job.cleared_sync = n.rec.cleared_sync;
    n.job.retention = n.rec.retention;
    n.job.clock = n.clock;
    __atomic_store_n(&n.stop_flag, 0, __ATOMIC_RELEASE);
    ++n.sync_gen;
    ko_thread_attr attr{};
    std::snprintf(attr.name, sizeof attr.name, "nas_sync");
    n.sync_thread = ko_thread_run(&attr, sync_thread, &n);
    if (!n.sync_thread) {
        KO_LOGE(kModule, "create nas_sync_thread_routine thread fail!\n");
        return ENOMEM;
    }
    nas_state_transition(n, 3);
    return 0;
}

void collect_sync(Nas &n)
{
    if (!n.sync_thread)
        return;
    ko_thread_destory(n.sync_thread);
    n.sync_thread = nullptr;
    const SyncJob &job = n.job;
    if (job.result != 0 && job.result != kResultStopped)
        set_error(n, job.result);
    else if (job.result == 0)
        set_error(n, 0);
    if (job.retake_last_sync && !job.new_last_sync && job.listed) {
        // Nothing at or below now was copied (a refused file, say): the listing keeps reaching back
        // to when the clock was found put right, or that file would drop out of it a day later.
        n.rec.last_sync = static_cast<uint64_t>(job.now);
        n.rec.cleared_sync = std::min(n.rec.cleared_sync, n.rec.last_sync);
    } else if (job.retake_last_sync && job.new_last_sync) {
        n.rec.last_sync = job.new_last_sync;
        // A clear stays no later than the last sync time, or a restart reads it as none; the
        // clear made while the clock ran ahead would otherwise also hold back the listing once
        // the clock reached it again.
        n.rec.cleared_sync = std::min(n.rec.cleared_sync, n.rec.last_sync);
    } else {
        n.rec.last_sync = std::max(n.rec.last_sync, job.new_last_sync);
    }
    n.clock = job.clock;
    // Within a boot the tick keeps the cap exact from any agreement; stored once an hour, a reboot
    // adds at most that hour to how far the prune lags behind.
    if (n.clock.wall_s > 0 && (n.clock_saved_s == 0 || n.clock.wall_s - n.clock_saved_s >= kClockSaveS ||
                               n.clock.wall_s < n.clock_saved_s))
        save_clock(n);
    n.last_trans_s = job.ms / 1000;
    n.speed = job.ms > 0 ? job.bytes * 1000 / job.ms : 0;
    save_config(n);
}

void sync_end(Nas &n, uint32_t gen)
{
    if (!n.sync_thread || gen != n.sync_gen)
        return; // already joined by a stop
    collect_sync(n);
    nas_state_transition(n, 1);
}

} // namespace ko_nas

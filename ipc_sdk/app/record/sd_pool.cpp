// Sizing the card and building the pool (sd_init), taking it down (sd_uninit), and the pool's path
// helpers. Choosing files is in sd_pool_choose.cpp, the threads in sd_pool_threads.cpp.
#include "sd_pool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/ko_porting_hooks.h"
#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"
#include "sd_io.h"
#include "sd_names.h"
#include "sd_pool_internal.h"
#include "zelmar/zel_path.h"

// Every pool data file is exactly this long (2^27 bytes, 128 MiB). get_all_files deletes any data
// file of another length, create_file reserves this size, and the card sizing divides by it.
extern "C" const uint64_t DATA_FILE_SIZE_BYTES = 134217728ull;

namespace sd {

namespace {

constexpr const char *kModule = "sd_pool";
// Written to readme.txt on each build_pool. The static_assert below pins its byte count, so any
// edit to the text must update the count too.
constexpr const char kReadme[] = "0. 首次使用,建议对SD卡进行格式化\n1. 请勿随便往SD卡中拷贝文件,SD卡是录制文件专用\n"
                                 "2. mp4文件可以拷贝出来用通用播放器播放(比如VLC)\n";
static_assert(sizeof kReadme - 1 == 178, "readme.txt is 178 bytes");
// Example: a 32 GiB card is 2^35 bytes, and 2^35 >> 19 is 65536, so sizing_check and build_pool
// use 65536 + 1 = 65537 fragments.
constexpr int kIndexFragmentsShift = 19; // one fragment per 512 KiB of card

// The single pool every function here works on, reached from outside through pool(). full_path
// always reads this instance's base.
Pool g_pool;

// stat follows links, so a link to a regular file also passes. Directories and other special
// entries are rejected.
bool regular_file(const std::string &dir, const char *name)
{
    struct stat st;
    return stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t index_size(int kind, uint32_t fragments)
{
    // Without an index_size hook every index counts as 0 bytes. Card sizing then rests on data
    // files alone.
    return index_ops().index_size ? index_ops().index_size(kind, fragments) : 0;
}

// Bytes of all index files for `fragments` fragments, per camera.
uint64_t index_bytes_per_camera(uint32_t fragments, bool yvideo)
{
    // The yvideo index is counted only when a yvideo budget was given, matching
    // create_index_files, which skips that kind when p.yvideo is 0.
    uint64_t n = index_size(SD_KIND_VIDEOI, fragments) + index_size(SD_KIND_PICI, fragments) +
                 index_size(SD_KIND_EVENT, fragments);
    if (yvideo)
        n += index_size(SD_KIND_YVIDEOI, fragments);
    return n;
}

void write_readme(const Pool &p)
{
    // A failure here is only logged: the pool is built without the readme.
    const std::string path = p.base + "/readme.txt";
    FILE *fp = sd_io_fopen(path.c_str(), "wb");
    int rc = fp ? 0 : -errno;
    if (fp) {
        rc = _write_file(fp, kReadme, sizeof kReadme - 1, sizeof kReadme - 1);
        if (_close_file(fp) != 0 && rc == 0)
            rc = -1;
    }
    if (rc != 0)
        KO_LOGE(kModule, "_write_test_file fail, ret: %d\n", rc);
}

// Frees every data record and every index slot and leaves the slots null. Later passes such as
// create_index_files then treat each slot as empty and fill it.
void drop_records(Pool &p)
{
    for (sd_file_info_t *f : p.files)
        free_file_record(f);
    p.files.clear();
    for (auto &kind : p.index_files)
        for (sd_file_info_t *&f : kind) {
            free_file_record(f);
            f = nullptr;
        }
}

// The record is freed and its slot nulled even when the unlink fails, so a file left on the card
// is no longer tracked.
void delete_index_files(Pool &p, std::initializer_list<int> kinds)
{
    for (int kind : kinds) {
        for (sd_file_info_t *&f : p.index_files[index_slot(kind)]) {
            if (!f)
                continue;
            if (sd_io_unlink(full_path(f->path).c_str()) != 0)
                KO_LOGE(kModule, "delete index %s fail: %s\n", f->path, strerror(errno));
            free_file_record(f);
            f = nullptr;
        }
    }
}

uint64_t file_length(const std::string &path)
{
    struct stat st;
    // A file that cannot be stat'ed counts as 0 bytes. A data file in that state fails the length
    // check in get_all_files and is deleted.
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// How well an index file fits this unit: bound to one of its channels, unbound, or bound to a channel
// it does not have (a card from a two-camera unit in a one-camera unit).
int index_fit(const Pool &p, int channel)
{
    // Example: on a one-camera unit, an index bound to channel 1 scores 0, an unbound one scores 1
    // and one bound to channel 0 scores 2.
    return channel >= 0 && channel < p.cameras ? 2 : channel == SD_CHANNEL_NONE ? 1 : 0;
}

// Every camera slot of a kind is taken: a file fitting the unit better than one kept displaces it.
// The slot freed, or -1.
int displace_index_file(Pool &p, sd_file_info_t **cams, int channel)
{
    // Finds the lowest-scoring slot, taking the first on ties. Example: both slots hold unbound
    // files (1, 1) and the new file is bound to channel 0 (2), so slot 0 is freed. Equal scores
    // never displace. Only the record is freed; the file stays on the card and no longer counts in
    // current_index_bytes.
    int worst = 0;
    for (int c = 1; c < p.cameras; c++)
        if (index_fit(p, cams[c]->channel) < index_fit(p, cams[worst]->channel))
            worst = c;
    if (index_fit(p, channel) <= index_fit(p, cams[worst]->channel))
        return -1;
    KO_LOGE(kModule, "index file error,path = %s \n", cams[worst]->path);
    free_file_record(cams[worst]);
    cams[worst] = nullptr;
    return worst;
}

int get_all_files(Pool &p)
{
    struct dirent **list = nullptr;
    // alphasort hands entries over in name order. That order decides which of several index files
    // of one kind take the camera slots first.
    const int n = scandir(p.base.c_str(), &list, nullptr, alphasort);
    if (n < 0) {
        if (errno == ENOENT)
            return SD_ERR_PATH_ABSENT;
        return _get_system_err(SD_ERR_DIR, errno);
    }
    int rc = 0;
    for (int i = 0; i < n; i++) {
        const char *name = list[i]->d_name;
        // After an error or the max stop, the remaining entries are skipped, but the loop still
        // runs so every entry is freed below.
        if (rc != 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (!regular_file(p.base, name)) {
            KO_LOGW(kModule, "%s %s is not expect.\n", __func__, name);
            continue;
        }
        sd_file_info_t parsed{};
        if (!parse_name(name, &parsed)) {
            if (strcmp(name, "readme.txt") != 0)
                KO_LOGW(kModule, "%s %s _para_file_name fail.\n", __func__, name);
            continue;
        }
        // An index kind that index_slot does not know gives null cams. Such a file is logged and
        // ignored, like one that no free or displaced slot can take.
        if (parsed.priority == SD_PRIORITY_INDEX) {
            const int slot = index_slot(parsed.kind);
            sd_file_info_t **cams = slot >= 0 ? p.index_files[slot] : nullptr;
            int free_cam = -1;
            for (int c = 0; cams && c < p.cameras && free_cam < 0; c++)
                if (!cams[c])
                    free_cam = c;
            if (free_cam < 0 && cams)
                free_cam = displace_index_file(p, cams, parsed.channel);
            if (free_cam < 0) {
                KO_LOGE(kModule, "index file error,path = %s \n", name);
                continue;
            }
            sd_file_info_t *f = record_of(parsed);
            if (!f) {
                rc = SD_ERR_NOMEM;
                continue;
            }
            cams[free_cam] = f;
            continue;
        }
        // Only whole data files join the pool. A short file, for example one left by a failed
        // reserve, is deleted here.
        if (file_length(full_path(name)) != DATA_FILE_SIZE_BYTES) {
            KO_LOGW(kModule, "%s is not a whole pool file, deleted\n", name);
            sd_io_unlink(full_path(name).c_str());
            continue;
        }
        // Once max records are held the scan stops. This return code becomes 0 below, so extra
        // files are only left out, not reported.
        if (p.files.size() >= p.max) {
            KO_LOGW(kModule, "%s %s count more than %d %d.\n", __func__, name, static_cast<int>(p.files.size()),
                    static_cast<int>(p.max));
            rc = 1; // stop the scan; not an error
            continue;
        }
        sd_file_info_t *f = record_of(parsed);
        if (!f) {
            rc = SD_ERR_NOMEM;
            continue;
        }
        p.files.push_back(f);
    }
    for (int i = 0; i < n; i++)
        free(list[i]);
    free(list);
    return rc == 1 ? 0 : rc;
}

uint64_t current_index_bytes(const Pool &p)
{
    uint64_t n = 0;
    for (const auto &kind : p.index_files)
        for (const sd_file_info_t *f : kind)
            if (f)
                n += file_length(full_path(f->path));
    return n;
}

bool need_reset_indexes(const Pool &p, uint64_t needed_index_bytes)
{
    // A pool holding more files than the card can now hold forces a rebuild of the indexes.
    if (p.files.size() > p.max) {
        KO_LOGW(kModule, "%s already exist %d > max %d \n", __func__, static_cast<int>(p.files.size()),
                static_cast<int>(p.max));
        return true;
    }
    const uint64_t cur = current_index_bytes(p);
    // The index total must equal the size computed for this card. One deleted, displaced or
    // resized index file changes the total and triggers a rebuild.
    if (cur != needed_index_bytes) {
        KO_LOGW(kModule, "index is delete, cur_index_size:%llu, need_index_size:%llu\n",
                static_cast<unsigned long long>(cur), static_cast<unsigned long long>(needed_index_bytes));
        return true;
    }
    for (int c = 0; c < p.cameras; c++) {
        const sd_file_info_t *video = p.index_files[index_slot(SD_KIND_VIDEOI)][c];
        const sd_file_info_t *pic = p.index_files[index_slot(SD_KIND_PICI)][c];
        // Each camera's video and picture hooks may ask for a rebuild. An empty slot is passed as
        // a null path, and a missing hook never asks.
        if ((index_ops().record_need_reset && index_ops().record_need_reset(c, video ? video->path : nullptr)) ||
            (index_ops().pic_need_reset && index_ops().pic_need_reset(c, pic ? pic->path : nullptr)))
            return true;
    }
    return false;
}

int create_index_files(Pool &p)
{
    // Only empty slots are filled, so existing indexes are kept. Each new file is numbered c + 1,
    // sized by index_size, then cleared through the hook. On the first failure, files made earlier
    // stay in their slots.
    for (int kind : kIndexKinds) {
        if (kind == SD_KIND_YVIDEOI && p.yvideo == 0)
            continue;
        for (int c = 0; c < p.cameras; c++) {
            sd_file_info_t *&slot = p.index_files[index_slot(kind)][c];
            if (slot)
                continue;
            sd_file_info_t *f = new_file_record();
            if (!f)
                return SD_ERR_NOMEM;
            const KindInfo &k = kind_info(kind);
            f->kind = kind;
            f->number = c + 1;
            f->priority = SD_PRIORITY_INDEX;
            snprintf(f->ext, sizeof f->ext, "%s", k.ext);
            build_name(*f, f->path, sizeof f->path);
            const std::string path = full_path(f->path);
            int rc = create_file(path, index_size(kind, p.fragments));
            if (rc == 0 && index_ops().index_clear)
                rc = index_ops().index_clear(kind, path.c_str());
            if (rc != 0) {
                free_file_record(f);
                return rc;
            }
            slot = f;
        }
    }
    return 0;
}

int reset_indexes(Pool &p)
{
    // The event index is not deleted here. If it is missing, create_index_files recreates it
    // below, empty.
    delete_index_files(p, {SD_KIND_PICI, SD_KIND_VIDEOI, SD_KIND_YVIDEOI});
    int rc = create_index_files(p);
    if (rc != 0)
        return rc;
    // Replay goes in start-time order. stable_sort keeps the name order of the scan for files with
    // equal starts.
    std::stable_sort(p.files.begin(), p.files.end(),
                     [](const sd_file_info_t *a, const sd_file_info_t *b) { return a->start < b->start; });
    for (int c = 0; c < p.cameras && rc == 0; c++) {
        FILE *video = nullptr, *pic = nullptr;
        int err = 0;
        // A failed open leaves that handle null, so that kind is not replayed for the camera. err
        // keeps the last open failure and is reported after the replay.
        if (p.index_files[index_slot(SD_KIND_VIDEOI)][c])
            video = _open_file(full_path(p.index_files[index_slot(SD_KIND_VIDEOI)][c]->path).c_str(), "rb+", &err);
        if (p.index_files[index_slot(SD_KIND_PICI)][c])
            pic = _open_file(full_path(p.index_files[index_slot(SD_KIND_PICI)][c]->path).c_str(), "rb+", &err);
        bool replayed = false;
        // Only this channel's video and picture files are replayed, each into its own kind's
        // index. The first error stops the rest.
        for (const sd_file_info_t *f : p.files) {
            if (f->channel != c || rc != 0)
                continue;
            if (f->kind == SD_KIND_VIDEO && video && index_ops().record_reset_index)
                rc = index_ops().record_reset_index(c, video, f);
            else if (f->kind == SD_KIND_PIC && pic && index_ops().pic_reset_index)
                rc = index_ops().pic_reset_index(c, pic, f);
            else
                continue;
            replayed = true;
        }
        // Sealing runs only after a clean replay, and only for the indexes that were opened.
        if (video && rc == 0 && index_ops().index_seal)
            rc = index_ops().index_seal(SD_KIND_VIDEOI, video);
        if (pic && rc == 0 && index_ops().index_seal)
            rc = index_ops().index_seal(SD_KIND_PICI, pic);
        if (video)
            _close_file(video);
        if (pic)
            _close_file(pic);
        // An open failure is reported only when the replay itself succeeded, so the first error
        // wins.
        if (err != 0 && rc == 0)
            rc = err;
        // Indexes rebuilt from the channel's files are bound to it, so that they are opened at start-up
        // and its lists and pictures are served before anything new is added.
        for (int kind : {SD_KIND_VIDEOI, SD_KIND_PICI}) {
            sd_file_info_t *f = p.index_files[index_slot(kind)][c];
            // An index with no start of its own takes the current time. Binding happens only when
            // this camera had a file replayed, so indexes of a camera with no footage stay
            // unbound.
            const uint64_t start = f && f->start ? f->start : now_seconds();
            if (f && replayed && rc == 0)
                rc = set_file_info(f, kind, c, start, start);
        }
    }
    return rc;
}

// A deletion answered before a power cut or a stop may have left its footage behind the period's
// mark: it is blanked before anything reads the card.
void blank_deleted(const Pool &p)
{
    // Failures are only logged: init goes on with the remaining channels.
    for (int c = 0; c < p.cameras && index_ops().record_blank_deleted; c++) {
        const sd_file_info_t *video = p.index_files[index_slot(SD_KIND_VIDEOI)][c];
        if (video && index_ops().record_blank_deleted(c, video->path) != 0)
            KO_LOGE(kModule, "deleted periods of channel %d not blanked\n", c);
    }
}

// The card's reported used bytes must cover at least the pool's own files. Example: 1 GiB of index
// plus ten 128 MiB data files is 2.25 GiB, so a report of 2 GiB used fails with SD_ERR_CAPACITY.
int check_usage(Pool &p)
{
    uint64_t data = 0;
    for (const sd_file_info_t *f : p.files)
        data += file_length(full_path(f->path));
    const uint64_t index = current_index_bytes(p);
    uint64_t total = 0, used = 0, free_bytes = 0;
    if (ko_storage_get_capacity(&total, &used, &free_bytes) != 0) {
        KO_LOGE(kModule, "ko_storage_get_capacity fail\n");
        return SD_ERR_CAPACITY;
    }
    if (used < index + data) {
        KO_LOGE(kModule,
                "ko_storage_get_capacity error, total: %llu, used: %llu, free: %llu, index: %llu, data: %llu, "
                "record_used: %llu, other(%llu)\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(used),
                static_cast<unsigned long long>(free_bytes), static_cast<unsigned long long>(index),
                static_cast<unsigned long long>(data), static_cast<unsigned long long>(index + data), 0ull);
        KO_LOGE(kModule, "sd buf is not enough, ret: %d\n", SD_ERR_CAPACITY);
        return SD_ERR_CAPACITY;
    }
    return 0;
}

// Opens the indexes on init's thread, which holds no pool lock meanwhile (see the lock order): it alone
// takes files until the pool is up.
int open_indexes(Pool &p)
{
    // The opener id stays set until end_opening, which sd_init calls whether opening succeeded or
    // not.
    const sd_index_ops_t &ops = index_ops();
    {
        std::lock_guard<std::mutex> status(p.status_lock);
        p.opener = std::this_thread::get_id();
    }
    int rc = 0;
    // The hooks run in order: record, picture, event. The first failure skips the others, and
    // every failure maps to SD_ERR_INDEX_RESET. A missing hook counts as success.
    if (ops.record_index_init && ops.record_index_init(p.cameras) != 0) {
        KO_LOGE(kModule, "record_index_init fail\n");
        rc = SD_ERR_INDEX_RESET;
    } else if (ops.pic_init && ops.pic_init(p.cameras) != 0) {
        KO_LOGE(kModule, "pic_init fail\n");
        rc = SD_ERR_INDEX_RESET;
    } else if (ops.event_init && ops.event_init(p.cameras) != 0) {
        KO_LOGE(kModule, "event_init fail\n");
        rc = SD_ERR_INDEX_RESET;
    }
    return rc;
}

void end_opening(Pool &p)
{
    std::lock_guard<std::mutex> status(p.status_lock);
    p.opener = std::thread::id();
}

void close_indexes()
{
    // All four deinit hooks are called, yvideo included, whichever inits ran. sd_init's failure
    // path and sd_uninit both rely on this.
    const sd_index_ops_t &ops = index_ops();
    if (ops.record_index_deinit)
        ops.record_index_deinit();
    if (ops.pic_deinit)
        ops.pic_deinit();
    if (ops.event_deinit)
        ops.event_deinit();
    if (ops.yvideo_deinit)
        ops.yvideo_deinit();
}

int sizing_check(Pool &p, uint64_t total)
{
    // A status callback is required: build_pool later reports a failed rebuild through it.
    if (!p.status_cb) {
        KO_LOGE(kModule, "%s cb is NULL \n", __func__);
        return SD_ERR_ARG;
    }
    const uint32_t fragments = static_cast<uint32_t>((total >> kIndexFragmentsShift) + 1);
    // Each camera needs its indexes plus six whole data files. Example: two cameras need at least
    // 2 × 768 MiB plus two index sets, and the card must also reach p.min.
    const uint64_t need = p.cameras * (index_bytes_per_camera(fragments, p.yvideo > 0) + 6 * DATA_FILE_SIZE_BYTES);
    if (total < need || total < p.min) {
        KO_LOGE(kModule, "%s para is err, total(%llu) must > %llu, min: %llu \n", __func__,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(need),
                static_cast<unsigned long long>(p.min));
        return SD_ERR_ARG;
    }
    struct stat st;
    if (stat(p.base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        KO_LOGE(kModule, "%s path is not exist %s\n", __func__, p.base.c_str());
        return SD_ERR_PATH_ABSENT;
    }
    // The card's device id is kept, and create_file compares every new file against it.
    p.card_dev = st.st_dev;
    // yvideo may take at most half the card. Example: a 32 GiB card allows up to 16 GiB.
    if (p.yvideo > total / 2) {
        KO_LOGE(kModule, "yvideo over %f, yvideo:%llu, all:%llu\n", 0.5, static_cast<unsigned long long>(p.yvideo),
                static_cast<unsigned long long>(total));
        return SD_ERR_ARG;
    }
    return 0;
}

int fill_synchronously(Pool &p)
{
    // Two free data files per camera, or three with yvideo, never more than max. Example: two
    // cameras with yvideo need six files, made one by one on the calling thread.
    const size_t want = static_cast<size_t>(p.cameras) * (p.yvideo > 0 ? 3 : 2);
    while (p.files.size() < want && p.files.size() < p.max) {
        sd_file_info_t *f = new_file_record();
        if (!f)
            return SD_ERR_NOMEM;
        f->number = take_number(p);
        snprintf(f->ext, sizeof f->ext, "%s", kind_info(SD_KIND_FREE).ext);
        build_name(*f, f->path, sizeof f->path);
        const int rc = create_file(full_path(f->path), DATA_FILE_SIZE_BYTES);
        if (rc != 0) {
            free_file_record(f);
            return rc;
        }
        p.files.push_back(f);
    }
    return 0;
}

// Sizes the card, reads the pool from it and rebuilds the indexes when they must be (choice and lock
// held): 0, or the error with no record kept.
int build_pool(Pool &p, const char *path, int cameras, uint64_t reserved, uint64_t min, uint64_t yvideo,
               sd_status_cb status_cb, uint64_t total, uint64_t free_bytes)
{
    // Trailing slashes are stripped, but a lone "/" is kept.
    p.base = zel_path(path);
    while (p.base.size() > 1 && p.base.back() == '/')
        p.base.pop_back();
    p.cameras = cameras;
    p.reserved = reserved;
    p.min = min;
    p.yvideo = yvideo;
    p.status_cb = status_cb;
    // Per-run state is reset before anything can fail, so a failed init leaves it fresh.
    p.quick_exit = false;
    p.yvideo_handed = 0;
    p.next_number = 0;
    int rc = sizing_check(p, total);
    if (rc != 0)
        return rc;
    // The readme is written before the scan, and get_all_files skips readme.txt without a warning.
    write_readme(p);
    drop_records(p);

    p.fragments = static_cast<uint32_t>((total >> kIndexFragmentsShift) + 1);
    const uint64_t index_bytes = cameras * index_bytes_per_camera(p.fragments, yvideo > 0);
    // Data files fit in what the indexes and the reserve leave. Example: a 32 GiB card with 1 GiB
    // of index and 1 GiB reserved gives 30 GiB / 128 MiB = 240. std::min keeps the subtraction
    // from wrapping when index plus reserve exceed the card.
    p.max = static_cast<size_t>((total - std::min(total, index_bytes + reserved)) / DATA_FILE_SIZE_BYTES);
    KO_LOGI(kModule, "max video fragment, fragment: %u, g_file_infos_max: %d \n", p.fragments, static_cast<int>(p.max));
    p.files.reserve(p.max);

    if ((rc = get_all_files(p)) != 0) {
        drop_records(p);
        return rc;
    }
    order_closed_files(p);
    // An empty pool with free space above min drops every stale index, event included. sd_init
    // then recreates them empty. A failed rebuild is only reported through status_cb, and init
    // goes on.
    if (p.files.empty() && min < free_bytes) {
        delete_index_files(p, {SD_KIND_EVENT, SD_KIND_PICI, SD_KIND_VIDEOI, SD_KIND_YVIDEOI});
    } else if (need_reset_indexes(p, index_bytes) && reset_indexes(p) != 0) {
        KO_LOGE(kModule, "_reset_indexs fail\n");
        p.status_cb(SD_ERR_INDEX_RESET);
    }
    blank_deleted(p);
    // On a capacity error no record is kept, as the function's comment requires.
    if ((rc = check_usage(p)) != 0)
        drop_records(p);
    return rc;
}

} // namespace

Pool &pool() { return g_pool; }

int index_slot(int kind)
{
    // Linear search over the four index kinds. Any other kind gives -1.
    for (int i = 0; i < 4; i++)
        if (kIndexKinds[i] == kind)
            return i;
    return -1;
}

// Whole seconds; the remainder of the millisecond clock is dropped.
uint64_t now_seconds() { return vexa_time_get_ms() / 1000; }

sd_file_info_t *new_file_record()
{
    // calloc zeroes every field. The channel is then set to none, and the lock made here is
    // destroyed in free_file_record.
    auto *f = static_cast<sd_file_info_t *>(calloc(1, sizeof(sd_file_info_t)));
    if (!f)
        return nullptr;
    f->channel = SD_CHANNEL_NONE;
    _init_reentrant_lock(&f->lock);
    return f;
}

void copy_fields(sd_file_info_t *to, const sd_file_info_t &from)
{
    // The number and the lock are not copied: record_of sets the number itself and keeps the new
    // record's own lock.
    memcpy(to->path, from.path, sizeof to->path);
    to->priority = from.priority;
    to->channel = from.channel;
    to->start = from.start;
    to->end = from.end;
    to->kind = from.kind;
    memcpy(to->ext, from.ext, sizeof to->ext);
}

sd_file_info_t *record_of(const sd_file_info_t &fields)
{
    sd_file_info_t *f = new_file_record();
    if (f) {
        copy_fields(f, fields);
        f->number = fields.number;
    }
    return f;
}

void free_file_record(sd_file_info_t *f)
{
    // A null record is ignored, so callers free slots without checking them.
    if (!f)
        return;
    pthread_mutex_destroy(&f->lock);
    free(f);
}

// Always built on the global pool's base, whichever Pool the caller holds.
std::string full_path(const char *name) { return g_pool.base + "/" + name; }

int take_number(Pool &p)
{
    // The lowest free number at or above next_number; only data files are checked. Example:
    // next_number 3 with files 3 and 4 gives 5, and next_number becomes 6. Lower numbers freed
    // meanwhile are not reused until build_pool resets next_number.
    for (int n = p.next_number;; n++) {
        if (std::none_of(p.files.begin(), p.files.end(), [n](const sd_file_info_t *g) { return g->number == n; })) {
            p.next_number = n + 1;
            return n;
        }
    }
}

int create_file(const std::string &path, uint64_t size)
{
    // An existing file of the same name is reopened, not replaced.
    const int fd = sd_io_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0)
        return _get_system_err(SD_ERR_OPEN, errno);
    // Once the card is pulled, its mount point is a folder of the camera's own storage: a new file
    // there must not take a byte of it.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != g_pool.card_dev) {
        KO_LOGE(kModule, "%s %s is not on the card any more\n", __func__, path.c_str());
        sd_io_close(fd);
        sd_io_unlink(path.c_str());
        return SD_ERR_READ_ONLY;
    }
    int rc = 0;
    // A failed reserve unlinks the file, so no file of the wrong length stays behind.
    if (sd_io_reserve(fd, size) != 0)
        rc = _get_system_err(SD_ERR_FALLOCATE, errno);
    sd_io_close(fd);
    if (rc != 0)
        sd_io_unlink(path.c_str()); // a file of another length would only be deleted at the next init
    // Both a successful and a failed reserve wait 40 ms, so fill_synchronously's six files take at
    // least 240 ms. The early returns above skip the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return rc;
}

} // namespace sd

using namespace sd;

extern "C" int sd_init(const char *path, int cameras, uint64_t reserved, uint64_t min, uint64_t yvideo,
                       sd_status_cb status_cb)
{
    // Arguments and capacity are checked before any pool lock is taken.
    if (cameras < 1 || cameras > kMaxCameras) {
        KO_LOGE(kModule, "cameras count over limit %d\n", cameras);
        return SD_ERR_ARG;
    }
    if (!path) {
        KO_LOGE(kModule, "invalid directory \n");
        return SD_ERR_NO_PATH;
    }
    uint64_t total = 0, used = 0, free_bytes = 0;
    if (ko_storage_get_capacity(&total, &used, &free_bytes) != 0)
        return SD_ERR_CAPACITY;
    if (total < used || total < free_bytes) {
        KO_LOGE(kModule, "%s ko_storage_get_capacity para err. %llu %llu %llu.\n", __func__,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(used),
                static_cast<unsigned long long>(free_bytes));
        return SD_ERR_CAPACITY;
    }
    Pool &p = g_pool;
    // Locks are always taken in the order life, choice, lock, then status_lock, as every block
    // below does.
    std::lock_guard<std::mutex> life(p.life);
    int rc = 0;
    {
        std::lock_guard<std::mutex> choice(p.choice);
        std::lock_guard<std::recursive_mutex> guard(p.lock);
        // A second init returns 0 and ignores the new arguments.
        if (p.initialised) {
            KO_LOGW(kModule, "%s already init.\n", __func__);
            return 0;
        }
        if ((rc = build_pool(p, path, cameras, reserved, min, yvideo, status_cb, total, free_bytes)) != 0)
            return rc;
    }
    // The indexes are opened after the pool locks are released, and prune_blanked runs only when
    // every index opened.
    rc = open_indexes(p);
    if (rc == 0)
        prune_blanked(p);
    if (rc == 0) {
        std::lock_guard<std::mutex> choice(p.choice);
        std::lock_guard<std::recursive_mutex> guard(p.lock);
        // Index files deleted or missing after the build are created here, before the free data
        // files. initialised and closing change together, both under the locks.
        if ((rc = create_index_files(p)) == 0 && (rc = fill_synchronously(p)) == 0) {
            p.initialised = true;
            std::lock_guard<std::mutex> status(p.status_lock);
            p.closing = false;
        }
    }
    end_opening(p);
    // If the threads cannot start, the pool is marked down again before the shared failure path
    // runs.
    if (rc == 0 && (rc = start_threads()) != 0) {
        std::lock_guard<std::recursive_mutex> guard(p.lock);
        p.initialised = false;
    }
    if (rc != 0) {
        // close_indexes runs even when open_indexes failed partway, because every deinit hook is
        // called.
        close_indexes();
        std::lock_guard<std::mutex> choice(p.choice);
        std::lock_guard<std::recursive_mutex> guard(p.lock);
        drop_records(p);
        return rc;
    }
    KO_LOGI(kModule, "%s ok, cam: %d, yvideo:%llu, total: %llu, path: %s\n", __func__, cameras,
            static_cast<unsigned long long>(yvideo), static_cast<unsigned long long>(total), p.base.c_str());
    return 0;
}

extern "C" int sd_uninit(void)
{
    Pool &p = g_pool;
    std::lock_guard<std::mutex> life(p.life);
    // Set before any lock is taken, and left set even when the pool was not up.
    p.quick_exit = true;
    {
        // Rename threads and takers work under the pool's locks and index locks: let them end first.
        std::unique_lock<std::mutex> status(p.status_lock);
        p.closing = true;
        // Waits until no status thread and no file taker is left. New ones see closing and stay
        // out.
        p.status_done.wait(status, [&p] { return p.status_threads == 0 && p.taking == 0; });
    }
    {
        // From here no file is handed out: a writer that needs one gives up and lets its index go.
        std::lock_guard<std::mutex> choice(p.choice);
        std::lock_guard<std::recursive_mutex> guard(p.lock);
        if (!p.initialised) {
            KO_LOGW(kModule, "%s not init \n", __func__);
            return 0;
        }
        p.initialised = false;
    }
    // The deletion thread looks files up under the pool mutex: it is stopped without holding it.
    stop_threads();
    close_indexes();
    {
        std::lock_guard<std::mutex> choice(p.choice);
        std::lock_guard<std::recursive_mutex> guard(p.lock);
        drop_records(p);
    }
    // The delete queue is reset and the playback hook called only after the records are gone.
    sd_delete_video_queue_reset();
    if (p.free_playback)
        p.free_playback();
    return 0;
}

// Only sets the flag, with no lock and no wait.
extern "C" void sd_quick_exit(void) { g_pool.quick_exit = true; }

extern "C" int sd_need_format(const char *path)
{
    // Returns 0 when at least five regular files have pool names. It returns 1 when fewer are
    // found or the directory cannot be opened, and an error when the path cannot be stat'ed.
    // Example: readme.txt plus four pool files gives 1.
    if (!path)
        return SD_ERR_ARG;
    const std::string dir = zel_path(path);
    std::lock_guard<std::recursive_mutex> guard(g_pool.lock);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return _get_system_err(SD_ERR_FORMAT_CHECK, errno);
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 1;
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || !regular_file(dir, e->d_name))
            continue;
        sd_file_info_t parsed{};
        if (parse_name(e->d_name, &parsed) && ++found >= 5)
            break;
    }
    closedir(d);
    return found >= 5 ? 0 : 1;
}

extern "C" const char *sd_get_base_path(void)
{
    // An empty string when no base is set. Otherwise the pointer is into g_pool.base and stays
    // valid only while base is unchanged.
    if (g_pool.base.empty()) {
        KO_LOGE(kModule, "storage path is null\n");
        return "";
    }
    return g_pool.base.c_str();
}

extern "C" int sd_get_path(const char *name, char *out)
{
    if (!name || !out)
        return -1;
    const std::string &base = g_pool.base;
    // out must hold 1024 bytes. A separator is added unless base already ends in '/'.
    const size_t len = base.size() + strlen(name) + (base.empty() || base.back() != '/' ? 1 : 0);
    if (len > 1023) {
        KO_LOGE(kModule, "max size. %d %d\n", static_cast<int>(base.size()), static_cast<int>(strlen(name)));
        return -1;
    }
    snprintf(out, 1024, base.empty() || base.back() == '/' ? "%s%s" : "%s/%s", base.c_str(), name);
    return 0;
}

// The card is looked at, not the pool, whose records the card's take-down may free meanwhile. Only
// what a close's rename makes of an open name is followed: a number taken back since, even by the
// other camera, must not lead a stale record to another recording.
extern "C" int sd_get_data_path(const char *name, char *out)
{
    // Returns 0 whether or not a match is found. out first holds base/name and is overwritten only
    // by a closed file of the same kind, number and channel. Short-circuiting calls sd_get_path
    // only for that file.
    sd_file_info_t wanted{};
    if (sd_get_path(name, out) != 0)
        return -1;
    if (access(out, F_OK) == 0 || !parse_name(name, &wanted) || wanted.end != SD_TIME_OPEN)
        return 0;
    DIR *dir = opendir(sd_get_base_path());
    bool found = false;
    while (dirent *e = dir && !found ? readdir(dir) : nullptr) {
        sd_file_info_t f{};
        found = parse_name(e->d_name, &f) && f.kind == wanted.kind && f.number == wanted.number &&
                f.channel == wanted.channel && f.end != SD_TIME_OPEN && sd_get_path(e->d_name, out) == 0;
    }
    if (dir)
        closedir(dir);
    return 0;
}

extern "C" int sd_find_index_file(int kind, int channel, char *out)
{
    // Returns the first matching index in readdir order, which is not sorted. out must hold sizeof
    // f.path bytes; longer names are skipped before parsing.
    DIR *dir = opendir(sd_get_base_path());
    bool found = false;
    while (dirent *e = dir && !found ? readdir(dir) : nullptr) {
        sd_file_info_t f{};
        found = strlen(e->d_name) < sizeof f.path && parse_name(e->d_name, &f) && f.kind == kind &&
                f.channel == channel && f.priority == SD_PRIORITY_INDEX;
        if (found)
            snprintf(out, sizeof f.path, "%s", e->d_name);
    }
    if (dir)
        closedir(dir);
    return found ? 0 : -1;
}

extern "C" int sd_data_path_kept(const char *name, char *path)
{
    char now[1024];
    // 1 when path exists or the name's renamed file does. The copy writes all 1024 bytes, so path
    // must hold 1024 bytes.
    if (access(path, F_OK) == 0)
        return 1;
    if (sd_get_data_path(name, now) != 0 || access(now, F_OK) != 0)
        return 0;
    memcpy(path, now, sizeof now);
    return 1;
}

extern "C" int sd_get_exist_channel(int kind, int values[], int n)
{
    Pool &p = g_pool;
    std::lock_guard<std::recursive_mutex> guard(p.lock);
    // values must hold one entry per camera. An unknown kind gives -2.
    if (!values || n < p.cameras)
        return -1;
    const int slot = index_slot(kind);
    if (slot < 0)
        return -2;
    // One camera's index may be bound while the other camera's is still new: the bound one is opened
    // at start-up all the same.
    bool bound = false;
    // values are filled even when -1 is returned. An empty slot reads as SD_CHANNEL_NONE.
    for (int c = 0; c < p.cameras; c++) {
        const sd_file_info_t *f = p.index_files[slot][c];
        values[c] = f ? f->channel : SD_CHANNEL_NONE;
        bound = bound || values[c] != SD_CHANNEL_NONE;
    }
    if (!bound)
        KO_LOGI(kModule, "%s index file is new, type: %s \n", __func__, kind_info(kind).name);
    return bound ? 0 : -1;
}

// Stored without a lock and called once by sd_uninit after the records are dropped.
extern "C" void sd_set_free_playback_func(void (*fn)(void)) { g_pool.free_playback = fn; }

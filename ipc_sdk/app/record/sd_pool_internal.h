// The pool's one instance and the helpers its files share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/ko_thread.h"
#include "sd_index_ops.h"
#include "sd_pool.h"

namespace sd {

// Index kinds in the order of the per-kind arrays.
constexpr int kIndexKinds[] = {SD_KIND_EVENT, SD_KIND_PICI, SD_KIND_VIDEOI, SD_KIND_YVIDEOI};
constexpr int kMaxCameras = 2;

// Lock order of the pool and the indexes (video, event, picture, custom video), the same on every
// path: a thread holding one of these takes only those below it.
//   1. Pool::life: sd_init and sd_uninit, one at a time, for their whole run;
//   2. an index module's start lock (its init and deinit);
//   3. a record store's writer lock (picture, custom video);
//   4. index contexts: custom video, then picture, then video or event. A store's writer holds its
//      context while it takes a data file, and a file taken back has its old owner's video, event and
//      picture records pruned: a picture writer whose new file was the other camera's holds both
//      cameras' picture contexts, which its store's writer lock keeps the other camera's writer from
//      holding meanwhile. No other path holds two contexts;
//   5. an index module's context table;
//   6. Pool::choice, 7. Pool::lock, 8. a file record's lock;
//   9. Pool::status_lock or the delete queue's lock.
// So the pool never calls into an index while it holds choice or lock: init opens the indexes and
// uninit closes them holding life alone. The recorder's locks (its task's, then its writer's) come
// before all of these, as a period commits under them.
struct Pool {
    std::mutex life;            // init and uninit
    std::mutex choice;          // one choice of a data file at a time
    std::recursive_mutex lock;  // the file array and the pool's state
    std::string base;           // real path of the card's base directory
    dev_t card_dev = 0;         // the file system the base was on at init: the card
    int cameras = 0;
    uint64_t reserved = 0, min = 0, yvideo = 0;
    sd_status_cb status_cb = nullptr;
    std::vector<sd_file_info_t *> files; // data files in pool order
    size_t max = 0;
    sd_file_info_t *index_files[4][kMaxCameras] = {}; // by kIndexKinds position
    uint32_t fragments = 0;
    int yvideo_handed = 0;
    int next_number = 0;
    std::atomic<uint64_t> closes{0}; // the age of the file closed last
    bool initialised = false;
    std::atomic<bool> quick_exit{false};
    std::atomic<bool> stop_create{false};
    std::atomic<bool> stop_delete{false};
    std::mutex stop_lock; // wakes the idle deletion thread at once when it must stop
    std::condition_variable stop_wake;
    ko_thread *create_thread = nullptr;
    ko_thread *delete_thread = nullptr;
    void (*free_playback)(void) = nullptr;

    // The "_set_file_status" threads still running and the files being taken outside the choice
    // lock; uninit waits for both. While init opens the indexes, only its own thread (opener) takes
    // files.
    std::mutex status_lock;
    std::condition_variable status_done;
    int status_threads = 0;
    int taking = 0;
    bool closing = false;
    std::thread::id opener;
};

Pool &pool();
const sd_index_ops_t &index_ops();

int index_slot(int kind); // position in kIndexKinds, or -1
uint64_t now_seconds();

sd_file_info_t *new_file_record();
void free_file_record(sd_file_info_t *f);
// What a rename changes: everything but the number (which the creation thread reads under the pool
// mutex alone), the busy flag and the lock.
void copy_fields(sd_file_info_t *to, const sd_file_info_t &from);
sd_file_info_t *record_of(const sd_file_info_t &fields);
std::string full_path(const char *name);
// The smallest number from the last one given that no pool file carries (pool mutex held).
int take_number(Pool &p);

// Reserves size bytes for a new file (real path).
int create_file(const std::string &path, uint64_t size);
// Renames the record's file for the new channel, times and (for data kinds) kind; the index records
// that name it are the caller's to rename, outside the file's lock. Called with the file's lock held.
int set_file_info(sd_file_info_t *f, int kind, int channel, uint64_t start, uint64_t end);
// The data file whose name (or real path) is `name`, or null. Takes the pool mutex.
sd_file_info_t *find_data_file(const char *name);
// The data file with the number that `name` (or a real path) carries, whatever its name is now (a
// closed file was renamed with its times), or null. Takes the pool mutex.
sd_file_info_t *find_numbered_file(const char *name);

// The closed data files' ages from their names, at start-up: by end, except that an end ahead of
// the clock was written by a clock since put right, before every end behind it.
void order_closed_files(Pool &p);

// A take-back that a power cut or a stop ended after the recording was blanked left its records
// listed: they are deleted, as the take-back would have (indexes open, pool mutex not held). Every
// closed recording's head is looked at.
void prune_blanked(Pool &p);

int start_threads();
void stop_threads();

// Delete-queue helpers for the deletion thread and the choice.
bool delete_queue_pop(std::string *path, fmp4_index_entry_t *entry);
void delete_queue_drop(const std::string &path);
// The periods queued for a file that was renamed stay queued under its new name.
void delete_queue_rename(const std::string &from, const std::string &to);

} // namespace sd

// The consumer thread, the copy-out and the start rules of both rings.
#include "zel_ring_client.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>

#include "zel_ring_lock.h"
#include "zelmar/zel_le.h"

namespace zel_ring {

namespace {

// Starting room of a shared ring's consumer list (a prerecord one starts at 128); both are capped
// at kConsumerMax.
constexpr int kConsumerRoom = 32;
constexpr int kConsumerMax = 1024;
// How long a thread other than the client's own keeps retrying the ring mutex before giving up.
constexpr std::chrono::seconds kCallerWait{1};
// How often an idle client looks whether its writer has restarted.
constexpr std::chrono::milliseconds kFollowEvery{200};

bool shared_kind(const View &v) { return v.kind == Kind::shared; }

pthread_mutex_t *ready_mutex(const View &v)
{
    return reinterpret_cast<pthread_mutex_t *>(v.base + ready_mutex_offset());
}

pthread_cond_t *ready_cond(const View &v) { return reinterpret_cast<pthread_cond_t *>(v.base + cond_offset()); }

// free_arg releases cond_arg together with its consumer.
void free_consumer(Consumer *c)
{
    if (c->free_arg)
        c->free_arg(c->cond_arg);
    delete c;
}

} // namespace

// Maps twice: first only the header, to read the magic and total size, then the full size, whose
// header is checked again. report false keeps follow_writer's polling silent, and the returned
// mapping belongs to the caller.
zel_sharemem_t *map_shared(const char *name, View *out, bool report)
{
    uint32_t meta = header_size(Kind::shared);
    zel_sharemem_t *head = zel_sharemem_open(name, static_cast<int>(meta));
    if (!head) {
        if (report)
            fprintf(stderr, "sharebuf cli: open sharemem meta failed, share name=%s\n", name ? name : "(null)");
        return nullptr;
    }
    auto *base = static_cast<const uint8_t *>(head->addr);
    bool magic = memcmp(base, "SHAREBUF", 8) == 0;
    auto total = static_cast<int>(zel_get_le32(base + kTotal));
    zel_sharemem_close(head);
    if (!magic) {
        if (report)
            fprintf(stderr, "sharebuf cli: ptr indicator incorrect\n");
        return nullptr;
    }
    // total is read as a signed int, so a size above INT_MAX shows up here as negative and is
    // rejected.
    if (total <= 0) {
        if (report)
            fprintf(stderr, "sharebuf cli: invalid sharemem size(%d), share name=%s, \n", total, name);
        return nullptr;
    }
    zel_sharemem_t *mem = zel_sharemem_open(name, total);
    if (!mem || !check_header(static_cast<uint8_t *>(mem->addr), static_cast<size_t>(total), Kind::shared, out)) {
        if (report)
            fprintf(stderr, "sharebuf cli: map file ptr failed, share=%s, size=%d\n", name, total);
        zel_sharemem_close(mem);
        return nullptr;
    }
    return mem;
}

Client::Client(const View &view, zel_sharemem_t *mem)
    : view_(view), mem_(mem), consumers_(zel_array_create(view.kind == Kind::shared ? kConsumerRoom : 128,
                                                          kConsumerMax))
{
}

// stop joins the thread first, so no pass is using the consumers while both lists are freed.
Client::~Client()
{
    stop();
    for (int i = 0; i < zel_array_get_size(consumers_); i++)
        free_consumer(static_cast<Consumer *>(zel_array_get(consumers_, i)));
    for (Consumer *c : added_)
        free_consumer(c);
    zel_array_release(consumers_);
    zel_sharemem_close(mem_);
}

int Client::start()
{
    // exchange makes a second start return 0 without a second thread.
    if (running_.exchange(true))
        return 0;
    thread_ = std::thread([this] {
        // Recorded so that add, unregister and lock_ring can tell a call made from inside a
        // callback.
        thread_id_ = std::this_thread::get_id();
        shared_kind(view_) ? run_shared() : run_prerecord();
    });
    return 0;
}

int Client::stop()
{
    if (!thread_.joinable())
        return 0;
    if (shared_kind(view_)) {
        // Set under sleep_mutex_, so the wait predicate in run_shared cannot miss the flag.
        std::lock_guard<std::mutex> g(sleep_mutex_);
        running_ = false;
        sleep_cv_.notify_all();
    } else {
        // Under the "frame ready" mutex, so the thread either sees the flag or gets the broadcast.
        int got = mutex_lock(ready_mutex(view_), -1, "prebuf cli: frame ready lock dead, restore it\n");
        running_ = false;
        pthread_cond_broadcast(ready_cond(view_));
        if (got >= 0)
            mutex_unlock(ready_mutex(view_));
    }
    thread_.join();
    return 0;
}

// With a record lock (lock_type_ nonzero), it loops until the lock is taken or the client stops,
// and with no mapping there is nothing to lock and it returns 0. Otherwise it retries the ring
// mutex in short waits.
int Client::lock_ring()
{
    if (shared_kind(view_) && lock_type_ != 0) {
        if (!mem_)
            return 0;
        while (record_lock(mem_->fd, false, 1) != 0)
            if (!running_)
                return -1;
        return 0;
    }
    const char *dead = shared_kind(view_) ? "sharebuf cli: rwlock dead, restore it\n"
                                          : "prebuf cli: rwlock dead, restore it\n";
    // The client's thread waits while it runs; a caller registering a consumer gives up after a
    // second (another process stopped while it held the lock).
    bool own = thread_id_.load() == std::this_thread::get_id();
    auto give_up = std::chrono::steady_clock::now() + kCallerWait;
    for (;;) {
        int got = mutex_lock(view_.mutex(), 1, dead);
        if (got >= 0)
            return got;
        // The client's own thread gives up only once it is stopping; any other caller gives up
        // after kCallerWait.
        if (own ? !running_ : std::chrono::steady_clock::now() >= give_up)
            return -1;
    }
}

void Client::unlock_ring()
{
    if (shared_kind(view_) && lock_type_ != 0) {
        if (mem_)
            record_unlock(mem_->fd);
        return;
    }
    mutex_unlock(view_.mutex());
}

// c is owned from entry and deleted on every failure. newest starts at the ring's current
// sequence, oldest at 0; time and relative start through start_sequence and need a key frame when
// none is found.
int Client::add(Consumer *c, Start start, int64_t value)
{
    if (!c || (!c->frame && !c->video && !c->audio)) {
        delete c;
        return -1;
    }
    // The client's own thread holds the list mutex while it calls back.
    const bool inside = thread_id_.load() == std::this_thread::get_id();
    std::unique_lock<std::mutex> g(list_mutex_, std::defer_lock);
    // The client's own thread already holds list_mutex_ in pass, and locking a std::mutex twice
    // from one thread deadlocks.
    if (!inside)
        g.lock();
    if (lock_ring() < 0) {
        delete c;
        return -1;
    }
    State s;
    bool ok = read_state(view_, &s);
    if (ok) {
        if (start == Start::newest) {
            c->next = s.sequence;
        } else if (start == Start::oldest) {
            c->next = 0;
        } else {
            uint64_t time = static_cast<uint64_t>(value);
            if (start == Start::relative) {
                uint64_t newest = s.count ? read_entry(view_, s.tail).time : 0;
                // Seconds back from the newest frame, floored at 0: 50000 ms with value 10 gives
                // 40000.
                uint64_t back = static_cast<uint64_t>(value) * 1000;
                time = newest > back ? newest - back : 0;
            }
            bool found;
            c->next = start_sequence(view_, s, time, &found);
            c->need_key = !found;
            if (!found)
                fprintf(stderr, "[%s] no key frame in buffer, using the latest one\n",
                        "get_nearby_keyframe_by_timestamp");
        }
    }
    unlock_ring();
    if (ok && inside) {
        // pass is iterating consumers_, so a consumer added from a callback waits in added_ until
        // merge_added.
        added_.push_back(c);
    } else if (!ok || zel_array_enqueue(consumers_, c) != 0) {
        delete c;
        return -1;
    }
    if (!shared_kind(view_)) { // the thread may sleep until the next frame: serve the newcomer now
        int got = mutex_lock(ready_mutex(view_), -1, "prebuf cli: frame ready lock dead, restore it\n");
        // kick_ lets run_prerecord's wait loop end even though no new frame has changed the
        // sequence.
        kick_ = true;
        pthread_cond_broadcast(ready_cond(view_));
        if (got >= 0)
            mutex_unlock(ready_mutex(view_));
    }
    return 0;
}

// When unregister holds list_mutex_, no pass is running, so a sync removal from outside frees the
// consumer at once. Other removals are only marked and are freed by purge; the own thread also
// searches added_.
int Client::unregister(void *user, bool sync)
{
    bool inside = thread_id_.load() == std::this_thread::get_id();
    std::unique_lock<std::mutex> g(list_mutex_, std::defer_lock);
    if (!inside)
        g.lock(); // waits for a pass, and so for a callback that is running
    for (int i = 0; i < zel_array_get_size(consumers_); i++) {
        auto *c = static_cast<Consumer *>(zel_array_get(consumers_, i));
        if (c->user != user || c->removed)
            continue;
        if (sync && !inside) {
            zel_array_remove(consumers_, i);
            free_consumer(c);
        } else {
            c->removed = true;
            purge_ = true;
        }
        return 0;
    }
    if (!inside)
        return -1; // only the client's own thread touches the consumers it registered
    for (Consumer *c : added_) {
        if (c->user == user && !c->removed) {
            c->removed = true;
            purge_ = true;
            return 0;
        }
    }
    return -1;
}

void Client::merge_added()
{
    for (Consumer *c : added_) {
        // A consumer that does not fit once the list reaches kConsumerMax is freed with a message.
        if (zel_array_enqueue(consumers_, c) != 0) {
            fprintf(stderr, "sharebuf cli: consumer list full, consumer dropped\n");
            free_consumer(c);
        }
    }
    added_.clear();
}

void Client::purge()
{
    if (!purge_)
        return;
    // Walking backwards means removing index i never shifts an entry not yet visited.
    for (int i = zel_array_get_size(consumers_); i-- > 0;) {
        auto *c = static_cast<Consumer *>(zel_array_get(consumers_, i));
        if (c->removed)
            free_consumer(static_cast<Consumer *>(zel_array_remove(consumers_, i)));
    }
    purge_ = false;
}

uint64_t Client::current_sequence()
{
    uint64_t seq = 0;
    // A failed lock reads as sequence 0.
    if (lock_ring() < 0)
        return 0;
    seq = zel_get_le64(view_.base + kSequence);
    unlock_ring();
    return seq;
}

// A frame callback takes every frame; otherwise media nonzero goes to video and zero to audio. The
// pointers point into copy_ and hold only until the next copy clears it.
void Client::deliver(Consumer *c, const Copied &f)
{
    delivered_++;
    const uint8_t *header = copy_.data() + f.at;
    const uint8_t *payload = header + f.entry.header_len;
    if (c->frame)
        c->frame(f.entry.time, f.entry.type, header, f.entry.header_len, payload, f.entry.payload_len, c->user);
    else if (f.entry.media && c->video)
        c->video(f.entry.time, f.entry.type, header, f.entry.header_len, payload, f.entry.payload_len, c->user);
    else if (!f.entry.media && c->audio)
        c->audio(f.entry.time, header, f.entry.header_len, payload, f.entry.payload_len, c->user);
}

// Copies up to the consumer's count of frames from its place, then calls it back unlocked.
bool Client::serve(Consumer *c)
{
    copy_.clear();
    copied_.clear();
    if (lock_ring() < 0)
        return false;
    State s;
    bool more = false;
    if (read_state(view_, &s)) {
        if (c->next > s.sequence)
            c->next = 0; // the ring was emptied and restarted: take it from its oldest frame
        uint32_t k = find_sequence(view_, s, c->next);
        bool exact = k < s.count && read_entry(view_, index_of(view_, s, k)).sequence == c->next;
        // The sequence wanted is gone but later frames remain, so the consumer must wait for a key
        // frame.
        const bool lost = k < s.count && !exact;
        if (lost)
            c->need_key = true; // the frames its next one refers to are gone
        const uint64_t lost_at = c->next;
        // Only copied frames count toward per_pass, yet skipped ones still advance next. With
        // per_pass 2, next 5 and the ring's sequence at 10, frames 5 and 6 are copied, next
        // becomes 7, and since 7 < 10 the pass reports more.
        for (uint32_t n = 0; k < s.count && n < c->per_pass; k++) {
            Entry e = read_entry(view_, index_of(view_, s, k));
            c->next = e.sequence + 1;
            if (!entry_fits(view_, e))
                continue; // a damaged entry from another process: skipped, never read
            if (c->need_key && e.media) {
                if (e.type != ZEL_SHAREBUF_KEY_FRAME)
                    continue;
                c->need_key = false;
            }
            size_t at = copy_.size();
            const uint8_t *bytes = view_.data() + e.offset;
            copy_.insert(copy_.end(), bytes, bytes + e.header_len + e.payload_len);
            copied_.push_back({e, at});
            n++;
        }
        if (lost && c->need_key && shared_kind(view_) && !c->warned) {
            fprintf(stderr, "no suitable I frame in queue, consumer frame no: %lld\n", static_cast<long long>(lost_at));
            c->warned = true;
        }
        more = !copied_.empty() && c->next < s.sequence;
    }
    unlock_ring();
    for (const Copied &f : copied_) {
        c->warned = false;
        // Checked before each frame, so a consumer removed by its own callback gets nothing
        // further from this batch.
        if (c->removed)
            break;
        deliver(c, f);
    }
    return more;
}

// Headers are copied under one lock and the conditions run unlocked. Each accepted frame is then
// looked up again under a fresh lock, so a frame overwritten meanwhile is skipped; a once consumer
// is removed after its first delivery.
void Client::serve_conditional(Consumer *c)
{
    // The headers are copied first; a frame is copied only once its condition accepts it.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> headers;
    if (lock_ring() < 0)
        return;
    State s;
    if (read_state(view_, &s)) {
        uint32_t k = find_sequence(view_, s, c->next);
        if (k == s.count && !c->warned) {
            fprintf(stderr, "no suitable frame in queue, consumer frame no: %lld\n",
                    static_cast<long long>(c->next));
            c->warned = true;
        }
        for (; k < s.count; k++) {
            Entry e = read_entry(view_, index_of(view_, s, k));
            if (entry_fits(view_, e))
                headers.emplace_back(e.sequence, std::vector<uint8_t>(view_.data() + e.offset,
                                                                      view_.data() + e.offset + e.header_len));
        }
    }
    unlock_ring();
    for (auto &[sequence, header] : headers) {
        c->warned = false;
        if (c->removed || c->condition(header.data(), static_cast<uint32_t>(header.size()), c->cond_arg) != 0)
            continue;
        // Delivered only when still held under that sequence.
        copy_.clear();
        copied_.clear();
        if (lock_ring() < 0)
            return;
        State now;
        if (read_state(view_, &now)) {
            uint32_t k = find_sequence(view_, now, sequence);
            if (k < now.count) {
                Entry e = read_entry(view_, index_of(view_, now, k));
                if (e.sequence == sequence && entry_fits(view_, e)) {
                    copy_.assign(view_.data() + e.offset, view_.data() + e.offset + e.header_len + e.payload_len);
                    copied_.push_back({e, 0});
                }
            }
        }
        unlock_ring();
        if (copied_.empty())
            continue;
        deliver(c, copied_[0]);
        if (c->once) {
            c->removed = true;
            purge_ = true;
            return;
        }
    }
}

bool Client::pass()
{
    std::lock_guard<std::mutex> g(list_mutex_);
    // Marked consumers are freed here while the list mutex is held, so no callback is still using
    // them.
    purge();
    bool pending = false;
    // Stops early once running_ clears, so stop need not wait out a long list.
    for (int i = 0; i < zel_array_get_size(consumers_) && running_; i++) {
        auto *c = static_cast<Consumer *>(zel_array_get(consumers_, i));
        if (c->removed)
            continue;
        if (c->condition)
            serve_conditional(c);
        else
            pending |= serve(c);
    }
    // Before the list is let go: a consumer registered from a callback is then found by a removal
    // from another thread, which may free what it was called with once that returns.
    merge_added();
    return pending;
}

// The idle wait doubles from 50 us: idle 1 waits 100 us and idle 9 waits 25600 us. From idle 10 on
// it waits the pass interval, and every wait is capped at that interval.
void Client::run_shared()
{
    // Idle passes back off from 50 us to the pass interval: a burst is followed closely, a quiet
    // ring costs a wake-up per interval.
    unsigned idle = 0;
    while (running_) {
        uint64_t before = delivered_;
        if (pass())
            continue; // frames are waiting: a consumer never falls behind by one frame per interval
        // A pass that delivered anything resets idle to 0, so the next wait is 50 us and
        // follow_writer is not called.
        idle = delivered_ != before ? 0 : idle + 1;
        if (idle > 0)
            follow_writer();
        uint64_t wait_us = idle < 10 ? 50ull << idle : interval_us_.load();
        if (wait_us > interval_us_.load())
            wait_us = interval_us_.load();
        std::unique_lock<std::mutex> g(sleep_mutex_);
        sleep_cv_.wait_for(g, std::chrono::microseconds(wait_us), [this] { return !running_; });
    }
}

// At most once per kFollowEvery, compares the device and inode of the mapped file with those of
// the file now at the path. When they differ it maps the new file, and each consumer restarts at
// its first key frame, or at 0 if it has a condition.
void Client::follow_writer()
{
    const auto now = std::chrono::steady_clock::now();
    if (name_.empty() || !mem_ || now - followed_ < kFollowEvery)
        return;
    followed_ = now;
    struct stat mapped, current;
    if (fstat(mem_->fd, &mapped) != 0)
        return;
    const bool there = stat(mem_->path, &current) == 0;
    if (there && current.st_dev == mapped.st_dev && current.st_ino == mapped.st_ino)
        return;
    View view;
    // With no file at the path there is nothing to open: no attempt, and so no line, per look.
    zel_sharemem_t *fresh = there ? map_shared(name_.c_str(), &view, false) : nullptr;
    if (!fresh) {
        if (!gone_told_)
            fprintf(stderr, "sharebuf cli: ring %s is gone, waiting for its writer\n", name_.c_str());
        // The message is printed once per disappearance and is reset when a new ring is mapped.
        gone_told_ = true;
        return;
    }
    // Taken before the mapping is swapped, so no pass reads view_ or the consumers while they
    // change.
    std::lock_guard<std::mutex> g(list_mutex_);
    zel_sharemem_close(mem_);
    mem_ = fresh;
    view_ = view;
    gone_told_ = false;
    State s;
    const bool ok = lock_ring() >= 0;
    if (ok && read_state(view_, &s)) {
        for (int i = 0; i < zel_array_get_size(consumers_); i++) {
            auto *c = static_cast<Consumer *>(zel_array_get(consumers_, i));
            bool found = false;
            c->next = c->condition ? 0 : start_sequence(view_, s, 0, &found);
            c->need_key = !c->condition && !found;
        }
    }
    if (ok)
        unlock_ring();
    fprintf(stderr, "sharebuf cli: ring %s was made anew by its writer, following it\n", name_.c_str());
}

void Client::run_prerecord()
{
    while (running_) {
        // Read before the pass, so a frame written during the pass ends the wait below at once.
        uint64_t seen = current_sequence();
        if (pass())
            continue;
        if (mutex_lock(ready_mutex(view_), -1, "prebuf cli: frame ready lock dead, restore it\n") < 0)
            return;
        // current_sequence takes the ring lock while the ready mutex is held, so the sequence is
        // checked and the wait begun without a gap for a broadcast.
        while (running_ && !kick_ && current_sequence() == seen)
            if (pthread_cond_wait(ready_cond(view_), ready_mutex(view_)) == EOWNERDEAD) {
                fputs("prebuf cli: frame ready lock dead, restore it\n", stderr);
                // The owner died holding the ready mutex; marking it consistent keeps it usable
                // for later waits.
                pthread_mutex_consistent(ready_mutex(view_));
            }
        // Cleared under the ready mutex, so a kick set after this point wakes the next wait.
        kick_ = false;
        mutex_unlock(ready_mutex(view_));
    }
}

} // namespace zel_ring

// Streams are opened on a file descriptor of our own behind fopencookie, so that stdio's buffered
// writes, which LD_PRELOAD cannot see, come through sd_io_write_all and the fault seam.
#include "sd_io.h"
#include "sd_io_test.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/utils/ko_log.h"

namespace {

// Module tag passed to KO_LOGE when the fault variable cannot be parsed.
constexpr const char *kModule = "sd_io";
// With a 64 KiB stdio buffer, small fwrites collect and reach cookie_write as larger chunks, and
// each chunk counts as one seam operation.
constexpr size_t kStreamBuffer = 64 * 1024;

// Running total of bytes that write_all wrote in full; a write that fails partway adds nothing.
std::atomic<uint64_t> g_bytes{0};

// The descriptor behind each open stream (fileno() does not see through a cookie).
struct Cookie {
    int fd;
    FILE *fp;
    int write_error; // errno of the stream's last failed write, 0 when none failed
    std::string path;
};
// Guards g_streams. A stream is entered only after fopencookie succeeds and is erased by
// cookie_close, so a FILE pointer that a later stream reuses never finds a freed Cookie.
std::mutex g_streams_lock;
std::unordered_map<FILE *, Cookie *> g_streams;

// Shared fault-injection state; every field is read and written under `lock`.
struct Seam {
    std::mutex lock;
    bool loaded = false;
    uint64_t nth = 0;
    int action = SD_IO_FAULT_ERRNO;
    int err = 0;
    uint64_t ops = 0;
    uint64_t read_nth = 0, reads = 0;
    int read_err = 0;
    // Syncs of the streams whose path holds `hold_part` wait for the test to let them go.
    std::string hold_part;
    std::chrono::milliseconds hold_max{0};
    int holding = 0, let_go = 0;
    uint64_t held = 0;
    std::condition_variable hold_wake;
};
Seam g_seam;

// Blocks a sync whose path contains hold_part. `holding` lets sd_io_sync_release see a waiting
// sync, one `let_go` is used up per sync let go, and clearing hold_part or reaching hold_max also
// ends the wait. A hold_max of 0 returns at once, though the sync is still counted in `held`.
void hold_sync(const std::string &path)
{
    std::unique_lock<std::mutex> guard(g_seam.lock);
    if (g_seam.hold_part.empty() || path.find(g_seam.hold_part) == std::string::npos)
        return;
    g_seam.holding++;
    g_seam.hold_wake.notify_all();
    g_seam.hold_wake.wait_for(guard, g_seam.hold_max, [] { return g_seam.let_go > 0 || g_seam.hold_part.empty(); });
    if (g_seam.let_go > 0)
        g_seam.let_go--;
    g_seam.holding--;
    g_seam.held++;
}

// Counts one stream read: the errno it must fail with, or 0.
int read_seam_check()
{
    std::lock_guard<std::mutex> guard(g_seam.lock);
    // When disarmed (read_nth 0), reads are not counted, so arming always counts from the next
    // read.
    if (g_seam.read_nth == 0 || ++g_seam.reads != g_seam.read_nth)
        return 0;
    return g_seam.read_err;
}

// Rearms from the environment and always disarms first. A spec such as "3:abc" is logged and
// leaves nth at 0, so no operation fails. "3:exit" ends the process at the third counted operation
// after this call.
void parse_env_locked()
{
    g_seam.loaded = true;
    g_seam.ops = 0;
    g_seam.nth = 0;
    const char *spec = getenv("ZELMAR_SD_FAULT");
    if (!spec || !*spec)
        return;
    char *end = nullptr;
    const unsigned long long nth = strtoull(spec, &end, 10);
    if (!end || *end != ':' || nth == 0) {
        KO_LOGE(kModule, "ZELMAR_SD_FAULT \"%s\" is not N:errno, N:exit or N:half; ignored", spec);
        return;
    }
    const char *what = end + 1;
    if (strcmp(what, "exit") == 0) {
        g_seam.action = SD_IO_FAULT_KILL;
    } else if (strcmp(what, "half") == 0) {
        g_seam.action = SD_IO_FAULT_KILL_HALF;
    } else {
        const long e = strtol(what, &end, 10);
        if (*end || e <= 0) {
            KO_LOGE(kModule, "ZELMAR_SD_FAULT \"%s\": bad errno; ignored", spec);
            return;
        }
        g_seam.action = SD_IO_FAULT_ERRNO;
        g_seam.err = static_cast<int>(e);
    }
    g_seam.nth = nth;
}

// Counts one operation; the action the seam takes on it (-1 for none).
int seam_check()
{
    std::lock_guard<std::mutex> guard(g_seam.lock);
    // The variable is parsed lazily at the first counted operation unless sd_io_fault_set already
    // marked the seam loaded.
    if (!g_seam.loaded)
        parse_env_locked();
    const uint64_t n = ++g_seam.ops;
    if (g_seam.nth == 0 || n != g_seam.nth)
        return -1;
    return g_seam.action;
}

// Applies the seam to a non-write operation: false (errno set) when it must fail.
bool seam_allows()
{
    const int action = seam_check();
    if (action == SD_IO_FAULT_KILL || action == SD_IO_FAULT_KILL_HALF)
        _exit(SD_IO_FAULT_EXIT);
    if (action == SD_IO_FAULT_ERRNO) {
        errno = g_seam.err;
        return false;
    }
    return true;
}

// Retries short writes and EINTR until every byte is written; any other error returns -1 with
// errno from write.
ssize_t write_all(int fd, const char *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, buf + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    g_bytes += size;
    return static_cast<ssize_t>(size);
}

// A failed write returns 0, never a negative count: the C library would take -1 for a huge count
// written and copy a write larger than its buffer past the caller's bytes.
ssize_t cookie_write(void *cookie, const char *buf, size_t size)
{
    Cookie *c = static_cast<Cookie *>(cookie);
    // After a failed write the stream's data has a gap: nothing behind it may land (not even what
    // the close flushes), or a period missing bytes could look whole.
    if (c->write_error) {
        errno = c->write_error;
        return 0;
    }
    // For "half", a 4096-byte chunk writes 2048 bytes and then exits, leaving a torn write on the
    // card.
    const int action = seam_check();
    if (action == SD_IO_FAULT_KILL)
        _exit(SD_IO_FAULT_EXIT);
    if (action == SD_IO_FAULT_KILL_HALF) {
        write_all(c->fd, buf, size / 2);
        _exit(SD_IO_FAULT_EXIT);
    }
    // In the injected-errno case rc stays -1 and nothing is written, so the code below records the
    // gap as for a real failure.
    ssize_t rc = -1;
    if (action == SD_IO_FAULT_ERRNO)
        errno = g_seam.err;
    else
        rc = write_all(c->fd, buf, size);
    if (rc < 0) {
        // EIO is the fallback when errno is 0, so write_error is nonzero and later writes keep
        // being refused.
        c->write_error = errno ? errno : EIO;
        return 0;
    }
    return rc;
}

// Reads are not counted against the write seam; only an armed read fault fails one. EINTR is
// retried, and a short or zero count goes straight back to stdio.
ssize_t cookie_read(void *cookie, char *buf, size_t size)
{
    if (const int err = read_seam_check()) {
        errno = err;
        return -1;
    }
    const int fd = static_cast<Cookie *>(cookie)->fd;
    for (;;) {
        const ssize_t n = read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Gives stdio the position that lseek actually reached; stdio needs it to keep its own offset in
// step.
int cookie_seek(void *cookie, off64_t *offset, int whence)
{
    const off_t at = lseek(static_cast<Cookie *>(cookie)->fd, static_cast<off_t>(*offset), whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

// The map entry is erased before the Cookie is deleted, so sd_io_sync can never look up a freed
// Cookie.
int cookie_close(void *cookie)
{
    Cookie *c = static_cast<Cookie *>(cookie);
    {
        std::lock_guard<std::mutex> guard(g_streams_lock);
        g_streams.erase(c->fp);
    }
    const int rc = close(c->fd);
    delete c;
    return rc;
}

// Only the first letter and any '+' matter: "rb+" gives O_RDWR and "ab" gives
// O_WRONLY|O_CREAT|O_APPEND. Any other first letter is rejected with EINVAL.
bool open_flags(const char *mode, int *flags)
{
    const bool plus = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': *flags = plus ? O_RDWR : O_RDONLY; return true;
    case 'w': *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; return true;
    case 'a': *flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; return true;
    default: return false;
    }
}

} // namespace

extern "C" FILE *sd_io_fopen(const char *path, const char *mode)
{
    int flags = 0;
    if (!path || !mode || !open_flags(mode, &flags)) {
        errno = EINVAL;
        return nullptr;
    }
    // Goes through sd_io_open, so "w" and "a" modes (O_CREAT/O_TRUNC) count as seam operations,
    // while "r" modes do not.
    const int fd = sd_io_open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    // fp is filled in only after fopencookie succeeds; until then the Cookie is reachable only
    // through this function.
    Cookie *cookie = new Cookie{fd, nullptr, 0, path};
    static const cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE *fp = fopencookie(cookie, mode, io);
    if (!fp) {
        // errno is saved because close() may overwrite the reason fopencookie failed.
        const int e = errno;
        close(fd);
        delete cookie;
        errno = e;
        return nullptr;
    }
    cookie->fp = fp;
    {
        std::lock_guard<std::mutex> guard(g_streams_lock);
        g_streams[fp] = cookie;
    }
    setvbuf(fp, nullptr, _IOFBF, kStreamBuffer);
    return fp;
}

extern "C" int sd_io_open(const char *path, int flags, int mode)
{
    // Only opens that create or truncate change the card, so only those are counted or failed.
    if ((flags & (O_CREAT | O_TRUNC)) && !seam_allows())
        return -1;
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

extern "C" int sd_io_close(int fd) { return close(fd); }

extern "C" int sd_io_reserve(int fd, uint64_t size)
{
    // Counted before the size check, so even a zero-size reservation uses up a seam operation.
    if (!seam_allows())
        return -1;
    if (size == 0)
        return 0;
    if (fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
        return 0;
    // Falls back to posix_fallocate only when the filesystem cannot do fallocate. posix_fallocate
    // returns its error instead of setting errno, so the error is copied into errno.
    if (errno != EOPNOTSUPP)
        return -1;
    const int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

extern "C" int sd_io_rename(const char *from, const char *to)
{
    if (!seam_allows())
        return -1;
    return rename(from, to);
}

extern "C" int sd_io_unlink(const char *path)
{
    if (!seam_allows())
        return -1;
    return unlink(path);
}

extern "C" int sd_io_sync(FILE *fp)
{
    // The flush pushes the buffer through cookie_write first, so a write failure shows up here
    // before any fdatasync.
    const int flushed = fflush(fp);
    int fd = -1, write_error = 0;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(g_streams_lock);
        const auto it = g_streams.find(fp);
        if (it != g_streams.end()) {
            fd = it->second->fd;
            write_error = it->second->write_error;
            path = it->second->path;
        }
    }
    // A buffered write that failed earlier left a gap that no sync can fill: the data is not durable.
    if (flushed != 0 || ferror(fp)) {
        errno = write_error ? write_error : EIO;
        return -1;
    }
    if (fd < 0)
        fd = fileno(fp); // a stream not opened here
    // The seam counts a sync only after the flush succeeded, and a hold comes after that. A failed
    // flush therefore uses no operation.
    if (!seam_allows())
        return -1;
    hold_sync(path);
    return fdatasync(fd) == 0 ? 0 : -1;
}

extern "C" uint64_t sd_io_bytes_written(void) { return g_bytes.load(); }

extern "C" void sd_io_forget_failed_write(FILE *fp)
{
    // Clears both stdio's error flag and the cookie's remembered errno; with only one cleared,
    // later writes or syncs would still fail.
    clearerr(fp);
    std::lock_guard<std::mutex> guard(g_streams_lock);
    const auto it = g_streams.find(fp);
    if (it != g_streams.end())
        it->second->write_error = 0;
}

extern "C" void sd_io_fault_set(uint64_t nth, int action, int err)
{
    std::lock_guard<std::mutex> guard(g_seam.lock);
    // Marking the seam loaded keeps the first operation from re-reading the environment and
    // overriding this arm.
    g_seam.loaded = true;
    g_seam.nth = nth;
    g_seam.action = action;
    g_seam.err = err;
    g_seam.ops = 0;
}

extern "C" void sd_io_read_fault_set(uint64_t nth, int err)
{
    std::lock_guard<std::mutex> guard(g_seam.lock);
    g_seam.read_nth = nth;
    g_seam.read_err = err;
    g_seam.reads = 0;
}

extern "C" void sd_io_fault_from_env(void)
{
    std::lock_guard<std::mutex> guard(g_seam.lock);
    parse_env_locked();
}

extern "C" uint64_t sd_io_ops(void)
{
    std::lock_guard<std::mutex> guard(g_seam.lock);
    return g_seam.ops;
}

extern "C" void sd_io_sync_hold(const char *part, uint32_t max_ms)
{
    std::lock_guard<std::mutex> guard(g_seam.lock);
    g_seam.hold_part = part ? part : "";
    g_seam.hold_max = std::chrono::milliseconds(max_ms);
    g_seam.let_go = 0;
    g_seam.held = 0;
    // Wakes held syncs so that a null part, which empties hold_part, releases them at once.
    g_seam.hold_wake.notify_all();
}

extern "C" int sd_io_sync_release(void)
{
    std::unique_lock<std::mutex> guard(g_seam.lock);
    // Waits for a sync that is held and not yet let go. It returns 0 after hold_max if none
    // arrives; otherwise it lets exactly one go.
    if (!g_seam.hold_wake.wait_for(guard, g_seam.hold_max, [] { return g_seam.holding > g_seam.let_go; }))
        return 0;
    g_seam.let_go++;
    g_seam.hold_wake.notify_all();
    return 1;
}

extern "C" uint64_t sd_io_syncs_held(void)
{
    std::lock_guard<std::mutex> guard(g_seam.lock);
    return g_seam.held;
}

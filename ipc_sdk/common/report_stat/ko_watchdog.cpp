/*
 * Runs a background thread that, every 2 s, checks whether monitored threads are still alive,
 * sends keepalives to a supervisor daemon over a Unix stream socket, and watches an optional
 * camera state source. ko_thread_watchdog_init builds the single Watchdog with its wake pipe, sets
 * it running and starts watchdog_loop. ko_thread_watchdog_deinit clears running and writes to the
 * pipe so the thread's current pause ends at once and the loop exits. A dead thread is reported to
 * the daemon and to the stats, and after a 20 s pause the process exits. The first time the state
 * source returns 8, a single report is triggered and the daemon is asked for crash info.
 */
#include "common/report_stat/ko_watchdog.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/ko_porting_hooks.h"
#include "common/report_stat/ko_report_stat.h"
#include "common/report_stat/ko_report_statics.h"
#include "common/report_stat/ko_thread_alive.h"
#include "common/utils/ko_exit.h"
#include "common/utils/ko_log.h"
#include "common/utils/ko_thread.h"
#include "common/utils/ko_time.h"
#include "zelmar/zel_path.h"

namespace {

constexpr const char *kModule = "KO WATCHDOG";
// A keepalive goes out only once more than this has passed, and the check runs once per kPauseMs,
// so the gap is about 12 s: with last 0 the checks at 2000 to 10000 ms skip, and the one at 12000
// ms sends.
constexpr uint64_t kKeepAliveMs = 10000;
constexpr int kPauseMs = 2000;
// Seconds declare_dead waits between reporting a dead thread and ending the process.
constexpr unsigned kDeathPauseS = 20;

// The one instance is created by init, reached through g_watchdog and freed by deinit.
struct Watchdog {
    ko_thread *thread = nullptr;
    std::atomic<bool> running{false};
    int wake[2] = {-1, -1}; // ends the thread's pauses at stop
};

Watchdog *g_watchdog = nullptr;
// Atomic because it may be set from any thread while the watchdog thread reads it each round; null
// skips the state check.
std::atomic<ko_camera_state_source> g_state_source{nullptr};

// Waits `ms` unless the watchdog is stopped meanwhile; false when it was.
bool rest(Watchdog &w, int ms)
{
    // Either the timeout or the wake byte ends the wait, and running decides the result. deinit
    // never reads the byte back, so after a stop every later poll returns at once. EINTR restarts
    // the full wait.
    pollfd fd{w.wake[0], POLLIN, 0};
    while (poll(&fd, 1, ms) < 0 && errno == EINTR) {
    }
    return w.running.load();
}

int connect_supervisor(Watchdog &w)
{
    const std::string path = zel_path("/tmp/.ko_daemon.socket");
    sockaddr_un addr{};
    // The zeroed sun_path must keep at least one NUL after the copied path, so a path of exactly
    // sizeof sun_path bytes is refused.
    if (path.size() >= sizeof addr.sun_path) {
        KO_LOGE(kModule, "daemon socket path too long: %s\n", path.c_str());
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // Three tries, 3 s apart; a stop during a pause gives up at once with -1.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0 && !rest(w, 3000))
            return -1;
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            KO_LOGE(kModule, "Request socket failed\n");
            continue;
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            KO_LOGE(kModule, "connect daemon socket failed\n");
            close(fd);
            continue;
        }
        // Two-second send and receive timeouts bound how long one daemon call can hold the loop.
        // If setting them fails, this is only logged and the socket is still used.
        const timeval two_s{2, 0};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &two_s, sizeof two_s) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &two_s, sizeof two_s) != 0)
            KO_LOGE(kModule, "setsockopt failed\n");
        return fd;
    }
    return -1;
}

// Sends a text with its terminating NUL; false when the supervisor did not take it whole.
bool send_text(int fd, const std::string &text)
{
    // The count includes the NUL from c_str, so the daemon receives the terminator as part of the
    // message.
    const size_t len = text.size() + 1;
    for (size_t sent = 0; sent < len;) {
        // MSG_NOSIGNAL makes a closed peer return EPIPE here instead of raising SIGPIPE in the
        // process.
        const ssize_t n = send(fd, text.c_str() + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0, or a timeout after 2 s, also ends the loop, so it cannot spin without
        // progress.
        if (n <= 0) {
            KO_LOGE(kModule, "send to daemon socket failed: %s\n", strerror(errno));
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Produces {"id":123,"method":"daemon.keepalive","para":{"pid":<pid>,"extra":<extra>}}. Routine
// calls pass an empty extra, and a death report passes the thread name. The text is copied into
// the std::string before json_object_put frees the root that owns json-c's buffer.
std::string keepalive_text(const char *extra)
{
    json_object *root = json_object_new_object();
    json_object *para = json_object_new_object();
    json_object_object_add(root, "id", json_object_new_int(123));
    json_object_object_add(root, "method", json_object_new_string("daemon.keepalive"));
    json_object_object_add(para, "pid", json_object_new_int(getpid()));
    json_object_object_add(para, "extra", json_object_new_string(extra));
    json_object_object_add(root, "para", para);
    std::string text = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PLAIN);
    json_object_put(root);
    return text;
}

void ask_crash_info(int fd)
{
    // 96 bytes hold the fixed request text plus the digits of any int pid.
    char request[96];
    std::snprintf(request, sizeof request, "{\"id\":123,\"method\":\"daemon.getinfo\",\"para\":{\"pid\":%d}}", getpid());
    if (!send_text(fd, request))
        return;
    char reply[256];
    // A single read of at most 255 bytes; the byte kept free takes the terminator on the next
    // line.
    const ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
    if (n <= 0) {
        KO_LOGE(kModule, "recv from daemon socket failed: %s\n", strerror(errno));
        return;
    }
    reply[n] = '\0';
    KO_LOGW(kModule, "recv:%s\n", reply);
    // An unparsable reply yields a null root, the lookup fails, and the log branch runs.
    json_object *root = json_tokener_parse(reply);
    json_object *info = nullptr;
    if (json_object_object_get_ex(root, "info", &info))
        report_stat_json("crash.info", info);
    else
        KO_LOGE(kModule, "daemon info without \"info\": %s\n", reply);
    json_object_put(root);
}

// Steps in order: log, keepalive carrying the dead thread's name, stats report, single trigger 0,
// error hook, pause, exit preparation, flush, then _exit(1).
[[noreturn]] void declare_dead(int fd, const thread_alive_info &dead)
{
    KO_LOGE(kModule, "thread=%s,tid=%lu, thread died\n", dead.name, static_cast<unsigned long>(dead.tid));
    if (fd >= 0)
        send_text(fd, keepalive_text(dead.name));
    json_object *report = json_object_new_object();
    json_object_object_add(report, "thread_name", json_object_new_string(dead.name));
    report_stat_json("watchdog.info", report);
    json_object_put(report);
    report_single_triger(0);
    ko_ipc_on_error(0);
    for (unsigned left = kDeathPauseS; left > 0;)
        left = sleep(left); // a signal does not cut the pause short
    ko_exit_prepare();
    // Other threads are still running: leave without running exit handlers under their feet.
    std::fflush(nullptr);
    _exit(1);
}

void *watchdog_loop(void *arg)
{
    Watchdog &w = *static_cast<Watchdog *>(arg);
    // fd is -1 when every try failed or a stop came first. Liveness checks still run, and only the
    // daemon messages are skipped.
    const int fd = connect_supervisor(w);
    uint64_t last_keepalive = vexa_time_tick_ms();
    bool state8_seen = false;
    while (rest(w, kPauseMs)) {
        thread_alive_info dead{};
        if (thread_alive_check(&dead) == 1)
            declare_dead(fd, dead);
        const uint64_t now = vexa_time_tick_ms();
        if (fd >= 0 && now - last_keepalive > kKeepAliveMs) {
            send_text(fd, keepalive_text(""));
            last_keepalive = now;
        }
        const ko_camera_state_source state = g_state_source.load();
        // state8_seen makes this fire once per run of the thread, even if the state stays 8 or
        // returns to it.
        if (!state8_seen && state && state() == 8) {
            state8_seen = true;
            report_single_triger(8);
            if (fd >= 0)
                ask_crash_info(fd);
        }
    }
    if (fd >= 0)
        close(fd);
    return nullptr;
}

} // namespace

void ko_thread_watchdog_set_state_source(ko_camera_state_source source)
{
    g_state_source.store(source);
}

int ko_thread_watchdog_init(void)
{
    // A second init while one watchdog exists is refused and leaves the first untouched.
    if (g_watchdog) {
        KO_LOGE(kModule, "already inited!\n");
        return -1;
    }
    auto *w = new (std::nothrow) Watchdog;
    if (!w) {
        KO_LOGE(kModule, "g_watch_dog_handle  malloc fail!\n");
        return -1;
    }
    if (pipe2(w->wake, O_CLOEXEC) != 0) {
        KO_LOGE(kModule, "g_watch_dog_handle  malloc fail!\n");
        delete w;
        return -1;
    }
    // running must be true before the thread starts, or its first rest, in connect_supervisor or
    // in the loop, would read false and end it.
    w->running.store(true);
    ko_thread_attr attr{};
    attr.stack_size = 2 * 1024 * 1024;
    std::snprintf(attr.name, sizeof attr.name, "watchdog");
    // On failure, both pipe ends are closed and the Watchdog is freed, leaving g_watchdog null so
    // init can be retried.
    w->thread = ko_thread_run(&attr, watchdog_loop, w);
    if (!w->thread) {
        KO_LOGE(kModule, " pthread_create wrong!\n");
        close(w->wake[0]);
        close(w->wake[1]);
        delete w;
        return -1;
    }
    g_watchdog = w;
    return 0;
}

int ko_thread_watchdog_deinit(void)
{
    Watchdog *w = g_watchdog;
    if (!w) {
        KO_LOGE(kModule, "thread_watchdog not start!\n");
        return -1;
    }
    // running is cleared before the byte is written, so the woken rest reads false and the loop
    // ends instead of starting another round.
    w->running.store(false);
    const char wake = 1;
    // If the write fails, the thread still stops, but only after its current pause runs out.
    if (write(w->wake[1], &wake, 1) != 1)
        KO_LOGW(kModule, "wake watchdog failed: %s\n", strerror(errno));
    ko_thread_destory(w->thread);
    // The thread polls wake[0] and reads *w, so the pipe and the Watchdog are released only after
    // ko_thread_destory.
    close(w->wake[0]);
    close(w->wake[1]);
    delete w;
    g_watchdog = nullptr;
    return 0;
}

// The watch thread lives as long as the process (like the real card library's) and sends only while
// the app is connected; after a reconnection it reports the current state again.
#include "sdcard_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "zel_control/log/zel_log.h"
#include "zelmar/zel_path.h"

namespace sdcard_watch {

namespace {

constexpr const char *kModule = "sdcard_app";
constexpr int kKeySdcardStatus = 15;
constexpr int kKeySdcardCmd = 42;

// The folder an unmount left, while it is the one at the card's path.
struct Ejected {
    std::mutex lock;
    bool on = false;
    std::pair<dev_t, ino_t> folder;
};
Ejected g_ejected;
std::atomic<int> g_seen{-1}; // the status at the watch's last look

void watch(const std::function<int()> &fd, const std::function<int(int, const void *)> &send)
{
    bool was_mounted = false, owe_usable = false;
    int last_status = -1, last_presence = -1, last_fd = -1, last_seen = -1;
    for (;;) {
        const int status = card_status(&was_mounted);
        g_seen = status;
        if (status != last_seen) {
            owe_usable = last_seen != -1 && status == STATUS_WRITABLE;
            last_seen = status;
        }
        const int presence = status == STATUS_ABSENT ? CARD_OUT : CARD_IN;
        const int link = fd();
        if (link != last_fd) { // a new connection hears the state afresh
            last_status = last_presence = -1;
            last_fd = link;
        }
        if (link >= 0 && status != last_status) {
            ZEL_LOGI(kModule, "sdcard_status %d", status);
            if (send(kKeySdcardStatus, &status) == 0)
                last_status = status;
        }
        if (link >= 0 && presence != last_presence && last_presence != -1) {
            if (send(kKeySdcardCmd, &presence) == 0)
                last_presence = presence;
        } else if (link >= 0 && last_presence == -1) {
            last_presence = presence; // the first look is a state, not an insertion
        }
        if (link >= 0 && owe_usable && last_status == STATUS_WRITABLE) {
            const int usable = STATUS_USABLE_AGAIN;
            if (send(kKeySdcardStatus, &usable) == 0)
                owe_usable = false;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

} // namespace

bool is_mount_point(const std::string &dir)
{
    struct stat self, parent;
    return stat(dir.c_str(), &self) == 0 && stat((dir + "/..").c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

std::pair<dev_t, ino_t> card_identity(const std::string &card)
{
    struct stat st;
    return stat(card.c_str(), &st) == 0 ? std::make_pair(st.st_dev, st.st_ino) : std::make_pair(dev_t{}, ino_t{});
}

void eject()
{
    std::lock_guard<std::mutex> guard(g_ejected.lock);
    g_ejected.on = true;
    g_ejected.folder = card_identity(zel_path("/mnt/sdcard"));
    g_seen = STATUS_ABSENT;
}

int last_status() { return g_seen; }

int card_status(bool *was_mounted)
{
    const std::string dir = zel_path("/mnt/sdcard");
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *was_mounted = false;
        std::lock_guard<std::mutex> guard(g_ejected.lock);
        g_ejected.on = false; // pulled: the next card is a card again
        return STATUS_ABSENT;
    }
    const bool mounted = is_mount_point(dir);
    {
        std::lock_guard<std::mutex> guard(g_ejected.lock);
        if (g_ejected.on && !mounted && g_ejected.folder == std::make_pair(st.st_dev, st.st_ino))
            return STATUS_ABSENT;
        g_ejected.on = false; // another folder, or a card mounted there, is a card again
    }
    if (*was_mounted && !mounted)
        return STATUS_ABSENT; // pulled: stays absent until a card is mounted again
    *was_mounted = mounted;
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))
        return STATUS_READ_ONLY;
    // A file system the kernel turned read-only after an error may still show writable flags: a
    // create tells.
    const std::string probe = dir + "/.sdcard_probe";
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EROFS || errno == EACCES || errno == EIO ? STATUS_READ_ONLY : STATUS_WRITABLE;
    close(fd);
    unlink(probe.c_str());
    return STATUS_WRITABLE;
}

void start(std::function<int()> fd, std::function<int(int cmd, const void *params)> send)
{
    static std::once_flag once;
    std::call_once(once, [&] { std::thread(watch, std::move(fd), std::move(send)).detach(); });
}

} // namespace sdcard_watch

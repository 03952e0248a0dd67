/*
 * Waits until a card directory has no open files and then empties it. wait_unused reads this
 * process's descriptors through /proc/self/fd and returns true only after a full second with none
 * below the directory, or false at the deadline. wipe removes each top-level entry except
 * lost+found through remove_tree, which recurses, and it keeps going past failures so that as much
 * as possible is removed.
 */
#include "sdcard_ops.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "zel_control/log/zel_log.h"

namespace sdcard_ops {

namespace {

constexpr const char *kModule = "sdcard_app";

bool below(const std::string &path, const std::string &dir)
{
    // With dir "/mnt/sdcard", "/mnt/sdcard/a" matches, while "/mnt/sdcard2/a" and "/mnt/sdcard"
    // itself do not.
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool any_open_below(const std::string &dir)
{
    DIR *fds = opendir("/proc/self/fd");
    // When the descriptor list cannot be read, nothing is reported open.
    if (!fds)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(fds)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not terminate its output, so the string is built from n. Entries such as
        // "." fail readlink and are skipped.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && below(std::string(target, static_cast<size_t>(n)), dir)) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

bool remove_tree(const std::string &path, int depth)
{
    struct stat st;
    // lstat is used so that symbolic links are removed as links and never followed.
    if (lstat(path.c_str(), &st) != 0)
        return false;
    // Recursion stops at depth 32. A directory deeper than that falls through to unlink, which
    // fails on a directory, so false is returned.
    if (S_ISDIR(st.st_mode) && depth < 32) {
        DIR *d = opendir(path.c_str());
        if (!d)
            return false;
        bool ok = true;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                ok = remove_tree(path + "/" + e->d_name, depth + 1) && ok;
        closedir(d);
        // The directory itself is removed only when all of its children were.
        return ok && rmdir(path.c_str()) == 0;
    }
    return unlink(path.c_str()) == 0;
}

} // namespace

bool wait_unused(const std::string &dir, int seconds)
{
    // A rename of the camera's holds no descriptor: the card must stay unused for a while, long
    // enough for the camera to have taken its pool down, not only for an instant.
    constexpr auto kQuiet = std::chrono::seconds(1);
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto until = now() + std::chrono::seconds(seconds);
    auto quiet_since = now();
    for (;;) {
        // Any open descriptor restarts the quiet second. With seconds 6, a file held until 5.5 s
        // would need quiet until 6.5 s, past the deadline, so the result is false.
        if (any_open_below(dir))
            quiet_since = now();
        else if (now() - quiet_since >= kQuiet)
            return true;
        if (now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool wipe(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        ZEL_LOGE(kModule, "format: cannot open %s", dir.c_str());
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        // lost+found is kept, along with the "." and ".." entries.
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strcmp(e->d_name, "lost+found") == 0)
            continue;
        if (!remove_tree(dir + "/" + e->d_name, 0)) {
            ZEL_LOGE(kModule, "format: cannot remove %s", e->d_name);
            ok = false;
        }
    }
    closedir(d);
    // Returns false if any entry failed; the other entries are still removed.
    return ok;
}

} // namespace sdcard_ops

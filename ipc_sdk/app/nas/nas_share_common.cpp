// Share records, NAS codes and the operations built on a record's own table.
#include "app/nas/nas_share_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"

namespace {

constexpr const char *kModule = "KO NAS";
constexpr int kStopped = 4;
// What a recursive delete follows at most: deeper than any path the share can name, and more
// entries than a camera's folder ever holds.
constexpr size_t kMaxDepth = 4096;
constexpr size_t kMaxEntries = 1000000;
constexpr size_t kBatch = 4096; // the entries of a directory held in memory at a time

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file read through `fd`, opened as `before`, still stands under `path` unchanged. On
// a full card the recorder takes the oldest recording back in place: it renames the file and
// writes new footage into it while the copy still reads it.
bool unchanged(int fd, const char *path, const struct stat &before)
{
    struct stat now, named;
    return ::fstat(fd, &now) == 0 && ::stat(path, &named) == 0 && named.st_dev == before.st_dev &&
           named.st_ino == before.st_ino && now.st_size == before.st_size && same_time(now.st_mtim, before.st_mtim) &&
           same_time(now.st_ctim, before.st_ctim);
}

} // namespace

nas_share_ops_t *nas_share_new(int type)
{
    if (type != NAS_SHARE_TYPE_SMB)
        return nullptr;
    auto *s = static_cast<nas_share_ops_t *>(std::malloc(sizeof(nas_share_ops_t)));
    if (s)
        *s = g_nas_share_samba;
    return s;
}

void nas_share_free(nas_share_ops_t *s)
{
    if (!s)
        return;
    s->release(s);
    std::free(s);
}

const char *nas_share_error_text(int code)
{
    switch (code) {
    case NAS_ERR_UPGRADE: return "Fail to upgrade lumo_smb to lumo_nas";
    case NAS_ERR_SLOW: return "Network connection is too slow";
    case NAS_ERR_SDCARD: return "SDCard error";
    case NAS_ERR_SERVER: return "NAS server error";
    case NAS_ERR_NAME: return "Name invalid";
    default: return code > 0 && code < 256 ? std::strerror(code) : "Unknown Error";
    }
}

std::string nas_share_norm_path(const char *path)
{
    std::string out;
    for (const char *p = path ? path : ""; *p; ++p) {
        const char c = *p == '\\' ? '/' : *p;
        if (c == '/' && (out.empty() || out.back() == '/'))
            continue;
        out += c;
    }
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

int nas_share_common_writefile(nas_share_ops_t *s, const char *local, const char *remote, const int *stop,
                               nas_share_rename_fn rename)
{
    if (!s || !local || !remote || !rename)
        return EINVAL;
    const uint64_t start_ms = vexa_time_tick_ms();
    const std::string final_name = nas_share_norm_path(remote);
    const std::string part_name = final_name + ".part";
    FdCloser in{::open(local, O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        KO_LOGE(kModule, "[writefile]: can not open %s: %s\n", local, std::strerror(errno));
        return NAS_ERR_SDCARD;
    }
    struct stat before;
    if (::fstat(in.fd, &before) != 0) {
        KO_LOGE(kModule, "[writefile]: can not stat %s: %s\n", local, std::strerror(errno));
        return NAS_ERR_SDCARD;
    }
    nas_share_file_t *out = nullptr;
    int rc = s->file_open(s, part_name.c_str(), 1, &out);
    if (rc != 0) {
        KO_LOGE(kModule, "[writefile]: upload %s, 0.0s, result: %d\n", final_name.c_str(), rc);
        return rc;
    }
    const size_t piece = s->max_buf(s);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[piece]);
    if (!buf)
        rc = ENOMEM;
    while (rc == 0) {
        if (stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0) {
            rc = kStopped;
            break;
        }
        const ssize_t got = ::read(in.fd, buf.get(), piece);
        if (got == 0) {
            KO_LOGD(kModule, "read file end.\n");
            if (!unchanged(in.fd, local, before)) {
                KO_LOGE(kModule, "[writefile]: %s changed while it was read\n", local);
                rc = NAS_ERR_SDCARD;
            }
            break;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            KO_LOGE(kModule, "read file err.\n");
            rc = NAS_ERR_SDCARD;
            break;
        }
        for (ssize_t done = 0; done < got && rc == 0;) {
            const ssize_t put = s->file_write(s, out, buf.get() + done, static_cast<size_t>(got - done));
            if (put <= 0)
                rc = put < 0 ? static_cast<int>(-put) : NAS_ERR_SERVER;
            else
                done += put;
        }
    }
    const int closed = s->file_close(s, out);
    if (rc == 0)
        rc = closed;
    if (rc == 0) {
        // SMB refuses to rename over an existing name.
        s->unlink(s, final_name.c_str());
        rc = rename(s, part_name.c_str(), final_name.c_str());
    }
    if (rc != 0)
        s->unlink(s, part_name.c_str());
    const uint64_t cost = vexa_time_tick_ms() - start_ms;
    KO_LOGI(kModule, "[writefile]: upload %s, %ld.%lds, result: %d\n", final_name.c_str(), static_cast<long>(cost / 1000),
            static_cast<long>(cost % 1000), rc);
    return rc;
}

bool nas_share_plain_name(const char *name)
{
    if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

bool nas_share_path_inside(const char *path)
{
    const std::string norm = nas_share_norm_path(path);
    for (size_t pos = 0; pos <= norm.size();) {
        const size_t end = std::min(norm.find('/', pos), norm.size());
        const std::string part = norm.substr(pos, end - pos);
        if (part == "." || part == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

int nas_share_common_rmdir_recursive(nas_share_ops_t *s, const char *path, const int *stop)
{
    if (!s || !path)
        return EINVAL;
    // Depth first without recursion: a tree as deep as the share allows must not take the caller's
    // stack, and each directory is removed once what it held is gone.
    struct Pending {
        std::string path;
        size_t depth;
        bool listed;
        size_t failed_before = SIZE_MAX; // when listed again: the failures before the last listing
    };
    std::vector<Pending> pending{{nas_share_norm_path(path), 0, false}};
    size_t seen = 0, failed = 0;
    int rc = 0;
    const auto fail = [&](int code) {
        ++failed;
        if (rc == 0)
            rc = code;
    };
    while (!pending.empty()) {
        if (stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0)
            return kStopped;
        // A directory listed in full, or whose last batch left something behind, is done.
        if (pending.back().listed || pending.back().failed_before < failed) {
            const std::string done = std::move(pending.back().path);
            pending.pop_back();
            if (done.empty())
                continue; // the share's root stays
            const int one = s->rmdir(s, done.c_str());
            if (one != 0)
                fail(one);
            continue;
        }
        const size_t self = pending.size() - 1;
        pending[self].listed = true;
        const std::string base = pending[self].path;
        const size_t depth = pending[self].depth;
        int err = 0;
        nas_share_dir_t *dir = s->opendir(s, base.empty() ? "\\" : base.c_str(), &err);
        if (!dir) {
            pending.pop_back();
            fail(err ? err : NAS_ERR_SERVER);
            continue;
        }
        std::vector<nas_share_entry_t> entries;
        nas_share_entry_t entry;
        int got = 0;
        while (entries.size() < kBatch && (got = s->readdir(s, dir, &entry)) == 1 && ++seen <= kMaxEntries)
            entries.push_back(entry);
        s->closedir(s, dir);
        // A batch at a time in memory: a full one means more to come, so the directory is listed
        // again once what this batch holds is gone.
        if (entries.size() == kBatch) {
            pending[self].listed = false;
            pending[self].failed_before = failed;
        }
        if (got < 0)
            fail(-got);
        if (seen > kMaxEntries) {
            KO_LOGE(kModule, "%s: more than %u entries under %s\n", __func__, static_cast<unsigned>(kMaxEntries), path);
            return rc ? rc : E2BIG;
        }
        for (const nas_share_entry_t &e : entries) {
            if (stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0)
                return kStopped;
            // A name that is no single entry would lead outside the tree.
            if (!nas_share_plain_name(e.name)) {
                KO_LOGE(kModule, "%s: skip entry \"%s\" of %s\n", __func__, e.name, base.c_str());
                fail(NAS_ERR_NAME);
                continue;
            }
            const std::string child = base.empty() ? e.name : base + "/" + e.name;
            if (e.kind != NAS_ENTRY_DIR) {
                const int one = s->unlink(s, child.c_str());
                if (one != 0)
                    fail(one);
            } else if (depth + 1 > kMaxDepth) {
                KO_LOGE(kModule, "%s: %s is more than %u levels deep\n", __func__, path, static_cast<unsigned>(kMaxDepth));
                fail(ELOOP);
            } else {
                pending.push_back(Pending{child, depth + 1, false});
            }
        }
    }
    return rc;
}

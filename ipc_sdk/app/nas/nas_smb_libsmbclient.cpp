// The SMB client table over libsmbclient: a context per connection (the credentials live in it, so
// two shares never see each other's), no automatic anonymous log-in, and the request time-out.
#include "app/nas/nas_smb_client.h"

#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

// Reported by lsc_max_io for every connection.
constexpr size_t kMaxIo = 1024 * 1024;

// Owned by the caller from lsc_connect until lsc_disconnect. The credentials are copied, so
// auth_cb can read them whenever the library asks.
struct Conn {
    SMBCCTX *ctx = nullptr;
    std::string url_base; // "smb://addr"
    std::string workgroup, user, pass;
    // Set by failed_on; decides whether free_conn frees the context on a background thread.
    bool lost = false; // the server stopped answering
};

// Called by the library for credentials: it finds the Conn through the context's user data and
// fills the three buffers; once free_conn has cleared that data it writes nothing.
void auth_cb(SMBCCTX *ctx, const char *, const char *, char *wg, int wglen, char *un, int unlen, char *pw,
             int pwlen)
{
    auto *conn = static_cast<Conn *>(smbc_getOptionUserData(ctx));
    if (!conn)
        return;
    // Copies at most size-1 bytes and always terminates; a size of 0 or less writes nothing.
    auto put = [](char *out, int size, const std::string &value) {
        if (size <= 0)
            return;
        std::strncpy(out, value.c_str(), static_cast<size_t>(size) - 1);
        out[size - 1] = '\0';
    };
    // An empty workgroup leaves the buffer as the library passed it.
    if (!conn->workgroup.empty())
        put(wg, wglen, conn->workgroup);
    put(un, unlen, conn->user);
    put(pw, pwlen, conn->pass);
}

// The library decodes "%XX" in a URL's path and ends the path at "?" (its options) or "#": such
// bytes in a name are escaped, or "keep?x/cam" would name the user's "keep".
std::string url(const Conn *conn, const char *path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = conn->url_base + "/";
    for (const char *p = path ? path : ""; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += *p;
        }
    }
    return out;
}

int errno_or(int fallback)
{
    // Callers zero errno just before each library call, so a leftover errno is never reported;
    // when the library set none, the fallback is used.
    return errno != 0 ? -errno : -fallback;
}

// The errno of a failed call, noting on the connection that its server is gone.
int failed_on(void *c, int fallback)
{
    // Only time-outs, resets and broken pipes mark the connection lost; other failures leave it
    // usable.
    const int rc = errno_or(fallback);
    if (rc == -ETIMEDOUT || rc == -ECONNRESET || rc == -EPIPE)
        static_cast<Conn *>(c)->lost = true;
    return rc;
}

// This build of the library exports no smbc_thread_posix, so its per-call state (talloc stack
// frames) is process-wide: every call into it is made under this one lock, whichever context.
std::mutex g_library_lock;
using LibraryHold = std::lock_guard<std::mutex>;

void free_conn(Conn *conn)
{
    // Both are read first because the record is deleted before the context is freed.
    SMBCCTX *ctx = conn->ctx;
    const bool lost = conn->lost;
    if (ctx) {
        LibraryHold hold(g_library_lock);
        // From here on auth_cb finds no Conn and never reads the credentials about to be deleted.
        smbc_setOptionUserData(ctx, nullptr); // the credentials go with the record
    }
    delete conn;
    if (!ctx)
        return;
    if (lost) {
        // Freeing closes the files and logs off, and waits about 3 s for a server that stopped
        // answering: that wait is not the caller's.
        std::thread([ctx] {
            LibraryHold hold(g_library_lock);
            smbc_free_context(ctx, 1);
        }).detach();
        return;
    }
    LibraryHold hold(g_library_lock);
    smbc_free_context(ctx, 1);
}

nas_smb_conn *lsc_connect(const nas_smb_login *login, const char *share, int *err)
{
    int dummy = 0;
    // err is optional; without it the code goes to a local.
    int &error = err ? *err : dummy;
    // addr must be non-empty; share may be "" for the server's share list but not null.
    if (!login || !login->addr || !*login->addr || !share) {
        error = -EINVAL;
        return nullptr;
    }
    auto *conn = new (std::nothrow) Conn;
    if (!conn) {
        error = -ENOMEM;
        return nullptr;
    }
    conn->url_base = std::string("smb://") + login->addr;
    conn->workgroup = login->workgroup ? login->workgroup : "";
    conn->user = login->user ? login->user : "";
    conn->pass = login->pass ? login->pass : "";
    // Held through setting up the context and the first request. Each failure path unlocks before
    // free_conn, which takes the same non-recursive lock again.
    std::unique_lock<std::mutex> context_hold(g_library_lock);
    conn->ctx = smbc_new_context();
    if (!conn->ctx) {
        context_hold.unlock();
        error = -ENOMEM;
        free_conn(conn);
        return nullptr;
    }
    smbc_setDebug(conn->ctx, 0);
    smbc_setOptionUserData(conn->ctx, conn);
    smbc_setFunctionAuthDataWithContext(conn->ctx, auth_cb);
    // Wrong credentials then fail the connect instead of ending in an anonymous session.
    smbc_setOptionNoAutoAnonymousLogin(conn->ctx, 1);
    smbc_setOptionUseCCache(conn->ctx, 0);
    smbc_setOptionUseKerberos(conn->ctx, 0);
    smbc_setPort(conn->ctx, static_cast<uint16_t>(login->port));
    // Applies to each request on this context.
    smbc_setTimeout(conn->ctx, login->timeout_ms);
    if (!smbc_init_context(conn->ctx)) {
        context_hold.unlock();
        error = errno_or(EIO);
        free_conn(conn);
        return nullptr;
    }
    // A stat of the share's root logs in and connects its tree; for "" (the server's share list) a
    // listing does.
    struct stat st;
    // Cleared so that errno_or sees only this request's failure.
    errno = 0;
    bool reached;
    if (*share) {
        reached = smbc_getFunctionStat(conn->ctx)(conn->ctx, url(conn, share).c_str(), &st) == 0;
    } else if (SMBCFILE *dir = smbc_getFunctionOpendir(conn->ctx)(conn->ctx, url(conn, "").c_str())) {
        smbc_getFunctionClosedir(conn->ctx)(conn->ctx, dir);
        reached = true;
    } else {
        reached = false;
    }
    if (!reached) {
        // errno is read before unlocking and freeing, which could change it.
        error = errno_or(EIO);
        context_hold.unlock();
        free_conn(conn);
        return nullptr;
    }
    error = 0;
    // The Conn itself is the opaque connection handed out; every later call casts it back with
    // as_conn.
    return reinterpret_cast<nas_smb_conn *>(conn);
}

Conn *as_conn(nas_smb_conn *c)
{
    return reinterpret_cast<Conn *>(c);
}

void lsc_disconnect(nas_smb_conn *c)
{
    if (c)
        free_conn(as_conn(c));
}

// Like every call below: library lock, errno cleared, one library call, and failure through
// failed_on. New folders get mode 0755.
int lsc_mkdir(nas_smb_conn *c, const char *path)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    return smbc_getFunctionMkdir(conn->ctx)(conn->ctx, url(conn, path).c_str(), 0755) < 0 ? failed_on(conn, EIO) : 0;
}

int lsc_rmdir(nas_smb_conn *c, const char *path)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    return smbc_getFunctionRmdir(conn->ctx)(conn->ctx, url(conn, path).c_str()) < 0 ? failed_on(conn, EIO) : 0;
}

int lsc_unlink(nas_smb_conn *c, const char *path)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    return smbc_getFunctionUnlink(conn->ctx)(conn->ctx, url(conn, path).c_str()) < 0 ? failed_on(conn, EIO) : 0;
}

int lsc_rename(nas_smb_conn *c, const char *from, const char *to)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    return smbc_getFunctionRename(conn->ctx)(conn->ctx, url(conn, from).c_str(), conn->ctx, url(conn, to).c_str()) < 0
               ? failed_on(conn, EIO)
               : 0;
}

int lsc_stat(nas_smb_conn *c, const char *path, nas_smb_stat_t *out)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    struct stat st;
    errno = 0;
    // out must not be null; only size, mtime and the directory flag are filled.
    if (smbc_getFunctionStat(conn->ctx)(conn->ctx, url(conn, path).c_str(), &st) < 0)
        return failed_on(conn, EIO);
    out->size = static_cast<uint64_t>(st.st_size);
    out->mtime = static_cast<int64_t>(st.st_mtime);
    out->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
    return 0;
}

nas_smb_file *lsc_open(nas_smb_conn *c, const char *path, int flags, int *err)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    // Files created here get mode 0644.
    SMBCFILE *file = smbc_getFunctionOpen(conn->ctx)(conn->ctx, url(conn, path).c_str(), flags, 0644);
    if (err)
        *err = file ? 0 : failed_on(conn, EIO);
    return reinterpret_cast<nas_smb_file *>(file);
}

ssize_t lsc_read(nas_smb_conn *c, nas_smb_file *f, void *buf, size_t len)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    const ssize_t n = smbc_getFunctionRead(conn->ctx)(conn->ctx, reinterpret_cast<SMBCFILE *>(f), buf, len);
    return n < 0 ? failed_on(conn, EIO) : n;
}

ssize_t lsc_write(nas_smb_conn *c, nas_smb_file *f, const void *buf, size_t len)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    const ssize_t n = smbc_getFunctionWrite(conn->ctx)(conn->ctx, reinterpret_cast<SMBCFILE *>(f), buf, len);
    return n < 0 ? failed_on(conn, EIO) : n;
}

int lsc_close(nas_smb_conn *c, nas_smb_file *f)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    return smbc_getFunctionClose(conn->ctx)(conn->ctx, reinterpret_cast<SMBCFILE *>(f)) < 0 ? failed_on(conn, EIO) : 0;
}

nas_smb_dir *lsc_opendir(nas_smb_conn *c, const char *path, int *err)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    SMBCFILE *dir = smbc_getFunctionOpendir(conn->ctx)(conn->ctx, url(conn, path).c_str());
    if (err)
        *err = dir ? 0 : failed_on(conn, EIO);
    return reinterpret_cast<nas_smb_dir *>(dir);
}

int lsc_readdir(nas_smb_conn *c, nas_smb_dir *d, nas_smb_entry *out)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    for (;;) {
        errno = 0;
        struct smbc_dirent *entry = smbc_getFunctionReaddir(conn->ctx)(conn->ctx, reinterpret_cast<SMBCFILE *>(d));
        // errno was cleared before the call, so the end of the listing (0) tells apart from a
        // failure (-errno).
        if (!entry)
            return errno != 0 ? -errno : 0;
        // namelen bounds the scan, since the name need not be terminated within it.
        const size_t len = strnlen(entry->name, entry->namelen);
        if ((len == 1 && entry->name[0] == '.') || (len == 2 && entry->name[0] == '.' && entry->name[1] == '.'))
            continue;
        int kind;
        if (entry->smbc_type == SMBC_FILE_SHARE)
            kind = NAS_SMB_ENTRY_SHARE;
        else if (entry->smbc_type == SMBC_DIR)
            kind = NAS_SMB_ENTRY_DIR;
        else if (entry->smbc_type == SMBC_FILE)
            kind = NAS_SMB_ENTRY_FILE;
        else
            continue; // printers, IPC$ and links are nothing to back up to
        // A name with no room left for its terminator in out->name is skipped, not cut short.
        if (len >= sizeof out->name)
            continue;
        std::memcpy(out->name, entry->name, len);
        out->name[len] = '\0';
        out->kind = kind;
        return 1;
    }
}

int lsc_closedir(nas_smb_conn *c, nas_smb_dir *d)
{
    Conn *conn = as_conn(c);
    LibraryHold hold(g_library_lock);
    errno = 0;
    return smbc_getFunctionClosedir(conn->ctx)(conn->ctx, reinterpret_cast<SMBCFILE *>(d)) < 0 ? failed_on(conn, EIO) : 0;
}

size_t lsc_max_io(nas_smb_conn *)
{
    return kMaxIo;
}

// Positional initialiser: the order must follow nas_smb_client's fields.
const nas_smb_client kClient = {
    "libsmbclient", lsc_connect, lsc_disconnect, lsc_mkdir,   lsc_rmdir,   lsc_unlink,
    lsc_rename,     lsc_stat,    lsc_open,       lsc_read,    lsc_write,   lsc_close,
    lsc_opendir,    lsc_readdir, lsc_closedir,   lsc_max_io,
};

} // namespace

// Every caller gets the same table; all per-connection state lives in each Conn.
const nas_smb_client *nas_smb_client_default(void)
{
    return &kClient;
}

// The sound file downloader on libcurl.
#include "zel_app_sdk/zel_tolk/zel_tolk_sound.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "zel_control/log/zel_log.h"
#include "zel_control/utils/zel_time.h"
#include "zel_sound_play.h"
#include "zelmar/zel_file.h"
#include "zelmar/zel_path.h"

namespace {

constexpr const char *TAG = "zel_tolk_sound";
constexpr const char *kDownloadDir = "/tmp/download/";
constexpr const char *kTempName = "tmp_file";
constexpr const char *kDefaultSound = "/mnt/data/sound/cn/error";
constexpr const char *kDefaultCopy = "dest_file";
constexpr const char *kCaFile = "/mnt/usr/ssl/certs/ca-certificates.crt";
// valid_name measures the joined path with the literal download directory (14 characters), so a
// name may have at most 113 characters: "/tmp/download/" plus 113 is 127.
constexpr size_t kMaxPath = 127;
constexpr int64_t kClockValidAfter = 1438992488;
// wait_for_clock sleeps 5 s at most this many times, so a download waits at most 105 s for the
// clock and then goes on whatever the time.
constexpr int kClockWaits = 21;
// CURLOPT_TIMEOUT bounds the whole transfer, connection and body together, not each read.
constexpr long kTransferTimeoutS = 300;
constexpr size_t kCopyBlock = 100;
// write_data stores a terminating NUL after at most this many characters, so its buffer must hold
// at least 1000000 bytes.
constexpr size_t kMaxText = 999999;

// The state of the one download that runs, guarded by `lock` for the whole download.
struct Download {
    std::mutex lock;
    // Created by sound_resource_download and released and cleared by download_file; the header
    // callback reads the status code through it.
    CURL *curl = nullptr;
    CURLcode result = CURLE_OK;
    // The open temporary file; while it is null the write callback accepts and drops the body.
    FILE *file = nullptr;
    long long written = 0;
    // -1 until a Content-Length header arrives; with no such header, any body length counts as
    // complete.
    long long expected = -1;
    // Set only by a short fwrite, so a disk error can be told apart from a refused or oversized
    // transfer.
    bool write_failed = false;
};
// The callbacks reach the download through this object rather than through libcurl's user pointer.
Download g_download;

// For example, "ring.mp3" passes, while "a/b", ".", "..", an empty string and null are refused.
bool valid_name(const char *name)
{
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strlen(kDownloadDir) + strlen(name) <= kMaxPath;
}

// A non-directory at the path gives false, and mkdir_recursive is then tried on it.
bool dir_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int make_download_dir(const std::string &dir)
{
    if (dir_exists(dir))
        return 0;
    std::string path = dir;
    // mkdir_recursive takes a non-const pointer, so a local copy is passed instead of the caller's
    // string.
    if (mkdir_recursive(&path[0], 0777) != 0) {
        ZEL_LOGE(TAG, "make DIR %s failed \n", dir.c_str());
        return -1;
    }
    return 0;
}

// libcurl calls this once per header line, and any return other than `n` aborts the transfer. Each
// line first checks the status: anything but 200 (or 0 before the status line is parsed), such as
// 404 or 302, ends the download.
size_t util_header_callback(char *buffer, size_t size, size_t nitems, void *)
{
    const size_t n = size * nitems;
    long code = 0;
    curl_easy_getinfo(g_download.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0 && code != 200) {
        ZEL_LOGE(TAG, "http code error: %ld\n", code);
        return 0;
    }
    static constexpr char kLength[] = "Content-Length:";
    // The name is matched without regard to case. The value is copied because the header is not
    // NUL-terminated, and strtoll skips the leading space and stops at "\r\n": "Content-Length:
    // 2048\r\n" gives 2048.
    if (n > sizeof kLength - 1 && strncasecmp(buffer, kLength, sizeof kLength - 1) == 0) {
        const std::string value(buffer + sizeof kLength - 1, n - (sizeof kLength - 1));
        g_download.expected = strtoll(value.c_str(), nullptr, 10);
        ZEL_LOGI(TAG, "file size= %d\n", static_cast<int>(g_download.expected));
        // An announced size over the limit ends the transfer before any body arrives.
        if (g_download.expected > SOUND_MAX_BYTES) {
            ZEL_LOGE(TAG, "a sound of %lld bytes is more than the speaker takes\n", g_download.expected);
            return 0;
        }
    }
    return n;
}

// A chunk that cannot be written whole fails the transfer: a cut file must never be taken as done.
size_t util_write_to_buffer(char *data, size_t size, size_t nmemb, void *)
{
    const size_t n = size * nmemb;
    if (!g_download.file)
        return n;
    // The file lies in RAM: a body past the largest sound the speaker takes ends the transfer.
    if (g_download.written + static_cast<long long>(n) > SOUND_MAX_BYTES) {
        ZEL_LOGE(TAG, "body past %d bytes, download ended\n", SOUND_MAX_BYTES);
        return 0;
    }
    if (fwrite(data, 1, n, g_download.file) != n) {
        ZEL_LOGE(TAG, "write %zu bytes failed: %m\n", n);
        g_download.write_failed = true;
        return 0;
    }
    g_download.written += static_cast<long long>(n);
    if (g_download.written == g_download.expected)
        ZEL_LOGI(TAG, "write file complete\n");
    return n;
}

// Flushes the temporary file to the card and closes it: true when every byte is stored.
bool finish_file(FILE *file)
{
    // fclose stands first in the && below, so it runs even when the flush or fsync failed, and the
    // FILE is always released.
    const bool stored = fflush(file) == 0 && fsync(fileno(file)) == 0;
    return fclose(file) == 0 && stored;
}

// Syncing the directory makes the rename itself durable. If the directory cannot be opened, this
// step is silently skipped.
void sync_dir(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The URL as logged: a signed URL carries its signature in the query, which stays out of the log.
std::string loggable(const char *url)
{
    return std::string(url, strcspn(url, "?#"));
}

void wait_for_clock()
{
    // The loop ends as soon as the wall clock passes kClockValidAfter, so with a correct clock it
    // does not sleep at all.
    for (int i = 0; i < kClockWaits && zel_time_wall_us() / 1000000 <= kClockValidAfter; ++i) {
        ZEL_LOGW(TAG, "time stamp is not correct ,sleep 5s\n");
        sleep(5);
    }
}

} // namespace

// This needs g_download.curl from curl_easy_init and the temporary file already open. The handle
// is always cleaned up and cleared here, so each call needs a fresh handle. The CURLcode is
// returned as an int, and CURLE_OK is 0.
extern "C" int download_file(const char *url)
{
    CURL *curl = g_download.curl;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, util_write_to_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, util_header_callback);
    const std::string ca = zel_path(kCaFile);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // A value of 2 makes the certificate's host name match the URL's host.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutS);
    // This keeps libcurl from using signals, which matters because the transfer runs in the
    // caller's thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    g_download.result = curl_easy_perform(curl);
    if (g_download.result == CURLE_OK) {
        ZEL_LOGI(TAG, "received %lld bytes\n", g_download.written);
    } else {
        ZEL_LOGE(TAG, "curl ended with error info: %d\n", g_download.result);
        ZEL_LOGE(TAG, "curl ended with error info: %s\n", curl_easy_strerror(g_download.result));
    }
    curl_easy_cleanup(curl);
    g_download.curl = nullptr;
    return g_download.result;
}

extern "C" int sound_resource_download(const char *url, const char *name)
{
    // A refused request returns before the lock is taken or anything on disk is touched.
    if (!url || !valid_name(name)) {
        ZEL_LOGE(TAG, "refused sound name %s\n", name ? name : "(null)");
        return -1;
    }
    const std::string dir = zel_path(kDownloadDir);
    const std::string temp = dir + kTempName;
    const std::string final_path = dir + name;
    if (make_download_dir(dir) != 0)
        return -1;
    // The lock is held until return, over the clock wait and the whole transfer, so a second
    // caller blocks until the first has finished.
    std::lock_guard<std::mutex> hold(g_download.lock);
    // The "w" mode truncates whatever an earlier failed download left behind, and "e" sets
    // close-on-exec.
    g_download.file = fopen(temp.c_str(), "we");
    if (!g_download.file) {
        ZEL_LOGE(TAG, " fail to open %s\n", temp.c_str());
        return -1;
    }
    g_download.written = 0;
    g_download.expected = -1;
    g_download.write_failed = false;
    wait_for_clock();
    // The handle is created only after the clock wait.
    g_download.curl = curl_easy_init();
    int ret = -1;
    if (!g_download.curl)
        ZEL_LOGE(TAG, "curl_easy_init failed\n");
    else
        ret = download_file(url);
    const std::string shown = loggable(url);
    ZEL_LOGI(TAG, "url = %s,download ret=%d\n", shown.c_str(), ret);
    FILE *file = g_download.file;
    // The file is cleared here, before it is closed, so the shared state never holds a closed
    // FILE.
    g_download.file = nullptr;
    // For example, expected 2048 with 1024 written is incomplete, while a response with no
    // Content-Length counts as complete at any length.
    const bool complete = g_download.expected < 0 || g_download.written == g_download.expected;
    // An empty body is no sound: the stored one stays rather than being replaced with nothing.
    if (!finish_file(file) || ret != CURLE_OK || g_download.write_failed || !complete || g_download.written == 0) {
        ZEL_LOGE(TAG, "download of %s failed, %s kept\n", shown.c_str(), final_path.c_str());
        unlink(temp.c_str()); // its RAM back at once
        return -1;
    }
    // The rename replaces the old sound in one step within the same directory, so readers see
    // either the old file or the new whole one.
    if (rename(temp.c_str(), final_path.c_str()) != 0) {
        ZEL_LOGE(TAG, "rename %s to %s failed: %m\n", temp.c_str(), final_path.c_str());
        unlink(temp.c_str());
        return -1;
    }
    sync_dir(dir);
    return 0;
}

extern "C" int cp_file(const char *from, const char *to)
{
    ZEL_LOGI(TAG, "cp_file \n");
    if (!from || !to) {
        ZEL_LOGE(TAG, " source or dest file path err\n");
        return -1;
    }
    struct stat st;
    // A missing source or an empty one (size 0) is refused before either file is opened.
    if (stat(from, &st) != 0 || st.st_size <= 0) {
        ZEL_LOGE(TAG, " file %s size is <= 0\n", from);
        return -1;
    }
    FILE *in = fopen(from, "re");
    if (!in) {
        ZEL_LOGE(TAG, "open %s in read mode failed \n", from);
        return -1;
    }
    FILE *out = fopen(to, "we");
    if (!out) {
        ZEL_LOGE(TAG, "open %s in write mode failed\n", to);
        fclose(in);
        return -1;
    }
    char block[kCopyBlock];
    bool ok = true;
    size_t n;
    // Copying stops at the first short write. A zero from fread means either end of file or a read
    // error.
    while (ok && (n = fread(block, 1, sizeof block, in)) > 0)
        ok = fwrite(block, 1, n, out) == n;
    // ferror tells a read error apart from the normal end of the file.
    ok = ok && !ferror(in);
    // Closing the output writes its buffered bytes, so a failure there fails the copy.
    ok = fclose(out) == 0 && ok;
    fclose(in);
    if (!ok) {
        ZEL_LOGE(TAG, "copy %s to %s failed\n", from, to);
        return -1;
    }
    ZEL_LOGI(TAG, "write over\n");
    return 0;
}

extern "C" int create_sound_dir(void)
{
    const std::string dir = zel_path(kDownloadDir);
    if (make_download_dir(dir) != 0)
        return -1;
    const std::string copy = dir + kDefaultCopy;
    // An existing dest_file is kept whatever it holds. The result of cp_file is ignored, so this
    // still returns 0 when the copy fails.
    if (access(copy.c_str(), F_OK) == 0) {
        ZEL_LOGI(TAG, "file exist\n");
        return 0;
    }
    cp_file(zel_path(kDefaultSound).c_str(), copy.c_str());
    return 0;
}

// A return of 0 makes libcurl end the transfer with an error.
extern "C" size_t write_data(void *ptr, size_t size, size_t nmemb, void *stream)
{
    const size_t n = size * nmemb;
    char *text = static_cast<char *>(stream);
    if (!ptr || !text)
        return 0;
    // The current length is found with strlen on every call, so `stream` must already be
    // NUL-terminated before the first chunk.
    const size_t have = strlen(text);
    // For example, with 999990 characters held, a 20-byte chunk is refused whole and nothing is
    // appended.
    if (have + n > kMaxText)
        return 0;
    memcpy(text + have, ptr, n);
    text[have + n] = '\0';
    return n;
}

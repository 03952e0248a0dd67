// The device token: import of the encrypted token file into the kv store, and reads and writes of
// the stored token and its type. Both are kept in one record, so that no cut between two writes can
// pair a token with another token's type; the two records of earlier versions are still read, and
// written for an earlier version after a downgrade. A copy of the combined record, written after
// those two, tells a token an earlier version wrote since from a write of this version cut short.
#include "common/kv/ko_device_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/kv/ko_kv.h"
#include "common/utils/ko_log.h"
#include "common/utils/vexa_mem.h"
#include "zelmar/zel_crypto.h"
#include "zelmar/zel_path.h"

namespace {

constexpr const char *kModule = "KO IPC";
constexpr const char *kSpace = "TOLK_IPC";
constexpr const char *kFile = "device.token";
constexpr char kFileKey[17] = "Tq7#vLp2!mZr9&Kx";
constexpr int kFileMax = 128;
// Reads repair the records, so reads and writes take turns.
std::mutex g_token_lock;
// The record: the type as 4 bytes, least significant first, then the token bytes.
constexpr const char *kRecordKey = "token_with_type";
constexpr int kTypeBytes = 4;
// The combined record the two records of earlier versions were last written from.
constexpr const char *kCopyKey = "token_with_type_copy";

// The token file's IV: the MD5 of its key text, built when a file is read.
int file_iv(uint8_t iv[ZEL_MD5_LEN])
{
    return zel_crypto_md5(kFileKey, 16, iv);
}

// The real location of "<dir>/device.token"; false when the device path is over 127 characters.
bool token_path(const char *dir, std::string *path)
{
    char device_path[128];
    const int n = snprintf(device_path, sizeof device_path, "%s/%s", dir, kFile);
    if (n < 0 || n >= static_cast<int>(sizeof device_path)) {
        KO_LOGE(kModule, "token path too long: %s\n", dir);
        return false;
    }
    *path = zel_path(device_path);
    return true;
}

int read_file(int fd, uint8_t *buf, int max)
{
    int got = 0;
    while (got < max) {
        const ssize_t r = read(fd, buf + got, static_cast<size_t>(max - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<int>(r);
    }
    return got;
}

// A token with its type, as one of the records holds it.
struct Token {
    std::string bytes;
    int32_t type = 0;
    bool operator==(const Token &o) const { return bytes == o.bytes && type == o.type; }
    bool operator!=(const Token &o) const { return !(*this == o); }
};

enum class Found { kYes, kAbsent, kError };

std::string encode(const Token &t)
{
    std::string record(kTypeBytes, '\0');
    const auto type = static_cast<uint32_t>(t.type);
    for (int i = 0; i < kTypeBytes; i++)
        record[i] = static_cast<char>(type >> (8 * i));
    return record + t.bytes;
}

// A combined record (`key`: the record or its copy), whose token is at most `size` bytes.
Found read_combined(const char *key, int size, Token *t)
{
    std::string record(kTypeBytes + static_cast<size_t>(size), '\0');
    const int n = ko_kv_get_value(kSpace, key, &record[0], static_cast<int>(record.size()));
    if (n == KO_KV_ERR_FETCH)
        return Found::kAbsent;
    if (n <= kTypeBytes)
        return Found::kError;
    uint32_t type = 0;
    for (int i = 0; i < kTypeBytes; i++)
        type |= static_cast<uint32_t>(static_cast<uint8_t>(record[i])) << (8 * i);
    t->type = static_cast<int32_t>(type);
    t->bytes.assign(record, kTypeBytes, static_cast<size_t>(n - kTypeBytes));
    return Found::kYes;
}

// The two records an earlier version writes, or kAbsent when either is missing or unreadable.
Found read_pair(int size, Token *t)
{
    std::string token(static_cast<size_t>(size), '\0');
    const int len = ko_kv_get_value(kSpace, "token", &token[0], size);
    int32_t type = 0;
    if (len < 1 || ko_kv_get_value(kSpace, "token_type", reinterpret_cast<char *>(&type), sizeof type) !=
                       static_cast<int>(sizeof type))
        return Found::kAbsent;
    t->bytes.assign(token, 0, static_cast<size_t>(len));
    t->type = type;
    return Found::kYes;
}

// Brings the records to `t`, writing only those that differ, in this order: the combined record, the
// two records an earlier version reads, then the copy of the combined record they were written from.
// A cut leaves the combined record whole and its copy behind it, which tells the reader that the two
// earlier records are this version's own, unfinished. false when the combined record is not stored.
bool store_records(const Token &t, bool combined_ok, bool pair_ok, bool copy_ok)
{
    const std::string record = encode(t);
    if (!combined_ok &&
        ko_kv_set_value(kSpace, kRecordKey, record.data(), static_cast<int>(record.size())) != 0)
        return false;
    if (!pair_ok && (ko_kv_set_value(kSpace, "token", t.bytes.data(), static_cast<int>(t.bytes.size())) != 0 ||
                     ko_kv_set_value(kSpace, "token_type", &t.type, sizeof t.type) != 0)) {
        KO_LOGE(kModule, "device token not kept for an earlier version\n");
        return true;
    }
    if (!copy_ok && ko_kv_set_value(kSpace, kCopyKey, record.data(), static_cast<int>(record.size())) != 0)
        KO_LOGE(kModule, "device token not kept for an earlier version\n");
    return true;
}

// Stores the token and its type. An empty token is refused.
bool store_token(const char *token, int length, int token_type)
{
    if (length < 1)
        return false;
    return store_records(Token{std::string(token, static_cast<size_t>(length)), token_type}, false, false, false);
}

// The newest of the records. The combined record holds this version's writes; an earlier version
// (after a downgrade) writes only the two records it knows. The copy is written last, so:
//  - copy equal to the combined record: this version's last write was whole, and two earlier records
//    that differ from it were written later, by an earlier version;
//  - copy behind: a write of this version was cut; its earlier records still hold the copy's token or
//    already the new token, unless an earlier version wrote them since;
//  - no copy: the records of a version that kept no copy, whose combined record was written first.
Token newest(const Token &combined, Found copy_found, const Token &copy, Found pair_found, const Token &pair)
{
    if (pair_found != Found::kYes || copy_found != Found::kYes)
        return combined;
    if (copy == combined)
        return pair;
    if (pair == copy || pair.bytes == combined.bytes)
        return combined;
    return pair;
}

// The stored token into `token` (at most `size` bytes) and its type: the token length, or 0. Records
// left behind by a cut write or by an earlier version are brought to the token read.
int load_token(char *token, int size, int *token_type)
{
    Token combined, copy, pair;
    const Found combined_found = read_combined(kRecordKey, size, &combined);
    if (combined_found == Found::kError)
        return 0;
    const Found pair_found = read_pair(size, &pair);
    if (combined_found == Found::kAbsent) {
        if (pair_found != Found::kYes)
            return 0;
        combined = pair;
    } else {
        const Found copy_found = read_combined(kCopyKey, size, &copy);
        const Token newer = newest(combined, copy_found, copy, pair_found, pair);
        const bool pair_ok = pair_found == Found::kYes && pair == newer;
        const bool copy_ok = copy_found == Found::kYes && copy == newer;
        if (!pair_ok || !copy_ok || newer != combined)
            store_records(newer, newer == combined, pair_ok, copy_ok);
        combined = newer;
    }
    *token_type = combined.type;
    memcpy(token, combined.bytes.data(), combined.bytes.size());
    return static_cast<int>(combined.bytes.size());
}

// Decrypts the token file into `token`; the token length, or -1 (the file stays).
int import_file(const std::string &path, char *token, int size, int *token_type)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KO_LOGE(kModule, "fopen token file error : %s\n", strerror(errno));
        return -1;
    }
    uint8_t cipher[kFileMax];
    const int n = read_file(fd, cipher, kFileMax);
    const int read_errno = errno;
    close(fd);
    if (n < 0) {
        KO_LOGE(kModule, "system call err:%s, errno:%s\n", "read", strerror(read_errno));
        return -1;
    }
    if (n == 0 || n % 16 != 0) {
        KO_LOGE(kModule, "AES_set_decrypt_key len error:%d\n", n);
        return -1;
    }
    auto *plain = static_cast<uint8_t *>(vexa_malloc(static_cast<size_t>(n) + 1));
    if (!plain) {
        KO_LOGE(kModule, "system call err:%s, errno:%s\n", "malloc", strerror(ENOMEM));
        return -1;
    }
    uint8_t iv[ZEL_MD5_LEN];
    if (file_iv(iv) != 0 || zel_crypto_aes128_cbc_decrypt(reinterpret_cast<const uint8_t *>(kFileKey), iv, cipher,
                                                         plain, static_cast<size_t>(n)) != 0) {
        KO_LOGE(kModule, "AES_set_deccrypt_key error\n");
        vexa_free(plain);
        return -1;
    }
    const size_t text = strnlen(reinterpret_cast<char *>(plain), static_cast<size_t>(n));
    const int len = static_cast<int>(text < static_cast<size_t>(size - 1) ? text : static_cast<size_t>(size - 1));
    memcpy(token, plain, static_cast<size_t>(len));
    token[len] = 0;
    memset(plain, 0, static_cast<size_t>(n));
    vexa_free(plain);
    *token_type = 0;
    if (!store_token(token, len, 0)) {
        KO_LOGE(kModule, "save device token fail\n");
        return -1;
    }
    if (remove(path.c_str()) != 0)
        KO_LOGE(kModule, "system call err:%s, errno:%s\n", "remove", strerror(errno));
    return len;
}

} // namespace

int token_read(const char *dir, char *token, int size, int *token_type)
{
    if (!dir || !token || !token_type || size <= 0)
        return -1;
    std::string path;
    if (!token_path(dir, &path))
        return -1;
    std::lock_guard<std::mutex> lock(g_token_lock);
    if (access(path.c_str(), F_OK) == 0)
        return import_file(path, token, size, token_type);

    KO_LOGW(kModule, "token file  %s not found\n", path.c_str());
    const int len = load_token(token, size, token_type);
    if (len > 0)
        return len;
    KO_LOGE(kModule, "get device token fail\n");
    return 0;
}

int token_write(const char *dir, const char *token, int length, int token_type)
{
    if (!dir || !token || length < 1)
        return -1;
    std::string path;
    if (!token_path(dir, &path))
        return -1;
    std::lock_guard<std::mutex> lock(g_token_lock);
    if (access(path.c_str(), F_OK) == 0) {
        KO_LOGI(kModule, "del device token file\n");
        if (remove(path.c_str()) != 0)
            KO_LOGE(kModule, "system call err:%s, errno:%s\n", "remove", strerror(errno));
        KO_LOGI(kModule, "remove token file %s\n", path.c_str());
    }
    if (!store_token(token, length, token_type)) {
        KO_LOGE(kModule, "save device token fail\n");
        return -1;
    }
    return 0;
}

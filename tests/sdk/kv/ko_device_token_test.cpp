// The device token: import of a token file made with the openssl CLI, and reads and writes through
// the kv store, also cut by a kill.
#include "common/kv/ko_device_token.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "common/kv/ko_kv.h"
#include "common/kv/ko_kv_engine_hooks.h"
#include "ko_kv_test_util.h"
#include "zel_test_support.h"

using kvtest::Store;

namespace {

constexpr const char *kKeyText = "Tq7#vLp2!mZr9&Kx";

std::string hex(const std::string &bytes)
{
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Encrypts `plain` (a multiple of 16 bytes) into the token file as a token writer would: the key text
// as key, its MD5 as IV, no padding.
void write_token_file(const Store &s, const std::string &plain)
{
    const std::string dir = s.root().dir();
    s.write(dir + "/plain.bin", plain);
    std::string iv;
    ASSERT_EQ(zeltest::run_command("printf '%s' '" + std::string(kKeyText) +
                                       "' | openssl dgst -md5 -r | cut -c1-32",
                                   &iv),
              0);
    iv.resize(32);
    ASSERT_EQ(zeltest::run_command("openssl enc -aes-128-cbc -nopad -K " + hex(kKeyText) + " -iv " + iv + " -in " +
                                   dir + "/plain.bin -out " + s.root().path("/mnt/data/device.token")),
              0);
}

int g_stores_before_kill = 0;

int store_then_die(ko_kv_engine_db *db, const void *k, int kl, const void *v, int64_t l)
{
    if (g_stores_before_kill-- == 0)
        _exit(9);
    return ko_kv_engine_sqlite()->store(db, k, kl, v, l);
}

// Runs `step` in a child that dies just before the kv engine's `at`-th store (from 0) to a file;
// false when the step ended before it.
bool killed_at_store(int at, const std::function<void()> &step)
{
    const pid_t pid = fork();
    if (pid == 0) {
        static const ko_kv_engine_ops *real = ko_kv_engine_sqlite();
        static const ko_kv_engine_ops dying = {real->open, real->fetch, store_then_die, real->remove, real->close,
                                               real->generation};
        g_stores_before_kill = at;
        ko_kv_engine_set(&dying);
        step();
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return WEXITSTATUS(status) == 9;
}

// The token this image reads, then the one an earlier image reads from its two records.
std::pair<std::string, int> read_now()
{
    char token[64];
    int type = -1;
    const int n = token_read("/mnt/data", token, sizeof token, &type);
    return {n > 0 ? std::string(token, static_cast<size_t>(n)) : std::string(), type};
}

std::pair<std::string, int> read_by_earlier_image()
{
    char token[64];
    int32_t type = -1;
    const int n = ko_kv_get_value("TOLK_IPC", "token", token, sizeof token);
    if (ko_kv_get_value("TOLK_IPC", "token_type", reinterpret_cast<char *>(&type), sizeof type) != 4)
        type = -1;
    return {n > 0 ? std::string(token, static_cast<size_t>(n)) : std::string(), type};
}

void write_as_earlier_image(const std::string &token, int32_t type)
{
    ASSERT_EQ(ko_kv_set_value("TOLK_IPC", "token", token.data(), static_cast<int>(token.size())), 0);
    ASSERT_EQ(ko_kv_set_value("TOLK_IPC", "token_type", &type, sizeof type), 0);
}

} // namespace

TEST(DeviceToken, FileIsImportedIntoTheStoreAndRemoved)
{
    Store s;
    write_token_file(s, std::string("abc") + std::string(13, '\0'));
    char token[64];
    int type = 7;
    EXPECT_EQ(token_read("/mnt/data", token, sizeof token, &type), 3);
    EXPECT_STREQ(token, "abc");
    EXPECT_EQ(type, 0);
    EXPECT_FALSE(s.root().exists("/mnt/data/device.token"));
    // From now on the token comes from the store, also after a restart.
    s.restart();
    memset(token, 0, sizeof token);
    type = 7;
    EXPECT_EQ(token_read("/mnt/data", token, sizeof token, &type), 3);
    EXPECT_EQ(std::string(token, 3), "abc");
    EXPECT_EQ(type, 0);
}

TEST(DeviceToken, BadFileIsRefusedAndKept)
{
    Store s;
    s.root().write_file("/mnt/data/device.token", std::string(20, 'x'));
    char token[64];
    int type = 0;
    EXPECT_EQ(token_read("/mnt/data", token, sizeof token, &type), -1);
    EXPECT_TRUE(s.root().exists("/mnt/data/device.token"));
    // A file that decrypts to nothing but zero bytes has no token to store: refused, kept.
    write_token_file(s, std::string(16, '\0'));
    EXPECT_EQ(token_read("/mnt/data", token, sizeof token, &type), -1);
    EXPECT_TRUE(s.root().exists("/mnt/data/device.token"));
}

TEST(DeviceToken, NoFileAndNoStoredTokenReadsZero)
{
    Store s;
    char token[64];
    int type = 0;
    EXPECT_EQ(token_read("/mnt/data", token, sizeof token, &type), 0);
    EXPECT_EQ(token_read(nullptr, token, sizeof token, &type), -1);
    EXPECT_EQ(token_read("/mnt/data", token, 0, &type), -1);
    EXPECT_EQ(token_read("/mnt/data", token, sizeof token, nullptr), -1);
}

TEST(DeviceToken, WriteReplacesTheTokenAndRemovesAnOldFile)
{
    Store s;
    write_token_file(s, std::string("old-token") + std::string(7, '\0'));
    const std::string binary("\x01\x00\xfe\x7f\x10\x20\x30\x40", 8);
    EXPECT_EQ(token_write("/mnt/data", binary.data(), static_cast<int>(binary.size()), 1), 0);
    EXPECT_FALSE(s.root().exists("/mnt/data/device.token"));
    char token[64];
    int type = 0;
    EXPECT_EQ(token_read("/mnt/data", token, sizeof token, &type), 8);
    EXPECT_EQ(std::string(token, 8), binary);
    EXPECT_EQ(type, 1);
    // An earlier image (after a downgrade) reads the two records it wrote itself.
    int32_t earlier_type = 0;
    EXPECT_EQ(ko_kv_get_value("TOLK_IPC", "token", token, sizeof token), 8);
    EXPECT_EQ(std::string(token, 8), binary);
    EXPECT_EQ(ko_kv_get_value("TOLK_IPC", "token_type", reinterpret_cast<char *>(&earlier_type), sizeof earlier_type),
              4);
    EXPECT_EQ(earlier_type, 1);
    EXPECT_EQ(token_write("/mnt/data", "x", 0, 0), -1);
    EXPECT_EQ(token_write(nullptr, "x", 1, 0), -1);
}

// A writer alternates a text token (type 0) and a binary one (type 1), each carrying its number, and
// is killed at a random moment: the token read back is always one whole write. It starts on a card
// that holds a token in the two records of earlier versions.
TEST(DeviceToken, AKillDuringAWriteLeavesOneWholeTokenAndEarlierCardsAreRead)
{
    Store s;
    const int32_t old_type = 1;
    ASSERT_EQ(ko_kv_set_value("TOLK_IPC", "token", "\x05\x06", 2), 0);
    ASSERT_EQ(ko_kv_set_value("TOLK_IPC", "token_type", &old_type, sizeof old_type), 0);
    char token[64];
    int type = 0;
    ASSERT_EQ(token_read("/mnt/data", token, sizeof token, &type), 2);
    EXPECT_EQ(std::string(token, 2), "\x05\x06");
    EXPECT_EQ(type, 1);

    auto numbered = [](long i) {
        return i % 2 ? std::string("\x01\x00", 2) + std::to_string(i) : "text-" + std::to_string(i);
    };
    std::mt19937 rng(4711);
    for (int round = 0; round < 12; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (long i = 1;; ++i) {
                const std::string t = numbered(i);
                if (token_write("/mnt/data", t.data(), static_cast<int>(t.size()), static_cast<int>(i % 2)) != 0)
                    _exit(2);
            }
        }
        usleep(static_cast<useconds_t>(20000 + rng() % 60000));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;
        s.restart();
        const int n = token_read("/mnt/data", token, sizeof token, &type);
        ASSERT_GT(n, 0) << "round " << round;
        const std::string got(token, static_cast<size_t>(n));
        if (got == "\x05\x06")
            continue;  // killed before its first write was kept
        const bool text = got.rfind("text-", 0) == 0;
        EXPECT_TRUE(text || got.rfind(numbered(1).substr(0, 2), 0) == 0) << "round " << round;
        EXPECT_EQ(type, text ? 0 : 1) << "round " << round << ": a token with another write's type";
    }
}

// Upgrade, downgrade, a new token written by the earlier image, upgrade again: the new token is read,
// also when the upgraded image is killed at any step of bringing its own record up to date.
TEST(DeviceToken, ATokenAnEarlierImageWroteAfterADowngradeIsReadAfterTheUpgrade)
{
    Store s;
    ASSERT_EQ(token_write("/mnt/data", "first-token", 11, 1), 0);
    write_as_earlier_image("second-token", 2);
    bool killed = true;
    for (int at = 0; killed; ++at) {
        killed = killed_at_store(at, [] { read_now(); });
        s.restart();
        EXPECT_EQ(read_now(), std::make_pair(std::string("second-token"), 2)) << "killed at store " << at;
        EXPECT_EQ(read_by_earlier_image(), std::make_pair(std::string("second-token"), 2));
        if (!killed)
            break;
        // Back to the records as the earlier image left them, for the next kill point.
        ASSERT_EQ(token_write("/mnt/data", "first-token", 11, 1), 0);
        write_as_earlier_image("second-token", 2);
    }
    // Once more the other way round: this image's next token wins over the earlier image's.
    ASSERT_EQ(token_write("/mnt/data", "third-token", 11, 3), 0);
    s.restart();
    EXPECT_EQ(read_now(), std::make_pair(std::string("third-token"), 3));
}

// A write killed before each of its stores to a file leaves one whole token, the old or the new one,
// and after the next start the earlier image's two records hold that same token.
TEST(DeviceToken, AKillAtEachWriteStepLeavesOneWholeTokenForBothImages)
{
    Store s;
    ASSERT_EQ(token_write("/mnt/data", "token-0", 7, 0), 0);
    auto before = std::make_pair(std::string("token-0"), 0);
    bool killed = true;
    for (int at = 0; killed; ++at) {
        const std::string next = "token-" + std::to_string(at + 1);
        const int type = (at + 1) % 2;
        killed = killed_at_store(at, [&] { token_write("/mnt/data", next.data(), static_cast<int>(next.size()), type); });
        s.restart();
        const auto now = read_now();
        EXPECT_TRUE(now == before || now == std::make_pair(next, type)) << "killed at store " << at << ": " << now.first
                                                                         << " type " << now.second;
        EXPECT_EQ(read_by_earlier_image(), now) << "killed at store " << at;
        if (!killed) {
            EXPECT_EQ(now, std::make_pair(next, type));
        }
        before = now;
    }
}

// The device token: import of a token file made with the openssl CLI, and reads and writes through
// the kv store, also cut by a kill.
#include "common/kv/ko_device_token.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "common/kv/ko_kv.h"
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

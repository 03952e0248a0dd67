// The SDK logger: line format, level filter, the file window (dropping whole lines, restart
// after the earlier text), the nearly-full status and the safety backup.
#include "common/utils/ko_log.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "zel_test_support.h"

namespace {

ko_log_param make_param(uint32_t level, uint32_t output, uint32_t size = 8192)
{
    ko_log_param p{};
    p.level = level;
    p.output = output;
    // file_path is a fixed char array in ko_log_param, so strcpy fills it in place; make_param is
    // the only place the tests choose the log file's name.
    std::strcpy(p.file_path, "/tmp/tolk_log.txt");
    p.file_size = size;
    return p;
}

// The file's text: everything before the zero padding.
std::string file_text(const zeltest::TempRoot &root)
{
    const std::string all = root.read_file("/tmp/tolk_log.txt");
    // find returns npos when the file holds no zero byte, and substr(0, npos) then keeps the whole
    // file, so a file without padding reads as all text.
    return all.substr(0, all.find('\0'));
}

} // namespace

TEST(KoLog, LineCarriesLevelTimeModuleFileAndLine)
{
    zeltest::TempRoot root;
    const ko_log_param p = make_param(KO_LOG_INFO, KO_LOG_OUT_CONSOLE | KO_LOG_OUT_FILE);
    ASSERT_EQ(ko_log_init(&p), 0);
    // Capture starts before the call so the console copy is caught; rfind(x, 0) == 0 is a
    // starts-with test, so the error line must open with the red escape and carry the reset after
    // it.
    testing::internal::CaptureStdout();
    ko_log(KO_LOG_ERROR, "/a/b/kv_store.cpp", "KO KV", "fn", 42, "value %d\n", 7);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.rfind("\033[31m", 0), 0u);
    EXPECT_NE(console.find("\033[0m"), std::string::npos);

    const std::string text = file_text(root);
    // regex_match must match the whole text, so the file holds exactly this one line: level
    // letter, a field of four digits and a time with milliseconds, the module, the base name of
    // the path with "/a/b/" dropped, the line number 42, then the formatted message.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[E\]\[\d{4} \d\d:\d\d:\d\d\.\d{3}\]\[KO KV\]\[kv_store\.cpp:42\]value 7\n)")))
        << text;
    // The function name handed in as "fn" is not written to the file.
    EXPECT_EQ(text.find("fn"), std::string::npos);
    EXPECT_EQ(ko_log_deinit(), 0);
}

TEST(KoLog, LevelFilterAndLevelZeroKeepsFileEmpty)
{
    zeltest::TempRoot root;
    ko_log_param p = make_param(KO_LOG_INFO, KO_LOG_OUT_CONSOLE | KO_LOG_OUT_FILE);
    ASSERT_EQ(ko_log_init(&p), 0);
    testing::internal::CaptureStdout();
    // A debug line is below the INFO level, so neither stdout nor the file receives anything.
    KO_LOGD("KO T", "hidden\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(file_text(root), "");
    ASSERT_EQ(ko_log_deinit(), 0);

    // With the level set to KO_LOG_DEBUG, which the message calls level 0, even an error line
    // leaves the file empty.
    p = make_param(KO_LOG_DEBUG, KO_LOG_OUT_FILE);
    ASSERT_EQ(ko_log_init(&p), 0);
    KO_LOGE("KO T", "not in the file at level 0\n");
    EXPECT_EQ(file_text(root), "");
    ASSERT_EQ(ko_log_deinit(), 0);
}

TEST(KoLog, BareMessagesBeforeInitAndRefusedStarts)
{
    zeltest::TempRoot root;
    testing::internal::CaptureStdout();
    // Before any init the macro prints only the formatted message to stdout, with no bracketed
    // prefix.
    KO_LOGD("KO T", "plain %s\n", "text");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain text\n");

    // 8191 is one byte under the 8192 the other tests use; init refuses it with -1 and names the
    // size on stderr.
    ko_log_param p = make_param(KO_LOG_INFO, KO_LOG_OUT_FILE, 8191);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ko_log_init(&p), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("log buffer too small 8191"), std::string::npos);
    // Level 5 is refused like a null param; deinit with no running logger returns -1 and the
    // status reads 0.
    p = make_param(5, KO_LOG_OUT_CONSOLE);
    EXPECT_EQ(ko_log_init(nullptr), -1);
    EXPECT_EQ(ko_log_init(&p), -1);
    EXPECT_EQ(ko_log_deinit(), -1);
    EXPECT_EQ(ko_log_file_status_get(), 0);
}

TEST(KoLog, FullWindowDropsWholeLinesFromTheFront)
{
    zeltest::TempRoot root;
    const ko_log_param p = make_param(KO_LOG_INFO, KO_LOG_OUT_FILE);
    ASSERT_EQ(ko_log_init(&p), 0);
    // 2000 lines of several dozen bytes each add up to far more than the 8192-byte window, so the
    // oldest lines must have been dropped.
    for (int i = 0; i < 2000; ++i)
        KO_LOGI("KO T", "line %04d %s\n", i, "padding padding padding");
    const std::string all = root.read_file("/tmp/tolk_log.txt");
    // The file is a whole number of 4096-byte blocks, at least the window long, and the text ends
    // before the file does, so zero padding follows it.
    EXPECT_EQ(all.size() % 4096, 0u);
    EXPECT_GE(all.size(), 8192u);
    const std::string text = file_text(root);
    EXPECT_LT(text.size(), all.size());
    // Only zeros behind the text, and the text is whole lines ending with the newest.
    EXPECT_EQ(all.find_first_not_of('\0', text.size()), std::string::npos);
    EXPECT_EQ(text.rfind("[I]", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("line 1999 "), std::string::npos);
    EXPECT_EQ(text.find("line 0000 "), std::string::npos);
    // Because the text ends with a newline, each find succeeds and the last step lands exactly on
    // text.size(). Every line start must read "[I]", which shows the front was cut at a newline,
    // and more than 50 whole lines must survive.
    size_t lines = 0;
    for (size_t pos = 0; pos < text.size(); pos = text.find('\n', pos) + 1, ++lines)
        EXPECT_EQ(text.compare(pos, 3, "[I]"), 0) << pos;
    EXPECT_GT(lines, 50u);
    ASSERT_EQ(ko_log_deinit(), 0);
}

TEST(KoLog, RestartWritesAfterTheEarlierText)
{
    zeltest::TempRoot root;
    const ko_log_param p = make_param(KO_LOG_INFO, KO_LOG_OUT_FILE);
    ASSERT_EQ(ko_log_init(&p), 0);
    // A second init with the same param appends after the first run's text instead of overwriting
    // it.
    KO_LOGI("KO T", "first run\n");
    ASSERT_EQ(ko_log_deinit(), 0);
    ASSERT_EQ(ko_log_init(&p), 0);
    KO_LOGI("KO T", "second run\n");
    ASSERT_EQ(ko_log_deinit(), 0);
    const std::string text = file_text(root);
    const size_t first = text.find("first run\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("second run\n", first), std::string::npos);
}

// The log file lives on /tmp, a small tmpfs that others fill and anyone may truncate: a file that
// loses its storage under the logger, or a /tmp full at start, costs lines at most, never the
// process.
TEST(KoLog, LogFileThatLosesItsStorageNeverKillsTheProcess)
{
    // The threadsafe style re-executes the test binary for each child, so the child starts with no
    // logger running and no threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zeltest::TempRoot root;
    const ko_log_param p = make_param(KO_LOG_INFO, KO_LOG_OUT_FILE | KO_LOG_OUT_CONSOLE, 102400);
    auto log_lines = [] {
        for (int i = 0; i < 400; ++i)
            KO_LOGI("KO T", "line %04d %s\n", i, "padding padding padding padding padding");
    };
    // The child truncates the file to zero length right after init, then logs 400 lines; it must
    // exit with code 0, so ending through a signal or a failing deinit fails the test.
    EXPECT_EXIT(
        {
            if (ko_log_init(&p) != 0 || truncate(root.path("/tmp/tolk_log.txt").c_str(), 0) != 0)
                std::exit(1);
            log_lines();
            std::exit(ko_log_deinit() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");

    // unshare and mount below need root, so the second half is skipped for other users.
    if (geteuid() != 0)
        GTEST_SKIP() << "a tmpfs of its own needs root";
    // The child gets its own mount namespace, marks / private so the new tmpfs does not reach the
    // host, and mounts a 256k tmpfs on the root's /tmp; exit code 2 marks a failed setup. The
    // newest line must still be in the file after the fill, and a later init on a full /tmp with
    // the file removed must return 0 with the status still 0.
    EXPECT_EXIT(
        {
            const std::string tmp = root.path("/tmp");
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=256k") != 0)
                std::exit(2);
            if (ko_log_init(&p) != 0)
                std::exit(1);
            // Cloud clips fill /tmp after the logger started.
            auto fill = [&](const char *name) {
                FILE *clip = std::fopen((tmp + name).c_str(), "w");
                const std::string block(1024, 'c');
                // Writes 1024-byte blocks, flushing each, until a write or flush fails, which on
                // the 256k tmpfs means it is full; the stream is left open.
                while (clip && std::fwrite(block.data(), 1, block.size(), clip) == block.size() &&
                       std::fflush(clip) == 0) {
                }
                return clip != nullptr;
            };
            if (!fill("/clip1.mp4"))
                std::exit(1);
            log_lines();
            if (root.read_file("/tmp/tolk_log.txt").find("line 0399 ") == std::string::npos || ko_log_deinit() != 0)
                std::exit(1);
            // A start on the full /tmp runs without its file.
            std::remove((tmp + "/tolk_log.txt").c_str());
            if (!fill("/clip2.mp4") || ko_log_init(&p) != 0)
                std::exit(1);
            log_lines();
            std::exit(ko_log_file_status_get() == 0 && ko_log_deinit() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(KoLog, NearlyFullStatusAndSafetyBackup)
{
    zeltest::TempRoot root;
    const ko_log_param p = make_param(KO_LOG_INFO, KO_LOG_OUT_FILE);
    ASSERT_EQ(ko_log_init(&p), 0);
    EXPECT_EQ(ko_log_file_status_get(), 0);
    // Each line adds 99 x's and a newline plus its prefix, so the text grows in equal steps until
    // the status flips; the 1000-iteration limit ends a status that never turns 1.
    const std::string chunk(99, 'x');
    size_t before = 0;
    for (int i = 0; ko_log_file_status_get() == 0; ++i) {
        before = file_text(root).size();
        KO_LOGI("KO T", "%s\n", chunk.c_str());
        ASSERT_LT(i, 1000);
    }
    // It turns 1 with the line that brings the text to the window length less 2048 bytes.
    EXPECT_LT(before, 8192u - 2048u);
    EXPECT_GE(file_text(root).size(), 8192u - 2048u);
    // The backup holds the text without the zero padding, and taking it returns the status to 0; a
    // path in a missing directory gives -1, and so does a backup after deinit.
    ASSERT_EQ(ko_log_file_safety_backup("/tmp/tolk_log_backup.txt"), 0);
    EXPECT_EQ(ko_log_file_status_get(), 0);
    EXPECT_EQ(root.read_file("/tmp/tolk_log_backup.txt"), file_text(root));
    EXPECT_EQ(ko_log_file_safety_backup("/no/such/dir/backup.txt"), -1);
    ASSERT_EQ(ko_log_deinit(), 0);
    EXPECT_EQ(ko_log_file_safety_backup("/tmp/tolk_log_backup.txt"), -1);
}

TEST(KoLog, ParamSetMovesTheFileAndChangesTheLevel)
{
    zeltest::TempRoot root;
    ko_log_param p = make_param(KO_LOG_INFO, KO_LOG_OUT_FILE);
    ko_log_param got{};
    // param_set before init is refused.
    EXPECT_EQ(ko_log_param_set(&p), -1);
    ASSERT_EQ(ko_log_init(&p), 0);
    std::strcpy(p.file_path, "/tmp/other_log.txt");
    p.level = KO_LOG_WARN;
    // The new path and level take effect at once: the INFO line is filtered out by WARN and the
    // WARN line lands in the new file.
    ASSERT_EQ(ko_log_param_set(&p), 0);
    ASSERT_EQ(ko_log_param_get(&got), 0);
    EXPECT_STREQ(got.file_path, "/tmp/other_log.txt");
    EXPECT_EQ(got.level, static_cast<uint32_t>(KO_LOG_WARN));
    KO_LOGI("KO T", "below\n");
    KO_LOGW("KO T", "moved\n");
    const std::string other = root.read_file("/tmp/other_log.txt");
    EXPECT_NE(other.find("moved"), std::string::npos);
    EXPECT_EQ(other.find("below"), std::string::npos);
    EXPECT_EQ(ko_log_param_get(nullptr), -1);
    ASSERT_EQ(ko_log_deinit(), 0);
}

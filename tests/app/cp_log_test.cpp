// The log-copy app with the agent hub and messages from the Python agent peer: rotated logs copied
// byte for byte once per change, no copies while the card is formatted, a failed copy that leaves
// nothing and is tried again, and a copy killed half-way that leaves no file under the final name.
#include "media_test_env.h"

#include "agent_server_test.h"
#include "zel_cp_log.h"
#include "zel_cp_log_test.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

extern "C" int gs_zelmar_app_running;
int gs_zelmar_app_running = 1;

namespace {

using namespace std::chrono_literals;

// The copy check period for these cases; SetUp installs it with cp_log_test_set_period, and
// wait_checks(5) sleeps five of them, 500 ms before scaling.
constexpr auto kPeriod = 100ms;

// A fixed seed gives the same content on every run. Each byte is a 32-bit output cut down to char,
// so zero and high bytes appear and the comparison checks a binary, byte-for-byte copy.
std::string random_text(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

void set_mtime(const std::string &path, time_t when)
{
    // utimes takes the access time first and the modification time second; both are set to `when`
    // with zero microseconds.
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    // An ASSERT here returns only from this helper, so the calling test goes on after a failure.
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    // A missing or unreadable directory gives an empty list, which the cases read as "nothing
    // copied".
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    // Sorted, so the result can be compared with an expected vector whatever order readdir
    // returns.
    std::sort(out.begin(), out.end());
    return out;
}

class CpLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_ = std::make_unique<mediatest::Env>();
        cp_log_test_set_period(kPeriod);
        app_ = cp_log_app_create(0);
        ASSERT_NE(app_, nullptr);
        // Waits until the app has subscribed to "sdcard_format" at the agent hub, so agent
        // messages sent later by a case reach it.
        ASSERT_TRUE(zeltest::wait_until([] { return agent_server_subscribers("sdcard_format") > 0; }, 10s));
        // The folder write_log puts rotated logs in; the result is ignored, so an existing folder
        // is fine.
        mkdir(root().path("/tmp/zel_log").c_str(), 0755);
    }
    void TearDown() override
    {
        // app_ stays null when creation failed, and then there is nothing to destroy.
        if (app_)
            app_->invoke(app_, APP_CMD_DESTROY, 0, 0, 0);
    }
    const zeltest::TempRoot &root() const { return env_->root(); }
    std::string card(const std::string &name) const { return root().path("/mnt/sdcard/log/" + name); }
    // Puts the rotated log `device_path` in place with `content` and modification time `mtime` at
    // once, as the logger's rotation does.
    void write_log(const std::string &device_path, const std::string &content, time_t mtime) const
    {
        // Written under a side name, given its time, then renamed over the log, so the app never
        // sees a half-written log or one with the wrong modification time.
        root().write_file(device_path + ".new", content);
        set_mtime(root().path(device_path + ".new"), mtime);
        ASSERT_EQ(rename(root().path(device_path + ".new").c_str(), root().path(device_path).c_str()), 0);
    }
    // Sleeps n check periods, passed through zeltest::scaled.
    void wait_checks(int n) const { std::this_thread::sleep_for(zeltest::scaled(n * kPeriod)); }

    std::unique_ptr<mediatest::Env> env_;
    app_object_t *app_ = nullptr;
};

TEST_F(CpLog, EachRotatedLogIsCopiedByteForByteOncePerChange)
{
    const std::string rolling = random_text(300000, 1), messages = random_text(5000, 2);
    // A copy is named from the source and its modification time: rolling.log.1 at 1700000000
    // becomes log_rolling_1-1700000000, and messages.0 becomes log_message_0-1700000050.
    write_log("/tmp/zel_log/rolling.log.1", rolling, 1700000000);
    // Set after write_log, so the copy can only take 0640 from the source itself.
    chmod(root().path("/tmp/zel_log/rolling.log.1").c_str(), 0640);
    write_log("/tmp/messages.0", messages, 1700000050);
    ASSERT_TRUE(zeltest::wait_until(
        [&] {
            return root().exists("/mnt/sdcard/log/log_rolling_1-1700000000") &&
                   root().exists("/mnt/sdcard/log/log_message_0-1700000050");
        },
        5s));
    EXPECT_EQ(names_in(root().path("/mnt/sdcard/log")),
              (std::vector<std::string>{"log_message_0-1700000050", "log_rolling_1-1700000000"}));
    EXPECT_EQ(root().read_file("/mnt/sdcard/log/log_rolling_1-1700000000"), rolling);
    EXPECT_EQ(root().read_file("/mnt/sdcard/log/log_message_0-1700000050"), messages);
    struct stat st;
    ASSERT_EQ(stat(card("log_rolling_1-1700000000").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the source's mode";

    // With the copy removed and the source's time unchanged, five checks pass without a new copy:
    // a log is copied again only when it changes, not when the card lacks it.
    unlink(card("log_rolling_1-1700000000").c_str());
    wait_checks(5);
    EXPECT_FALSE(root().exists("/mnt/sdcard/log/log_rolling_1-1700000000")) << "unchanged: not copied again";

    const std::string next = random_text(1000, 3);
    write_log("/tmp/zel_log/rolling.log.1", next, 1700000100);
    ASSERT_TRUE(zeltest::wait_until([&] { return root().exists("/mnt/sdcard/log/log_rolling_1-1700000100"); }, 5s));
    EXPECT_EQ(root().read_file("/mnt/sdcard/log/log_rolling_1-1700000100"), next);
    // The two names are log_message_0-1700000050 and the new rolling copy; a leftover .part file
    // would make a third.
    EXPECT_EQ(names_in(root().path("/mnt/sdcard/log")).size(), 2u) << "no partial copy left beside";

    // The clock was set back before the next rotation: its log is older than the last one copied.
    write_log("/tmp/zel_log/rolling.log.1", "after the clock went back", 1600000000);
    // An earlier modification time still counts as a change and is copied.
    ASSERT_TRUE(zeltest::wait_until([&] { return root().exists("/mnt/sdcard/log/log_rolling_1-1600000000"); }, 5s));
    EXPECT_EQ(root().read_file("/mnt/sdcard/log/log_rolling_1-1600000000"), "after the clock went back");

    // Rotated again within that second: the earlier copy stays beside the new one.
    write_log("/tmp/zel_log/rolling.log.1", "again in that second", 1600000000);
    // The case does not fix the name of a second copy made within the same second, so this finds a
    // finished copy by its content and skips .part files.
    const auto copied = [&](const std::string &content) {
        for (const std::string &name : names_in(root().path("/mnt/sdcard/log")))
            if (name.find(".part") == std::string::npos && root().read_file("/mnt/sdcard/log/" + name) == content)
                return true;
        return false;
    };
    ASSERT_TRUE(zeltest::wait_until([&] { return copied("again in that second"); }, 5s));
    // The first copy from that second must still be there beside the second.
    EXPECT_TRUE(copied("after the clock went back"));
}

TEST_F(CpLog, NothingIsCopiedWhileTheCardIsFormattedOrUnmounted)
{
    mediatest::agent_send({"sdcard_format=start"});
    // cp_log_test_formatting reports the paused state that the format message starts.
    ASSERT_TRUE(zeltest::wait_until([] { return cp_log_test_formatting(); }, 5s));
    write_log("/tmp/zel_log/rolling.log.1", "one", 1700000400);
    wait_checks(5);
    EXPECT_TRUE(names_in(root().path("/mnt/sdcard/log")).empty());

    mediatest::agent_send({"sdcard_status=1"});
    wait_checks(5);
    // Status 1 keeps the pause, so the log written at 1700000400 is still not copied.
    EXPECT_TRUE(names_in(root().path("/mnt/sdcard/log")).empty()) << "only status 0 ends the formatting";
    mediatest::agent_send({"sdcard_status=0"});
    // Once the pause ends, the log written during it is copied.
    ASSERT_TRUE(zeltest::wait_until([&] { return root().exists("/mnt/sdcard/log/log_rolling_1-1700000400"); }, 5s));

    mediatest::agent_send({"set_sdcard_unmount_cmd=1"});
    // An unmount command enters the same paused state as a format.
    ASSERT_TRUE(zeltest::wait_until([] { return cp_log_test_formatting(); }, 5s));
    write_log("/tmp/zel_log/rolling.log.1", "two", 1700000500);
    wait_checks(5);
    EXPECT_FALSE(root().exists("/mnt/sdcard/log/log_rolling_1-1700000500"));
    mediatest::agent_send({"sdcard_status=0"}); // the copy thread serves the next case of this process
    EXPECT_TRUE(zeltest::wait_until([] { return !cp_log_test_formatting(); }, 5s));
}

TEST_F(CpLog, AnUpgradeShortensThePauseToThreeSeconds)
{
    // With a 60 s period, no regular check falls within the 300 ms wait below.
    cp_log_test_set_period(60s);
    write_log("/tmp/zel_log/rolling.log.1", "before the upgrade", 1700000550);
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    EXPECT_FALSE(root().exists("/mnt/sdcard/log/log_rolling_1-1700000550"));
    // After this message both logs appear within 5 s, long before the next 60 s check.
    mediatest::agent_send({"set_dev_status=start_ota"});
    ASSERT_TRUE(zeltest::wait_until([&] { return root().exists("/mnt/sdcard/log/log_rolling_1-1700000550"); }, 5s));
    write_log("/tmp/zel_log/rolling.log.1", "during the upgrade", 1700000560);
    EXPECT_TRUE(zeltest::wait_until([&] { return root().exists("/mnt/sdcard/log/log_rolling_1-1700000560"); }, 5s));
    // The period is set for the whole process, so it is put back for the later cases.
    cp_log_test_set_period(kPeriod);
}

TEST_F(CpLog, ASourceThatCannotBeCopiedLeavesNothingAndIsTriedAgain)
{
    const std::string source = root().path("/tmp/zel_log/rolling.log.1");
    // A directory opens but reading it fails with EISDIR, so each copy try fails.
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0); // opens, but does not read
    set_mtime(source, 1700000600);
    wait_checks(5);
    // Each failing try has a partial copy for an instant: look once the copy thread keeps still.
    cp_log_test_set_period(60s);
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    EXPECT_TRUE(names_in(root().path("/mnt/sdcard/log")).empty());

    cp_log_test_set_period(kPeriod);
    ASSERT_EQ(rmdir(source.c_str()), 0);
    // The same time as the failed try shows that a failure is not recorded as copied.
    write_log("/tmp/zel_log/rolling.log.1", "readable now", 1700000600); // the same time as the failed one
    ASSERT_TRUE(zeltest::wait_until([&] { return root().exists("/mnt/sdcard/log/log_rolling_1-1700000600"); }, 5s));
    EXPECT_EQ(root().read_file("/mnt/sdcard/log/log_rolling_1-1700000600"), "readable now");
}

TEST_F(CpLog, NoLogFolderAndNoWayToMakeItMeansNoCopy)
{
    cp_log_test_set_period(60s); // the copy thread keeps still while the folder is replaced
    std::this_thread::sleep_for(zeltest::scaled(kPeriod * 3));
    rmdir(root().path("/mnt/sdcard/log").c_str());
    // A regular file now holds the folder's name, so the folder cannot be made.
    root().write_file("/mnt/sdcard/log", "not a folder");
    write_log("/tmp/zel_log/rolling.log.1", "one", 1700000700);
    cp_log_test_set_period(kPeriod);
    wait_checks(5);
    // The file in the folder's place is left untouched.
    EXPECT_EQ(root().read_file("/mnt/sdcard/log"), "not a folder");
    unlink(root().path("/mnt/sdcard/log").c_str());
    // With the file gone, the folder is made and the log is copied.
    ASSERT_TRUE(zeltest::wait_until([&] { return root().exists("/mnt/sdcard/log/log_rolling_1-1700000700"); }, 5s));
}

TEST(CopyFile, KilledHalfWayItLeavesNoFileUnderTheFinalName)
{
    zeltest::TempRoot root;
    const std::string source = root.path("/tmp/big.log"), target = root.path("/mnt/sdcard/big.log");
    {
        const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // A sparse 100 MiB file (104857600 bytes) with "end" in its last three bytes, so the tail
        // check shows the whole length was copied.
        ASSERT_EQ(ftruncate(fd, 100 << 20), 0);
        ASSERT_EQ(pwrite(fd, "end", 3, (100 << 20) - 3), 3);
        close(fd);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(copy_file(source.c_str(), target.c_str()) == 0 ? 0 : 1);
    struct stat st {};
    const bool copying = zeltest::wait_until(
        [&] { return stat((target + ".part").c_str(), &st) == 0 && st.st_size > (1 << 20); }, 10s);
    // Killed and reaped before any ASSERT, so a failed check never leaves the child copying.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(copying) << "the copy was not seen under way";
    // A signalled exit shows the kill landed mid-copy and not after a finished copy.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ended before the kill";
    EXPECT_FALSE(root.exists("/mnt/sdcard/big.log"));

    // The .part file left by the killed child is there when this copy starts.
    ASSERT_EQ(copy_file(source.c_str(), target.c_str()), 0) << "the leftover part is overwritten";
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100 << 20);
    EXPECT_FALSE(root.exists("/mnt/sdcard/big.log.part"));
    char end[4] = {};
    const int fd = open(target.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, end, 3, (100 << 20) - 3), 3);
    close(fd);
    EXPECT_STREQ(end, "end");
}

TEST(CopyFile, AMissingOrUnreadableSourceFails)
{
    zeltest::TempRoot root;
    const std::string target = root.path("/mnt/sdcard/x");
    // Three failures: a missing source, a directory as source, and a target whose folder does not
    // exist.
    EXPECT_EQ(copy_file(root.path("/tmp/none").c_str(), target.c_str()), -1);
    EXPECT_EQ(copy_file(root.path("/tmp").c_str(), target.c_str()), -1);
    EXPECT_EQ(copy_file(root.path("/tmp").c_str(), root.path("/mnt/none/x").c_str()), -1);
    // No failure leaves a file under either the final name or the .part name.
    EXPECT_FALSE(root.exists("/mnt/sdcard/x"));
    EXPECT_FALSE(root.exists("/mnt/sdcard/x.part"));
}

} // namespace

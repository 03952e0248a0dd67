/*
 * Checks the process and system helpers: run_cmd and its bounded form, exec, the /proc writers,
 * file size, argument lookup, table sizing, random ranges and the progress reporter. Tests that
 * touch files work under a zeltest::TempRoot, and the /proc writers are shown landing inside that
 * root. The death tests run their end-of-program steps in a child process so that the global end
 * state stays out of the other tests.
 */
#include "zel_control/utils/zel_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <string>

#include "zel_control/utils/zel_progress.h"
#include "zel_test_support.h"

TEST(ZelRunCmd, CollectsOutputAndReportsStatus)
{
    char out[64];
    // run_cmd returns the raw wait status, decoded with WIFEXITED and WEXITSTATUS, and copies the
    // command's standard output into out.
    int status = run_cmd("printf 'hello\\nworld\\n'; exit 3", out, sizeof out);
    EXPECT_STREQ(out, "hello\nworld\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(run_cmd("true", nullptr, 0), 0);
    // A null command is refused with -2 before anything runs.
    EXPECT_EQ(run_cmd(nullptr, out, sizeof out), -2);
}

TEST(ZelRunCmd, SmallBufferKeepsWhatFitsAndLogs)
{
    char out[8];
    testing::internal::CaptureStdout();
    run_cmd("printf 'abcde\\nfghij\\n'", out, sizeof out);
    const std::string logged = testing::internal::GetCapturedStdout();
    // Eight bytes keep seven characters and the terminator, so of "abcde\nfghij\n" only "abcde\nf"
    // survives.
    EXPECT_STREQ(out, "abcde\nf");
    EXPECT_NE(logged.find("outsize (8) too small"), std::string::npos) << logged;
}

TEST(ZelRunCmd, OutNullStillRunsTheCommand)
{
    zeltest::TempRoot root;
    const std::string mark = root.path("/tmp/mark");
    // seq prints far more than a pipe holds. The mark appears only if the command ran to its end
    // with no buffer to collect that output.
    EXPECT_EQ(run_cmd(("seq 1 100000; touch " + mark).c_str(), nullptr, 0), 0);
    EXPECT_TRUE(root.exists("/tmp/mark"));
}

TEST(ZelRunCmd, CommandCutShortEndsEvenWithAnotherChildRunning)
{
    // A process started while the command runs must not hold the read end of its pipe: then a
    // command still writing after run_cmd stopped reading would block, and run_cmd with it.
    zeltest::TempRoot root;
    const std::string started = root.path("/tmp/started");
    const std::string go = root.path("/tmp/go");
    const std::string command =
        "echo hi; touch '" + started + "'; while [ ! -e '" + go + "' ]; do sleep 0.05; done; exec yes";
    auto result = std::async(std::launch::async, [&command] {
        char out[8];
        run_cmd(command.c_str(), out, sizeof out);
        return std::string(out);
    });
    ASSERT_TRUE(zeltest::wait_until([&] { return root.exists("/tmp/started"); }, std::chrono::seconds(20)));
    // This child starts while the command runs and lives for 120 s. If it inherited the pipe,
    // run_cmd would hang here.
    zeltest::ChildProcess other({"/bin/sleep", "120"});
    root.write_file("/tmp/go", "");
    const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The child is killed before the checks, so a failed check does not leave it running.
    other.stop(SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.get(), "hi\ny\ny\n");
}

// Once the program's end has ended the running commands, a join queued behind them must not start a
// script that would run on beside the next start's.
TEST(ZelRunCmd, NoBoundedCommandStartsOnceTheProgramEnds)
{
    // The threadsafe style re-executes the test binary for the statement, so
    // run_cmd_bounded_end_all ends only that child's state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zeltest::TempRoot root;
    const std::string mark = root.path("/tmp/mark");
    // The child exits with 0 only if the touch never ran after the end.
    EXPECT_EXIT(
        {
            run_cmd_bounded_end_all();
            run_cmd_bounded(("touch '" + mark + "'").c_str(), 5000);
            _exit(access(mark.c_str(), F_OK) == 0 ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A command that has ended but is not yet reaped has left its group to what it started (the
// supplicant, the DHCP client): the program's end in that moment must not kill them.
TEST(ZelRunCmd, TheProgramsEndLeavesWhatAnEndedCommandStarted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zeltest::TempRoot root;
    // 'X' once the process is gone (a read that fails as it goes, too).
    const auto state_of = [](const std::string &pid) {
        char text[512] = {};
        const int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
        if (fd >= 0)
            close(fd);
        // The state letter follows the last ')' and a space. The last ')' is used because the
        // command name inside the parentheses may contain one itself.
        const char *paren = n > 0 ? strrchr(text, ')') : nullptr;
        return paren && paren[1] == ' ' && paren[2] ? paren[2] : 'X';
    };
    EXPECT_EXIT(
        {
            // The moment lasts up to one poll of the command: tried until it is met.
            for (int round = 0; round < 100; ++round) {
                const std::string leader_file = root.path("/tmp/leader" + std::to_string(round));
                const std::string helper_file = root.path("/tmp/helper" + std::to_string(round));
                // The shell backgrounds a sleep (the helper), records the helper's pid and its
                // own, and then ends at once.
                const std::string command = "sleep 30 >/dev/null 2>&1 & echo $! > '" + helper_file +
                                            "'; echo $$ > '" + leader_file + "'";
                auto run = std::async(std::launch::async, [&command] { return run_cmd_bounded(command.c_str(), 10000); });
                std::string leader;
                // Spins until the shell has written its pid. A failed read leaves the stream false
                // and the loop tries again.
                while (!(std::ifstream(leader_file) >> leader)) {
                }
                char state = state_of(leader);
                // Spins until the shell is a zombie (ended but unreaped) or already reaped.
                while (state != 'Z' && state != 'X')
                    state = state_of(leader);
                // The end is triggered only in the zombie moment. If the shell was already reaped,
                // the round repeats with fresh files.
                if (state == 'Z')
                    run_cmd_bounded_end_all();
                run.wait();
                std::string helper;
                std::ifstream(helper_file) >> helper;
                // Gives any kill sent by the end time to land before the helper's state is read.
                usleep(100 * 1000);
                const char helper_state = state_of(helper);
                kill(std::stoi(helper), SIGKILL);
                if (state == 'Z')
                    _exit(helper_state != 'Z' && helper_state != 'X' ? 0 : 1);
            }
            _exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ZelExec, ReadsWithoutTerminator)
{
    char buffer[8];
    memset(buffer, 'Z', sizeof buffer);
    // exec fills sizeof - 1 bytes and returns that count without writing a terminator, so
    // buffer[7] keeps its 'Z'.
    EXPECT_EQ(exec("printf 0123456789", buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 8), "0123456Z");
}

TEST(ZelProcWrites, OomScoreAndDropCachesGoUnderThePathRoot)
{
    zeltest::TempRoot root;
    root.write_file("/proc/self/oom_score_adj", "-1000\n");
    root.write_file("/proc/sys/vm/drop_caches", "0\n");
    EXPECT_EQ(zel_api_change_oom_score("0"), 0);
    EXPECT_EQ(zel_api_change_drop_caches("3"), 0);
    EXPECT_EQ(root.read_file("/proc/self/oom_score_adj"), "0");
    EXPECT_EQ(root.read_file("/proc/sys/vm/drop_caches"), "3");
    // A null value fails with -1.
    EXPECT_EQ(zel_api_change_oom_score(nullptr), -1);
}

TEST(ZelProcWrites, MissingOrUnwritableFileFails)
{
    zeltest::TempRoot root;
    // A missing target is not created by the write.
    EXPECT_EQ(zel_api_change_drop_caches("3"), -1);
    EXPECT_FALSE(root.exists("/proc/sys/vm/drop_caches"));
    // /dev/full accepts the open and refuses every write.
    ASSERT_EQ(symlink("/dev/full", root.path("/proc/self/oom_score_adj").c_str()), 0);
    EXPECT_EQ(zel_api_change_oom_score("0"), -1);
}

TEST(ZelFileSize, SizeOrMinusOne)
{
    zeltest::TempRoot root;
    root.write_file("/tmp/f", "12345");
    EXPECT_EQ(zel_get_file_size(root.path("/tmp/f").c_str()), 5);
    EXPECT_EQ(zel_get_file_size(root.path("/tmp/none").c_str()), -1);
}

TEST(ZelArgs, LookupsAfterTheName)
{
    char a0[] = "prog", a1[] = "-n", a2[] = "12", a3[] = "-r", a4[] = "2.5", a5[] = "-last";
    char *argv[] = {a0, a1, a2, a3, a4, a5};
    EXPECT_EQ(get_args_int(6, argv, "-n", 0), 12);
    EXPECT_EQ(get_args_long(6, argv, "-n", 0), 12);
    EXPECT_DOUBLE_EQ(get_args_double(6, argv, "-r", 0), 2.5);
    EXPECT_STREQ(get_args_string(6, argv, "-r", "d"), "2.5");
    EXPECT_STREQ(get_args_string(6, argv, "-last", "d"), "d");  // nothing follows it
    EXPECT_EQ(is_args_exist(6, argv, "-last"), 1);
    EXPECT_EQ(is_args_exist(6, argv, "-x"), 0);
}

TEST(ZelMisc, TableSizesAndRandomRanges)
{
    // Rounds up to a power of two: 17 gives 32, 32 stays, zero and negatives give 1, and anything
    // above 2^30 gives 0x7fffffff.
    EXPECT_EQ(calc_table_size(17), 32);
    EXPECT_EQ(calc_table_size(32), 32);
    EXPECT_EQ(calc_table_size(0), 1);
    EXPECT_EQ(calc_table_size(-5), 1);
    EXPECT_EQ(calc_table_size(0x40000001), 0x7fffffff);
    for (int i = 0; i < 1000; ++i) {
        // The range is half-open: -3 can occur, 4 cannot.
        const int v = zel_rand_range(-3, 4);
        ASSERT_GE(v, -3);
        ASSERT_LT(v, 4);
    }
    // An empty range returns its lower bound.
    EXPECT_EQ(zel_rand_range(5, 5), 5);
    zel_random_sleep(1, 3);
}

TEST(ZelProgress, MinimumStepAndEdges)
{
    std::vector<float> got;
    // The callback appends each reported value to got through the user pointer. The minimum step
    // is 0.1.
    zel_progress *p = zel_progress_create([](void *user, float v) { static_cast<std::vector<float> *>(user)->push_back(v); },
                                          &got, 0.1f);
    // Trace: 0.05 is under a step from 0 and is dropped; 0.15 passes; 0.2 is only 0.05 past 0.15
    // and is dropped; 1.0 passes.
    zel_progress_report(p, 0.05f);
    zel_progress_report(p, 0.15f);
    zel_progress_report(p, 0.2f);
    zel_progress_report(p, 1.0f);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FLOAT_EQ(got[0], 0.15f);
    EXPECT_FLOAT_EQ(got[1], 1.0f);

    // A sub-range [0.5, 1] of the whole maps 0.5 to 0.75.
    zel_progress_range whole;
    // A fresh reporter covers the whole range: base 0, scale 1.
    zel_progress_get_ctx(p, &whole);
    EXPECT_FLOAT_EQ(whole.base, 0.0f);
    EXPECT_FLOAT_EQ(whole.scale, 1.0f);
    zel_progress_set_ctx(p, &whole, 0.5f, 1.0f);
    got.clear();
    zel_progress_report(p, 0.5f);
    zel_progress_report(p, 1.0f);
    EXPECT_EQ(got.size(), 1u);  // 0.75 is below the last value 1.0; 1.0 always passes
    EXPECT_FLOAT_EQ(got.back(), 1.0f);
    // Releases the reporter, which the test created and so must free.
    zel_progress_release(p);
}

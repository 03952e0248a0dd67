// The sound downloader against a local HTTPS server with certificates made by openssl: a finished
// file is the server's exactly, a failed, cut or killed transfer keeps the old file whole, and an
// endless body ends at the largest sound the speaker takes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zel_app_sdk/zel_tolk/zel_tolk_sound.h"
#include "zel_control/log/zel_log.h"
#include "zelmar/zel_path.h"
#include "zel_test_support.h"

namespace {

using namespace std::chrono_literals;

// The server's /file bytes.
std::string served_file()
{
    // Each byte follows from its index, so the test can rebuild the exact body to compare against;
    // for example, index 40 gives 280 % 251 = 29.
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

std::string sha256(const std::string &path)
{
    std::string out;
    // Only the hex digest is kept, and both sides of a comparison carry the same trailing newline.
    zeltest::run_command("sha256sum '" + path + "' | cut -d' ' -f1", &out);
    return out;
}

class SoundDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zeltest::make_https_certs(root_));
        mkdir(root_.path("/mnt/usr").c_str(), 0755);
        // The new CA goes to the bundle path inside the temporary root, which the downloader
        // checks the server against; a later test swaps this file to break the chain.
        ASSERT_EQ(zeltest::run_command("mkdir -p " + root_.path("/mnt/usr/ssl/certs") + " && cp " + root_.dir() +
                                       "/ca.pem " + root_.path("/mnt/usr/ssl/certs/ca-certificates.crt")),
                  0);
        port_ = zeltest::free_tcp_port();
        const std::string d = root_.dir();
        server_ = std::make_unique<zeltest::ChildProcess>(
            zeltest::python_peer("http_server.py", {std::to_string(port_), d + "/srv.pem", d + "/srv.key"}),
            std::vector<std::string>{}, d + "/server.log");
        // The server writes "ready" as its first log line once it listens, and start-up waits up
        // to 20 s for it.
        ASSERT_TRUE(zeltest::wait_until([&] { return ready(); }, 20s));
    }
    bool ready() const
    {
        std::string out;
        zeltest::run_command("head -1 " + root_.dir() + "/server.log", &out);
        return out == "ready\n";
    }
    std::string url(const std::string &path) const { return "https://localhost:" + std::to_string(port_) + path; }
    std::string sound(const std::string &name) const { return root_.read_file("/tmp/download/" + name); }
    // Stores a known file first, so that a later failing download has something it must leave
    // whole.
    void keep_old(const std::string &name)
    {
        ASSERT_EQ(sound_resource_download(url("/hello").c_str(), name.c_str()), 0);
        ASSERT_EQ(sound(name), "hello from server");
    }

    zeltest::TempRoot root_;
    int port_ = 0;
    std::unique_ptr<zeltest::ChildProcess> server_;
};

TEST_F(SoundDownload, AFinishedFileIsTheServersAndReplacesTheOldOne)
{
    keep_old("alarm.wav");
    EXPECT_EQ(sound_resource_download(url("/file").c_str(), "alarm.wav"), 0);
    const std::string expected = root_.dir() + "/expected";
    // The expected bytes are written to a file so that both sides go through the same sha256sum
    // pipeline.
    root_.write_file("/expected", served_file());
    EXPECT_EQ(sha256(root_.path("/tmp/download/alarm.wav")), sha256(expected));
}

TEST_F(SoundDownload, ErrorsWrongCaAndACutBodyKeepTheOldFile)
{
    keep_old("alarm.wav");
    // A 404, a body cut short and a dropped connection each return -1, and the stored file must
    // still hold its old text after each one.
    EXPECT_EQ(sound_resource_download(url("/missing").c_str(), "alarm.wav"), -1) << "404";
    EXPECT_EQ(sound("alarm.wav"), "hello from server");
    EXPECT_EQ(sound_resource_download(url("/cut").c_str(), "alarm.wav"), -1) << "a body cut short";
    EXPECT_EQ(sound("alarm.wav"), "hello from server");
    EXPECT_EQ(sound_resource_download(url("/drop").c_str(), "alarm.wav"), -1);
    EXPECT_EQ(sound("alarm.wav"), "hello from server");

    // A fresh self-signed CA replaces the bundle, so the server's certificate no longer chains to
    // any trusted root.
    ASSERT_EQ(zeltest::run_command("cd " + root_.dir() +
                                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                   "-keyout other.key -out other.pem -days 2 -subj /CN=other-ca 2>/dev/null && cp "
                                   "other.pem " + root_.path("/mnt/usr/ssl/certs/ca-certificates.crt")),
              0);
    EXPECT_EQ(sound_resource_download(url("/file").c_str(), "alarm.wav"), -1) << "a server the CA did not sign";
    EXPECT_EQ(sound("alarm.wav"), "hello from server");
}

// A server that answers 200 with nothing: the stored sound stays, nothing is left behind, and the
// signature of a signed URL stays out of the log.
TEST_F(SoundDownload, AnEmptyBodyKeepsTheOldSound)
{
    // Logs go synchronously to a file (async = false), so the whole log can be read right after
    // the call.
    root_.write_file("/mnt/data/operator/zel_log.ini", "[file]\ntype = file\nfile = /tmp/zel.log\nlevel = info\n\n"
                                                       "[main]\nappender = file\nasync = false\nlevel = info\n"
                                                       "format = level,tag\ndefault = true\n");
    zel_log_init(zel_path("/mnt/data/operator/zel_log.ini").c_str());
    keep_old("alarm.wav");
    EXPECT_EQ(sound_resource_download(url("/empty?Signature=Zq81secret").c_str(), "alarm.wav"), -1);
    EXPECT_EQ(sound("alarm.wav"), "hello from server");
    // The temporary file must not survive a failed download.
    EXPECT_NE(access(root_.path("/tmp/download/tmp_file").c_str(), F_OK), 0);
    const std::string log = root_.read_file("/tmp/zel.log");
    zel_log_uninit();
    EXPECT_NE(log.find("/empty"), std::string::npos) << log;
    // The path appears in the log, but the signature query value must not.
    EXPECT_EQ(log.find("Zq81secret"), std::string::npos) << log;
}

TEST_F(SoundDownload, AnEndlessBodyEndsPastTheLargestSoundAndLeavesNothingBehind)
{
    keep_old("alarm.wav");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sound_resource_download(url("/endless").c_str(), "alarm.wav"), -1);
    // A finish well under 60 s shows that the size limit, not the transfer time-out, ended the
    // download.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "ended by its size, not by the time-out";
    EXPECT_EQ(sound("alarm.wav"), "hello from server");
    struct stat st;
    EXPECT_NE(stat(root_.path("/tmp/download/tmp_file").c_str(), &st), 0) << st.st_size;
}

TEST_F(SoundDownload, NamesThatLeaveTheDirectoryOrAreTooLongAreRefused)
{
    root_.write_file("/tmp/outside", "mine");
    // The list covers a parent escape, a subdirectory, the two dot names, the empty name and a
    // name of 114 characters, which makes 14 + 114 = 128 with the directory prefix.
    for (const std::string &name : {std::string("../outside"), std::string("a/b"), std::string("."),
                                    std::string(".."), std::string(""), std::string(114, 'n')})
        EXPECT_EQ(sound_resource_download(url("/hello").c_str(), name.c_str()), -1) << name;
    EXPECT_EQ(sound_resource_download(url("/hello").c_str(), nullptr), -1);
    // None of the refused names may have reached the file outside the directory.
    EXPECT_EQ(root_.read_file("/tmp/outside"), "mine");
    EXPECT_EQ(sound_resource_download(url("/hello").c_str(), std::string(113, 'n').c_str()), 0)
        << "\"/tmp/download/\" and 113 characters make 127";
}

TEST_F(SoundDownload, AKilledDownloadLeavesTheOldFileOrTheNewOneNeverAMix)
{
    keep_old("alarm.wav");
    const std::string temp = root_.path("/tmp/download/tmp_file");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child runs the download and leaves with _exit, so it never returns into the test runner.
    if (child == 0) {
        sound_resource_download(url("/slow").c_str(), "alarm.wav");
        _exit(0);
    }
    const bool started = zeltest::wait_until(
        [&] {
            struct stat st;
            // Past 20000 bytes the temporary file shows that the transfer is under way when the
            // kill lands.
            return stat(temp.c_str(), &st) == 0 && st.st_size > 20000;
        },
        20s);
    // The child is killed and reaped before the assertion, so a failed wait never leaves it
    // running.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(started) << "the transfer was under way";
    EXPECT_EQ(sound("alarm.wav"), "hello from server");

    EXPECT_EQ(sound_resource_download(url("/slow").c_str(), "alarm.wav"), 0) << "the next download starts afresh";
    // The complete body after a kill shows that the leftover partial file did not corrupt the new
    // one.
    EXPECT_EQ(sound("alarm.wav"), served_file());
}

TEST(SoundDir, TheDefaultSoundIsCopiedOnce)
{
    zeltest::TempRoot root;
    root.write_file("/mnt/data/sound/cn/error", "default prompt");
    EXPECT_EQ(create_sound_dir(), 0);
    EXPECT_EQ(root.read_file("/tmp/download/dest_file"), "default prompt");
    root.write_file("/tmp/download/dest_file", "changed");
    // A second call finds dest_file already present and leaves the changed copy alone.
    EXPECT_EQ(create_sound_dir(), 0);
    EXPECT_EQ(root.read_file("/tmp/download/dest_file"), "changed") << "an existing copy stays";
    EXPECT_EQ(cp_file(root.path("/mnt/data/none").c_str(), root.path("/tmp/x").c_str()), -1);
    EXPECT_EQ(cp_file(nullptr, "x"), -1);
}

TEST(SoundText, WriteDataStopsAtTheLimit)
{
    std::vector<char> text(1000001, '\0');
    std::string chunk(600000, 'a');
    // The zeroed buffer holds 1000001 bytes, so the text always stays terminated; 600000
    // characters fit.
    EXPECT_EQ(write_data(&chunk[0], 1, chunk.size(), text.data()), chunk.size());
    // 600000 more would make 1200000, over the limit of 999999, so nothing is appended and 0 is
    // returned.
    EXPECT_EQ(write_data(&chunk[0], 1, chunk.size(), text.data()), 0u) << "over 999999 characters";
    EXPECT_EQ(write_data(&chunk[0], 1, 399999, text.data()), 399999u);
    // 600000 + 399999 = 999999 fills the text exactly to the limit.
    EXPECT_EQ(std::string(text.data()).size(), 999999u);
}

} // namespace

// The NAS service end to end: requests from the device-daemon simulator on the RPC link (replies
// read back as parsed JSON), pool-named recordings on the root's card, and a real smbd as the NAS.
#include <gtest/gtest.h>

#include <ev.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../sdk/ko_sdk_fixture.h"
#include "app/nas/ko_nas.h"
#include "app/nas/ko_nas_ev.h"
#include "app/nas/ko_nas_test.h"
#include "common/ipc/ko_message.h"
#include "common/kv/ko_kv.h"
#include "common/report_stat/ko_report_statics.h"
#include "common/utils/ko_time_test.h"
#include "smbd_server.h"

namespace {

using namespace std::chrono_literals;
using sdktest::canonical;
using zeltest::Json;
using zeltest::member;

// Folder under the share's root where copies are expected to land; remote() appends it to
// smbd_.share_dir(), so every check on a copy looks here and not at the configured dir itself.
constexpr const char *kVideoDir = "/backup/varnel_camera_videos/aabbccddeeff";

// Wall clock in microseconds that the SDK reads once set_clock() installs test_wall(); it is
// atomic because the service's threads read it while the test thread moves it.
std::atomic<uint64_t> g_wall_us{0};
uint64_t test_wall() { return g_wall_us.load(); }
// The monotonic clock, moved on by what a test lets pass (never back while the SDK runs), counted
// from the camera's last boot (g_boot_us of the host's tick and the skips).
std::atomic<uint64_t> g_tick_skip_us{0};
// Value of raw_tick() taken at the last reboot(); test_tick() subtracts it so that the tick starts
// near 0 after a reboot.
std::atomic<uint64_t> g_boot_us{0};
// Host monotonic time in microseconds plus every second skipped by run_on(); for example, 5 s of
// host time after run_on(60) reads 65,000,000.
uint64_t raw_tick()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to microseconds and nanoseconds cut down to them before the skip is
    // added, so the sum grows with both real time and run_on().
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000 + g_tick_skip_us.load();
}
// After a reboot taken at a raw tick of 65 s, a raw tick of 66 s reads here as 1 s.
uint64_t test_tick() { return raw_tick() - g_boot_us.load(); }

// "%Y%m%d%H%M%S" of a UTC second count, also past 2038 where time_t has 32 bits.
std::string stamp(int64_t t)
{
    // Floor division keeps negative second counts on the right day: t = -1 gives days = -86400 /
    // 86400 = -1 and secs = 86399, the last second of the previous day, which is how stamp(-1)
    // names a recording still open.
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const int64_t secs = t - days * 86400;
    // Days to a civil date (proleptic Gregorian).
    days += 719468;
    // With the day count shifted to start on a March 1, a leap day becomes the last day of its
    // computed year; an era is a 400-year cycle of 146097 days, with floor division again for
    // negative counts.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    // Day within the era, from 0 to 146096.
    const int64_t doe = days - era * 146097;
    // Year within the era, from 0 to 399; the three subtracted and added quotients take out the
    // leap days of the 4-, 100- and 400-year rules before dividing by 365.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Day within a year that starts in March, from 0 to 365.
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index from 0 for March to 11 for February, following the 153-day rhythm of five
    // months: doy 0 gives 0, and doy 306 gives 1532 / 153 = 10.
    const int64_t mp = (5 * doy + 2) / 153;
    // For doy 306 and mp 10, the month starts at (1530 + 2) / 5 = 306, so day = 1.
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Index 10 becomes month 1 and index 0 becomes month 3.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the civil year after the March-based one they were counted
    // in.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // 96 bytes leave room for the fourteen digits and for a year with more digits, so the snprintf
    // never cuts a realistic stamp.
    char out[96];
    std::snprintf(out, sizeof out, "%04lld%02lld%02lld%02lld%02lld%02lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return out;
}

// Runs a shell command for its effect; its status is not reliable in a process where the SDK runs
// (children are reaped for it), so callers check what it did.
void sh(const std::string &command)
{
    // The output and status of run_command are dropped, since the comment above says the status
    // cannot be relied on here.
    zeltest::run_command(command);
}

// Hex digest of the file at path, or an empty string when it cannot be read; tests compare two
// digests for equal content and test for .empty() to mean the file is not on the share.
std::string sha256_of(const std::string &path)
{
    std::string out;
    // sha256sum's error goes to /dev/null, so a missing file leaves cut with no input and the
    // output stays empty.
    zeltest::run_command("sha256sum '" + path + "' 2>/dev/null | cut -c1-64", &out);
    return out;
}

// Fixture that runs a real smbd and the NAS service against a fake root with an SD card mount,
// drives the service through RPC requests from the simulator, and reads its inner state through
// the ko_nas_test_ hooks; the clock helpers replace the SDK's wall and tick sources per test.
class NasServiceTest : public sdktest::SdkTest {
protected:
    void SetUp() override
    {
        // Card names are written with stamp(), which is UTC, so the service must read them in UTC
        // for the compared seconds to match; one test changes TZ on purpose.
        setenv("TZ", "UTC", 1);
        tzset();
        std::string why;
        // Skipping here comes before SdkTest::SetUp, so TearDown runs the base teardown only when
        // sim_ is set.
        if (!smbd_.start(&why))
            GTEST_SKIP() << why;
        // The port must be in the environment before the service starts, since ko_nas_init() comes
        // after it.
        setenv("ZELMAR_NAS_SMB_PORT", std::to_string(smbd_.port()).c_str(), 1);
        SdkTest::SetUp();
        if (HasFatalFailure())
            return;
        // The mount table names a vfat card at /mnt/sdcard, which is where card_file() puts
        // recordings through root_.path().
        root_.write_file("/proc/mounts", "rootfs / rootfs rw 0 0\n/dev/mmcblk0p1 /mnt/sdcard vfat rw 0 0\n");
        ko_nas_test_set_time_scale(0.01); // a 600 s interval is 6 s, the 60 s retry 0.6 s
        ASSERT_EQ(ko_nas_init(), 0);
        // Set only after init returns 0, so an ASSERT failure above keeps TearDown from
        // deinitialising a service that never started.
        started_ = true;
    }
    void TearDown() override
    {
        // The service is stopped first, while the test clock sources are still installed, and only
        // then are the scale, sources and environment put back.
        if (started_) {
            EXPECT_EQ(ko_nas_deinit(), 0);
        }
        ko_nas_test_set_time_scale(1.0);
        ko_time_set_wall_source(nullptr);
        unsetenv("ZELMAR_NAS_SMB_PORT");
        unsetenv("ZELMAR_NAS_NETBIOS");
        if (sim_)
            SdkTest::TearDown();
        // The tick source is cleared after the base teardown and the skip and boot counters are
        // zeroed, so the next test's raw tick is the host's monotonic time again.
        ko_time_set_tick_source(nullptr);
        g_tick_skip_us = 0;
        g_boot_us = 0;
    }
    // The camera's clock reads `t` (and stays there until moved).
    static void set_clock(int64_t t)
    {
        // The clock stays at t until run_on(), reboot() or a direct write moves it: set_clock(100)
        // stores 100,000,000 and the SDK keeps reading that.
        g_wall_us = static_cast<uint64_t>(t) * 1000000;
        ko_time_set_wall_source(test_wall);
    }
    // The camera runs on for `seconds`: its clock and its tick move together.
    static void run_on(int64_t seconds)
    {
        // The tick source is installed too, so the service sees its tick move by exactly the
        // skipped seconds on top of real time, in step with the wall clock.
        ko_time_set_tick_source(test_tick);
        g_wall_us += static_cast<uint64_t>(seconds) * 1000000;
        g_tick_skip_us += static_cast<uint64_t>(seconds) * 1000000;
    }

    // The camera is off for `seconds` and boots again: its tick starts from 0.
    void reboot(int64_t seconds)
    {
        // The service is stopped before either clock jumps; g_boot_us then takes the current raw
        // tick, so the service started next sees a tick near 0 while the wall clock has moved on
        // by the off time.
        ASSERT_EQ(ko_nas_deinit(), 0);
        g_wall_us += static_cast<uint64_t>(seconds) * 1000000;
        g_boot_us = raw_tick();
        ko_time_set_tick_source(test_tick);
        ASSERT_EQ(ko_nas_init(), 0);
    }

    // Sends a request on the RPC link and returns the camera's reply with that id.
    Json rpc(const std::string &method, const std::string &params = "", int timeout_ms = 8000)
    {
        // Ids start at 101 and grow with each request, so a reply can be matched to exactly one
        // request.
        const int id = ++next_id_;
        // Messages already received on the rpc link are counted before sending, so reply_for()
        // only looks at ones that come after this request.
        const int since = sim_->received_count("rpc");
        // Produces for example {"id":101,"method":"nas_get_config"}; params are pasted in as raw
        // text and must already be valid JSON.
        std::string text = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
        if (!params.empty())
            text += R"(,"params":)" + params;
        text += "}";
        sim_->send("rpc", text);
        return reply_for(id, since, timeout_ms);
    }
    Json reply_for(int id, int since, int timeout_ms = 8000)
    {
        // The timeout goes through zeltest::scaled before the deadline is set, and each wait below
        // takes at most 500 ms, so the loop checks the deadline at least that often.
        const auto deadline = std::chrono::steady_clock::now() + zeltest::scaled(std::chrono::milliseconds(timeout_ms));
        while (std::chrono::steady_clock::now() < deadline) {
            Json r = sim_->command(R"({"cmd":"wait","link":"rpc","method":null,"since":)" + std::to_string(since) +
                                   R"(,"timeout_ms":500})");
            json_object *obj = member(r.get(), "object");
            // No message arrived within this wait, so it keeps waiting from the same index until
            // the deadline.
            if (!obj)
                continue;
            // The next wait starts after this message, so replies to other ids are passed over one
            // by one.
            since = json_object_get_int(member(r.get(), "index")) + 1;
            if (json_object_get_int(member(obj, "id")) == id)
                return zeltest::parse_json(json_object_to_json_string(obj));
        }
        // An empty Json means no reply with that id came in time; tests use ASSERT_TRUE(reply) or
        // EXPECT_FALSE on it.
        return Json();
    }
    static int error_code(const Json &reply)
    {
        // Reads error.code from the reply; the tests compare it with the codes they expect the
        // service to send.
        return json_object_get_int(member(member(reply.get(), "error"), "code"));
    }
    static std::string error_message(const Json &reply)
    {
        json_object *m = member(member(reply.get(), "error"), "message");
        // An empty string when the reply carries no error message.
        return m ? json_object_get_string(m) : "";
    }
    // A request succeeded when its result canonicalises to the one-element array ["OK"].
    static bool ok(const Json &reply) { return canonical(member(reply.get(), "result")) == R"(["OK"])"; }

    // `dir` as JSON text.
    std::string share_json(const std::string &extra = "", const std::string &dir = R"(share\\backup)") const
    {
        // The default dir is the JSON-escaped text share\\backup, which the service receives as
        // share\backup; extra goes in before the closing brace and must start with a comma.
        return R"({"type":1,"name":"ZELSRV","addr":"127.0.0.1","dir":")" + dir +
               R"(","group":"WORKGROUP","user":")" + smbd_.user() + R"(","pass":")" + smbd_.password() + "\"" + extra +
               "}";
    }
    std::string remote(const std::string &name = "") const
    {
        // For example, remote("x.mp4") gives smbd_.share_dir() + kVideoDir + "/x.mp4", and
        // remote() gives the folder itself.
        return smbd_.share_dir() + kVideoDir + (name.empty() ? "" : "/" + name);
    }
    // A pool file of `kib` KiB on the card that camera `channel` recorded from `start` to `end`.
    std::string card_file(int number, int64_t start, int64_t end, int kib = 64, int channel = 0)
    {
        // Number 1, channel 0, start t and end t + 60 produce "video_0001_0_10_" + stamp(t) + "_"
        // + stamp(t + 60) + ".mp4"; only the name is returned, and the content is random so each
        // file has its own digest.
        char name[128];
        std::snprintf(name, sizeof name, "video_%04d_%d_10_%s_%s.mp4", number, channel, stamp(start).c_str(),
                      stamp(end).c_str());
        const std::string path = root_.path("/mnt/sdcard/") + name;
        // The size is kib KiB of random bytes, so 64 * 1024 makes a 64 MiB file.
        zeltest::run_command("head -c " + std::to_string(kib) + "K /dev/urandom > '" + path + "'");
        return name;
    }
    // Drops the 16 characters of "video_0001_0_10_", leaving "<start>_<end>.mp4", the name the
    // tests expect on the share for a channel 0 file with a four-digit number; channel 1 copies
    // get the _ch1 name checked in their own test.
    static std::string remote_name(const std::string &pool_name) { return pool_name.substr(16); }

    // Waits until no sync runs and the service sits in `state`.
    static bool settled(int state = 1, std::chrono::milliseconds timeout = 20s)
    {
        // The default state 1 is the one the tests see after a successful configure, as
        // nas_get_config reports in ConfigureSyncsNewRecordingsToTheShare.
        return zeltest::wait_until(
            [&] { return ko_nas_test_syncing() == 0 && ko_nas_test_state() == state; }, timeout);
    }
    // Waits until a sync has brought the last sync time to `t` and the service rests again.
    static bool synced_to(int64_t t)
    {
        // The match is exact, so a sync that stops at an earlier file's end keeps this waiting
        // until the 20 s run out.
        return zeltest::wait_until([&] { return ko_nas_test_last_sync() == static_cast<unsigned long long>(t); }, 20s) &&
               settled();
    }
    void configure(const std::string &extra_params = "")
    {
        // extra_params is pasted after the share inside the params object, as in
        // configure(R"(,"sync_interval":0)"), and must start with a comma.
        Json reply = rpc("nas_set_config", R"({"share":)" + share_json() + extra_params + "}");
        ASSERT_TRUE(reply);
        ASSERT_TRUE(ok(reply)) << canonical(reply.get());
    }
    // Starts a sync of its own (after any that runs) and waits for its end.
    void sync_now()
    {
        // Each try first waits for any running sync to end; while the reply carries code 11 it
        // asks again, and after 100 tries the last reply is the one checked.
        Json r;
        for (int tries = 0; tries < 100; ++tries) {
            ASSERT_TRUE(settled());
            r = rpc("nas_sync_start");
            if (error_code(r) != 11)
                break;
        }
        ASSERT_TRUE(ok(r)) << canonical(r.get());
        // The started sync has to end, and then the service has to be back in state 1, before the
        // caller looks at the share.
        ASSERT_TRUE(zeltest::wait_until([] { return ko_nas_test_syncing() == 0; }, 20s));
        ASSERT_TRUE(settled());
    }

    zeltest::SmbdServer smbd_;
    bool started_ = false;
    // The first request gets id 101.
    int next_id_ = 100;
};

// With no share configured, each method still answers, either with its own error code and message
// or with OK, and nas_get_config reports the defaults.
TEST_F(NasServiceTest, MethodsAnswerTheirErrorsWithoutAShare)
{
    Json cfg = rpc("nas_get_config");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(canonical(member(cfg.get(), "result")),
              R"({"share":null,"state":0,"error_code":0,"sync_interval":600,"video_retention_time":0,"last_sync_time":0})");
    Json r = rpc("nas_set_config");
    EXPECT_EQ(error_code(r), 22);
    EXPECT_EQ(error_message(r), "Config fail");
    r = rpc("nas_sync_start");
    EXPECT_EQ(error_code(r), 260);
    EXPECT_EQ(error_message(r), "NAS Share not ready");
    r = rpc("nas_clear_dir");
    EXPECT_EQ(error_code(r), 22);
    EXPECT_EQ(error_message(r), "NAS is not ready yet");
    EXPECT_TRUE(ok(rpc("nas_exit")));
    EXPECT_TRUE(ok(rpc("nas_sync_stop")));
    r = rpc("nas_set_config", R"({"state":7})");
    EXPECT_EQ(error_code(r), 22);
    r = rpc("nas_list_dir", R"({})");
    EXPECT_EQ(error_code(r), 22);
    // A name that only starts like a method is not that method.
    const int since = sim_->received_count("rpc");
    const std::string fake = R"({"id":5,"method":"nas_exit_and_more"})";
    // The message is sent straight to the NAS module under the method nas_exit, while its body
    // names a longer method; reply_for() uses the count taken before the send and must see no
    // reply with id 5 within a second.
    ko_message_send(KO_UID_RPC, KO_UID_NAS, "nas_exit", fake.c_str(), static_cast<uint32_t>(fake.size()),
                    KO_MSG_MODE_ASYNC);
    EXPECT_FALSE(reply_for(5, since, 1000));
}

TEST_F(NasServiceTest, ConfigureSyncsNewRecordingsToTheShare)
{
    // Three closed recordings a minute apart and one still open: the last sync time must end at t0
    // + 180, the end of the newest closed one.
    const int64_t t0 = 1767268800; // 2026-01-01 12:00:00
    std::vector<std::string> files = {card_file(1, t0, t0 + 60), card_file(2, t0 + 60, t0 + 120),
                                      card_file(3, t0 + 120, t0 + 180)};
    card_file(4, t0 + 180, -1); // still being recorded: its end reads as -1
    // What a copy cut by a dropped connection left behind.
    sh("mkdir -p '" + remote() + "' && echo cut > '" + remote(stamp(t0 - 60) + "_" + stamp(t0) + ".mp4.part") + "'");
    configure();
    ASSERT_TRUE(synced_to(t0 + 180));
    for (const std::string &f : files)
        EXPECT_EQ(sha256_of(remote(remote_name(f))), sha256_of(root_.path("/mnt/sdcard/" + f))) << f;
    std::string listing;
    zeltest::run_command("ls '" + remote() + "' | wc -l", &listing);
    // Three copies and nothing else: the open file and the leftover .part are both absent.
    EXPECT_EQ(std::stoi(listing), 3) << "the open file stays on the card, no .part is left";
    EXPECT_EQ(ko_nas_test_last_sync(), static_cast<unsigned long long>(t0 + 180));
    EXPECT_EQ(ko_nas_test_error(), 0);

    Json cfg = rpc("nas_get_config");
    json_object *result = member(cfg.get(), "result");
    EXPECT_EQ(canonical(member(result, "share")),
              R"({"type":1,"name":"ZELSRV","addr":"127.0.0.1","dir":"share\\backup","group":"WORKGROUP","user":")" +
                  smbd_.user() + "\"}")
        << "the directory without its suffix, and no password";
    EXPECT_EQ(json_object_get_int(member(result, "state")), 1);
    EXPECT_EQ(json_object_get_int64(member(result, "last_sync_time")), t0 + 180);

    // Same size on the share: skipped, the share's bytes stay.
    const std::string same = card_file(5, t0 + 180, t0 + 240);
    // A share file of the same 64 KiB but all zeros; the check below expects its zeros to survive
    // the next sync.
    zeltest::run_command("head -c 64K /dev/zero > '" + remote(remote_name(same)) + "'");
    // After the card wrapped, a low pool number holds the newest recording.
    const std::string wrapped = card_file(0, t0 + 240, t0 + 300);
    // The wrapped file has the lowest pool number but the newest times, so it is copied and the
    // last sync moves to its end, t0 + 300.
    sync_now();
    std::string zeros;
    zeltest::run_command("head -c 64K /dev/zero | sha256sum | cut -c1-64", &zeros);
    EXPECT_EQ(sha256_of(remote(remote_name(same))), zeros);
    EXPECT_EQ(sha256_of(remote(remote_name(wrapped))), sha256_of(root_.path("/mnt/sdcard/" + wrapped)));
    EXPECT_EQ(ko_nas_test_last_sync(), static_cast<unsigned long long>(t0 + 300));
}

TEST_F(NasServiceTest, AFolderNameNeverReachesOutsideItsFolder)
{
    const int64_t t0 = 1767268800;
    const std::string f = card_file(1, t0, t0 + 60);
    const std::string keep = smbd_.share_dir() + "/keep";
    sh("echo mine > '" + keep + "'");
    // Each folder name with a query, escape or fragment character is sent in turn; an accepted one
    // is synced, and the user's file keep beside them must still read "mine" either way.
    for (const std::string folder : {"keep?x", "keep%00x", "keep#x"}) {
        Json r = rpc("nas_set_config", R"({"sync_interval":0,"share":)" + share_json("", R"(share\\)" + folder) + "}");
        ASSERT_TRUE(r);
        if (ok(r))
            sync_now();
        std::ifstream in(keep);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine\n") << folder << " reached the user's file";
    }
    // The %00 name is taken as literal characters: the copy lands in a folder named keep%00x and
    // not in keep.
    EXPECT_EQ(sha256_of(smbd_.share_dir() + "/keep%00x/varnel_camera_videos/aabbccddeeff/" + remote_name(f)),
              sha256_of(root_.path("/mnt/sdcard/" + f)));
}

// The clear request gets 120 s, and the 1900 nested directories together with the file at the
// bottom must all be gone.
TEST_F(NasServiceTest, ATreeDeeperThanTheStackAllowsIsCleared)
{
    configure(R"(,"sync_interval":0)");
    ASSERT_TRUE(settled());
    // The shell loop descends 1900 levels and stops at the first mkdir or cd that fails.
    sh("cd '" + remote() + "' && for i in $(seq 1900); do mkdir d && cd d || exit; done; echo x > f");
    EXPECT_TRUE(ok(rpc("nas_clear_dir", "", 120000)));
    std::string left;
    zeltest::run_command("ls -A '" + remote() + "' | wc -l", &left);
    EXPECT_EQ(std::stoi(left), 0);
}

TEST_F(NasServiceTest, AShareConfigTooLongToStoreIsRefused)
{
    configure();
    ASSERT_TRUE(settled());
    // As JSON text the folder is 5 + 10 × 202 = 2025 characters; decoded, each escaped pair
    // becomes one backslash, giving 5 + 10 × 201.
    std::string folder = "share"; // 2015 characters
    for (int i = 0; i < 10; ++i)
        folder += R"(\\)" + std::string(200, 'a');
    // The refused request also carries a new interval, and the read-back below shows that neither
    // the interval (still 600) nor the dir was applied.
    Json r = rpc("nas_set_config", R"({"sync_interval":1200,"share":)" + share_json("", folder) + "}");
    EXPECT_EQ(error_code(r), 22);
    EXPECT_EQ(error_message(r), "Config fail");
    Json cfg = rpc("nas_get_config");
    json_object *result = member(cfg.get(), "result");
    EXPECT_STREQ(json_object_get_string(member(member(result, "share"), "dir")), "share\\backup");
    EXPECT_EQ(json_object_get_int(member(result, "sync_interval")), 600);
}

// Twenty thousand empty recordings, a year old and a minute apart, give the prune a long run, so
// the reset arrives while it is still deleting.
TEST_F(NasServiceTest, AResetDuringALongPruneIsAnsweredAtOnce)
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const int64_t year_ago = now - 365 * 86400;
    sh("mkdir -p '" + remote() + "'");
    for (int i = 0; i < 20000; ++i)
        std::ofstream(remote(stamp(year_ago + 60 * i) + "_" + stamp(year_ago + 60 * i + 60) + ".mp4"));
    configure(R"(,"sync_interval":0)");
    ASSERT_TRUE(settled());
    // The retention time is sent in its own request after the share settles, and a sync is then
    // started by hand.
    ASSERT_TRUE(ok(rpc("nas_set_config", R"({"video_retention_time":86400})")));
    ASSERT_TRUE(settled());
    ASSERT_TRUE(ok(rpc("nas_sync_start")));
    const auto left = [&] {
        std::string out;
        zeltest::run_command("ls '" + remote() + "' | wc -l", &out);
        return std::stoi(out);
    };
    // Fewer than 19900 files left shows the prune has begun; the reset follows at once.
    ASSERT_TRUE(zeltest::wait_until([&] { return left() < 19900; }, 30s));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ok(rpc("nas_reset")));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The reset must be answered within a scaled second, and more than 1000 files must remain, so
    // the deletion cannot have run on to the end.
    EXPECT_LT(took, zeltest::scaled(1000ms))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GT(left(), 1000) << "the prune went on after the reset";
}

// Channels 0 and 1 have the same start and end, so their share names can only differ by the
// channel suffix.
TEST_F(NasServiceTest, BothCamerasFilesClosingInOneSecondAreCopied)
{
    // Two recorders started together at one bit rate fill their files together.
    const int64_t t0 = 1767268800;
    const std::string first = card_file(1, t0, t0 + 60);
    const std::string second = card_file(2, t0, t0 + 60, 64, 1);
    configure();
    ASSERT_TRUE(synced_to(t0 + 60));
    EXPECT_EQ(sha256_of(remote(remote_name(first))), sha256_of(root_.path("/mnt/sdcard/" + first)));
    // The channel 1 copy is expected under the name "<start>_<end>_ch1.mp4".
    EXPECT_EQ(sha256_of(remote(stamp(t0) + "_" + stamp(t0 + 60) + "_ch1.mp4")),
              sha256_of(root_.path("/mnt/sdcard/" + second)));
}

TEST_F(NasServiceTest, AFileTheShareRefusedIsCopiedNextTime)
{
    const int64_t t0 = 1767268800;
    const std::string a = card_file(1, t0, t0 + 60);
    const std::string b = card_file(2, t0 + 60, t0 + 120);
    const std::string c = card_file(3, t0 + 120, t0 + 180);
    // A directory in the place of b's .part file makes b's upload fail.
    sh("mkdir -p '" + remote(remote_name(b)) + ".part'"); // blocks b's upload
    configure();
    // Both a and c reach the share, but the last sync time stays at a's end, since b failed in
    // between.
    ASSERT_TRUE(synced_to(t0 + 60));
    EXPECT_EQ(sha256_of(remote(remote_name(a))), sha256_of(root_.path("/mnt/sdcard/" + a)));
    EXPECT_EQ(sha256_of(remote(remote_name(c))), sha256_of(root_.path("/mnt/sdcard/" + c)));
    EXPECT_TRUE(sha256_of(remote(remote_name(b))).empty());
    EXPECT_EQ(ko_nas_test_last_sync(), static_cast<unsigned long long>(t0 + 60)) << "stops before the failure";
    EXPECT_NE(ko_nas_test_error(), 0);
    // With the blocking directory gone, the next sync copies b, moves the last sync time to c's
    // end, t0 + 180, and clears the error.
    sh("rm -rf '" + remote(remote_name(b)) + ".part'");
    sync_now();
    EXPECT_EQ(sha256_of(remote(remote_name(b))), sha256_of(root_.path("/mnt/sdcard/" + b)));
    EXPECT_EQ(ko_nas_test_last_sync(), static_cast<unsigned long long>(t0 + 180));
    EXPECT_EQ(ko_nas_test_error(), 0);
}

TEST_F(NasServiceTest, ACardFileTakenBackWhileItIsCopiedIsNotKept)
{
    const int64_t t0 = 1767268800;
    card_file(1, t0, t0 + 60);
    // A 64 MiB card file, so that its copy is still running when the server is paused.
    const std::string b = card_file(2, t0 + 60, t0 + 120, 64 * 1024);
    const std::string footage = root_.dir() + "/footage.bin";
    sh("head -c 64M /dev/urandom > '" + footage + "'");
    configure(R"(,"sync_interval":0)");
    ASSERT_TRUE(settled());
    ASSERT_TRUE(ok(rpc("nas_sync_start")));
    const std::string part = remote(remote_name(b)) + ".part";
    struct stat st;
    // Waits for b's .part to appear on the share, then pauses the server so the copy stands still
    // while the card file changes.
    ASSERT_TRUE(zeltest::wait_until([&] { return stat(part.c_str(), &st) == 0; }, 20s));
    smbd_.pause();
    // If more than 60 of its 64 MiB had already arrived, the change could come too late to be
    // tested, so the test skips.
    if (stat(part.c_str(), &st) != 0 || st.st_size > 60 * 1024 * 1024) {
        smbd_.resume();
        GTEST_SKIP() << "the copy was nearly over before the card file changed";
    }
    // The recorder takes b back as the oldest file: renamed open, rewritten in place, closed.
    const std::string card = root_.path("/mnt/sdcard/");
    const std::string open_name = "video_0002_0_10_" + stamp(t0 + 600) + "_" + stamp(-1) + ".mp4";
    const std::string reused = "video_0002_0_10_" + stamp(t0 + 600) + "_" + stamp(t0 + 660) + ".mp4";
    ASSERT_EQ(rename((card + b).c_str(), (card + open_name).c_str()), 0);
    // conv=notrunc writes over the open file in place; the footage is 64 MiB like b, so every byte
    // is replaced.
    sh("dd if='" + footage + "' of='" + card + open_name + "' bs=1M conv=notrunc 2>/dev/null");
    ASSERT_EQ(rename((card + open_name).c_str(), (card + reused).c_str()), 0);
    smbd_.resume();
    ASSERT_TRUE(settled());
    // After the resume, neither b's copy nor its .part may stay, the error must be set, and the
    // last sync stays at the first file's end.
    EXPECT_NE(stat(remote(remote_name(b)).c_str(), &st), 0) << "the old name holding new footage";
    EXPECT_NE(stat(part.c_str(), &st), 0);
    EXPECT_NE(ko_nas_test_error(), 0);
    EXPECT_EQ(ko_nas_test_last_sync(), static_cast<unsigned long long>(t0 + 60));
    sync_now();
    // The next sync copies the file under its new name, with the footage's digest.
    EXPECT_EQ(sha256_of(remote(remote_name(reused))), sha256_of(footage));
    EXPECT_EQ(ko_nas_test_error(), 0);
}

TEST_F(NasServiceTest, RecordingsOfTheRepeatedHourAreCopiedAfterTheClocksGoBack)
{
    // The card's names carry local time: summer time two hours east of UTC, then one hour.
    const auto set_offset = [](const char *tz) {
        // POSIX TZ texts such as "ZST-2" put local time two hours east of UTC, and tzset() makes
        // this process read the change at once.
        setenv("TZ", tz, 1);
        tzset();
    };
    // Each card name is shifted by the offset in force when it was recorded, so the name shows
    // local time.
    const int64_t t0 = 1767268800, summer = 7200, winter = 3600;
    set_offset("ZST-2");
    std::vector<std::string> files = {card_file(1, t0 + summer, t0 + 600 + summer)};
    configure(R"(,"sync_interval":0)");
    sync_now();
    // Closed just before the clocks go back: read with the new offset it seems an hour newer.
    files.push_back(card_file(2, t0 + 600 + summer, t0 + 1200 + summer));
    set_offset("ZST-1");
    sync_now();
    // Closed within the repeated hour: their names read earlier than the last one's.
    files.push_back(card_file(3, t0 + 1200 + winter, t0 + 1800 + winter));
    files.push_back(card_file(4, t0 + 1800 + winter, t0 + 2400 + winter));
    sync_now();
    for (const std::string &f : files)
        EXPECT_EQ(sha256_of(remote(remote_name(f))), sha256_of(root_.path("/mnt/sdcard/" + f))) << f;
    // All four files must be on the share with matching digests, and no error is left.
    EXPECT_EQ(ko_nas_test_error(), 0);
}

TEST_F(NasServiceTest, ARecordingMadeAfterTheClockIsPutRightIsCopied)
{
    // The server's time once answered a month ahead, and a sync ran then.
    const int64_t t0 = 1767268800, month = 30 * 86400;
    // The clock runs a month ahead; the first sync takes the last sync time to t0 + month + 60.
    set_clock(t0 + month + 120);
    card_file(1, t0 + month, t0 + month + 60);
    configure(R"(,"sync_interval":0)");
    sync_now();
    ASSERT_EQ(ko_nas_test_last_sync(), static_cast<unsigned long long>(t0 + month + 60));
    ASSERT_TRUE(ok(rpc("nas_clear_dir"))); // also cleared while it ran ahead
    // The clock is put right; a recording from t0 to t0 + 60 lies before the stored last sync time
    // but must still be copied.
    set_clock(t0 + 120);
    const std::string after = card_file(2, t0, t0 + 60);
    sync_now();
    EXPECT_EQ(sha256_of(remote(remote_name(after))), sha256_of(root_.path("/mnt/sdcard/" + after)));
    // The share is away for two days: what was recorded meanwhile is copied when it is back.
    sync_now();
    // This file is made before the clock moves on by two days, and it must be copied once the sync
    // runs at the later clock.
    const std::string away = card_file(3, t0 + 3600, t0 + 3660);
    set_clock(t0 + 2 * 86400);
    sync_now();
    EXPECT_EQ(sha256_of(remote(remote_name(away))), sha256_of(root_.path("/mnt/sdcard/" + away)));
    // Ahead again, then put right: a recording the share refuses at first is copied once it takes
    // it, also days later.
    const int64_t t1 = t0 + 2 * 86400;
    set_clock(t1 + month);
    card_file(4, t1 + month - 60, t1 + month);
    sync_now();
    set_clock(t1 + 120);
    const std::string refused = card_file(5, t1, t1 + 60);
    sh("mkdir -p '" + remote(remote_name(refused)) + ".part'");
    sync_now();
    ASSERT_NE(ko_nas_test_error(), 0);
    sh("rm -rf '" + remote(remote_name(refused)) + ".part'");
    set_clock(t1 + 2 * 86400);
    sync_now();
    EXPECT_EQ(sha256_of(remote(remote_name(refused))), sha256_of(root_.path("/mnt/sdcard/" + refused)));
}

TEST_F(NasServiceTest, RetentionPrunesOldFilesAndFolders)
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // On the share: a file three days old, a folder named for two days ago with a nested file, a
    // file an hour old, and a file that is not a recording.
    const std::string old_file = stamp(now - 3 * 86400) + "_" + stamp(now - 3 * 86400 + 60) + ".mp4";
    const std::string old_dir = stamp(now - 2 * 86400);
    const std::string new_file = stamp(now - 3600) + "_" + stamp(now - 3540) + ".mp4";
    // What an earlier sync left on the share, and the card now; the first sync prunes and copies.
    sh("mkdir -p '" + remote() + "' && cd '" + remote() + "' && echo a > " + old_file + " && mkdir -p " + old_dir +
       "/x && echo b > " + old_dir + "/x/f && echo c > " + new_file + " && echo d > notes.txt");
    // Five days old on the card, so with a day's retention it is never copied; the file from ten
    // minutes ago is.
    const std::string too_old = card_file(1, now - 5 * 86400, now - 5 * 86400 + 60);
    const std::string fresh = card_file(2, now - 600, now - 540);
    configure(R"(,"video_retention_time":86400)");
    // The first sync ends at the fresh file's end, now - 540, having pruned and copied.
    ASSERT_TRUE(synced_to(now - 540));
    struct stat st;
    EXPECT_NE(stat(remote(old_file).c_str(), &st), 0);
    EXPECT_NE(stat(remote(old_dir).c_str(), &st), 0);
    EXPECT_EQ(stat(remote(new_file).c_str(), &st), 0);
    EXPECT_EQ(stat(remote("notes.txt").c_str(), &st), 0) << "not a recording";
    EXPECT_NE(stat(remote(remote_name(too_old)).c_str(), &st), 0) << "older than the retention time";
    EXPECT_EQ(stat(remote(remote_name(fresh)).c_str(), &st), 0);
    // A copy that the retention time overtakes is pruned and stays pruned.
    set_clock(now);
    // This one spans now and is copied while the clock stands at now.
    const std::string passing = card_file(3, now - 30, now + 30);
    sync_now();
    EXPECT_EQ(stat(remote(remote_name(passing)).c_str(), &st), 0);
    // A day later the camera records on; the copy it makes takes the prune past the passing one.
    run_on(86400);
    card_file(4, now + 86400 - 20, now + 86400 - 10);
    sync_now();
    sync_now();
    EXPECT_NE(stat(remote(remote_name(passing)).c_str(), &st), 0) << "copied again after it was pruned";
}

TEST_F(NasServiceTest, CopiesSurviveASyncAtAClockAYearAhead)
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    set_clock(now);
    const std::string week_old = card_file(1, now - 6 * 86400, now - 6 * 86400 + 60);
    // A retention of 604800 s, seven days, keeps the six-day-old recording.
    configure(R"(,"sync_interval":0,"video_retention_time":604800)");
    sync_now();
    struct stat st;
    ASSERT_EQ(stat(remote(remote_name(week_old)).c_str(), &st), 0);
    // The card file is removed so that a later sync cannot copy it again; only the share's copy
    // remains.
    ASSERT_EQ(unlink(root_.path("/mnt/sdcard/" + week_old).c_str()), 0); // the card overwrote it
    // Only the wall clock jumps a year; the tick does not, and the copy must survive the sync run
    // at that clock.
    g_wall_us += 365 * 86400 * 1000000ULL;
    sync_now();
    EXPECT_EQ(stat(remote(remote_name(week_old)).c_str(), &st), 0) << "pruned by a clock a year ahead";
    // The camera records on at the wrong clock: its copy is the newest on the share from then on.
    const std::string ahead = card_file(2, now + 365 * 86400 - 60, now + 365 * 86400);
    sync_now();
    ASSERT_EQ(stat(remote(remote_name(ahead)).c_str(), &st), 0);
    sync_now();
    EXPECT_EQ(stat(remote(remote_name(week_old)).c_str(), &st), 0) << "pruned after a copy made at the wrong clock";
    ASSERT_EQ(ko_nas_deinit(), 0);
    ASSERT_EQ(ko_nas_init(), 0);
    sync_now();
    EXPECT_EQ(stat(remote(remote_name(week_old)).c_str(), &st), 0) << "pruned after a restart";
}

TEST_F(NasServiceTest, RetentionPrunesAgainOnceAClockGoneBackIsPutRight)
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    set_clock(now);
    // The test tick is installed from the start, so that run_on() below moves it in step with the
    // wall clock.
    ko_time_set_tick_source(test_tick);
    const std::string first = card_file(1, now - 600, now - 540);
    configure(R"(,"sync_interval":0,"video_retention_time":86400)");
    sync_now();
    const int64_t y2000 = 946684800 + 86400;
    // The wall clock goes back to y2000 without the tick, and a sync copies a recording made at
    // that clock.
    g_wall_us = static_cast<uint64_t>(y2000) * 1000000;
    card_file(2, y2000 - 120, y2000 - 60);
    sync_now();
    // Put right two days on: the copies of the days since take the prune past the first.
    run_on(2 * 86400);
    // Two days on both clocks, the wall clock is set right again; after a copy at the right time
    // and two syncs, the first copy must be pruned.
    g_wall_us = static_cast<uint64_t>(now + 2 * 86400) * 1000000;
    card_file(3, now + 2 * 86400 - 120, now + 2 * 86400 - 60);
    sync_now();
    sync_now();
    struct stat st;
    EXPECT_NE(stat(remote(remote_name(first)).c_str(), &st), 0) << "kept past the retention time";
}

TEST_F(NasServiceTest, RetentionHoldsThroughRebootsAfterTheClockLastAgreed)
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    set_clock(now);
    ko_time_set_tick_source(test_tick);
    card_file(1, now - 600, now - 540);
    configure(R"(,"sync_interval":0,"video_retention_time":86400)");
    sync_now();
    // Half an hour later the power fails for a minute: the clock is right, yet further on than the
    // tick since the agreement last stored tells.
    run_on(1800);
    sync_now();
    reboot(60);
    sync_now();
    // Three days on a copy is made, then the power fails again and the camera runs two more days.
    run_on(3 * 86400);
    const std::string day3 = card_file(2, now + 3 * 86400 - 120, now + 3 * 86400 - 60);
    sync_now();
    reboot(60);
    run_on(2 * 86400);
    card_file(3, now + 5 * 86400 - 120, now + 5 * 86400 - 60);
    sync_now();
    sync_now();
    struct stat st;
    EXPECT_NE(stat(remote(remote_name(day3)).c_str(), &st), 0) << "kept two days past the retention time";
}

TEST_F(NasServiceTest, RetentionPrunesAgainAfterTheCameraWasOffForDays)
{
    // The share's server keeps the host's time; the camera agrees with it three days before it
    // is switched off for those days.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The camera's clock starts three days before the host's time, and its recording is from that
    // day.
    set_clock(now - 3 * 86400);
    ko_time_set_tick_source(test_tick);
    const std::string old = card_file(1, now - 3 * 86400 - 600, now - 3 * 86400 - 540);
    configure(R"(,"sync_interval":0,"video_retention_time":86400)");
    sync_now();
    // A reboot with no off time; then the clock jumps to the host's time, and two syncs after a
    // new copy must prune the old one.
    reboot(0);
    set_clock(now);
    card_file(2, now - 120, now - 60);
    sync_now();
    sync_now();
    struct stat st;
    EXPECT_NE(stat(remote(remote_name(old)).c_str(), &st), 0) << "kept two days past the retention time";
}

TEST_F(NasServiceTest, LastSyncTimeSurvivesARestartAndTheYear2038)
{
    const int64_t t2040 = 2208988800; // 2040-01-01 00:00:00
    // t2040 is past 2^31 seconds, so both the card names and the stored last sync time need 64-bit
    // seconds.
    set_clock(t2040 + 86400);
    const std::string f = card_file(1, t2040, t2040 + 60);
    configure(R"(,"video_retention_time":604800)");
    ASSERT_TRUE(synced_to(t2040 + 60));
    EXPECT_EQ(sha256_of(remote(remote_name(f))), sha256_of(root_.path("/mnt/sdcard/" + f)));
    EXPECT_EQ(ko_nas_test_last_sync(), static_cast<unsigned long long>(t2040 + 60));
    // After a restart the stored last sync time must be reported unchanged and still be held once
    // the service settles.
    ASSERT_EQ(ko_nas_deinit(), 0);
    ASSERT_EQ(ko_nas_init(), 0);
    Json cfg = rpc("nas_get_config");
    EXPECT_EQ(json_object_get_int64(member(member(cfg.get(), "result"), "last_sync_time")), t2040 + 60);
    ASSERT_TRUE(settled());
    EXPECT_EQ(ko_nas_test_last_sync(), static_cast<unsigned long long>(t2040 + 60));
}

TEST_F(NasServiceTest, AStoredShareWithTheMacTextsColonsIsMendedAtStart)
{
    // The service is stopped so that the stored config can be rewritten before the next init reads
    // it.
    ASSERT_EQ(ko_nas_deinit(), 0);
    // sizeof record is 28 bytes; only the first 16 are given, and the rest are zero.
    const uint8_t record[28] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x58, 0x02, 0, 0}; // state 1, type 1, 600 s
    ASSERT_EQ(ko_kv_set_value("TOLK_NAS", "config", record, sizeof record), 0);
    // The stored dir already carries the video folder, with the MAC in capitals and colons; after
    // init the copies must land in remote() and nas_get_config must report only share\backup.
    const std::string stored = R"({"type":1,"name":"ZELSRV","addr":"127.0.0.1","dir":"share\\backup\\varnel_camera_videos\\AA:BB:CC:DD:EE:FF","user":")" +
                               smbd_.user() + R"(","pass":")" + smbd_.password() + R"("})";
    ASSERT_EQ(ko_kv_set_value("TOLK_NAS", "share_cfg", stored.c_str(), static_cast<int>(stored.size())), 0);
    const int64_t t0 = 1767268800;
    const std::string f = card_file(1, t0, t0 + 60);
    ASSERT_EQ(ko_nas_init(), 0);
    ASSERT_TRUE(synced_to(t0 + 60)) << "the saved state is entered and mounts";
    EXPECT_EQ(sha256_of(remote(remote_name(f))), sha256_of(root_.path("/mnt/sdcard/" + f)));
    Json cfg = rpc("nas_get_config");
    EXPECT_STREQ(json_object_get_string(member(member(member(cfg.get(), "result"), "share"), "dir")), "share\\backup");
}

TEST_F(NasServiceTest, ALongSyncIsNotStoppedByTheNextExpiry)
{
    // At this scale a sync starts every 60 ms, while each 32 MiB copy takes longer, so timers
    // expire while a sync is still running.
    ko_nas_test_set_time_scale(0.0001); // 600 s -> 60 ms between syncs, each copy takes longer
    const int64_t t0 = 1767268800;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i)
        files.push_back(card_file(i + 1, t0 + 60 * i, t0 + 60 * i + 60, 32 * 1024));
    // The service's stdout is captured so that a stop of the sync thread shows in the log.
    testing::internal::CaptureStdout();
    configure();
    const bool synced = synced_to(t0 + 240);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(synced);
    EXPECT_EQ(log.find("sync_thread: exit with code 4"), std::string::npos) << "a sync was stopped";
    EXPECT_EQ(ko_nas_test_error(), 0);
    for (const std::string &f : files)
        EXPECT_EQ(sha256_of(remote(remote_name(f))), sha256_of(root_.path("/mnt/sdcard/" + f))) << f;
}

TEST_F(NasServiceTest, StateTable)
{
    configure();
    ASSERT_TRUE(settled());
    // With a share set, the only timer running is the sync timer.
    EXPECT_TRUE(zeltest::wait_until([] { return ko_nas_test_timers() == KO_NAS_TIMER_SYNC; }, 2s));
    // State 2 holds the share but stops the sync timer; sending it again is still answered OK.
    EXPECT_TRUE(ok(rpc("nas_set_config", R"({"state":2})")));
    EXPECT_EQ(ko_nas_test_state(), 2);
    EXPECT_TRUE(zeltest::wait_until([] { return ko_nas_test_timers() == 0; }, 2s)) << "paused: no sync timer";
    EXPECT_TRUE(ok(rpc("nas_set_config", R"({"state":2})"))) << "unchanged";
    EXPECT_TRUE(ok(rpc("nas_set_config", R"({"state":1})")));
    EXPECT_TRUE(settled());
    EXPECT_TRUE(zeltest::wait_until([] { return ko_nas_test_timers() == KO_NAS_TIMER_SYNC; }, 2s));
    // State 0 releases the share, so a sync start is refused with 260.
    EXPECT_TRUE(ok(rpc("nas_set_config", R"({"state":0})")));
    EXPECT_EQ(ko_nas_test_state(), 0);
    EXPECT_TRUE(zeltest::wait_until([] { return ko_nas_test_timers() == 0; }, 2s));
    EXPECT_EQ(error_code(rpc("nas_sync_start")), 260) << "state 0 released the share";
    // A new interval applies at once: the timer is stopped before it is set again.
    configure(R"(,"sync_interval":0)");
    EXPECT_TRUE(settled());
    EXPECT_TRUE(zeltest::wait_until([] { return ko_nas_test_timers() == 0; }, 2s)) << "interval 0 schedules nothing";
    // A reset brings the configuration back to the same defaults as a service with no share.
    EXPECT_TRUE(ok(rpc("nas_reset")));
    Json cfg = rpc("nas_get_config");
    EXPECT_EQ(canonical(member(cfg.get(), "result")),
              R"({"share":null,"state":0,"error_code":0,"sync_interval":600,"video_retention_time":0,"last_sync_time":0})");
}

TEST_F(NasServiceTest, AShareTypeWithoutBackEndFails)
{
    // A share of type 0 is refused with 22, and the service stays in state 4 with error 22, as
    // nas_get_config also reports.
    Json r = rpc("nas_set_config", R"({"share":{"type":0,"name":"X","addr":"127.0.0.1","user":"u","pass":"p"}})");
    EXPECT_EQ(error_code(r), 22);
    EXPECT_EQ(ko_nas_test_state(), 4);
    EXPECT_EQ(ko_nas_test_error(), 22);
    EXPECT_EQ(json_object_get_int(member(member(rpc("nas_get_config").get(), "result"), "state")), 4);
}

TEST_F(NasServiceTest, WrongPasswordKeepsTheOldConfiguration)
{
    configure(R"(,"sync_interval":1200)");
    ASSERT_TRUE(settled());
    // A wrong password is answered with 13; the interval of 30 is not applied, and the old share
    // stays in use.
    Json r = rpc("nas_set_config",
                 R"({"sync_interval":30,"share":{"name":"ZELSRV","addr":"127.0.0.1","dir":"share\\x","user":")" +
                     smbd_.user() + R"(","pass":"wrong"}})");
    EXPECT_EQ(error_code(r), 13);
    EXPECT_EQ(error_message(r), "Config fail");
    Json cfg = rpc("nas_get_config");
    EXPECT_EQ(json_object_get_int(member(member(cfg.get(), "result"), "sync_interval")), 1200);
    EXPECT_TRUE(settled()) << "still on the old share";
}

TEST_F(NasServiceTest, ListAndMakeDirectories)
{
    configure();
    ASSERT_TRUE(settled());
    sh("mkdir -p '" + smbd_.share_dir() + "/films/old'");
    // Listing with the configured share shows the contents of its dir, where only the video folder
    // exists.
    Json r = rpc("nas_list_dir", R"({"share":)" + share_json() + "}");
    // The configured share's dir names the share's root here: "share\backup".
    json_object *names = member(r.get(), "result");
    ASSERT_TRUE(names) << canonical(r.get());
    EXPECT_EQ(canonical(names), R"(["varnel_camera_videos"])");
    r = rpc("nas_list_dir", R"({"share":{"name":"ZELSRV","addr":"127.0.0.1","dir":"share","user":")" + smbd_.user() +
                               R"(","pass":")" + smbd_.password() + R"("}})");
    const std::string listed = canonical(member(r.get(), "result"));
    EXPECT_NE(listed.find("\"films\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"backup\""), std::string::npos) << listed;
    // An empty dir lists the server's shares, in either order.
    r = rpc("nas_list_dir", R"({"share":{"name":"ZELSRV","addr":"127.0.0.1","dir":"","user":")" + smbd_.user() +
                               R"(","pass":")" + smbd_.password() + R"("}})");
    const std::string shares = canonical(member(r.get(), "result"));
    EXPECT_TRUE(shares == R"(["share","readonly"])" || shares == R"(["readonly","share"])") << shares;
    // Making the directory creates both levels, new and new/deep, on the share.
    EXPECT_TRUE(ok(rpc("nas_make_dir", R"({"share":{"name":"ZELSRV","addr":"127.0.0.1","dir":"share\\new\\deep","user":")" +
                                           smbd_.user() + R"(","pass":")" + smbd_.password() + R"("}})")));
    struct stat st;
    EXPECT_EQ(stat((smbd_.share_dir() + "/new/deep").c_str(), &st), 0);
    // The configured connection was not taken down by the listing: a sync still works.
    const int64_t t0 = 1767268800;
    const std::string f = card_file(1, t0, t0 + 60);
    sync_now();
    EXPECT_EQ(sha256_of(remote(remote_name(f))), sha256_of(root_.path("/mnt/sdcard/" + f)));
    // The clear empties the video folder on the share after a real copy was made there.
    EXPECT_TRUE(ok(rpc("nas_clear_dir")));
    std::string left;
    zeltest::run_command("ls -A '" + remote() + "' | wc -l", &left);
    EXPECT_EQ(std::stoi(left), 0);
    // What the phone cleared stays cleared, also across a restart: the next sync copies only the
    // newer recording.
    ASSERT_EQ(ko_nas_deinit(), 0);
    ASSERT_EQ(ko_nas_init(), 0);
    const std::string g = card_file(2, t0 + 60, t0 + 120);
    sync_now();
    std::string there;
    zeltest::run_command("ls -A '" + remote() + "'", &there);
    EXPECT_EQ(there, remote_name(g) + "\n");
}

TEST_F(NasServiceTest, StatisticsAreReported)
{
    configure();
    ASSERT_TRUE(settled());
    // Both requests are sent only to have activity before the report; their replies are not
    // checked.
    rpc("nas_sync_start"); // refused or not, it counts nothing wrong
    rpc("nas_set_config", R"({"state":9})");
    const int since = sim_->received_count("rpc");
    // A statistics request is sent straight to the NAS module, and its report is awaited on the
    // rpc link as an _async.stat object.
    ko_message_send(KO_UID_STAT, KO_UID_NAS, "upload_statistics", "hello", 5, KO_MSG_MODE_ASYNC);
    Json report = sim_->wait_object("rpc", "_async.stat", since, 5000);
    ASSERT_TRUE(report);
    const std::string text = canonical(report.get());
    EXPECT_NE(text.find("tolk_nas.info"), std::string::npos) << text;
    EXPECT_NE(text.find("nas_err_times"), std::string::npos) << text;
    EXPECT_NE(text.find("last_err_code"), std::string::npos) << text;
}

TEST_F(NasServiceTest, AMountRetriedEveryMinuteRecoversWhenTheServerStarts)
{
    configure();
    ASSERT_TRUE(settled());
    // The service is restarted with the server down, so its mount fails and the retry timer is
    // set.
    ASSERT_EQ(ko_nas_deinit(), 0);
    smbd_.stop();
    ASSERT_EQ(ko_nas_init(), 0);
    // At the test scale of 0.01 the 60 s retry comes every 0.6 s, so the 20 s wait below spans
    // many retries after the server starts.
    EXPECT_TRUE(zeltest::wait_until([] { return (ko_nas_test_timers() & KO_NAS_TIMER_RETRY) != 0; }, 10s));
    EXPECT_NE(ko_nas_test_error(), 0);
    const int64_t t0 = 1767268800;
    const std::string f = card_file(1, t0, t0 + 60);
    std::string why;
    ASSERT_TRUE(smbd_.start(&why)) << why;
    EXPECT_TRUE(zeltest::wait_until([&] { return !sha256_of(remote(remote_name(f))).empty(); }, 20s));
    EXPECT_TRUE(settled());
    EXPECT_EQ(sha256_of(remote(remote_name(f))), sha256_of(root_.path("/mnt/sdcard/" + f)));
}

TEST_F(NasServiceTest, ReconfigureResetAndStopDuringALargeSync)
{
    const int64_t t0 = 1767268800;
    for (int i = 0; i < 3; ++i)
        card_file(i + 1, t0 + 60 * i, t0 + 60 * i + 60, 32 * 1024);
    // Over loopback a sync of what the share already holds may be over between two looks.
    const auto sync_began = [](unsigned before) {
        // Either a sync is seen running or the count of started syncs has moved, since over
        // loopback a short sync can start and end between two looks.
        return zeltest::wait_until(
            [before] { return ko_nas_test_syncing() == 1 || ko_nas_test_syncs_started() != before; }, 5s);
    };
    unsigned before = ko_nas_test_syncs_started();
    configure();
    ASSERT_TRUE(sync_began(before));
    std::this_thread::sleep_for(100ms);
    before = ko_nas_test_syncs_started();
    // A second configure while a sync runs; a third follows after a reset, which must leave no
    // sync running and state 0.
    configure(); // the running sync is stopped and joined before its share is released
    ASSERT_TRUE(sync_began(before));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(ok(rpc("nas_reset")));
    EXPECT_EQ(ko_nas_test_syncing(), 0);
    EXPECT_EQ(ko_nas_test_state(), 0);
    before = ko_nas_test_syncs_started();
    configure();
    ASSERT_TRUE(sync_began(before));
    std::this_thread::sleep_for(100ms);
    // Deinit while it copies (TearDown runs it again on a fresh start).
    EXPECT_EQ(ko_nas_deinit(), 0);
    EXPECT_EQ(ko_nas_init(), 0);
    std::string parts;
    // The count of copies is only reported; the test passes whatever it is.
    zeltest::run_command("ls '" + remote() + "' | grep -c '\\.mp4$' || true", &parts);
    SUCCEED() << parts;
}

// A default-loop timer of another module keeps its period while the NAS stops answering mid-sync.
std::mutex g_probe_lock;
// Times of the probe's ticks, filled on the loop's thread and read by the test under g_probe_lock.
std::vector<std::chrono::steady_clock::time_point> g_probe_ticks;
// The timer lives in static storage because the loop keeps a pointer to it from ev_timer_start
// until ev_timer_stop.
ev_timer g_probe;

TEST_F(NasServiceTest, TheLoopKeepsItsPaceWhileTheServerStalls)
{
    const int64_t t0 = 1767268800;
    for (int i = 0; i < 2; ++i)
        card_file(i + 1, t0 + 60 * i, t0 + 60 * i + 60, 64 * 1024);
    g_probe_ticks.clear();
    // ko_nas_ev_call hands the callback a loop, and the probe timer is started on that loop with a
    // 0.1 s period.
    ASSERT_EQ(ko_nas_ev_call(
                  [](struct ev_loop *loop, void *) {
                      ev_timer_init(&g_probe, [](struct ev_loop *, ev_timer *, int) {
                          std::lock_guard<std::mutex> hold(g_probe_lock);
                          g_probe_ticks.push_back(std::chrono::steady_clock::now());
                      }, 0.1, 0.1);
                      ev_timer_start(loop, &g_probe);
                  },
                  nullptr),
              0);
    configure();
    // The server is paused 200 ms into a running sync and kept paused for 3 s.
    ASSERT_TRUE(zeltest::wait_until([] { return ko_nas_test_syncing() == 1; }, 5s));
    std::this_thread::sleep_for(200ms);
    smbd_.pause();
    std::this_thread::sleep_for(3s);
    // Requests keep being answered from the loop's side too.
    smbd_.resume();
    // The timer is stopped on the same loop before its ticks are read; about 32 ticks fit in the
    // 3.2 s, and more than 20 are required.
    ko_nas_ev_call([](struct ev_loop *loop, void *) { ev_timer_stop(loop, &g_probe); }, nullptr);
    std::lock_guard<std::mutex> hold(g_probe_lock);
    ASSERT_GT(g_probe_ticks.size(), 20u);
    const auto tolerance = zeltest::scaled(50ms);
    // Every gap between two ticks must stay within the 100 ms period plus or minus the scaled 50
    // ms.
    for (size_t i = 1; i < g_probe_ticks.size(); ++i) {
        const auto gap = g_probe_ticks[i] - g_probe_ticks[i - 1];
        EXPECT_LT(gap, 100ms + tolerance) << "tick " << i;
        EXPECT_GT(gap, 100ms - tolerance) << "tick " << i;
    }
}

TEST_F(NasServiceTest, ScanAnswersWithTheRespondersHosts)
{
    // A Python responder answers for one host on a free UDP port, and the service is pointed at
    // that port through the environment.
    const int port = zeltest::free_udp_port();
    zeltest::ChildProcess responder(
        zeltest::python_peer("netbios_responder.py",
                             {"--listen", "127.0.0.1:" + std::to_string(port), "--host", "ZELNAS,WORKGROUP,127.0.0.1"}),
        {}, root_.dir() + "/responder.log");
    setenv("ZELMAR_NAS_NETBIOS", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    std::this_thread::sleep_for(300ms); // the responder binds its port
    const auto t0 = std::chrono::steady_clock::now();
    Json r = rpc("nas_scan");
    const auto first = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r);
    // The first scan takes at least 700 ms but less than the scaled 1.5 s, and returns the
    // responder's single host.
    EXPECT_GE(first, 700ms);
    EXPECT_LT(first, zeltest::scaled(1500ms));
    EXPECT_EQ(canonical(member(r.get(), "result")), R"([{"name":"ZELNAS","group":"WORKGROUP","addr":"127.0.0.1"}])");
    const auto t1 = std::chrono::steady_clock::now();
    // The second scan comes while a discovery is already running and must answer within the scaled
    // 500 ms with the same host.
    r = rpc("nas_scan");
    EXPECT_LT(std::chrono::steady_clock::now() - t1, zeltest::scaled(500ms)) << "a running discovery answers at once";
    EXPECT_EQ(canonical(member(r.get(), "result")), R"([{"name":"ZELNAS","group":"WORKGROUP","addr":"127.0.0.1"}])");
}

} // namespace

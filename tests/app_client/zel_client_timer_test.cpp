// The business timer: its tick driven by the test against the daemon simulator (server time, clock
// setting through the simulated platform clock, the services started at the first valid time), the
// cloud-connection messages as a Python agent peer receives them, the SD status report, the log-file
// list, the SD service's status callback, and the real thread for two ticks.
#include "zel_client_agent_listener.h"
#include "zel_client_fixture.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/cloud/ko_cloud_internal.h"
#include "app/cloud/ko_cloud_test.h"
#include "app/logfiles/ko_logfiles.h"
#include "app/logfiles/ko_logfiles_test.h"
#include "app/record/ko_local_storage.h"
#include "agent_server.h"
#include "agent_server_test.h"
#include "app/record/ko_local_storage_test.h"
#include "common/utils/ko_time_test.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_timer.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_table_test.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_timer_test.h"
#include "zel_sysclock_test.h"

namespace clienttest {
namespace {

// Test wall clock in microseconds, atomic because the timer code reads it through the installed
// wall source; it returns whatever the test last set.
std::atomic<uint64_t> g_wall_us{0};
uint64_t test_wall()
{
    return g_wall_us.load();
}

// The SD-card status reports, through a property row of the test's own.
std::mutex g_reports_lock;
// Reports collected by the property callback and read by the test, guarded by the mutex.
std::vector<std::string> g_reports;
// Only local-operation writes are kept, copied by the given size, since the value need not be
// terminated.
void record_report(int, int, int, int op, char *value, int size, bool)
{
    std::lock_guard<std::mutex> guard(g_reports_lock);
    if (op == SPEC_OP_LOCAL)
        g_reports.emplace_back(value, static_cast<size_t>(size));
}
// A single property row named sdcard_status routed to record_report; the table below carries no
// other rows.
const spec_property_row_t kSdcardRow[] = {{"sdcard_status", 2, 9, 1, record_report, {}}};
const zel_rpc_tables_t kTables = {kSdcardRow, 1, nullptr, 0, nullptr, 0};
// Returns a copy taken under the lock, so callers never read the vector while the callback
// appends.
std::vector<std::string> reports()
{
    std::lock_guard<std::mutex> guard(g_reports_lock);
    return g_reports;
}

// Runs one timer callback directly with null arguments, so tests step the timer themselves instead
// of waiting on its thread.
void tick()
{
    zel_tolk_net_status_timer_cb(nullptr, nullptr, 0);
}

class Timer : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // Timer counters and recorded clock settings are reset so each test counts its own ticks
        // and settings.
        zel_tolk_timer_test_reset();
        zel_sysclock_test_clear();
        ko_local_storage_set_manual(1);
        ASSERT_EQ(zel_api_db_set_value("NVM.IPC:power", "1", 1, 0), 0);
        // The client app must exist and its links stand before the info and device pointers are
        // read.
        ASSERT_NE(client_app_create(0), nullptr);
        wait_links();
        info_ = get_zel_tolk_info_pointer();
        device_ = get_device_info_pointer();
        ASSERT_TRUE(info_ && device_);
        // The SDK answers the server time once the daemon has told it the camera's state.
        ASSERT_TRUE(zeltest::wait_until(
            [] {
                uint32_t t = 0;
                return ko_ipc_get_server_time(&t) == 0;
            },
            15s));
    }
    // Stops the timer thread, restores the period of 5 and the real wall source, then shuts the
    // started services down before the fixture's own tear-down.
    void TearDown() override
    {
        zel_tolk_timer_test_enable_thread(0);
        zel_tolk_timer_test_set_period(5);
        ko_time_set_wall_source(nullptr);
        ko_logfiles_upload_deinit();
        ko_cloud_deinit();
        ko_local_storage_deinit_v2();
        ClientTest::TearDown();
    }
    // Tells the daemon simulator which server time to hand the SDK.
    void server_time(uint32_t t) { sim_->command(R"({"cmd":"set","time":)" + std::to_string(t) + "}"); }
    // Sets the fake wall clock in seconds (stored as microseconds) and installs it as the time
    // source.
    void wall(uint64_t seconds)
    {
        g_wall_us = seconds * 1000000;
        ko_time_set_wall_source(test_wall);
    }
    // Written with release order because the timer tick reads the flag with its own atomic loads.
    void online(int on) { __atomic_store_n(&device_->cloud_connected, on, __ATOMIC_RELEASE); }

    zel_tolk_info_t *info_ = nullptr;
    device_sdk_info_t *device_ = nullptr;
};

TEST_F(Timer, TheFirstValidServerTimeSetsTheClockAndStartsTheServicesOnce)
{
    ASSERT_EQ(zel_api_db_set_value("NVM.SD:storage_mode", "1", 1, 0), 0);
    __atomic_store_n(&info_->bind_ok, 0u, __ATOMIC_RELEASE);
    online(0); // online would bind the camera
    // 1546272000 is rejected as a server time; only a later second is valid.
    server_time(1546272000);
    tick();
    EXPECT_TRUE(zel_sysclock_test_requests().empty()) << "1546272000 itself is not a valid time";
    EXPECT_EQ(ko_logfiles_test_started(), 0);
    ko_p2p_conn_info conn{};
    EXPECT_EQ(ko_p2p_get_clients_conn_info(&conn), -1) << "nothing started";

    server_time(1546272001);
    tick();
    const std::vector<struct timeval> set = zel_sysclock_test_requests();
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].tv_sec, 1546272001);
    // The clock is set to the server second plus 500000 microseconds.
    EXPECT_EQ(set[0].tv_usec, 500000);
    EXPECT_EQ(ko_p2p_get_clients_conn_info(&conn), 0) << "P2P runs";
    EXPECT_EQ(ko_local_storage_create(0, 4), 0) << "the recorder of channels 0 and 4 exists";
    EXPECT_EQ(ko_local_storage_set_mode_v2(0, 1), 0);
    const cloud_init_param_t &cloud = cloud_record_ctx().param;
    EXPECT_STREQ(cloud.dir, "/tmp/stream");
    EXPECT_EQ(cloud.video_channel, 0);
    EXPECT_EQ(cloud.audio_channel, 4);
    // The cloud buffer is 2097152 bytes, that is 2 x 1024 x 1024.
    EXPECT_EQ(ko_cloud_test_buffer_size(), 2097152u);
    EXPECT_EQ(ko_cloud_test_alarm_config().record_seconds, 9);
    EXPECT_EQ(ko_logfiles_test_started(), 1);

    // Once: a stopped log upload is not started again by later ticks.
    ASSERT_EQ(ko_logfiles_upload_deinit(), 0);
    tick();
    // A tick after the upload stopped leaves it stopped, so the services start only at the first
    // valid time.
    EXPECT_EQ(ko_logfiles_test_started(), 0);
}

// A clock setting the system refuses at start (the clock still in 1970): the services wait for the tick
// whose setting took, instead of starting on the 1970 clock that the cloud start refuses for good.
TEST_F(Timer, AClockSettingRefusedOnceStillBringsCloudRecordingUp)
{
    __atomic_store_n(&info_->bind_ok, 0u, __ATOMIC_RELEASE);
    online(0);
    server_time(1700000000);
    wall(1000);
    // The next clock setting is refused, and the wall at 1000 s keeps the clock in 1970.
    zel_sysclock_test_fail(1);
    tick();
    EXPECT_TRUE(zel_sysclock_test_requests().empty());
    EXPECT_EQ(ko_logfiles_test_started(), 0) << "nothing started on the 1970 clock";
    wall(1700000000); // what the next setting does
    tick();
    ASSERT_EQ(zel_sysclock_test_requests().size(), 1u);
    EXPECT_EQ(ko_cloud_set_upload_switch(1), 0) << "cloud recording runs";
    EXPECT_EQ(ko_logfiles_test_started(), 1);
}

// Unbound: one setting per tick, 3 ticks give 3; bound with a valid wall, ticks 4 to 359 give none
// and the 360th gives one.
TEST_F(Timer, UnboundSetsTheClockEveryTickBoundEvery360th)
{
    server_time(1700000000);
    __atomic_store_n(&info_->bind_ok, 0u, __ATOMIC_RELEASE);
    online(0); // online would bind the camera
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(zel_sysclock_test_requests().size(), 3u);
    __atomic_store_n(&info_->bind_ok, 1u, __ATOMIC_RELEASE);
    wall(1700000000);
    zel_sysclock_test_clear();
    for (int i = 3; i < 359; ++i)
        tick();
    EXPECT_TRUE(zel_sysclock_test_requests().empty()) << "a bound camera with a valid clock waits";
    tick(); // the 360th
    EXPECT_EQ(zel_sysclock_test_requests().size(), 1u);
    // A wall before 2019 forces a setting on the very next tick, not at the next 360th.
    wall(1546271999);
    tick();
    EXPECT_EQ(zel_sysclock_test_requests().size(), 2u) << "a clock before 2019 is set at once";
    zel_sysclock_test_fail(1);
    // A refused setting is not recorded, so the count stays at 2.
    tick();
    EXPECT_EQ(zel_sysclock_test_requests().size(), 2u) << "a refused setting is only logged";
}

TEST_F(Timer, CloudConnectionMessagesFollowEachOnlinePeriod)
{
    // Traced: two offline ticks send two "connecting" messages, two online ticks only one
    // "connected", then one message for each later period.
    AgentListener peer(root(), {"set_dev_status"}, 20);
    server_time(1700000000);
    __atomic_store_n(&info_->bind_ok, 0u, __ATOMIC_RELEASE);
    online(0);
    tick();
    tick();
    online(1);
    tick();
    tick();
    EXPECT_EQ(__atomic_load_n(&info_->bind_ok, __ATOMIC_ACQUIRE), 1u) << "coming online binds the camera";
    online(0);
    tick();
    online(1);
    tick();
    const std::vector<std::string> got = peer.params_of("set_dev_status", 5);
    const std::vector<std::string> want = {R"("cloud_connecting")", R"("cloud_connecting")", R"("cloud_connected")",
                                           R"("cloud_connecting")", R"("cloud_connected")"};
    EXPECT_EQ(got, want) << peer.read();
}

// A Wi-Fi drop ("wifi_connecting", the state of "internet_failed") and a daemon restart
// ("internet_connected", the state of "cloud_trying") are offline, and each reconnection is reported.
TEST_F(Timer, EveryDropAndReconnectionIsReported)
{
    AgentListener peer(root(), {"set_dev_status"}, 20);
    server_time(1700000000);
    wall(1700000000);
    tick();
    for (const char *word : {"wifi_connecting", "cloud_connected", "internet_connected", "cloud_connected"}) {
        // Only "cloud_connected" is online; each word is set on the simulator, pushed as a status
        // call, and awaited on the flag before the tick.
        const int on = strcmp(word, "cloud_connected") == 0;
        sim_->command(std::string(R"({"cmd":"set","status":")") + word + "\"}");
        sim_->command(std::string(R"({"cmd":"call","method":"local.status","params":")") + word + "\"}");
        EXPECT_TRUE(zeltest::wait_until(
            [&] { return __atomic_load_n(&device_->cloud_connected, __ATOMIC_ACQUIRE) == on; }, 5s))
            << word;
        tick();
    }
    const std::vector<std::string> got = peer.params_of("set_dev_status", 5);
    const std::vector<std::string> want = {R"("cloud_connected")", R"("cloud_connecting")", R"("cloud_connected")",
                                           R"("cloud_connecting")", R"("cloud_connected")"};
    EXPECT_EQ(got, want) << peer.read();
}

TEST_F(Timer, ACloudConnectedReportThatFailedIsSentAgain)
{
    server_time(1700000000);
    online(1);
    // With the agent bus stopped, the first "connected" report cannot be sent, so later ticks must
    // send it again.
    agent_server_stop();
    tick(); // the agent bus is gone: not sent
    ASSERT_EQ(agent_server_init(), 0);
    AgentListener peer(root(), {"set_dev_status"}, 20);
    bool sent = false;
    // Ticks repeatedly until the restarted bus's peer sees the report, giving up after 20 s.
    zeltest::wait_until(
        [&] {
            tick();
            sent = peer.read().find(R"("cloud_connected")") != std::string::npos;
            return sent;
        },
        20s);
    EXPECT_TRUE(sent) << peer.read();
}

TEST_F(Timer, NothingIsReportedWhileTheLocalClockIsInvalid)
{
    AgentListener peer(root(), {"set_dev_status"}, 5);
    zel_rpc_test_install_tables(&kTables);
    // The server time is rejected and the wall stays at 1546271999, before the valid range, so
    // this tick reports nothing.
    server_time(1546272000); // ignored, so the clock stays where it was
    wall(1546271999);
    online(0);
    tick();
    EXPECT_TRUE(reports().empty()) << "no SD report either";
    wall(1700000000);
    tick();
    // Once the wall is valid the next tick sends exactly one status message.
    EXPECT_EQ(peer.params_of("set_dev_status", 1).size(), 1u) << "the next tick with a valid clock reports";
    zel_rpc_test_install_tables(nullptr);
}

TEST_F(Timer, TheFirstTickReportsTheSdcardStatus)
{
    zel_rpc_test_install_tables(&kTables);
    server_time(1700000000);
    tick();
    // The first tick reports "1" while the card app has sent no status.
    EXPECT_EQ(reports(), std::vector<std::string>{"1"}) << "no status from the card app yet counts as 1";
    tick();
    EXPECT_EQ(reports().size(), 1u) << "the next report is 120000 ticks on";
    zel_rpc_test_install_tables(nullptr);
}

TEST_F(Timer, LogFileListsHoldDevicePaths)
{
    // Room for three fixed-size entries; each result path sits KO_LOGFILES_ENTRY_SIZE bytes after
    // the previous one.
    char list[3 * KO_LOGFILES_ENTRY_SIZE] = {};
    unlink(root().path("/tmp/tolk_log.txt").c_str()); // the SDK logger's file
    // Each call returns how many paths it wrote, at most the requested count: 0 when no log file
    // exists or the count is 0.
    EXPECT_EQ(zel_tolk_logfiles_cb(list, 2, 1), 0) << "no files";
    EXPECT_EQ(zel_tolk_logfiles_cb(list, 2, 0), 0);
    root().write_file("/tmp/messages.0", "m");
    root().write_file("/tmp/tolk_log.txt", "t");
    EXPECT_EQ(zel_tolk_logfiles_cb(list, 0, 1), 0);
    // With the last argument 1 the list holds messages.0, then the SDK log file.
    ASSERT_EQ(zel_tolk_logfiles_cb(list, 1, 1), 1);
    EXPECT_STREQ(list, "/tmp/messages.0");
    ASSERT_EQ(zel_tolk_logfiles_cb(list, 2, 1), 2);
    EXPECT_STREQ(list + KO_LOGFILES_ENTRY_SIZE, "/tmp/tolk_log.txt");
    root().write_file("/tmp/tolk_log_backup.txt", "b");
    // With 0 the backup file comes first and then messages.0, two paths although three were
    // allowed.
    ASSERT_EQ(zel_tolk_logfiles_cb(list, 3, 0), 2);
    EXPECT_STREQ(list, "/tmp/tolk_log_backup.txt");
    EXPECT_STREQ(list + KO_LOGFILES_ENTRY_SIZE, "/tmp/messages.0");
    root().write_file("/tmp/tolk_log_ready.txt", "r");
    // Once the ready file exists, the single slot holds it.
    ASSERT_EQ(zel_tolk_logfiles_cb(list, 1, 0), 1);
    EXPECT_STREQ(list, "/tmp/tolk_log_ready.txt");

    // Through the service, as the upload asks for them.
    server_time(1700000000);
    tick();
    // The started upload service asks through the same callback and gets the same device paths.
    EXPECT_EQ(ko_logfiles_test_list(1, 1), std::vector<std::string>{"/tmp/messages.0"});
}

TEST_F(Timer, StorageStatusEightAsksForACheckAndTwelveRemountsReadOnly)
{
    AgentListener peer(root(), {"set_sdcard_cmd"}, 10);
    // Status 8 sends set_sdcard_cmd with "0" to the agent peer.
    zel_tolk_storage_status_callback(8);
    EXPECT_EQ(peer.params_of("set_sdcard_cmd", 1), std::vector<std::string>{"0"}) << peer.read();

    // A mount of the test's own, first in PATH, writes what it was asked.
    const std::string bin = root().path("/test-bin");
    mkdir(bin.c_str(), 0755);
    const std::string args = root().path("/tmp/mount.args");
    // The script records its arguments in a file, so the remount command line can be checked
    // without mounting anything.
    root().write_file("/test-bin/mount", "#!/bin/sh\necho \"$@\" > '" + args + "'\n");
    chmod((bin + "/mount").c_str(), 0755);
    const std::string path = getenv("PATH");
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    zel_tolk_storage_status_callback(12);
    // PATH is restored right after the call so no later test runs the script.
    setenv("PATH", path.c_str(), 1);
    // Status 12 remounts the card directory read-only, with the path under the test root.
    EXPECT_EQ(root().read_file("/tmp/mount.args"), "-o remount,ro " + root().path("/mnt/sdcard/") + "\n");
    zel_tolk_storage_status_callback(3); // nothing more
}

TEST_F(Timer, SdStatusTenAndTheFirstValidTickStartOneRecorder)
{
    server_time(1700000000);
    // The card status arrives from another thread while the first valid tick starts the services;
    // exactly one recorder must result.
    std::thread agent([] { sdk_porting_set_sdcard_status(10); });
    tick();
    agent.join();
    EXPECT_EQ(ko_local_storage_set_mode_v2(0, 0), 0);
    // Creating again returns 0 because the recorder already exists.
    EXPECT_EQ(ko_local_storage_create(0, 4), 0) << "one recorder, already there";
    sdk_porting_set_sdcard_status(10);
    EXPECT_EQ(ko_local_storage_set_mode_v2(0, 1), 0);
}

TEST_F(Timer, TheRealThreadTicksAndStops)
{
    AgentListener peer(root(), {"set_dev_status"}, 20);
    server_time(1700000000);
    online(0);
    // A 1-second period lets two real ticks land within the wait for two status messages.
    zel_tolk_timer_test_set_period(1);
    zel_tolk_timer_test_enable_thread(1);
    ASSERT_EQ(zel_tolk_create_timer_proc(), 0);
    EXPECT_EQ(peer.params_of("set_dev_status", 2).size(), 2u) << "two ticks";
    EXPECT_TRUE(zeltest::wait_until(
        [] {
            // The timer thread must show up in the task list under its name "zel_tolk_timer_".
            for (const auto &t : zeltest::tasks())
                if (t.second == "zel_tolk_timer_")
                    return true;
            return false;
        },
        5s));
    EXPECT_EQ(zel_tolk_timer_test_running(), 1);
    // Stopping the media event loop also ends the timer thread, which must report not running
    // within 10 s.
    zel_tolk_media_evloop_stop();
    EXPECT_TRUE(zeltest::wait_until([] { return zel_tolk_timer_test_running() == 0; }, 10s));
}

} // namespace
} // namespace clienttest

// Our outside apps on a real agent server: one app object per app at a time, and the network-setup
// app broadcasting Wi-Fi credentials and ending itself once bound.
#include "agent_server.h"
#include "network_setup_app.h"
#include "sdcard_app.h"
#include "zel_app_agent_client/agent_client.h"
#include "zel_test_card.h"
#include "zel_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs the SD-card app and the network-setup app against an agent server that SetUp starts for
// each test, on a socket name that includes the process id. A bus client registers for keys 15, 42
// and 43 (or 5). drain polls that client and passes each message to on_message. on_message appends
// card messages to g_card under g_card_lock, and stores Wi-Fi credentials in g_ssid and g_passwd
// before it raises g_wifi. Tests rename the mount point or send requests to act out removal,
// insertion, format and pop-up, then use saw to check the last messages.
std::string g_ssid, g_passwd;
// on_message raises this only after both strings are stored, and the network-setup test stops
// draining on it.
std::atomic<bool> g_wifi{false};
// card_messages copies g_card under this lock, so callers compare a snapshot while on_message
// keeps appending.
std::mutex g_card_lock;
// Never cleared, so it holds messages from earlier tests too; saw looks only at the tail, so those
// earlier messages do not disturb later checks.
std::vector<std::pair<int, int>> g_card; // (message, value) of messages 15, 42 and 43

std::vector<std::pair<int, int>> card_messages()
{
    std::lock_guard<std::mutex> lock(g_card_lock);
    return g_card;
}

using Msgs = std::vector<std::pair<int, int>>;

// The last card messages are `want`.
bool saw(const Msgs &want)
{
    // Compares the last want.size() messages in order. With got = {(15,0),(15,1),(42,2)} and want
    // = {(15,1),(42,2)} they match; a got shorter than want never matches.
    const Msgs got = card_messages();
    return got.size() >= want.size() && Msgs(got.end() - want.size(), got.end()) == want;
}

// Handler for message_recv_handler. For keys 15, 42 and 43 it stores the first int of params; for
// key 5 it copies ssid and passwd out of an agent_wifi_params_t. Other keys and a null params are
// ignored, and it returns 0 in every case.
int on_message(int cmd, const void *params)
{
    if ((cmd == 15 || cmd == 42 || cmd == 43) && params) {
        std::lock_guard<std::mutex> lock(g_card_lock);
        g_card.emplace_back(cmd, *static_cast<const int *>(params));
    }
    if (cmd == 5 && params) {
        const auto *w = static_cast<const agent_wifi_params_t *>(params);
        g_ssid = w->ssid;
        g_passwd = w->passwd;
        g_wifi = true;
    }
    return 0;
}

// Reads messages from fd until `until` holds or 5 seconds pass, and returns nothing, so callers
// check the condition again afterwards. With a condition that is always false it listens for the
// full 5 seconds, which tests use to show that no further message comes.
void drain(int fd, const std::function<bool()> &until)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!until() && std::chrono::steady_clock::now() < deadline) {
        struct pollfd pfd = {fd, POLLIN, 0};
        // The 50 ms poll timeout makes the loop recheck the condition and the deadline even when
        // nothing arrives.
        if (poll(&pfd, 1, 50) > 0)
            message_recv_handler(fd, on_message);
    }
}

class PlatformApps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps parallel runs of this binary off one socket; the
        // variable is set before the server starts.
        setenv("ZELMAR_AGENT_SOCK", ("zeltest_papps_" + std::to_string(getpid())).c_str(), 1);
        ASSERT_EQ(agent_server_init(), 0);
    }
    // A bus client that hears the card messages, and the card app beside it once it said its card's
    // state: the client's connection, or -1.
    int card_app(app_object_t **app)
    {
        const int fd = start_agent_client("test");
        const int keys[] = {15, 42, 43};
        // Returns -1 at the first failure; short-circuiting leaves *app untouched when the client
        // start or the registration fails.
        if (fd < 0 || register_key_module(fd, keys, 3, "test") != 0 || !(*app = sdcard_app_create(0)))
            return -1;
        // Waits for the first (15, 0), so each test begins with a writable card reported at the
        // tail.
        drain(fd, [] { return saw({{15, 0}}); });
        return fd;
    }
    // Temporary tree that root.path maps device paths such as /mnt/sdcard into.
    zeltest::TempRoot root;
};

TEST_F(PlatformApps, OneSdcardAppAtATime)
{
    app_object_t *app = sdcard_app_create(0);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->id, 2);
    EXPECT_EQ(app->get_status(app), 0x10000u);
    // While the first app lives, a second create gives null; after destroy, a create succeeds
    // again.
    EXPECT_EQ(sdcard_app_create(0), nullptr) << "one at a time";
    EXPECT_EQ(app->destroy(app), 0);
    app = sdcard_app_create(0);
    ASSERT_NE(app, nullptr) << "a new one after the end";
    EXPECT_EQ(app->destroy(app), 0);
}

TEST_F(PlatformApps, TheSdcardAppReportsTheCardStateOnChange)
{
    app_object_t *app = nullptr;
    const int fd = card_app(&app);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(saw({{15, 0}})) << "a plain directory is a writable card";
    const std::string card = root.path("/mnt/sdcard");
    // Renaming the mount point away acts as a removal, and the app reports (15,1) then (42,2).
    ASSERT_EQ(rename(card.c_str(), (card + ".out").c_str()), 0);
    drain(fd, [&] { return saw({{15, 1}, {42, 2}}); });
    EXPECT_TRUE(saw({{15, 1}, {42, 2}})) << "removed";
    ASSERT_EQ(rename((card + ".out").c_str(), card.c_str()), 0);
    // Putting the card back gives three messages in this order: (15,0), (42,1), then (15,10).
    drain(fd, [&] { return saw({{15, 0}, {42, 1}, {15, 10}}); });
    EXPECT_TRUE(saw({{15, 0}, {42, 1}, {15, 10}})) << "inserted, and usable again";
    // The count before a silent 5-second listen; it must not change during that listen.
    const size_t seen = card_messages().size();
    drain(fd, [] { return false; }); // nothing changes: nothing more is said
    EXPECT_EQ(card_messages().size(), seen);
    EXPECT_EQ(app->destroy(app), 0);
    stop_agent_client(fd, "test");
}

// Starts at -1, so no answer can be told apart from an answer of 0.
std::atomic<int> g_format_answer{-1};
// Answer callback for request 16; it keeps only its first argument.
int on_format_answer(int not_ok, void *, void *)
{
    g_format_answer = not_ok;
    return 0;
}

TEST_F(PlatformApps, AFormatAndAPopUpEndWithTheCardUsableAgain)
{
    const std::string card = root.path("/mnt/sdcard");
    root.write_file("/mnt/sdcard/video_0001.mp4", "recording");
    app_object_t *app = nullptr;
    const int fd = card_app(&app);
    ASSERT_GE(fd, 0);

    // Request 16 asks for a format. Its answer is checked once (43,0), (43,1) and (15,10) have
    // been seen, and the recording written above must then be gone.
    ASSERT_EQ(send_request_api(16, "fake_mesasage", on_format_answer, nullptr, 0, fd), 0);
    drain(fd, [&] { return saw({{43, 0}, {43, 1}, {15, 10}}); });
    EXPECT_TRUE(saw({{43, 0}, {43, 1}, {15, 10}})) << "format started, done, the card usable again";
    EXPECT_EQ(g_format_answer, 0) << "the format is taken";
    EXPECT_FALSE(root.exists("/mnt/sdcard/video_0001.mp4")) << "the card is formatted";

    const int unused = 0;
    // Request 39 is the pop-up; it takes an unused int as payload and no answer callback.
    ASSERT_EQ(send_request_api(39, &unused, nullptr, nullptr, 0, fd), 0);
    drain(fd, [&] { return saw({{15, 1}, {42, 2}}); });
    EXPECT_TRUE(saw({{15, 1}, {42, 2}})) << "unmounted: the card is out of use";
    ASSERT_EQ(rename(card.c_str(), (card + ".out").c_str()), 0);
    // Holds the card out for the full 5-second listen before putting it back.
    drain(fd, [] { return false; });
    ASSERT_EQ(rename((card + ".out").c_str(), card.c_str()), 0);
    drain(fd, [&] { return saw({{15, 0}, {42, 1}, {15, 10}}); });
    EXPECT_TRUE(saw({{15, 0}, {42, 1}, {15, 10}})) << "put back: usable again";

    // A card pulled while the format waits for the camera to let go is neither formatted nor usable:
    // the camera must not take the empty mount point up as the card.
    const int held = open(root.path("/mnt/sdcard/held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(send_request_api(16, "fake_mesasage", on_format_answer, nullptr, 0, fd), 0);
    drain(fd, [&] { return saw({{43, 0}}); });
    ASSERT_TRUE(saw({{43, 0}}));
    // Index of the first message after (43,0); only messages from here on are compared at the end.
    const size_t started = card_messages().size();
    ASSERT_EQ(rename(card.c_str(), (card + ".out").c_str()), 0);
    // The card is renamed away before held is closed, so whatever the format does after the close
    // finds no mount point.
    close(held);
    drain(fd, [&] { return saw({{15, 1}, {42, 2}}); });
    // A second full-length listen catches any late message, such as (43,1) or (15,10), that must
    // not come.
    drain(fd, [] { return false; });
    const Msgs all = card_messages();
    // The slice after `started` must be exactly the removal pair, with no format-done message and
    // no usable report.
    const Msgs after(all.begin() + static_cast<long>(started), all.end());
    EXPECT_EQ(after, (Msgs{{15, 1}, {42, 2}})) << "pulled during the format: only out";
    EXPECT_EQ(app->destroy(app), 0);
    stop_agent_client(fd, "test");
}

TEST_F(PlatformApps, APopUpLeavesTheNextCardInAndTakesAReadOnlyCardOut)
{
    // A 64 MiB test card; when the host cannot provide one, ready() is false and the test is
    // skipped with the reason given.
    zeltest::TestCard card(root, 64ull << 20);
    if (!card.ready())
        GTEST_SKIP() << card.reason();
    app_object_t *app = nullptr;
    const int fd = card_app(&app);
    ASSERT_GE(fd, 0);
    const int unused = 0;

    ASSERT_TRUE(card.remove());
    drain(fd, [&] { return saw({{15, 1}, {42, 2}}); });
    ASSERT_TRUE(saw({{15, 1}, {42, 2}}));
    // A pop-up sent while no card is in. The (15,0), (42,1), (15,10) after reinsertion shows that
    // it does not keep the next card out of use.
    ASSERT_EQ(send_request_api(39, &unused, nullptr, nullptr, 0, fd), 0) << "a pop-up of a card already out";
    drain(fd, [] { return false; });
    ASSERT_TRUE(card.reinsert());
    drain(fd, [&] { return saw({{15, 0}, {42, 1}, {15, 10}}); });
    EXPECT_TRUE(saw({{15, 0}, {42, 1}, {15, 10}})) << "the card put back is in use";

    ASSERT_TRUE(card.make_read_only());
    // (15,12) is what the app reports once the card has been made read-only; the pop-up after it
    // must still remove that card.
    drain(fd, [&] { return saw({{15, 12}}); });
    ASSERT_TRUE(saw({{15, 12}}));
    ASSERT_EQ(send_request_api(39, &unused, nullptr, nullptr, 0, fd), 0);
    drain(fd, [&] { return saw({{15, 1}, {42, 2}}); });
    EXPECT_TRUE(saw({{15, 1}, {42, 2}})) << "a failing card is the one to take out";
    EXPECT_EQ(app->destroy(app), 0);
    stop_agent_client(fd, "test");
}

TEST_F(PlatformApps, NetworkSetupBroadcastsWifiAndEndsOnBind)
{
    const int fd = start_agent_client("test");
    ASSERT_GE(fd, 0);
    const int keys[] = {5};
    ASSERT_EQ(register_key_module(fd, keys, 1, "test"), 0);
    app_object_t *app = network_setup_app_create(0);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->id, 1);
    // A 64-character SSID is refused with -1.
    EXPECT_EQ(zel_helper_send_ssid_passwd_msg(std::string(64, 'x').c_str(), "pw", 0, 0), -1);
    // Retried until it returns 0 or 5 s pass; the broadcast then reaches this client under key 5.
    ASSERT_TRUE(zeltest::wait_until([] { return zel_helper_send_ssid_passwd_msg("home", "secret", 0, 0) == 0; }, 5s));
    drain(fd, [] { return g_wifi.load(); });
    ASSERT_TRUE(g_wifi);
    EXPECT_EQ(g_ssid, "home");
    EXPECT_EQ(g_passwd, "secret");

    // The first bind_ok ends the app and returns 0; the second finds no app and returns -1.
    EXPECT_EQ(network_set_bind_ok(0, 0), 0) << "no dispatch hook here: the app still ends";
    EXPECT_EQ(network_set_bind_ok(0, 0), -1);
    // Once the old app has ended, a fresh create succeeds without destroy being called on the old
    // object.
    EXPECT_NE(network_setup_app_create(0), nullptr) << "a new one may start after the end";
    close(fd);
}

TEST_F(PlatformApps, NetworkSetupEndsWhenTheBindStatusTurnsOne)
{
    ASSERT_NE(network_setup_app_create(0), nullptr);
    const int fd = start_agent_client("test");
    ASSERT_GE(fd, 0);
    // on_bus succeeds while the app takes credentials and fails once it has ended, which is what
    // ends the loop below.
    const auto on_bus = [] { return zel_helper_send_ssid_passwd_msg("home", "secret", 0, 0) == 0; };
    ASSERT_TRUE(zeltest::wait_until(on_bus, 5s));
    // Broadcast until the app has taken it (its registration may reach the server after the first).
    EXPECT_TRUE(zeltest::wait_until(
        [&] {
            // Sent in every 50 ms round with its result ignored; only the app's ending is checked.
            send_request_api(12, "1", nullptr, nullptr, 0, fd);
            std::this_thread::sleep_for(50ms);
            return !on_bus();
        },
        5s))
        << "set_bind_status 1 ends the app";
    EXPECT_EQ(network_set_bind_ok(0, 0), -1) << "it ended already";
    close(fd);
}

} // namespace

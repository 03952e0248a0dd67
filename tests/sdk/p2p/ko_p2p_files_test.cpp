// Playback requests and RDT file requests of a phone without a card and with custom-record files
// in a temporary root: replies, bare heads for short or lying requests, a custom file in packets
// of at most 2048 bytes, an interrupted transfer that leaves the next one free, and a transfer whose
// phone left that never reaches the slot's next phone.
#include <json-c/json.h>

#include <filesystem>
#include <fstream>

#include "app/record/custom_record_index.h"
#include "common/ipc/ko_message.h"
#include "p2p_lab.h"
#include "peer_control.h"
#include "zel_test_support.h"

namespace p2ptest {
namespace {

using namespace std::chrono_literals;

class Files : public P2pTest {
protected:
    // The message bus is set up once for the whole suite, before any test starts the service, and
    // torn down after the last test.
    static void SetUpTestSuite() { ko_message_init(nullptr); }
    static void TearDownTestSuite() { ko_message_deinit(); }
    void SetUp() override
    {
        P2pTest::SetUp();
        // ASSERT_EQ ends the test at once if the service fails to start, so no test body runs
        // without it.
        ASSERT_EQ(lab_start_service(), 0);
    }
    void TearDown() override
    {
        // The service is shut down before the base TearDown, so its threads stop before the lab
        // they report to goes away.
        ko_p2p_deinit();
        P2pTest::TearDown();
    }
    // Hands the JSON to phone(0)'s command handler as if the session had received it. The length
    // is the string's size, so no terminating zero is passed. Returns the handler's result.
    int command(int code, const std::string &json)
    {
        return vasq_on_cmd(phone(0), code, json.data(), static_cast<int>(json.size()), nullptr);
    }
    // Hands raw bytes to phone(0)'s RDT handler. The string's size is passed, so embedded zero
    // bytes are kept.
    void rdt(const std::string &bytes) { vasq_on_rdt_data(phone(0), bytes.data(), static_cast<int>(bytes.size()), nullptr); }
    // Rebuilds the list from the lab's record on every call, keeping only code 270 sends in send
    // order, so a later call also sees replies that came since.
    std::vector<std::string> playback_replies()
    {
        std::vector<std::string> out;
        for (const Sent &s : Lab::get().sent())
            if (s.code == 270)
                out.push_back(s.data);
        return out;
    }
    // A custom-record file of `size` bytes for `time`.
    std::string custom_file(uint32_t time, size_t size)
    {
        char path[256];
        // The path depends only on the time stamp, so asking for the same `time` again reaches
        // this file.
        EXPECT_EQ(timestamp_to_custom_record_path(time, path, sizeof path), 0);
        // The parent directories are created first, because the temporary root starts empty.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string content(size, '\0');
        // Byte i holds i*7+3 cut to a char, giving 3, 10, 17, and so on. A body that is cut short,
        // padded with zeros or shifted by a few bytes then fails to compare equal.
        for (size_t i = 0; i < size; i++)
            content[i] = static_cast<char>(i * 7 + 3);
        std::ofstream(path, std::ios::binary) << content;
        return content;
    }
    zeltest::TempRoot root_;
};

TEST_F(Files, PlaybackRequestsWithoutACard)
{
    // The closing brace is left off so that each variant below can append fields before closing
    // it.
    const std::string request = R"({"sessionid":7,"starttime":1800000000,"endtime":0,"autoswitchtolive":0,"offset":0)";
    EXPECT_EQ(command(269, request + "}"), 0);
    ASSERT_EQ(playback_replies().size(), 1u) << "end time 0 plays until now + 311040000 s, past 2038 too";
    EXPECT_EQ(playback_replies()[0], std::string(R"({"id":7, "status":"filenotfound"})") + '\0');
    // Each of these three variants adds no reply, which the check after them confirms.
    command(269, request + R"(,"speed":2})");
    command(269, R"({"sessionid":7,"starttime":1800000000,"endtime":1700000000,"autoswitchtolive":0,"offset":0})");
    command(269, R"({"sessionid":7,"starttime":1800000000,"autoswitchtolive":0,"offset":0})");
    EXPECT_EQ(playback_replies().size(), 1u) << "speed 2, an end before the start, no end: ignored";
    EXPECT_EQ(command(269, R"({"sessionid":7,"starttime":0,"endtime":0,"autoswitchtolive":1,"offset":0})"), 0);
    EXPECT_EQ(ko_p2p::g_vasq_ctrl.slots[0].mode.load(), ko_p2p::kModeLive) << "start 0 is back to live";
    // Code 271 is accepted and returns 0, yet it adds no code 270 reply.
    EXPECT_EQ(command(271, R"({"sessionid":7,"speed":4})"), 0);
    EXPECT_EQ(playback_replies().size(), 1u);
}

TEST_F(Files, ShortOrLyingRequestsGetABareHead)
{
    // Three bytes are fewer than the two 32-bit words of a head.
    rdt(std::string("\x10\0\0", 3));
    EXPECT_TRUE(Lab::get().rdt_sent().empty()) << "no head at all: ignored";
    // The head declares 100 bytes, but only one 4-byte word follows it.
    rdt(le_words({16, 100}) + le_words({1700000000}));
    rdt(le_words({16, 2}) + std::string(2, '\0'));
    // Code 99 still gets a bare head, and the head carries that same code back.
    rdt(le_words({99, 0}));
    // The declared length 0x7FFFFFFF is far past what follows, so it has to be refused without
    // being read.
    rdt(le_words({1, 0x7FFFFFFF, 1700000000}));
    rdt(le_words({1, 3}) + std::string(3, '\0'));
    rdt(le_words({15, 8}));
    const std::vector<std::string> sent = Lab::get().rdt_sent();
    // The first request sent nothing, so the six later requests give six replies. Each reply is
    // three words: the request's code, then 0 and 0.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0], le_words({16, 0, 0})) << "100 bytes declared, 4 came";
    EXPECT_EQ(sent[1], le_words({16, 0, 0})) << "no room for the time stamp";
    EXPECT_EQ(sent[2], le_words({99, 0, 0}));
    EXPECT_EQ(sent[3], le_words({1, 0, 0})) << "a length far past what came";
    EXPECT_EQ(sent[4], le_words({1, 0, 0})) << "a time stamp cut short";
    EXPECT_EQ(sent[5], le_words({15, 0, 0})) << "8 bytes declared, none came";
}

TEST_F(Files, ListsAndPicturesWithoutACardGetABareHead)
{
    // The three time filters are empty, an hour string, and a date whose month and day are out of
    // range.
    const std::string all = R"({"time":""})", hour = R"({"time":"2026120913"})", bad = R"({"time":"20261341"})";
    rdt(le_words({6, 0}));
    rdt(le_words({5, 4, 1700000000}));
    rdt(le_words({11, static_cast<uint32_t>(all.size())}) + all);
    rdt(le_words({11, static_cast<uint32_t>(hour.size())}) + hour);
    rdt(le_words({11, static_cast<uint32_t>(bad.size())}) + bad);
    // Declares 40 bytes, but only the 11 bytes of `all` follow.
    rdt(le_words({11, 40}) + all);
    const std::vector<std::string> sent = Lab::get().rdt_sent();
    ASSERT_EQ(sent.size(), 6u);
    for (size_t i = 0; i < sent.size(); i++)
        EXPECT_EQ(sent[i], le_words({i == 0 ? 6u : i == 1 ? 5u : 11u, 0, 0})) << i;
}

TEST_F(Files, CustomFileComesInPacketsAfterItsHead)
{
    const uint32_t t = 1700000000;
    const std::string content = custom_file(t, 5000);
    // Traced: 12 head bytes plus 5000 body bytes make 5012 bytes. Packet one holds the head and
    // 2036 body bytes, packet two 2048 body bytes, and packet three the remaining 916.
    rdt(le_words({16, 4, t}));
    const std::vector<std::string> sent = Lab::get().rdt_sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 2048u);
    EXPECT_EQ(sent[1].size(), 2048u);
    EXPECT_EQ(sent[0].substr(0, 12), le_words({16, 5000, 0}));
    std::string body = sent[0].substr(12) + sent[1] + sent[2];
    EXPECT_EQ(body, content);
    // reset clears the recorded sends, so the next check sees only the reply to t + 1.
    Lab::get().reset();
    rdt(le_words({16, 4, t + 1}));
    ASSERT_EQ(Lab::get().rdt_sent().size(), 1u);
    EXPECT_EQ(Lab::get().rdt_sent()[0], le_words({16, 0, 0})) << "no such file";
}

TEST_F(Files, InterruptedTransferLeavesTheNextOneFree)
{
    EXPECT_EQ(ko_p2p_interrupt_custom_file_transfer(0), 0) << "idle: at once";
    EXPECT_EQ(ko_p2p::g_vasq_ctrl.slots[0].transfer.load(), ko_p2p::kTransferIdle) << "and left idle";
    // Slot 5 is refused with -1.
    EXPECT_EQ(ko_p2p_interrupt_custom_file_transfer(5), -1);
    const uint32_t t = 1700000100;
    const std::string content = custom_file(t, 20000);
    // exchange(0) returns 1 only on its first call, so the hook interrupts only during the first
    // packet.
    std::atomic<int> interrupted{1};
    Lab::get().on_rdt = [&] {
        // The phone interrupts while the first packet is out: the transfer is busy sending.
        if (interrupted.exchange(0)) {
            EXPECT_EQ(ko_p2p_interrupt_custom_file_transfer(0), -1) << "not idle within 200 ms";
        }
    };
    // 20000 bytes would need 10 packets, but the interrupt leaves only the first packet followed
    // by a bare head.
    rdt(le_words({16, 4, t}));
    std::vector<std::string> sent = Lab::get().rdt_sent();
    ASSERT_EQ(sent.size(), 2u) << "one packet, then the bare head";
    EXPECT_EQ(sent[1], le_words({16, 0, 0}));
    EXPECT_EQ(ko_p2p::g_vasq_ctrl.slots[0].transfer.load(), ko_p2p::kTransferIdle);
    Lab::get().reset();
    rdt(le_words({16, 4, t}));
    sent = Lab::get().rdt_sent();
    // Traced: 20012 bytes give 9 full packets of 2048 bytes (18432) and a last packet of 1580.
    ASSERT_EQ(sent.size(), 10u) << "the next transfer is taken whole";
    std::string body;
    for (const std::string &p : sent)
        body += p;
    // The first 12 bytes are the head, so the body starts at 12.
    EXPECT_EQ(body.substr(12), content);
}

// A phone ends (evicted: its hook runs before its threads are joined) while its transfer is under
// way, and another phone takes the slot: nothing of the transfer reaches the new phone.
TEST_F(Files, ATransferOfAPhoneThatLeftNeverReachesTheSlotsNextPhone)
{
    const uint32_t t = 1700000200;
    custom_file(t, 20000);
    std::atomic<int> first{1};
    Lab::get().on_rdt = [&] {
        if (first.exchange(0)) {
            // Phone 0 leaves and phone 1 connects from inside the first packet's send, so the slot
            // changes phones while the transfer is under way.
            vasq_on_disconnect(phone(0), 0, nullptr);
            void *user = nullptr;
            EXPECT_EQ(vasq_on_connect(phone(1), &user), 0);
        }
    };
    rdt(le_words({16, 4, t}));
    ASSERT_EQ(ko_p2p::g_vasq_ctrl.slots[0].session.load(), phone(1));
    // Every recorded RDT send went to phone(0); none went to phone(1).
    for (vasq_session *s : Lab::get().rdt_sessions())
        EXPECT_EQ(s, phone(0));
    // Fewer than the 10 packets that the whole 20000-byte file would take.
    EXPECT_LT(Lab::get().rdt_sessions().size(), 10u) << "the transfer ends with its phone";
    EXPECT_EQ(ko_p2p::g_vasq_ctrl.slots[0].transfer.load(), ko_p2p::kTransferIdle) << "the new phone's to take";
}

} // namespace
} // namespace p2ptest

// The pre-record buffer: video and audio go to their callbacks in order, several frames per pass,
// clients sleep until the sequence moves (no frame written during a pass is missed) and each client
// releases promptly while the producer is idle.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ring_lock_holder.h"
#include "zel_formal_stream2/zel_ring_layout.h"
#include "zel_formal_stream2/zel_sharebuf.h"
#include "zel_test_support.h"

using namespace std::chrono_literals;

namespace {

// The block holds the pre-record header, 32 bytes for each of the 512 entries passed to
// zel_prebuf_create, and 128 KiB of frame data.
constexpr uint32_t kHeader = zel_ring::header_size(zel_ring::Kind::prerecord);

// Callbacks run on the client's own thread while the test polls, so every push and every size()
// goes through the mutex; the tests read order directly only after zel_prebuf_cli_release.
struct Seen {
    std::mutex m;
    std::vector<std::string> order; // "v<time>" or "a<time>"
    size_t size()
    {
        std::lock_guard<std::mutex> g(m);
        return order.size();
    }
};

// Only the time is recorded, prefixed "v", so a test can compare the interleaving of video and
// audio.
void on_video(uint64_t t, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t, void *user)
{
    auto *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> g(s->m);
    s->order.push_back("v" + std::to_string(t));
}

void on_audio(uint64_t t, const uint8_t *, uint32_t, const uint8_t *, uint32_t, void *user)
{
    auto *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> g(s->m);
    s->order.push_back("a" + std::to_string(t));
}

class ZelPrebuf : public ::testing::Test {
protected:
    void SetUp() override
    {
        block.resize(kHeader + 32 * 512 + 128 * 1024);
        buf = zel_prebuf_create(block.data(), static_cast<int>(block.size()), 512);
        ASSERT_NE(buf, nullptr);
    }
    void TearDown() override { zel_prebuf_release(buf); }
    // Type 0 is the video key frame the clients start at, and type 1 a frame that depends on it.
    // Each frame carries the header "h" and the payload "payload". The result is the enqueue code:
    // 0 when taken, -11 when the ring's lock could not be had, -22 when the frame is refused.
    int put(int video, int type, uint64_t t)
    {
        return zel_prebuf_enqueue(buf, t, video, type, "h", 1, "payload", 7);
    }
    std::vector<uint8_t> block;
    zel_prebuf_t *buf = nullptr;
};

// A key frame at 100, then 101 to 399 with each time divisible by 3 sent as audio. For example,
// 101 gives "v101" and 102 gives "a102". All 300 must reach the callbacks in the order written.
TEST_F(ZelPrebuf, RoutesVideoAndAudioInSequenceOrder)
{
    ASSERT_EQ(put(1, 0, 100), 0);
    zel_prebuf_cli_t *cli = zel_prebuf_cli_create(block.data());
    ASSERT_NE(cli, nullptr);
    Seen seen;
    ASSERT_EQ(zel_prebuf_cli_register(cli, 4, 0, on_video, on_audio, &seen), 0);
    for (uint64_t t = 101; t < 400; t++)
        ASSERT_EQ(put(t % 3 == 0 ? 0 : 1, 1, t), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return seen.size() == 300; }, 3s)) << seen.size();
    zel_prebuf_cli_release(cli);
    for (uint64_t t = 100; t < 400; t++)
        EXPECT_EQ(seen.order[t - 100], (t % 3 == 0 && t != 100 ? "a" : "v") + std::to_string(t));
}

TEST_F(ZelPrebuf, StartsAtAVideoKeyFrameNotAtAnAudioFrame)
{
    // A client joining while no key frame is held starts its video at the next one; audio goes on.
    ASSERT_EQ(put(1, 1, 10), 0);
    // Now the ring holds a dependent frame and an audio frame but no key frame.
    ASSERT_EQ(put(0, 0, 20), 0);
    zel_prebuf_cli_t *cli = zel_prebuf_cli_create(block.data());
    Seen early, later;
    // The early client skips both frames already held and also frame 30, which has no key frame
    // before it. Its first video is 60.
    ASSERT_EQ(zel_prebuf_cli_register(cli, 8, 0, on_video, on_audio, &early), 0);
    ASSERT_EQ(put(1, 1, 30), 0);
    ASSERT_EQ(put(0, 0, 50), 0);  // audio frames carry type 0 too
    ASSERT_EQ(put(1, 0, 60), 0);
    ASSERT_EQ(put(1, 1, 70), 0);
    // Registered while key frame 60 is held, this client is given video from 60 on.
    ASSERT_EQ(zel_prebuf_cli_register(cli, 1, 55, on_video, on_audio, &later), 0);
    ASSERT_EQ(put(0, 0, 80), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return early.size() == 4 && later.size() == 3; }, 2s));
    zel_prebuf_cli_release(cli);
    EXPECT_EQ(early.order, (std::vector<std::string>{"a50", "v60", "v70", "a80"}));
    EXPECT_EQ(later.order, (std::vector<std::string>{"v60", "v70", "a80"}));
}

// Frame 3 is refused, so frame 5, which depends on it, must not be delivered, while audio 4 is
// taken. Key frame 6 lets video go on.
TEST_F(ZelPrebuf, VideoAfterARefusedFrameWaitsForAKeyFrameWhileAudioGoesOn)
{
    ASSERT_EQ(put(1, 0, 1), 0);
    ASSERT_EQ(put(1, 1, 2), 0);
    {
        // While this object lives the lock stays taken, so the producer's bounded wait ends in
        // -11. The scope's end lets the lock go before frame 4.
        RingLockHolder reader(block.data());
        ASSERT_EQ(put(1, 1, 3), -11);
    }
    EXPECT_EQ(put(0, 0, 4), 0);
    EXPECT_EQ(put(1, 1, 5), -22) << "5 refers to the refused 3";
    EXPECT_EQ(put(1, 0, 6), 0);
    zel_prebuf_cli_t *cli = zel_prebuf_cli_create(block.data());
    ASSERT_NE(cli, nullptr);
    Seen seen;
    ASSERT_EQ(zel_prebuf_cli_register(cli, 8, 0, on_video, on_audio, &seen), 0);
    ASSERT_EQ(put(1, 1, 7), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return seen.size() >= 5; }, 3s)) << seen.size();
    zel_prebuf_cli_release(cli);
    EXPECT_EQ(seen.order, (std::vector<std::string>{"v1", "v2", "a4", "v6", "v7"}));
}

// All four clients share one Seen, so the single frame below yields one callback per client, four
// in all.
TEST_F(ZelPrebuf, FourIdleClientsEachReleaseWithin100ms)
{
    std::vector<zel_prebuf_cli_t *> clients;
    Seen seen;
    for (int i = 0; i < 4; i++) {
        clients.push_back(zel_prebuf_cli_create(block.data()));
        zel_prebuf_cli_register(clients.back(), 1, 0, on_video, on_audio, &seen);
    }
    ASSERT_EQ(put(1, 0, 1), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return seen.size() == 4; }, 2s));
    std::this_thread::sleep_for(50ms); // every thread is asleep on the condition now
    for (zel_prebuf_cli_t *c : clients) {
        auto t0 = std::chrono::steady_clock::now();
        // Each client thread is asleep waiting for a new sequence. Release has to wake it, not
        // wait for the next frame.
        zel_prebuf_cli_release(c);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, zeltest::scaled(100ms));
    }
}

// After zel_prebuf_clean, the client reads the ring again from its start, so the new key frame 10
// becomes its third callback.
TEST_F(ZelPrebuf, CleanedBufferIsReadAgainFromItsStart)
{
    zel_prebuf_cli_t *cli = zel_prebuf_cli_create(block.data());
    Seen seen;
    ASSERT_EQ(put(1, 0, 1), 0);
    ASSERT_EQ(put(1, 1, 2), 0);
    ASSERT_EQ(zel_prebuf_cli_register(cli, 8, 0, on_video, on_audio, &seen), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return seen.size() == 2; }, 2s));
    ASSERT_EQ(zel_prebuf_clean(buf), 0);
    ASSERT_EQ(put(1, 0, 10), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return seen.size() == 3; }, 2s));
    zel_prebuf_cli_release(cli);
    EXPECT_EQ(seen.order.back(), "v10");
}

// A client busy in its callback while the buffer is cleaned and the next stream starts resumes at
// that stream's key frame.
TEST_F(ZelPrebuf, ClientBusyDuringACleanResumesAtTheNewKeyFrame)
{
    // The callback for frame 2 parks here until the test sets released. inside tells the test that
    // the client thread is within the callback.
    struct Held {
        Seen seen;
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, released = false;
    } held;
    auto video = [](uint64_t t, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t, void *user) {
        auto *h = static_cast<Held *>(user);
        on_video(t, 0, nullptr, 0, nullptr, 0, &h->seen);
        std::unique_lock<std::mutex> g(h->m);
        // Only frame 2 blocks; other frames only record their time.
        if (t != 2)
            return;
        h->inside = true;
        h->cv.notify_all();
        h->cv.wait(g, [&] { return h->released; });
    };
    zel_prebuf_cli_t *cli = zel_prebuf_cli_create(block.data());
    ASSERT_EQ(put(1, 0, 1), 0);
    ASSERT_EQ(put(1, 1, 2), 0);
    ASSERT_EQ(zel_prebuf_cli_register(cli, 1, 0, video, on_audio, &held), 0);
    {
        std::unique_lock<std::mutex> g(held.m);
        ASSERT_TRUE(held.cv.wait_for(g, 2s, [&] { return held.inside; }));
    }
    // The clean and the next stream, key frame 10 and frames 11 to 15, happen while the client is
    // still held inside its callback for frame 2.
    ASSERT_EQ(zel_prebuf_clean(buf), 0);
    for (uint64_t t = 10; t < 16; t++)
        ASSERT_EQ(put(1, t == 10 ? 0 : 1, t), 0);
    {
        std::lock_guard<std::mutex> g(held.m);
        held.released = true;
        held.cv.notify_all();
    }
    // order[0] and order[1] are v1 and v2. The third entry shows where the client resumed: at the
    // new key frame, not at any old position.
    ASSERT_TRUE(zeltest::wait_until([&] { return held.seen.size() >= 3; }, 2s));
    zel_prebuf_cli_release(cli);
    std::lock_guard<std::mutex> g(held.seen.m);
    EXPECT_EQ(held.seen.order[2], "v10");
}

TEST_F(ZelPrebuf, ForeignBlockIsRefused)
{
    // Bytes of 0x55 form no ring header, so the client must refuse the block rather than read
    // entries from it.
    std::vector<uint8_t> junk(4096, 0x55);
    EXPECT_EQ(zel_prebuf_cli_create(junk.data()), nullptr);
    EXPECT_EQ(zel_sharebuf_cli_create(block.data()), nullptr); // a pre-record buffer is no shared ring
}

} // namespace

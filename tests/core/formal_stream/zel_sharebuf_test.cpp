// The shared frame ring inside one process: room rules, start points, delivery order and the
// consumer list. Every frame carries its own sequence in its bytes, so a torn or misplaced copy shows.
#include <string.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ring_lock_holder.h"
#include "zel_formal_stream2/zel_ring_layout.h"
#include "zel_formal_stream2/zel_sharebuf.h"
#include "zel_test_support.h"
#include "zelmar/zel_le.h"

using namespace std::chrono_literals;

namespace {

// The shared-kind header size; blocks below are sized as kHeader + 32 bytes per entry slot + the
// data area, so kHeader + 32 * 8 + 1000 leaves a data area of 1000, which the first test reads
// back from kDataSize.
constexpr uint32_t kHeader = zel_ring::header_size(zel_ring::Kind::shared);

// Collects what record is handed; the callbacks run on another thread than the test body, so every
// access to the vectors goes through m.
struct Got {
    std::mutex m;
    std::vector<uint64_t> times;
    std::vector<std::string> payloads;
    std::vector<uint32_t> types;
    // Takes the lock so wait_until predicates can poll while record appends; reading the vectors
    // themselves needs the caller to hold m, as the tests do with a lock_guard after waiting.
    size_t size()
    {
        std::lock_guard<std::mutex> g(m);
        return times.size();
    }
};

// Consumer callback: the header pointer and length are ignored; the payload is copied into a
// string so it can still be compared after the callback has returned.
void record(uint64_t time, uint32_t type, const uint8_t *, uint32_t, const uint8_t *payload, uint32_t len, void *user)
{
    auto *got = static_cast<Got *>(user);
    std::lock_guard<std::mutex> g(got->m);
    got->times.push_back(time);
    got->types.push_back(type);
    got->payloads.emplace_back(reinterpret_cast<const char *>(payload), len);
}

// Reads a little-endian 32-bit word at a byte offset of the block, to check ring header words
// (data size, count, head, write offset) directly.
uint32_t field(const std::vector<uint8_t> &block, uint32_t off) { return zel_get_le32(block.data() + off); }

// A reader preempted while it holds the lock (a loaded test host) makes the producer refuse a frame
// with -11 after its few milliseconds; the tests offer such a frame again.
int enqueue(zel_sharebuf_t *ring, uint32_t type, uint64_t time, const void *header, uint32_t header_len,
            const void *payload, uint32_t len)
{
    // Retries only on -11, at most 100 attempts in all; 0, -22 or any other code returns at once,
    // and after 100 refusals -11 itself is returned.
    int rc, tries = 0;
    while ((rc = zel_sharebuf_enqueue(ring, type, time, header, header_len, payload, len)) == -11 && ++tries < 100) {
    }
    return rc;
}

int put(zel_sharebuf_t *ring, uint32_t type, uint64_t time, size_t bytes)
{
    // Every byte of the payload is one letter picked by the time, e.g. time 3 gives 'd', and the
    // header is always the 2 bytes "hd", so a frame takes bytes + 2 of the data area.
    std::string payload(bytes, static_cast<char>('a' + time % 26));
    return enqueue(ring, type, time, "hd", 2, payload.data(), static_cast<uint32_t>(payload.size()));
}

TEST(ZelSharebufRoom, OversizedFrameIsRefusedWithoutEmptyingTheRing)
{
    // 8 entry slots and a 1000-byte data area.
    std::vector<uint8_t> block(kHeader + 32 * 8 + 1000);
    zel_sharebuf_t *ring = zel_sharebuf_create(block.data(), static_cast<int>(block.size()), 8);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(field(block, zel_ring::kDataSize), 1000u);
    ASSERT_EQ(put(ring, 0, 1, 100), 0);
    ASSERT_EQ(put(ring, 1, 2, 100), 0);
    EXPECT_EQ(put(ring, 0, 3, 999), -22); // 2 header bytes + 999 > 1000
    EXPECT_EQ(field(block, zel_ring::kCount), 2u);
    EXPECT_EQ(put(ring, 0, 4, 998), 0); // exactly the data area: the ring empties and starts at 0
    EXPECT_EQ(field(block, zel_ring::kCount), 1u);
    zel_ring::View v;
    // check_header fills the View that read_entry needs.
    ASSERT_TRUE(zel_ring::check_header(block.data(), block.size(), zel_ring::Kind::shared, &v));
    // The head entry is now the 998-byte frame, and offset 0 shows the ring restarted at the start
    // of the data area.
    EXPECT_EQ(zel_ring::read_entry(v, field(block, zel_ring::kHead)).offset, 0u);
    zel_sharebuf_release(ring);
}

TEST(ZelSharebufRoom, FrameThatFitsAfterTheLastEntryIsDroppedIsPlacedAtZero)
{
    std::vector<uint8_t> block(kHeader + 32 * 8 + 1000);
    zel_sharebuf_t *ring = zel_sharebuf_create(block.data(), static_cast<int>(block.size()), 8);
    ASSERT_EQ(put(ring, 0, 1, 598), 0);  // 0..600
    ASSERT_EQ(put(ring, 0, 2, 598), 0);  // no room after 600, none before 0: drops the only entry
    EXPECT_EQ(field(block, zel_ring::kCount), 1u);
    // The surviving frame was placed at 0 and spans 598 + 2 = 600 bytes, so the next write would
    // start at 600.
    EXPECT_EQ(field(block, zel_ring::kWriteOffset), 600u);
    zel_sharebuf_release(ring);
}

TEST(ZelSharebufRoom, CapacityDropsTheOldestEvenWithDataRoom)
{
    // Only 4 entry slots but 100000 data bytes: six 12-byte frames fit in the data easily, so only
    // the entry count forces drops.
    std::vector<uint8_t> block(kHeader + 32 * 4 + 100000);
    zel_sharebuf_t *ring = zel_sharebuf_create(block.data(), static_cast<int>(block.size()), 4);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(put(ring, 0, 100 + i, 10), 0);
    zel_ring::View v;
    zel_ring::State s;
    ASSERT_TRUE(zel_ring::check_header(block.data(), block.size(), zel_ring::Kind::shared, &v));
    ASSERT_TRUE(zel_ring::read_state(v, &s));
    // Frames 100..105 went in; with 4 slots the two oldest are dropped, leaving 102..105 with 102
    // at the head, while the sequence still counts all 6 accepted frames.
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(zel_ring::read_entry(v, s.head).time, 102u);
    EXPECT_EQ(s.sequence, 6u);
    EXPECT_TRUE(zel_ring::check_entries(v, s));
    zel_sharebuf_release(ring);
}

TEST(ZelSharebufRoom, WrapsManyTimesWithoutOverlappingLiveFrames)
{
    // 5000 data bytes hold only a handful of frames up to 938 bytes each, so 2000 puts wrap the
    // data area many times.
    std::vector<uint8_t> block(kHeader + 32 * 16 + 5000);
    zel_sharebuf_t *ring = zel_sharebuf_create(block.data(), static_cast<int>(block.size()), 16);
    zel_ring::View v;
    ASSERT_TRUE(zel_ring::check_header(block.data(), block.size(), zel_ring::Kind::shared, &v));
    for (uint64_t i = 0; i < 2000; i++) {
        // Every fifth frame (i % 5 == 0) is a key frame; sizes 37..936 vary with (i * 7919) % 900
        // so frames land at many different offsets.
        ASSERT_EQ(put(ring, i % 5 ? 1 : 0, i, 37 + (i * 7919) % 900), 0);
        zel_ring::State s;
        ASSERT_TRUE(zel_ring::read_state(v, &s));
        ASSERT_TRUE(zel_ring::check_entries(v, s));
        for (uint32_t k = 0; k < s.count; k++) { // every held frame still has its own bytes
            // index_of maps the k-th held frame, counted from the head, to its entry slot.
            zel_ring::Entry e = zel_ring::read_entry(v, zel_ring::index_of(v, s, k));
            // offset + 2 is the first payload byte after the "hd" header, and the second check
            // reads the last payload byte; a frame overwritten by a later one would show another
            // letter.
            ASSERT_EQ(v.data()[e.offset + 2], 'a' + e.time % 26);
            ASSERT_EQ(v.data()[e.offset + e.header_len + e.payload_len - 1], 'a' + e.time % 26);
        }
    }
    zel_sharebuf_release(ring);
}

TEST(ZelSharebufRoom, TooSmallBlockIsRefused)
{
    // A block with entry slots but no data bytes at all is refused.
    std::vector<uint8_t> block(kHeader + 32 * 8);
    EXPECT_EQ(zel_sharebuf_create(block.data(), static_cast<int>(block.size()), 8), nullptr);
}

class ZelSharebufConsumer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 256 entry slots and a 64 KiB data area.
        block.resize(kHeader + 32 * 256 + 64 * 1024);
        ring = zel_sharebuf_create(block.data(), static_cast<int>(block.size()), 256);
        ASSERT_NE(ring, nullptr);
        // The client attaches to the same block and so reads the frames the producer writes.
        cli = zel_sharebuf_cli_create(block.data());
        ASSERT_NE(cli, nullptr);
    }
    void TearDown() override
    {
        // The client goes first because it reads the block, and block is destroyed only after
        // TearDown.
        zel_sharebuf_cli_release(cli);
        zel_sharebuf_release(ring);
    }
    // What the consumers write to: it outlives the client, which TearDown stops first.
    Got &got() { return gots.emplace_back(); }

    std::vector<uint8_t> block;
    zel_sharebuf_t *ring = nullptr;
    zel_sharebuf_cli_t *cli = nullptr;
    // A std::list so the references got() returns stay valid as more are added; a vector could
    // move its elements on growth.
    std::list<Got> gots;
    // Counter handed as the user pointer to the slow callback test's consumer.
    std::atomic<int> calls{0};
};

TEST_F(ZelSharebufConsumer, StartsAtTheNearestKeyFrame)
{
    // Key frames at 1000, 1200, 1400; P frames between.
    for (uint64_t t = 1000; t < 1600; t += 40)
        ASSERT_EQ(put(ring, (t - 1000) % 200 ? 1 : 0, t, 10), 0);
    // Three consumers registered before start, each at a different start point.
    Got &at1300 = got(), &early = got(), &late = got();
    // 1300 falls between key frames, and the consumer starts at 1200, the key frame at or before
    // it.
    ASSERT_EQ(zel_sharebuf_cli_register(cli, 1300, record, &at1300), 0);
    ASSERT_EQ(zel_sharebuf_cli_register(cli, 10, record, &early), 0);  // older than every frame
    // Relative 0 is checked to start at the newest held key frame, 1400.
    ASSERT_EQ(zel_sharebuf_cli_register_relative(cli, 0, record, &late), 0);  // newest key frame
    zel_sharebuf_cli_start(cli);
    ASSERT_TRUE(zeltest::wait_until([&] { return at1300.size() >= 1 && early.size() >= 1 && late.size() >= 1; }, 2s));
    // Read under each Got's lock because the client is still running and may append.
    std::lock_guard<std::mutex> g1(at1300.m), g2(early.m), g3(late.m);
    EXPECT_EQ(at1300.times[0], 1200u);
    EXPECT_EQ(early.times[0], 1000u);
    EXPECT_EQ(late.times[0], 1400u);
}

TEST_F(ZelSharebufConsumer, BurstReachesAOneFramePerPassConsumerInOrder)
{
    // A separate ring with exactly 10000 entry slots and 16 data bytes per slot, sized so the
    // burst fits; payloads are at most 4 digits with no header.
    std::vector<uint8_t> big(kHeader + 32 * 10000 + 10000 * 16);
    zel_sharebuf_t *r = zel_sharebuf_create(big.data(), static_cast<int>(big.size()), 10000);
    zel_sharebuf_cli_t *c = zel_sharebuf_cli_create(big.data());
    // Frame 0 is the only key frame, so registering at 0 starts the consumer there; every later
    // frame is type 1.
    ASSERT_EQ(enqueue(r, 0, 0, nullptr, 0, "k", 1), 0);
    Got got;
    ASSERT_EQ(zel_sharebuf_cli_register(c, 0, record, &got), 0);
    zel_sharebuf_cli_start(c);
    for (uint64_t i = 1; i < 10000; i++) {
        std::string p = std::to_string(i);
        ASSERT_EQ(enqueue(r, 1, i, nullptr, 0, p.data(), static_cast<uint32_t>(p.size())), 0);
    }
    // Up to 10 s for the whole burst; on failure the count reached is printed.
    ASSERT_TRUE(zeltest::wait_until([&] { return got.size() == 10000; }, 10s)) << got.size();
    // The client is released before times is read, so nothing appends during the comparison, and
    // before the local got leaves scope.
    zel_sharebuf_cli_release(c);
    for (uint64_t i = 0; i < 10000; i++)
        ASSERT_EQ(got.times[i], i);
    zel_sharebuf_release(r);
}

TEST_F(ZelSharebufConsumer, SlowCallbackNeverHoldsTheProducer)
{
    // Sleeps 300 ms on the client's thread for every frame it receives.
    auto slow = [](uint64_t, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t, void *user) {
        static_cast<std::atomic<int> *>(user)->fetch_add(1);
        std::this_thread::sleep_for(300ms);
    };
    ASSERT_EQ(put(ring, 0, 1, 10), 0);
    ASSERT_EQ(zel_sharebuf_cli_register(cli, 0, slow, &calls), 0);
    zel_sharebuf_cli_start(cli);
    // The consumer is now inside, or past, its first callback.
    ASSERT_TRUE(zeltest::wait_until([&] { return calls.load() == 1; }, 2s));
    auto t0 = std::chrono::steady_clock::now();
    // 200 frames of 102 bytes fit the 256 slots and 64 KiB, so none is refused for room.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(put(ring, 1, 2 + i, 100), 0);
    // Each frame would wait out the 300 ms callback if callbacks ran under the ring lock.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, zeltest::scaled(250ms));
}

TEST_F(ZelSharebufConsumer, UnregisterSyncWaitsForARunningCallbackAndMarksFromInside)
{
    struct State {
        std::atomic<bool> inside{false};
        std::atomic<bool> finished{false};
        std::atomic<int> calls{0};
        zel_sharebuf_cli_t *cli;
    } st;
    st.cli = cli;
    auto cb = [](uint64_t, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t, void *user) {
        auto *s = static_cast<State *>(user);
        // Set before the sleep so the test's unregister_sync lands while the callback is mid-run.
        s->inside = true;
        std::this_thread::sleep_for(100ms);
        s->finished = true;
        s->calls++;
    };
    ASSERT_EQ(put(ring, 0, 1, 10), 0);
    ASSERT_EQ(zel_sharebuf_cli_register(cli, 0, cb, &st), 0);
    zel_sharebuf_cli_start(cli);
    ASSERT_TRUE(zeltest::wait_until([&] { return st.inside.load(); }, 2s));
    // Returns 0 only after the running callback has ended, as finished being already true shows.
    EXPECT_EQ(zel_sharebuf_cli_unregister_sync(cli, &st), 0);
    EXPECT_TRUE(st.finished.load());
    // A frame put after removal must not reach the removed consumer: calls stays 1.
    put(ring, 1, 2, 10);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(st.calls.load(), 1);
    // Consumers are named by their user pointer; a second removal of &st finds nothing and returns
    // -1.
    EXPECT_EQ(zel_sharebuf_cli_unregister_sync(cli, &st), -1);

    // From inside its own callback a consumer is only marked, and never called again.
    struct Self {
        zel_sharebuf_cli_t *cli;
        std::atomic<int> calls{0};
        // Starts at 1 so a stored 0 shows the call inside the callback returned success.
        std::atomic<int> rc{1};
    } self;
    self.cli = cli;
    auto own = [](uint64_t, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t, void *user) {
        auto *s = static_cast<Self *>(user);
        s->calls++;
        // Removal of the consumer by itself, from inside its own callback; the call must return
        // here.
        s->rc = zel_sharebuf_cli_unregister_sync(s->cli, s);
    };
    ASSERT_EQ(zel_sharebuf_cli_register(cli, 0, own, &self), 0);
    put(ring, 1, 3, 10);
    ASSERT_TRUE(zeltest::wait_until([&] { return self.calls.load() == 1; }, 2s));
    put(ring, 1, 4, 10);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(self.calls.load(), 1);
    // The in-callback removal returned 0 and the consumer got no frame after it.
    EXPECT_EQ(self.rc.load(), 0);
}

TEST_F(ZelSharebufConsumer, ConditionalOnceConsumerGetsTheFirstAcceptedFrame)
{
    // The condition returns 0 to accept and 1 to refuse; only a 2-byte header starting with 'x' is
    // accepted.
    auto want_x = [](const uint8_t *header, uint32_t len, void *) { return len == 2 && header[0] == 'x' ? 0 : 1; };
    // static because a captureless lambda, converted to a plain function pointer, can reach only
    // statics.
    static std::atomic<int> freed{0};
    auto free_arg = [](void *) { freed++; };
    Got &once = got();
    // The test waits for free_arg to run once rather than for a delivery.
    ASSERT_EQ(zel_sharebuf_cli_register_cond(cli, want_x, nullptr, record, &once, 1, free_arg, 1), 0);
    zel_sharebuf_cli_start(cli);
    // "ab" is refused by the condition, "xy" is the first accepted, and "xz" also passes the
    // condition but must not be delivered.
    enqueue(ring, 1, 10, "ab", 2, "no", 2);
    enqueue(ring, 1, 11, "xy", 2, "yes", 3);
    enqueue(ring, 1, 12, "xz", 2, "later", 5);
    ASSERT_TRUE(zeltest::wait_until([&] { return freed.load() == 1; }, 2s));
    std::lock_guard<std::mutex> g(once.m);
    ASSERT_EQ(once.payloads.size(), 1u);
    EXPECT_EQ(once.payloads[0], "yes");
}

TEST_F(ZelSharebufConsumer, ConsumerThatLostItsFrameResumesAtTheNextKeyFrame)
{
    Got &resumed = got();
    // Key frame 1; the consumer is registered at 0 but the client is not started yet.
    ASSERT_EQ(put(ring, 0, 1, 10), 0);
    ASSERT_EQ(zel_sharebuf_cli_register(cli, 0, record, &resumed), 0);
    // 300 frames overrun the 256 entries before the consumer starts: frame 2 is gone.
    for (uint64_t t = 2; t < 300; t++)
        ASSERT_EQ(put(ring, t == 150 ? 0 : 1, t, 10), 0);
    zel_sharebuf_cli_start(cli);
    ASSERT_TRUE(zeltest::wait_until([&] { return resumed.size() >= 150; }, 3s));
    std::lock_guard<std::mutex> g(resumed.m);
    // 299 frames went through 256 slots, so frames 44..299 are held; the consumer lost frame 2 and
    // starts at key frame 150, not at the oldest held frame 44.
    EXPECT_EQ(resumed.times[0], 150u);
    EXPECT_EQ(resumed.types[0], 0u);
}

// The ring holds no key frame when a reader joins (it has wrapped past the last one): the reader
// starts at the next key frame, never at a frame whose reference it never got.
TEST_F(ZelSharebufConsumer, ReaderJoiningWithoutAKeyFrameHeldStartsAtTheNextOne)
{
    // Four P frames and no key frame held when the reader joins.
    for (uint64_t t = 1; t < 5; t++)
        ASSERT_EQ(put(ring, 1, t, 10), 0);
    Got &joined = got();
    ASSERT_EQ(zel_sharebuf_cli_register_relative(cli, 10, record, &joined), 0);
    zel_sharebuf_cli_start(cli);
    for (uint64_t t = 5; t < 9; t++)
        ASSERT_EQ(put(ring, t == 7 ? 0 : 1, t, 10), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return joined.size() >= 2; }, 2s));
    std::lock_guard<std::mutex> g(joined.m);
    // Frames 5 and 6 are skipped: they come before any key frame the reader got.
    EXPECT_EQ(joined.times, (std::vector<uint64_t>{7, 8}));
}

// A consumer's callback registers another consumer of its client: the registration returns, and
// the newcomer is served from the next pass on. One registered so, then removed at once by another
// thread, is gone: the remover may free what it was called with.
TEST_F(ZelSharebufConsumer, ConsumerRegisteredFromACallbackJoins)
{
    struct Nested {
        zel_sharebuf_cli_t *cli;
        Got *second;
        Got *third;
        // 1 means not yet tried; a registration stores its return code here, 0 on success.
        std::atomic<int> registered{1};
        std::atomic<int> third_registered{1};
    };
    Got &second = got();
    Got &third = got();
    Nested nested{cli, &second, &third};
    auto first = [](uint64_t time, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t, void *user) {
        auto *n = static_cast<Nested *>(user);
        // The first call registers the second consumer; a later call for frame 2 registers the
        // third and then sleeps so the test can stop the client and remove the third while this
        // callback still runs.
        if (n->registered.load() == 1)
            n->registered = zel_sharebuf_cli_register(n->cli, 0, record, n->second);
        else if (time == 2 && (n->third_registered = zel_sharebuf_cli_register(n->cli, 0, record, n->third)) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the client is stopped meanwhile
    };
    ASSERT_EQ(put(ring, 0, 1, 10), 0);
    ASSERT_EQ(zel_sharebuf_cli_register(cli, 0, first, &nested), 0);
    zel_sharebuf_cli_start(cli);
    ASSERT_TRUE(zeltest::wait_until([&] { return nested.registered.load() != 1; }, 2s));
    EXPECT_EQ(nested.registered.load(), 0);
    // The consumer registered from the callback is served.
    EXPECT_TRUE(zeltest::wait_until([&] { return second.size() == 1; }, 2s));

    ASSERT_EQ(put(ring, 1, 2, 10), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return nested.third_registered.load() != 1; }, 2s));
    ASSERT_EQ(zel_sharebuf_cli_stop(cli), 0); // no pass follows the one that registered it
    EXPECT_EQ(zel_sharebuf_cli_unregister_sync(cli, &third), 0);
    // The third consumer's count at removal; it must not grow after that.
    const size_t removed_at = third.size();
    zel_sharebuf_cli_start(cli);
    ASSERT_EQ(put(ring, 0, 3, 10), 0);
    // Frames 2 and 3 add to the second consumer's single frame.
    EXPECT_TRUE(zeltest::wait_until([&] { return second.size() == 3; }, 2s));
    EXPECT_EQ(third.size(), removed_at);
}

TEST_F(ZelSharebufConsumer, NoFrameReachesAReaderAfterItsReferenceWasRefused)
{
    Got &seen = got();
    // Key frame 0 is held before registration, so the reader starts there.
    ASSERT_EQ(put(ring, 0, 0, 10), 0);
    ASSERT_EQ(zel_sharebuf_cli_register(cli, 0, record, &seen), 0);
    ASSERT_EQ(put(ring, 1, 1, 10), 0);
    // Holds the ring lock as a reader during one enqueue, and calls zel_sharebuf_enqueue directly,
    // without the retry helper, so the producer's -11 is seen.
    auto while_held = [&](uint64_t time) {
        RingLockHolder reader(block.data());
        std::string payload(10, static_cast<char>('a' + time % 26));
        return zel_sharebuf_enqueue(ring, 1, time, "hd", 2, payload.data(), 10);
    };
    ASSERT_EQ(while_held(2), -11);
    // Same type, time and size as the refused frame 2: accepted as its retry.
    EXPECT_EQ(put(ring, 1, 2, 10), 0) << "the refused frame offered again";
    EXPECT_EQ(put(ring, 1, 3, 10), 0);
    ASSERT_EQ(while_held(4), -11);
    EXPECT_EQ(zel_sharebuf_enqueue(ring, 1, 4, "hd", 2, "another 4!", 10), -22)
        << "another frame of the same type, time and size is no retry";
    // A P frame after a refused frame is refused too, until the next key frame.
    EXPECT_EQ(put(ring, 1, 5, 10), -22) << "5 refers to the refused 4";
    // Key frame 6 makes the producer accept frames again.
    EXPECT_EQ(put(ring, 0, 6, 10), 0);
    EXPECT_EQ(put(ring, 1, 7, 10), 0);
    zel_sharebuf_cli_start(cli);
    ASSERT_TRUE(zeltest::wait_until([&] { return seen.size() >= 6; }, 2s));
    // Lets any further frame arrive before the list is compared.
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> g(seen.m);
    // The refused 4 and its dependent 5 are missing; 2 arrives once, through its retry.
    EXPECT_EQ(seen.times, (std::vector<uint64_t>{0, 1, 2, 3, 6, 7}));
}

} // namespace

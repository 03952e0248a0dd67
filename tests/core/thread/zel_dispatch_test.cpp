// Dispatch queues, timers, one-off threads and groups: order and thread of delivery, refusal when
// full, timer arithmetic, synchronous requests in line with other items, and items that look like
// requests.
#include "zel_control/thread/zel_dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zel_test_support.h"

using namespace std::chrono_literals;

namespace {

// What a queue's callback saw, in order.
struct Recorder {
    // The mutex guards items and threads, which the callback fills from the queue's thread.
    std::mutex m;
    std::vector<void *> items;
    std::vector<pthread_t> threads;
    std::atomic<int> count{0};
    // While set, the callback spins before recording, keeping the consumer busy inside one item.
    std::atomic<bool> hold{false};
    // Counted before the hold, so a test can tell the consumer has taken an item even while it is
    // held.
    std::atomic<int> entered{0};

    static int callback(void *item, void *user)
    {
        auto *r = static_cast<Recorder *>(user);
        r->entered++;
        while (r->hold)
            std::this_thread::sleep_for(1ms);
        std::lock_guard<std::mutex> lock(r->m);
        r->items.push_back(item);
        r->threads.push_back(pthread_self());
        r->count++;
        // The return value is arbitrary; no test here reads it.
        return 7;
    }
};

int counting(void *, void *user)
{
    static_cast<std::atomic<int> *>(user)->fetch_add(1);
    return 0;
}

} // namespace

TEST(ZelDispatchQueue, DeliversInOrderOnItsThreadAndDrainsBeforeStop)
{
    Recorder r;
    zel_dispatch_t *q = dispatch_create(Recorder::callback, &r);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(dispatch_queue_start(q, 64), 0);
    // -10 is the refusal for a queue that is already running.
    EXPECT_EQ(dispatch_queue_start(q, 64), -10);
    int values[50];
    for (int &v : values)
        ASSERT_EQ(dispatch_queue_putq(q, &v), 0);
    // Stop returns only once every queued item has been delivered, which is why the records are
    // read below without waiting.
    EXPECT_EQ(dispatch_queue_stop(q), 0);
    ASSERT_EQ(r.items.size(), 50u);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(r.items[i], &values[i]);
    for (pthread_t t : r.threads) {
        EXPECT_TRUE(pthread_equal(t, r.threads[0]));
        EXPECT_FALSE(pthread_equal(t, pthread_self()));
    }
    EXPECT_EQ(dispatch_queue_putq(q, &values[0]), -2);  // stopped
    // It starts again after its stop.
    ASSERT_EQ(dispatch_queue_start(q, 4), 0);
    ASSERT_EQ(dispatch_queue_putq(q, &values[1]), 0);
    // The restarted queue runs its own consumer, so the new item arrives asynchronously and is
    // waited for.
    EXPECT_TRUE(zeltest::wait_until([&] { return r.count == 51; }, 2000ms));
    dispatch_release(q);
}

TEST(ZelDispatchQueue, FullRingRefusesWith21)
{
    Recorder r;
    // The hold is set before start, so the first item taken stays in the callback and the ring
    // fills behind it.
    r.hold = true;
    zel_dispatch_t *q = dispatch_create(Recorder::callback, &r);
    ASSERT_EQ(dispatch_queue_start(q, 4), 0);
    int v[6];
    ASSERT_EQ(dispatch_queue_putq(q, &v[0]), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return r.entered == 1; }, 2000ms));
    // The consumer holds v[0], so the four slots take v[1] to v[4] and the fifth put finds the
    // ring full.
    for (int i = 1; i <= 4; i++)
        ASSERT_EQ(dispatch_queue_putq(q, &v[i]), 0);
    EXPECT_EQ(dispatch_queue_len(q), 4);
    EXPECT_EQ(dispatch_queue_putq(q, &v[5]), -21);
    // getq removes the oldest queued item directly, so only v[0], v[2], v[3] and v[4] reach the
    // callback, which gives a count of 4.
    EXPECT_EQ(getq(q), &v[1]);  // taken: the consumer never sees it
    EXPECT_EQ(getq_len(q), 3);
    r.hold = false;
    EXPECT_EQ(dispatch_queue_stop(q), 0);
    EXPECT_EQ(r.count, 4);
    dispatch_release(q);
}

TEST(ZelDispatchQueue, AnItemHoldingTheSyncMarkerIsDeliveredAsAnItem)
{
    Recorder r;
    zel_dispatch_t *q = dispatch_create(Recorder::callback, &r);
    ASSERT_EQ(dispatch_queue_start(q, 8), 0);
    // The marker in the second word and a wild pointer in the third, and an item of one byte.
    uint32_t looks_like_request[8] = {0, 0x434E5953u, 0xDEADBEEFu, 0, 0, 0, 0, 0};
    char *tiny = new char[1]{'x'};
    ASSERT_EQ(dispatch_queue_putq(q, looks_like_request), 0);
    ASSERT_EQ(dispatch_queue_putq(q, tiny), 0);
    EXPECT_EQ(dispatch_queue_stop(q), 0);
    ASSERT_EQ(r.items.size(), 2u);
    // Both items come out unchanged and in order, delivered as ordinary items.
    EXPECT_EQ(r.items[0], looks_like_request);
    EXPECT_EQ(r.items[1], tiny);
    delete[] tiny;
    dispatch_release(q);
}

TEST(ZelDispatchQueue, SyncInQueueRunsInOrderOnTheQueueThread)
{
    Recorder r;
    zel_dispatch_t *q = dispatch_create(Recorder::callback, &r);
    ASSERT_EQ(dispatch_queue_start(q, 16), 0);
    // Held after the start, so the consumer blocks in the first of the three items and the request
    // joins the queue behind them.
    r.hold = true;
    int v[3];
    for (int &x : v)
        ASSERT_EQ(dispatch_queue_putq(q, &x), 0);

    struct Probe {
        Recorder *queue;
        int seen_before;
        pthread_t thread;
    } probe{&r, -1, {}};
    zel_dispatch_t *job = dispatch_create(
        [](void *item, void *user) {
            auto *p = static_cast<Probe *>(user);
            p->seen_before = p->queue->count;
            p->thread = pthread_self();
            // The queue passes the job a non-null item, so the request's result is 123; the job's
            // value is both returned to the caller and kept for dispatch_get_result.
            return item ? 123 : -1;
        },
        &probe);
    // Releasing the hold from another thread lets the main thread be blocked inside the
    // synchronous call meanwhile.
    std::thread release([&] {
        std::this_thread::sleep_for(zeltest::scaled(50ms));
        r.hold = false;
    });
    EXPECT_EQ(dispatch_thread_sync_in_queue(job, q), 123);
    release.join();
    // The job runs only after the three items ahead of it have been recorded.
    EXPECT_EQ(probe.seen_before, 3);  // after the three items queued before it
    // The job ran on the same thread as the queue's items.
    EXPECT_TRUE(pthread_equal(probe.thread, r.threads[0]));
    EXPECT_EQ(dispatch_get_result(job), 123);
    EXPECT_EQ(dispatch_queue_stop(q), 0);
    EXPECT_EQ(r.count, 3);  // the request never reached the queue's own callback
    // A stopped queue refuses the request instead of leaving the caller waiting for ever.
    EXPECT_EQ(dispatch_thread_sync_in_queue(job, q), -2);
    dispatch_release(job);
    dispatch_release(q);
}

TEST(ZelDispatchQueue, ReleaseOfARunningQueueStopsItFirst)
{
    Recorder r;
    zel_dispatch_t *q = dispatch_create(Recorder::callback, &r);
    ASSERT_EQ(dispatch_queue_start(q, 16), 0);
    int v[10];
    for (int &x : v)
        ASSERT_EQ(dispatch_queue_putq(q, &x), 0);
    // Release alone must stop the queue and drain its ten items before it frees the object.
    dispatch_release(q);  // no stop before: under ASan a freed object in use would show here
    EXPECT_EQ(r.count, 10);
}

// A queue whose callback stops it on a "quit" item: the items queued before are still handled, and
// the queue started again has a single consumer, which a stop from outside ends.
TEST(ZelDispatchQueue, StopFromItsOwnCallbackEndsItAndItStartsAgainWithOneConsumer)
{
    struct SelfStopping {
        zel_dispatch_t *q = nullptr;
        Recorder r;
        int quit = 0;
        std::atomic<int> stop_result{1};
        // The quit item stops the queue from inside its own callback; every other item is recorded
        // as usual.
        static int callback(void *item, void *user)
        {
            auto *s = static_cast<SelfStopping *>(user);
            if (item == &s->quit) {
                s->stop_result = dispatch_queue_stop(s->q);
                return 0;
            }
            return Recorder::callback(item, &s->r);
        }
    } s;
    s.q = dispatch_create(SelfStopping::callback, &s);
    ASSERT_EQ(dispatch_queue_start(s.q, 16), 0);
    int before[2];
    // Without the hold, the consumer could reach the quit item before before[1] is queued, and the
    // count of 2 would not be reached.
    s.r.hold = true; // the consumer waits in the first item until all three are queued
    ASSERT_EQ(dispatch_queue_putq(s.q, &before[0]), 0);
    ASSERT_EQ(dispatch_queue_putq(s.q, &s.quit), 0);
    ASSERT_EQ(dispatch_queue_putq(s.q, &before[1]), 0);
    s.r.hold = false;
    // A count of 2 means before[1], queued before the stop was called, was still delivered.
    ASSERT_TRUE(zeltest::wait_until([&] { return s.stop_result != 1 && s.r.count == 2; }, 2000ms));
    EXPECT_EQ(s.stop_result, 0);
    // Start is retried because the stop called from the callback may still be finishing when the
    // wait above ends.
    ASSERT_TRUE(zeltest::wait_until([&] { return dispatch_queue_start(s.q, 16) == 0; }, 2000ms));

    std::vector<int> after(200);
    // The ring holds 16 items, so a put that finds it full is retried until the consumer catches
    // up.
    for (int &x : after)
        while (dispatch_queue_putq(s.q, &x) != 0)
            std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(zeltest::wait_until([&] { return s.r.count == 202; }, 5000ms));
    EXPECT_EQ(dispatch_queue_stop(s.q), 0);
    std::lock_guard<std::mutex> lock(s.r.m);
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(s.r.items[2 + i], &after[i]) << i;
        // Every item after the restart came from one thread, so the restarted queue has a single
        // consumer.
        EXPECT_TRUE(pthread_equal(s.r.threads[2 + i], s.r.threads[2])) << i;
    }
    dispatch_release(s.q);
}

TEST(ZelDispatchTimer, TwoFiresAndOneIntervalMakeThreeCalls)
{
    std::atomic<int> calls{0};
    zel_dispatch_t *t = dispatch_create(counting, &calls);
    const auto start = std::chrono::steady_clock::now();
    // The interval is in milliseconds, and a second start of a running timer is refused with -10.
    ASSERT_EQ(dispatch_timer_start(t, 1000), 0);
    EXPECT_EQ(dispatch_timer_start(t, 1000), -10);
    // Each fire makes one call at once, without waiting for the interval.
    dispatch_timer_fire(t);
    dispatch_timer_fire(t);
    ASSERT_TRUE(zeltest::wait_until([&] { return calls == 2; }, 500ms));
    ASSERT_TRUE(zeltest::wait_until([&] { return calls == 3; }, 1500ms));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The third call comes about one interval after the start, so the two fires did not bring the
    // periodic call forward.
    EXPECT_GE(elapsed, 950ms);
    EXPECT_LE(elapsed, 1000ms + zeltest::scaled(300ms));
    EXPECT_EQ(dispatch_timer_stop(t), 0);
    const int after_stop = calls;
    // The pause lets any call still in flight show up, so a late increment would break the
    // comparison.
    std::this_thread::sleep_for(zeltest::scaled(100ms));
    EXPECT_EQ(calls, after_stop);
    dispatch_release(t);
}

TEST(ZelDispatchTimer, PauseHoldsAndResumeRunsAtOnce)
{
    std::atomic<int> calls{0};
    zel_dispatch_t *t = dispatch_create(counting, &calls);
    ASSERT_EQ(dispatch_timer_start(t, 100), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return calls >= 1; }, 1000ms));
    dispatch_timer_pause(t);
    // The first sleep absorbs the call that a wait already under way may still make; only calls
    // after it are held by the pause.
    std::this_thread::sleep_for(zeltest::scaled(150ms));  // the wait in progress may still end in one call
    const int paused = calls;
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    EXPECT_EQ(calls, paused);
    dispatch_timer_fire(t);  // paused: a fire runs nothing
    std::this_thread::sleep_for(zeltest::scaled(50ms));
    EXPECT_EQ(calls, paused);
    dispatch_timer_resume(t);
    // The 50 ms limit is not scaled: resume has to run the callback at once, not after an
    // interval.
    EXPECT_TRUE(zeltest::wait_until([&] { return calls == paused + 1; }, 50ms));
    dispatch_release(t);  // a running timer: stopped by release
}

// A timer whose first call stops it makes no further calls, and starts again afterwards.
TEST(ZelDispatchTimer, StopFromItsOwnCallbackEndsItAndItStartsAgain)
{
    struct SelfStopping {
        zel_dispatch_t *t = nullptr;
        std::atomic<int> calls{0};
    } s;
    s.t = dispatch_create(
        [](void *, void *user) {
            auto *self = static_cast<SelfStopping *>(user);
            // The stop is made from inside the callback, and on later calls the callback does
            // nothing special.
            if (++self->calls == 1)
                dispatch_timer_stop(self->t);
            return 0;
        },
        &s);
    ASSERT_EQ(dispatch_timer_start(s.t, 10), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return s.calls >= 1; }, 1000ms));
    std::this_thread::sleep_for(zeltest::scaled(100ms));
    EXPECT_EQ(s.calls, 1);
    // As with the queue, a restart may be refused until the stop from inside has finished, so it
    // is retried.
    ASSERT_TRUE(zeltest::wait_until([&] { return dispatch_timer_start(s.t, 10) == 0; }, 1000ms));
    ASSERT_TRUE(zeltest::wait_until([&] { return s.calls >= 3; }, 1000ms));
    EXPECT_EQ(dispatch_timer_stop(s.t), 0);
    const int after_stop = s.calls;
    std::this_thread::sleep_for(zeltest::scaled(50ms));
    EXPECT_EQ(s.calls, after_stop);
    dispatch_release(s.t);
}

TEST(ZelDispatchThread, SyncReturnsTheResultAndAsyncCanRunAgain)
{
    std::atomic<int> calls{0};
    zel_dispatch_t *o = dispatch_create(
        [](void *, void *user) {
            static_cast<std::atomic<int> *>(user)->fetch_add(1);
            return 55;
        },
        &calls);
    // The synchronous run returns the callback's value, 55.
    EXPECT_EQ(dispatch_thread_sync(o), 55);
    EXPECT_EQ(dispatch_thread_async(o), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return calls == 2; }, 1000ms));
    std::this_thread::sleep_for(zeltest::scaled(20ms));
    // After the async run finishes, a new async run is accepted instead of being refused as busy.
    EXPECT_EQ(dispatch_thread_async(o), 0);  // the finished thread does not count as running
    ASSERT_TRUE(zeltest::wait_until([&] { return calls == 3; }, 1000ms));
    dispatch_release(o);
    // A null object gives -2.
    EXPECT_EQ(dispatch_get_result(nullptr), -2);
}

TEST(ZelDispatchThread, ASyncRunRacingAnAsyncRunNeverHangsEitherCaller)
{
    zel_dispatch_t *o = dispatch_create([](void *, void *) { return 55; }, nullptr);
    for (int round = 0; round < 100; round++) {
        // Shared pointers keep the results alive for the detached threads if a round hangs and the
        // test returns early.
        auto sync_rc = std::make_shared<std::atomic<int>>(1);
        auto async_rc = std::make_shared<std::atomic<int>>(1);
        std::thread([o, sync_rc] { *sync_rc = dispatch_thread_sync(o); }).detach();
        std::thread([o, async_rc] {
            int rc;
            // -10 means a run is already under way, so the async caller retries until it can start
            // its own.
            while ((rc = dispatch_thread_async(o)) == -10)
                std::this_thread::sleep_for(50us);
            *async_rc = rc;
        }).detach();
        if (!zeltest::wait_until([&] { return *sync_rc != 1 && *async_rc != 1; },
                                 zeltest::scaled(5000ms))) {
            ADD_FAILURE() << "round " << round << " hung";
            return;  // the object stays with the hung threads
        }
        // The synchronous caller either runs (55) or is refused because the async run is busy
        // (-10); it must never block.
        EXPECT_TRUE(*sync_rc == 55 || *sync_rc == -10) << *sync_rc;  // busy while the async run goes
        EXPECT_EQ(*async_rc, 0);
        // Each round starts from an idle object: a successful synchronous run shows the async
        // thread is gone.
        while (dispatch_thread_sync(o) == -10)  // until the async run is over and its thread reaped
            std::this_thread::sleep_for(50us);
    }
    dispatch_release(o);
}

TEST(ZelDispatchGroup, StartsStopsAndLeaveRemoves)
{
    std::atomic<int> ticks{0};
    Recorder r;
    zel_dispatch_t *q = dispatch_create(Recorder::callback, &r);
    zel_dispatch_t *t = dispatch_create(counting, &ticks);
    // This member is never started, so the group's start and stop must handle an idle member.
    zel_dispatch_t *idle = dispatch_create(counting, &ticks);
    ASSERT_EQ(dispatch_queue_start(q, 8), 0);
    ASSERT_EQ(dispatch_timer_start(t, 20), 0);
    zel_dispatch_group_t *g = dispatch_group_create();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(dispatch_group_enter(g, q), 0);
    EXPECT_EQ(dispatch_group_enter(g, t), 0);
    EXPECT_EQ(dispatch_group_enter(g, idle), 0);
    // The group stop stops both the running queue and the timer, so the next put is refused with
    // -2.
    EXPECT_EQ(dispatch_group_stop(g), 0);
    int v = 0;
    EXPECT_EQ(dispatch_queue_putq(q, &v), -2);
    // Group start restarts the queue and timer that were in the group.
    EXPECT_EQ(dispatch_group_start(g), 0);
    EXPECT_EQ(dispatch_queue_putq(q, &v), 0);
    EXPECT_TRUE(zeltest::wait_until([&] { return r.count == 1; }, 1000ms));
    const int before = ticks;
    EXPECT_TRUE(zeltest::wait_until([&] { return ticks > before; }, 1000ms));

    EXPECT_EQ(dispatch_group_leave(g, t), 0);
    // A second leave of the same member gives -4.
    EXPECT_EQ(dispatch_group_leave(g, t), -4);
    EXPECT_EQ(dispatch_group_stop(g), 0);  // the timer left: it keeps running
    const int running = ticks;
    EXPECT_TRUE(zeltest::wait_until([&] { return ticks > running; }, 1000ms));
    // Releasing the group leaves its members, which are released one by one afterwards.
    EXPECT_EQ(dispatch_group_release(g), 0);
    EXPECT_EQ(dispatch_group_release(nullptr), -2);
    // The matcher returns 0 for the same object and -1 for another.
    EXPECT_EQ(dispatch_group_element_matcher(q, q), 0);
    EXPECT_EQ(dispatch_group_element_matcher(q, t), -1);
    dispatch_release(idle);
    dispatch_release(t);
    dispatch_release(q);
}

// A member's callback stops its group while another thread stops it too: both stops return.
TEST(ZelDispatchGroup, StopFromAMemberAndAnotherThreadAtOnceReturns)
{
    struct Shared {
        zel_dispatch_group_t *group = nullptr;
        std::atomic<bool> inside{false};
    } shared;
    auto member_stops_group = [](void *, void *user) {
        auto *s = static_cast<Shared *>(user);
        // Only the first call enters, so one stop comes from inside the callback while the stop
        // from the other thread is already waiting.
        if (!s->inside.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            dispatch_group_stop(s->group);
        }
        return 0;
    };
    zel_dispatch_t *t = dispatch_create(member_stops_group, &shared);
    shared.group = dispatch_group_create();
    ASSERT_EQ(dispatch_group_enter(shared.group, t), 0);
    ASSERT_EQ(dispatch_timer_start(t, 10), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return shared.inside.load(); }, 1000ms));
    // The flag is shared so the other thread can still write it if the test gives up and detaches
    // it.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread other([&shared, stopped] {
        dispatch_group_stop(shared.group);
        *stopped = true;
    });
    // A wait of 3 seconds is well beyond the 100 ms sleep in the callback; a longer wait means the
    // two stops are blocked on each other.
    if (!zeltest::wait_until([&] { return stopped->load(); }, 3000ms)) {
        other.detach(); // deadlocked: leave it, the objects with it
        FAIL() << "the group stop never returned";
    }
    other.join();
    EXPECT_EQ(dispatch_group_release(shared.group), 0);
    dispatch_release(t);
}

// A member that leaves its group while a stop of the group is under way is freed by its owner right
// after: the stop never touches it once the leave has returned.
TEST(ZelDispatchGroup, MemberLeftDuringAStopIsNotTouchedAfterItsRelease)
{
    std::atomic<bool> inside{false};
    auto slow = [](void *, void *user) {
        static_cast<std::atomic<bool> *>(user)->store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    };
    zel_dispatch_t *first = dispatch_create(slow, &inside);
    zel_dispatch_t *second = dispatch_create(slow, &inside);
    zel_dispatch_group_t *group = dispatch_group_create();
    ASSERT_EQ(dispatch_group_enter(group, first), 0);
    ASSERT_EQ(dispatch_group_enter(group, second), 0);
    ASSERT_EQ(dispatch_timer_start(first, 10), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return inside.load(); }, 1000ms));
    // The stop blocks on the first member's 200 ms callback, so the leave below happens while the
    // stop is under way.
    std::thread stopper([group] { dispatch_group_stop(group); }); // waits for the first's callback
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(dispatch_group_leave(group, second), 0);
    // The second member is freed right after its leave, while the stop may still be going through
    // the members.
    dispatch_release(second);
    stopper.join();
    EXPECT_EQ(dispatch_group_release(group), 0);
    dispatch_release(first);
}

TEST(ZelDispatchConcurrency, ProducersAndStopRaceWithoutLoss)
{
    std::atomic<int> delivered{0};
    zel_dispatch_t *q = dispatch_create(counting, &delivered);
    ASSERT_EQ(dispatch_queue_start(q, 1024), 0);
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    // Static, so every producer lambda puts the same address and capturing it is not needed.
    static int item;
    for (int p = 0; p < 4; p++) {
        producers.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                if (dispatch_queue_putq(q, &item) == 0)
                    accepted++;
            }
        });
    }
    // The stop lands while producers are still putting, so some puts are accepted and others
    // refused.
    std::this_thread::sleep_for(1ms);
    dispatch_queue_stop(q);
    for (auto &t : producers)
        t.join();
    // A put that returned 0 must be delivered before the stop returns, and a put refused after the
    // stop adds nothing.
    EXPECT_EQ(delivered, accepted);  // every accepted item handled, none after the stop
    dispatch_release(q);
}

TEST(ZelDispatchConcurrency, ALengthReadWhileTheQueueStartsAndStopsSeesAWholeRing)
{
    std::atomic<int> delivered{0};
    zel_dispatch_t *q = dispatch_create(counting, &delivered);
    std::atomic<bool> done{false};
    // No item is ever put, so getq always gives null, whether the queue is running, stopped or
    // being rebuilt.
    std::thread reader([&] {
        while (!done) {
            EXPECT_GE(dispatch_queue_len(q), 0);
            EXPECT_EQ(getq(q), nullptr);
        }
    });
    // Each start and stop creates and drops the ring while the reader is reading its length and
    // taking from it.
    for (int round = 0; round < 200; round++) {
        ASSERT_EQ(dispatch_queue_start(q, 16), 0);
        ASSERT_EQ(dispatch_queue_stop(q), 0);
    }
    done = true;
    reader.join();
    dispatch_release(q);
}

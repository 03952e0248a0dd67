// The event loop and its pollers: thousands of descriptors on epoll each dispatched once per
// readiness, the select poller's limits, removal while callbacks run (on the loop thread and on a
// pool) and while the poller waits, signals to the loop thread, and the loop's idleness while a pool
// callback runs.
#include "zel_net_core/zel_evtloop.h"
#include "zel_net_core/zel_poller_test.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zel_test_support.h"

using namespace std::chrono_literals;

namespace {

// Non-blocking UNIX stream pair: fd[0] is watched by the loop and fd[1] is written to.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
    // Closes only ends that were opened; the -1 defaults cover a failed socketpair.
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // One byte to fd[1] makes fd[0] readable.
    void poke() const { ASSERT_EQ(write(fd[1], "x", 1), 1); }
};

// Reads one byte per dispatch and counts dispatches per descriptor.
struct Counter {
    std::mutex m;
    std::unordered_map<int, int> per_fd;
    std::atomic<int> total{0};
    // Counts ZEL_POLL_RELEASED calls; the tests expect one for each entry when the loop is
    // released.
    std::atomic<int> released{0};
    static void on_ready(zel_evtloop_ops_t *, int fd, int events, void *user)
    {
        auto *c = static_cast<Counter *>(user);
        // A release call reads nothing and is not counted as a dispatch.
        if (events == ZEL_POLL_RELEASED) {
            c->released++;
            return;
        }
        // One byte per dispatch, so one poke is consumed by one dispatch; (void)! discards the
        // result.
        char b;
        (void)!read(fd, &b, 1);
        // Dispatches can come from the loop thread or pool threads while the test reads per_fd.
        std::lock_guard<std::mutex> lock(c->m);
        c->per_fd[fd]++;
        c->total++;
    }
};

// Tears the loop down through its own ops table, so resetting or destroying a LoopPtr releases it.
struct LoopDeleter {
    void operator()(zel_evtloop_ops_t *ops) const { ops->release(ops); }
};
using LoopPtr = std::unique_ptr<zel_evtloop_ops_t, LoopDeleter>;

// Raises the soft descriptor limit to at least `need`; false when the hard limit is lower.
bool raise_nofile(rlim_t need)
{
    // Only the soft limit is raised; e.g. soft 1024 and hard 4096 with need 4200 gives false,
    // while an infinite hard limit always allows it.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    if (rl.rlim_cur >= need)
        return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need)
        return false;
    rl.rlim_cur = need;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// CPU time the given thread has used, in microseconds, or -1; it measures whether the loop thread
// spins rather than waits.
int64_t thread_cpu_us(pthread_t thread)
{
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return -1;
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace

TEST(ZelEvtloopEpoll, TwoThousandSocketpairsEachDispatchedOncePerReadiness)
{
    // 2000 pairs open 4000 descriptors, plus those already open.
    if (!raise_nofile(4200))
        GTEST_SKIP() << "needs 4200 descriptors (RLIMIT_NOFILE hard limit is lower)";
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 2000; i++)
        pairs.push_back(std::make_unique<Pair>());
    Counter c;
    LoopPtr loop(zel_evtloop_factory("epoll"));
    ASSERT_NE(loop, nullptr);
    for (auto &p : pairs)
        ASSERT_EQ(loop->add(loop.get(), p->fd[0], ZEL_POLL_READ, Counter::on_ready, &c), 0);
    ASSERT_EQ(loop->start(loop.get()), 0);
    // A second start while running returns -10.
    EXPECT_EQ(loop->start(loop.get()), -10);
    // In each round every descriptor is poked once, so each count must equal the round number: a
    // missed or repeated dispatch shows.
    for (int round = 1; round <= 2; round++) {
        for (auto &p : pairs)
            p->poke();
        ASSERT_TRUE(zeltest::wait_until([&] { return c.total == 2000 * round; }, 10000ms));
        // Waits past the point the total was reached so that any extra dispatch would arrive
        // before the check.
        std::this_thread::sleep_for(zeltest::scaled(300ms));
        std::lock_guard<std::mutex> lock(c.m);
        EXPECT_EQ(c.total, 2000 * round);
        for (auto &p : pairs)
            ASSERT_EQ(c.per_fd[p->fd[0]], round) << "descriptor " << p->fd[0];
    }
    loop->stop(loop.get());
    loop.reset();
    // Released only after reset destroys the loop.
    EXPECT_EQ(c.released, 2000);  // every entry told once of the release
}

TEST(ZelEvtloopSelect, RefusesDescriptor1024AndStoresNothing)
{
    // Descriptor 1024 needs a soft limit above 1024.
    if (!raise_nofile(1100))
        GTEST_SKIP() << "needs descriptor 1024 (RLIMIT_NOFILE hard limit is lower)";
    Pair p;
    // dup2 places the socket at 1024, the first number outside select's fd_set of FD_SETSIZE 1024
    // on Linux.
    const int high = dup2(p.fd[0], 1024);
    ASSERT_EQ(high, 1024);
    Counter c;
    // The kind name is matched without regard to case.
    LoopPtr loop(zel_evtloop_factory("SeLeCt"));
    EXPECT_EQ(loop->add(loop.get(), high, ZEL_POLL_READ, Counter::on_ready, &c), -2);
    // -4: the refused descriptor was never stored.
    EXPECT_EQ(loop->remove(loop.get(), high), -4);
    EXPECT_EQ(loop->add(loop.get(), p.fd[0], ZEL_POLL_READ, Counter::on_ready, &c), 0);
    // Adding a descriptor already present returns -10.
    EXPECT_EQ(loop->add(loop.get(), p.fd[0], ZEL_POLL_READ, Counter::on_ready, &c), -10);
    // A null callback is refused with -2.
    EXPECT_EQ(loop->add(loop.get(), p.fd[1], ZEL_POLL_READ, nullptr, &c), -2);
    // Closed before start; the loop never held it.
    close(high);
    ASSERT_EQ(loop->start(loop.get()), 0);
    p.poke();
    EXPECT_TRUE(zeltest::wait_until([&] { return c.total == 1; }, 2000ms));
    loop.reset();
    // The one stored entry gets its release call.
    EXPECT_EQ(c.released, 1);
}

namespace {

struct FirstEvents {
    std::atomic<int> calls{0};
    std::atomic<int> events{0};
    static void on_ready(zel_evtloop_ops_t *loop, int fd, int events, void *user)
    {
        auto *f = static_cast<FirstEvents *>(user);
        if (events == ZEL_POLL_RELEASED)
            return;
        // Keeps the events of the first call only.
        if (f->calls++ == 0)
            f->events = events;
        // Removal from its own callback: the entry is freed after this returns.
        EXPECT_EQ(loop->remove(loop, fd), 0);
        // Its entry already removed, a second remove returns -4.
        EXPECT_EQ(loop->remove(loop, fd), -4);
    }
};

void expect_read_write_once(const char *kind)
{
    Pair p;
    p.poke();  // readable, and writable
    FirstEvents f;
    LoopPtr loop(zel_evtloop_factory(kind));
    // Asks for both readiness kinds on one descriptor that has both.
    ASSERT_EQ(loop->add(loop.get(), p.fd[0], ZEL_POLL_READ | ZEL_POLL_WRITE, FirstEvents::on_ready, &f), 0);
    ASSERT_EQ(loop->start(loop.get()), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return f.calls >= 1; }, 2000ms));
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    // Exactly one call: the first removed the entry, so the still-ready descriptor is never
    // reported again.
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.events, ZEL_POLL_READ | ZEL_POLL_WRITE);
}

} // namespace

TEST(ZelEvtloopSelect, ReadableAndWritableIsOneReportWithEvents5)
{
    expect_read_write_once("select");
}

TEST(ZelEvtloopEpoll, ReadableAndWritableIsOneReportWithEvents5)
{
    // nullptr asks the factory for its default kind.
    expect_read_write_once(nullptr);
}

namespace {

// Two descriptors ready in one pass: the first dispatched removes and closes the other and puts a new
// entry, with no data, on its number.
struct Reuse {
    int fd[2];
    int spare;
    std::atomic<int> calls{0};
    std::atomic<int> newcomer{0};
    static void on_ready(zel_evtloop_ops_t *loop, int fd, int events, void *user)
    {
        auto *r = static_cast<Reuse *>(user);
        // Only the first ready dispatch acts; every later call returns at once.
        if (events == ZEL_POLL_RELEASED || r->calls++ > 0)
            return;
        char byte;
        (void)!read(fd, &byte, 1);
        const int other = fd == r->fd[0] ? r->fd[1] : r->fd[0];
        // The other descriptor is removed, closed and replaced by a dup of the spare, which holds
        // no data; an event left from the same pass must not reach the newcomer.
        EXPECT_EQ(loop->remove(loop, other), 0);
        close(other);
        ASSERT_EQ(dup2(r->spare, other), other);
        EXPECT_EQ(loop->add(loop, other, ZEL_POLL_READ, on_newcomer, r), 0);
    }
    static void on_newcomer(zel_evtloop_ops_t *, int, int events, void *user)
    {
        if (events != ZEL_POLL_RELEASED)
            static_cast<Reuse *>(user)->newcomer++;
    }
};

} // namespace

TEST(ZelEvtloopEpoll, ARemovedDescriptorsEventIsNotHandedToANewEntryOnItsNumber)
{
    // Both a and b are poked, so both are ready in the first pass.
    Pair a, b, spare;
    a.poke();
    b.poke();
    Reuse r;
    r.fd[0] = a.fd[0];
    r.fd[1] = b.fd[0];
    r.spare = spare.fd[0];
    LoopPtr loop(zel_evtloop_factory(nullptr));
    for (int fd : r.fd)
        ASSERT_EQ(loop->add(loop.get(), fd, ZEL_POLL_READ, Reuse::on_ready, &r), 0);
    ASSERT_EQ(loop->start(loop.get()), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return r.calls >= 1; }, 2000ms));
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    EXPECT_EQ(r.calls, 1);
    // The newcomer holds no data, so any call to it would come from the removed descriptor's
    // event.
    EXPECT_EQ(r.newcomer, 0);
}

namespace {

// Between the poller's system wait and the taking of its results, once: the ready descriptor is
// removed, closed, and a new entry with no data put on its number.
struct RemovedWhileWaiting {
    zel_evtloop_ops_t *loop = nullptr;
    int fd = -1;
    int spare = -1;
    std::atomic<bool> done{false};
    std::atomic<int> old_calls{0};
    std::atomic<int> newcomer{0};
    // Static because zel_poller_test_after_wait gets only the poller, no user pointer.
    static std::atomic<RemovedWhileWaiting *> active;
    static void on_old(zel_evtloop_ops_t *, int, int events, void *user)
    {
        if (events != ZEL_POLL_RELEASED)
            static_cast<RemovedWhileWaiting *>(user)->old_calls++;
    }
    static void on_newcomer(zel_evtloop_ops_t *, int fd, int events, void *user)
    {
        if (events == ZEL_POLL_RELEASED)
            return;
        char byte;
        (void)!read(fd, &byte, 1);
        static_cast<RemovedWhileWaiting *>(user)->newcomer++;
    }
    // Same steps as Reuse, done from the poller hook; done makes it happen once.
    void replace()
    {
        EXPECT_EQ(loop->remove(loop, fd), 0);
        close(fd);
        ASSERT_EQ(dup2(spare, fd), fd);
        EXPECT_EQ(loop->add(loop, fd, ZEL_POLL_READ, on_newcomer, this), 0);
        done = true;
    }
};

std::atomic<RemovedWhileWaiting *> RemovedWhileWaiting::active{nullptr};

void expect_no_event_of_a_descriptor_removed_while_waiting(const char *kind)
{
    Pair p, spare;
    // Poked before start so the first wait returns at once with this descriptor ready.
    p.poke();
    RemovedWhileWaiting r;
    LoopPtr loop(zel_evtloop_factory(kind));
    r.loop = loop.get();
    r.fd = p.fd[0];
    r.spare = spare.fd[0];
    ASSERT_EQ(loop->add(loop.get(), r.fd, ZEL_POLL_READ, RemovedWhileWaiting::on_old, &r), 0);
    // Set before start so the hook acts on the loop's first wait.
    RemovedWhileWaiting::active = &r;
    ASSERT_EQ(loop->start(loop.get()), 0);
    ASSERT_TRUE(zeltest::wait_until([&] { return r.done.load(); }, 2000ms));
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    // Cleared so later tests' poller hooks do nothing.
    RemovedWhileWaiting::active = nullptr;
    EXPECT_EQ(r.old_calls, 0);
    EXPECT_EQ(r.newcomer, 0) << "the removed descriptor's event went to the new entry on its number";
    // spare.fd[0] and the dup on fd are the same socket, so this poke makes the newcomer readable;
    // one dispatch shows the new entry works.
    spare.poke();
    EXPECT_TRUE(zeltest::wait_until([&] { return r.newcomer == 1; }, 2000ms));
    loop->stop(loop.get());
}

} // namespace

// Defined with C linkage as the poller's test hook; with no active test it does nothing.
extern "C" void zel_poller_test_after_wait(zel_poller_t *)
{
    RemovedWhileWaiting *r = RemovedWhileWaiting::active;
    // Acts only once per test.
    if (r && !r->done)
        r->replace();
}

TEST(ZelEvtloopEpoll, NoEventOfADescriptorRemovedWhileTheLoopWaits)
{
    expect_no_event_of_a_descriptor_removed_while_waiting(nullptr);
}

TEST(ZelEvtloopSelect, NoEventOfADescriptorRemovedWhileTheLoopWaits)
{
    expect_no_event_of_a_descriptor_removed_while_waiting("select");
}

namespace {

struct Slow {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<pthread_t> loop_thread{};
    int sleep_ms = 200;
    static void on_ready(zel_evtloop_ops_t *, int, int events, void *user)
    {
        auto *s = static_cast<Slow *>(user);
        if (events == ZEL_POLL_RELEASED)
            return;
        // Counted before the sleep so the test can act while the callback runs.
        s->started++;
        std::this_thread::sleep_for(std::chrono::milliseconds(s->sleep_ms));
        s->finished++;
    }
};

} // namespace

TEST(ZelEvtloopPool, RemovalDuringAPoolCallbackWaitsForItsEnd)
{
    zel_thread_pool_t *pool = zel_thread_pool_create(1, 2, 4, 16);
    Pair p;
    Slow s;
    LoopPtr loop(zel_evtloop_factory("epoll"));
    // Dispatches now run on the pool's threads.
    loop->set_pool(loop.get(), pool);
    ASSERT_EQ(loop->add(loop.get(), p.fd[0], ZEL_POLL_READ, Slow::on_ready, &s), 0);
    ASSERT_EQ(loop->start(loop.get()), 0);
    p.poke();
    ASSERT_TRUE(zeltest::wait_until([&] { return s.started == 1; }, 2000ms));
    EXPECT_EQ(loop->remove(loop.get(), p.fd[0]), 0);  // the callback still runs: freed after it
    ASSERT_TRUE(zeltest::wait_until([&] { return s.finished == 1; }, 2000ms));
    // Slow never reads, so the descriptor stays readable; started staying at 1 shows no dispatch
    // came after removal.
    std::this_thread::sleep_for(zeltest::scaled(100ms));
    EXPECT_EQ(s.started, 1);
    loop.reset();
    zel_thread_pool_release(pool);
}

TEST(ZelEvtloopPool, TheLoopThreadIdlesWhileAPoolCallbackRuns)
{
    zel_thread_pool_t *pool = zel_thread_pool_create(1, 2, 4, 16);
    Pair p, probe;
    std::atomic<pthread_t> loop_thread{};
    LoopPtr loop(zel_evtloop_factory("epoll"));
    // A first dispatch on the loop thread itself tells which thread that is.
    auto who = [](zel_evtloop_ops_t *, int fd, int events, void *user) {
        if (events == ZEL_POLL_RELEASED)
            return;
        char b;
        (void)!read(fd, &b, 1);
        static_cast<std::atomic<pthread_t> *>(user)->store(pthread_self());
    };
    ASSERT_EQ(loop->add(loop.get(), probe.fd[0], ZEL_POLL_READ, who, &loop_thread), 0);
    ASSERT_EQ(loop->start(loop.get()), 0);
    probe.poke();
    // The probe's first dispatch has recorded the loop thread.
    ASSERT_TRUE(zeltest::wait_until([&] { return loop_thread.load() != pthread_t{}; }, 2000ms));

    Slow s;
    s.sleep_ms = 1000;
    // Set after the probe so only the slow callback's dispatches go to the pool.
    loop->set_pool(loop.get(), pool);
    ASSERT_EQ(loop->add(loop.get(), p.fd[0], ZEL_POLL_READ, Slow::on_ready, &s), 0);
    p.poke();  // never read: the descriptor stays ready while the callback sleeps
    ASSERT_TRUE(zeltest::wait_until([&] { return s.started == 1; }, 2000ms));
    // CPU the loop thread uses during the one-second callback is measured; a loop re-reporting the
    // still-ready descriptor would use it all.
    const int64_t cpu_before = thread_cpu_us(loop_thread.load());
    ASSERT_TRUE(zeltest::wait_until([&] { return s.finished == 1; }, 3000ms));
    const int64_t cpu = thread_cpu_us(loop_thread.load()) - cpu_before;
    // count() * 1000 puts the bound in microseconds like thread_cpu_us.
    EXPECT_LT(cpu, zeltest::scaled(50ms).count() * 1000) << "loop thread used " << cpu << " us";
    // Still ready once re-armed: dispatched again.
    EXPECT_TRUE(zeltest::wait_until([&] { return s.started >= 2; }, 2000ms));
    // Removed before reset.
    loop->remove(loop.get(), p.fd[0]);
    loop.reset();
    zel_thread_pool_release(pool);
}

TEST(ZelEvtloopPool, ARefusedPoolItemLeavesTheDescriptorUsable)
{
    // One worker held by a gate item and room for one queued item: the loop's item is refused.
    zel_thread_pool_t *pool = zel_thread_pool_create(1, 1, 100, 1);
    // Static so the captureless lambda can reach it; reset to true in case the test runs again in
    // one process.
    static std::atomic<bool> hold{true};
    hold = true;
    auto block = [](void *, void *) -> void * {
        while (hold)
            std::this_thread::sleep_for(1ms);
        return nullptr;
    };
    ASSERT_GE(zel_thread_pool_add_work(pool, block, nullptr, nullptr, nullptr), 0);
    // Lets the worker take the first item so the second one sits in the queue.
    std::this_thread::sleep_for(zeltest::scaled(50ms));
    ASSERT_GE(zel_thread_pool_add_work(pool, block, nullptr, nullptr, nullptr), 0);  // fills the queue

    Pair p;
    Counter c;
    LoopPtr loop(zel_evtloop_factory("epoll"));
    loop->set_pool(loop.get(), pool);
    ASSERT_EQ(loop->add(loop.get(), p.fd[0], ZEL_POLL_READ, Counter::on_ready, &c), 0);
    ASSERT_EQ(loop->start(loop.get()), 0);
    p.poke();
    std::this_thread::sleep_for(zeltest::scaled(300ms));
    // While the pool refuses, the callback never ran.
    EXPECT_EQ(c.total, 0);
    hold = false;  // the pool takes work again: the still-ready descriptor is dispatched
    EXPECT_TRUE(zeltest::wait_until([&] { return c.total == 1; }, 3000ms));
    loop.reset();
    zel_thread_pool_release(pool);
}

TEST(ZelEvtloopSignals, ASignalDoesNotEndTheLoopThread)
{
    struct sigaction sa {};
    // The handler does nothing; only the interrupted wait matters.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the poller's wait ends with EINTR
    struct sigaction old {};
    // The old action is restored at the end.
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    for (const char *kind : {"select", "epoll"}) {
        Pair p;
        std::atomic<pthread_t> thread{};
        std::atomic<int> reads{0};
        // Captureless lambda: thread and counter reach it through the user pointer.
        struct Ctx {
            std::atomic<pthread_t> *thread;
            std::atomic<int> *reads;
        } ctx{&thread, &reads};
        auto on_ready = [](zel_evtloop_ops_t *, int fd, int events, void *user) {
            if (events == ZEL_POLL_RELEASED)
                return;
            auto *c = static_cast<Ctx *>(user);
            char b;
            (void)!read(fd, &b, 1);
            c->thread->store(pthread_self());
            c->reads->fetch_add(1);
        };
        LoopPtr loop(zel_evtloop_factory(kind));
        ASSERT_EQ(loop->add(loop.get(), p.fd[0], ZEL_POLL_READ, on_ready, &ctx), 0);
        ASSERT_EQ(loop->start(loop.get()), 0);
        p.poke();
        // The first read also stores the loop thread's id.
        ASSERT_TRUE(zeltest::wait_until([&] { return reads == 1; }, 2000ms));
        for (int i = 0; i < 5; i++) {
            // Each signal interrupts the loop thread's wait.
            pthread_kill(thread.load(), SIGUSR2);
            std::this_thread::sleep_for(10ms);
        }
        p.poke();
        // The loop thread still dispatches after the signals.
        EXPECT_TRUE(zeltest::wait_until([&] { return reads == 2; }, 2000ms)) << kind;
    }
    sigaction(SIGUSR2, &old, nullptr);
}

TEST(ZelEvtloopLifecycle, StopsRestartsAndReleasesWhileAddsAndRemovesRace)
{
    LoopPtr loop(zel_evtloop_factory("epoll"));
    Counter c;
    // Started with no entries; entries come and go while it runs.
    ASSERT_EQ(loop->start(loop.get()), 0);
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 32; i++)
        pairs.push_back(std::make_unique<Pair>());
    std::atomic<bool> stop{false};
    // Writes to every pair continually; a write that fails because the buffer is full is ignored.
    std::thread poker([&] {
        while (!stop) {
            for (auto &p : pairs)
                (void)!write(p->fd[1], "x", 1);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int round = 0; round < 50; round++) {
        // Adds are unchecked, but each remove must return 0 every round.
        for (auto &p : pairs)
            loop->add(loop.get(), p->fd[0], ZEL_POLL_READ, Counter::on_ready, &c);
        std::this_thread::sleep_for(1ms);
        for (auto &p : pairs)
            EXPECT_EQ(loop->remove(loop.get(), p->fd[0]), 0);
    }
    stop = true;
    poker.join();
    loop->stop(loop.get());
    // A stopped loop starts again.
    EXPECT_EQ(loop->start(loop.get()), 0);  // can be started again
    loop->stop(loop.get());
    // Some dispatches happened while adds and removes raced.
    EXPECT_GT(c.total, 0);
}

TEST(ZelEvtloopHostile, AFloodedDescriptorDoesNotStarveTheOthers)
{
    for (const char *kind : {"select", "epoll"}) {
        Pair flooded, quiet;
        Counter c;
        LoopPtr loop(zel_evtloop_factory(kind));
        ASSERT_EQ(loop->add(loop.get(), flooded.fd[0], ZEL_POLL_READ, Counter::on_ready, &c), 0);
        ASSERT_EQ(loop->add(loop.get(), quiet.fd[0], ZEL_POLL_READ, Counter::on_ready, &c), 0);
        ASSERT_EQ(loop->start(loop.get()), 0);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            // 4096 zero bytes per write, as fast as the non-blocking socket takes them.
            const char junk[4096] = {};
            while (!stop)
                (void)!write(flooded.fd[1], junk, sizeof junk);  // non-blocking: as fast as it is taken
        });
        // The flood runs before quiet is poked.
        std::this_thread::sleep_for(zeltest::scaled(100ms));
        quiet.poke();
        // Counter reads one byte per dispatch, so the flooded descriptor is never drained; quiet
        // must still get its one dispatch within a second.
        EXPECT_TRUE(zeltest::wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(c.m);
                return c.per_fd[quiet.fd[0]] == 1;
            },
            1000ms))
            << kind;
        stop = true;
        flood.join();
    }
}

/*
 * Records every property call that the RPC layer makes on the test rows into one list guarded by
 * g_mutex, and hands out the property, action and method tables that the sync tests install before
 * the SDK starts. Tests read the list through calls() and wait_calls(), and reset_calls() empties
 * it and drops the hook. The row for 2.3 runs the hook from on_set_2_3() on a set before it
 * records. hold() parks the RPC worker on g_cond until hold_worker(false), and worker_held() lets
 * a test see that it is parked.
 */
#include "zel_rpc_test_rows.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc.h"
#include "zel_test_support.h"

namespace rpctest {

namespace {

std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<Call> g_calls;
std::function<void()> g_set_hook;
// Asked for by hold_worker(); hold() waits while it is true.
bool g_hold = false;
// True only while hold() is parked, so worker_held() can tell that the worker really is stuck.
bool g_holding = false;

void note(int id, int siid, int piid, int op, const char *json, int size, bool notify)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A get keeps no text, because for a get the buffer is only filled afterwards with the reply.
    g_calls.push_back({id, siid, piid, op, op == SPEC_OP_GET ? std::string() : std::string(json, size), notify});
}

void recording(int id, int siid, int piid, int op, char *json, int size, bool notify)
{
    note(id, siid, piid, op, json, size, notify);
    // Every get on a recording row is answered with the value 7.
    if (op == SPEC_OP_GET)
        spec_reply_element(json, size, siid, piid, "7");
}

void silent(int id, int siid, int piid, int op, char *json, int size, bool notify)
{
    note(id, siid, piid, op, json, size, notify);
}

void night(int id, int siid, int piid, int op, char *json, int size, bool notify)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The hook is copied under the lock and run outside it, so it can call calls() or
        // on_set_2_3() without deadlocking on the non-recursive mutex.
        hook = g_set_hook;
    }
    if (op == SPEC_OP_SET && hook)
        hook();
    recording(id, siid, piid, op, json, size, notify);
}

void upload(char *out, int size)
{
    // The output is truncated to the size the caller gives.
    std::snprintf(out, static_cast<size_t>(size), "\"done\"");
}

void hold(int id, const char *, int)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_holding = true;
    g_cond.notify_all();
    // The wait releases g_mutex, so hold_worker() can take it to clear g_hold.
    g_cond.wait(lock, [] { return !g_hold; });
    g_holding = false;
    lock.unlock();
    // The reply goes out only after the lock is released.
    zel_rpc_reply_ok(id);
}

void lock_region(int id, const char *, int)
{
    zel_rpc_reply_ok(id);
}

// The row with the empty key (3.1) only records its calls and never answers a get.
const spec_property_row_t kProperties[] = {
    {"NVM.TEST:night", 2, 3, 1, night, {}},
    {"NVM.TEST:sd_ejected", 4, 5, 1, recording, {}},
    {"", 3, 1, 0, silent, {}},
    {"NVM.TEST:track", 2, 8, 1, recording, {}},
    {"NVM.TEST:md_switch", 5, 1, 1, recording, {}},
    {"NVM.TEST:md_interval", 5, 2, 1, recording, {}},
    {"NVM.TEST:md_level", 5, 3, 1, recording, {}},
    {"NVM.TEST:md_start", 5, 4, 1, recording, {}},
    {"NVM.TEST:md_end", 5, 5, 1, recording, {}},
};
const spec_action_row_t kActions[] = {{"upload_video", 17, 1, upload}, {"start-p2p-stream", 6, 1, nullptr}};
const spec_method_row_t kMethods[] = {{"test.hold", hold}, {"get_lock_region_status", lock_region}};
// The counts come from std::size, so they keep step with the arrays.
const zel_rpc_tables_t kTables = {kProperties, std::size(kProperties), kActions, std::size(kActions),
                                  kMethods,    std::size(kMethods)};

} // namespace

std::vector<Call> calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A copy is returned so the caller can walk it without holding the lock.
    return g_calls;
}

void reset_calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_set_hook = nullptr;
}

bool wait_calls(size_t count, std::chrono::milliseconds timeout)
{
    // Polls calls(), which takes the lock on each try.
    return zeltest::wait_until([count] { return calls().size() >= count; }, timeout);
}

void on_set_2_3(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_set_hook = std::move(hook);
}

void hold_worker(bool on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = on;
    g_cond.notify_all();
}

bool worker_held(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    // The timeout is scaled like the other waits of the tests.
    return g_cond.wait_for(lock, zeltest::scaled(timeout), [] { return g_holding; });
}

const zel_rpc_tables_t *test_tables()
{
    return &kTables;
}

} // namespace rpctest

// The status app object (app 7), the status record's life, the state words and the state thread that
// runs the current state's enter function every 500 ms.
#include "zel_status_internal.h"
#include "zel_status_test.h"

#include "zel_app_assert.h"
#include "zel_control/log/zel_log.h"
#include "zel_db/zel_db.h"
#include "zel_peripheral.h"

#include <sys/prctl.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace status {

std::mutex g_life;
ipc_status_info *g_info = nullptr;
std::mutex g_init_lock;
int g_cloud_connected = 0;

namespace {

// How long the state thread waits between runs of the current state's enter function.
constexpr auto kStatePoll = std::chrono::milliseconds(500);

app_object_t *g_status_mgr = nullptr;
// 1.0 unless a test changes it; scaled() multiplies durations by it.
std::atomic<double> g_time_scale{1.0};
// While true, the thread keeps polling but runs no enter function.
std::atomic<bool> g_hold_states{false};

// The state thread: joined by zel_status_deinit; the stop flag wakes it from its pause at once.
struct StateThread {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};
StateThread g_state_thread;

void status_handler_thread()
{
    ZEL_LOGI(kTag, "[%s][%d]Enter status_handler_thread", __func__, __LINE__);
    // The kernel keeps the first 15 characters of a thread name.
    if (prctl(PR_SET_NAME, "status_handler_thread") != 0)
        fprintf(stderr, "prctl setname failed\n");
    // The lock is held only for the stop test and the wait; it is released while an enter function
    // runs, so zel_status_deinit can set stop meanwhile.
    std::unique_lock<std::mutex> hold(g_state_thread.lock);
    while (!g_state_thread.stop) {
        hold.unlock();
        // The state thread is joined before the record is freed: it reads the record without g_life.
        const int state = g_info->current.load();
        const enter_fn enter = state_enter(state);
        if (enter && !g_hold_states)
            enter();
        hold.lock();
        // Because stop is set under this lock, the predicate sees a stop raised during the enter
        // function and returns at once instead of waiting 500 ms.
        g_state_thread.wake.wait_for(hold, kStatePoll, [] { return g_state_thread.stop; });
    }
}

int zel_start_status_handler()
{
    {
        std::lock_guard<std::mutex> hold(g_state_thread.lock);
        // Reset so the thread can start again after a zel_status_deinit.
        g_state_thread.stop = false;
    }
    try {
        // A failed thread creation throws std::system_error; it is caught and the agent is not
        // started.
        g_state_thread.thread = std::thread(status_handler_thread);
    } catch (const std::system_error &e) {
        ZEL_LOGE(kTag, "%s %s(),pthread_create error: %d\n", kName, __func__, e.code().value());
        return -1;
    }
    start_agent();
    return 0;
}

bool power_on()
{
    char power[8];
    memset(power, 0, sizeof power);
    zel_api_db_get_value("NVM.IPC:power", power, sizeof power);
    // A failed read leaves the buffer zeroed and counts as power off.
    return atoi(power) != 0;
}

int status_user_event(app_object_t *app_object, int, int, int, int)
{
    ZEL_LOGI(kTag, "destory");
    ZEL_APP_ASSERT(app_object != NULL);
    return 0;
}

// Frees only the app object; the status record is freed by zel_status_deinit.
int status_destory(app_object_t *app_object, int, int, int, int)
{
    ZEL_APP_ASSERT(g_status_mgr != NULL);
    ZEL_APP_ASSERT(app_object != NULL);
    ZEL_LOGI(kTag, "destory");
    free(app_object);
    g_status_mgr = nullptr;
    return 0;
}

} // namespace

double time_scale()
{
    return g_time_scale;
}

std::chrono::milliseconds scaled(double seconds)
{
    // For example 7 s at scale 0.1 gives 700 ms; fractions of a millisecond are truncated.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 * g_time_scale));
}

void return_to_state(int state)
{
    // The lock order g_life then g_info->lock is the same as in every state function here.
    std::lock_guard<std::mutex> life(g_life);
    if (!g_info)
        return;
    std::lock_guard<std::mutex> hold(g_info->lock);
    ZEL_LOGI(kTag, "%s cur state %d return to %d", kName, g_info->current.load(), state);
    g_info->previous = g_info->current.load();
    g_info->current = state;
}

void move_on(int from, int to)
{
    std::lock_guard<std::mutex> life(g_life);
    if (!g_info)
        return;
    std::lock_guard<std::mutex> hold(g_info->lock);
    const int current = g_info->current;
    // The enter function's own state was replaced while it ran, so the newer state is kept.
    if (current != from) {
        ZEL_LOGI(kTag, "%s cur state %d set while %d was entered, kept", kName, current, from);
        return;
    }
    ZEL_LOGI(kTag, "%s cur state %d change to %d", kName, current, to);
    g_info->previous = current;
    g_info->current = to;
}

bool if_already_bind()
{
    char bind_status[128];
    memset(bind_status, 0, sizeof bind_status);
    zel_api_db_get_value("NVM.IPC:bind_status", bind_status, sizeof bind_status);
    ZEL_LOGI(kTag, "%s cur bind state: %s", kName, bind_status);
    // Only the exact text "1" counts as bound; a failed read leaves the buffer empty and counts as
    // unbound.
    return strcmp(bind_status, "1") == 0;
}

} // namespace status

using namespace status;

app_object_t *status_app_create(int)
{
    g_status_mgr = static_cast<app_object_t *>(calloc(1, sizeof(app_object_t)));
    ZEL_APP_ASSERT(g_status_mgr != NULL);
    if (app_object_init(g_status_mgr, APP_ID_STATUS) != 0) {
        free(g_status_mgr);
        g_status_mgr = nullptr;
        ZEL_LOGE(kTag, "app_object_init fail");
        ZEL_APP_ABORT();
    }
    g_status_mgr->on_destroy = status_destory;
    g_status_mgr->user_event = status_user_event;
    // The result is ignored: the object is returned even when the record already exists or cannot
    // be allocated.
    zel_status_init();
    return g_status_mgr;
}

int zel_status_init(void)
{
    // Serialises initialisation and makes the read of g_cloud_connected below consistent with
    // set_cloud_connected.
    std::lock_guard<std::mutex> init(g_init_lock);
    {
        std::lock_guard<std::mutex> life(g_life);
        if (g_info) {
            ZEL_LOGE(kTag, "%s status runs already", kName);
            return -1;
        }
        g_info = new (std::nothrow) ipc_status_info;
        if (!g_info) {
            ZEL_LOGE(kTag, "Can't alloc ipc_status info.\n");
            return -1;
        }
        // The ev_timer structures start zeroed before any timer operation touches them.
        memset(g_info->timers, 0, sizeof g_info->timers);
    }
    // The state thread may take its first turn while current is still -1, before the first state
    // is set below.
    zel_start_status_handler();
    zel_api_key_funcb_set(0, key_event_reset_cb);
    // Unbound starts at STATUS_INIT; bound with power on starts at 13 or 14 by the cloud flag;
    // bound with power off starts at STATUS_SLEEP.
    int first = STATUS_INIT;
    if (if_already_bind()) {
        if (power_on())
            first = g_cloud_connected == 1 ? STATUS_CLOUD_CONNECTED : STATUS_CLOUD_CONNECTING;
        else
            first = STATUS_SLEEP;
    }
    zel_ipc_state_set(first);
    return 0;
}

int zel_status_deinit(void)
{
    ZEL_LOGD(kTag, "%s enter %s()\n", kName, __func__);
    {
        std::lock_guard<std::mutex> hold(g_state_thread.lock);
        g_state_thread.stop = true;
    }
    // The thread is woken and joined before the record is freed, because it reads g_info without
    // g_life.
    g_state_thread.wake.notify_all();
    if (g_state_thread.thread.joinable())
        g_state_thread.thread.join();
    {
        std::lock_guard<std::mutex> life(g_life);
        if (!g_info)
            return 0;
        // Set under g_life so no timer is armed again; stop_all_timers then runs without g_life
        // held.
        g_info->closing = true;
    }
    stop_all_timers();
    ipc_status_info *info;
    {
        std::lock_guard<std::mutex> life(g_life);
        // The pointer is cleared under g_life, and the record is deleted outside it, so other
        // callers see null instead of a freed record.
        info = g_info;
        g_info = nullptr;
    }
    delete info;
    ZEL_LOGD(kTag, "%s exit %s()\n", kName, __func__);
    return 0;
}

int zel_ipc_state_set(int state)
{
    std::lock_guard<std::mutex> life(g_life);
    if (!g_info)
        return 0;
    std::lock_guard<std::mutex> hold(g_info->lock);
    const int current = g_info->current;
    // Reset, restart, OTA and auto-OTA keep their place: any later request returns 0 and leaves
    // the state as it is.
    if (current == STATUS_RESETTING || current == STATUS_RESTARTING || current == STATUS_OTA ||
        current == STATUS_AUTO_OTA) {
        ZEL_LOGI(kTag, "%s cur state %d ,high priority, and do not change to %d", kName, current, state);
        return 0;
    }
    // Setting the current state again changes nothing and returns 0, so previous is kept.
    if (current == state)
        return 0;
    ZEL_LOGI(kTag, "%s cur state %d change to %d", kName, current, state);
    g_info->previous = current;
    g_info->current = state;
    return 1;
}

int zel_ipc_state_get(void)
{
    std::lock_guard<std::mutex> life(g_life);
    return g_info ? g_info->current.load() : -1;
}

void key_event_reset_cb(int, int)
{
    ZEL_LOGW(kTag, "reset key down =================== ");
    zel_ipc_state_set(STATUS_RESETTING);
}

void zel_status_test_set_time_scale(double factor)
{
    // A zero or negative factor falls back to 1.0.
    g_time_scale = factor > 0 ? factor : 1.0;
}

void zel_status_test_hold_states(bool hold)
{
    g_hold_states = hold;
}

void zel_status_test_set_state(int state)
{
    // Goes through return_to_state, so the priority rule of zel_ipc_state_set is bypassed.
    return_to_state(state);
}

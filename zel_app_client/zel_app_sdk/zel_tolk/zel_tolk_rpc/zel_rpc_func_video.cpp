// Flip, night mode and record mode: integer rows whose stored text is not the value the phone sees.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "zel_app_sdk/zel_tolk/zel_tolk_api.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_family.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_handlers.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_internal.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_sdk.h"
#include "zel_control/log/zel_log.h"

namespace zel_rpc {

namespace {

constexpr int kFlipped = 180;
constexpr const char *kFlipKey = "NVM.VIDEO:flip";
// How long the media app may take to store a flip asked of it.
constexpr auto kFlipTakeWait = std::chrono::seconds(2);
constexpr auto kFlipTakePoll = std::chrono::milliseconds(20);

// The flip last asked of the media app (1 flipped, 0 upright, -1 none yet). The media app stores the
// flip only when it takes message 21, so until then the key still shows the flip before.
std::atomic<int> g_flip_asked{-1};

// Night mode: the phone's 0 (automatic) and 2 are stored the other way round.
std::string night_swap(const std::string &text)
{
    return text == "0" ? "2" : text == "2" ? "0" : text;
}

// Record mode: 0 continuous, 1 on events, 2 stopped; night mode: 0 automatic, 1 and 2 fixed.
bool valid_mode(int mode)
{
    return mode >= 0 && mode <= 2;
}

} // namespace

bool flip_acceptable(const char *json, int size)
{
    const int value = value_int(json, size);
    return value == kFlipped || value == 0;
}

// Whether the media app stored the flip asked of it within a short while: what it stores is what the
// picture shows.
static bool flip_taken(bool flipped)
{
    const auto until = std::chrono::steady_clock::now() + kFlipTakeWait;
    std::string shown;
    while (!(db_read(kFlipKey, shown, 8) && shown == (flipped ? "1" : "0"))) {
        if (std::chrono::steady_clock::now() >= until) {
            ZEL_LOGE(TAG, " the media app did not take flip %d \n", flipped ? 1 : 0);
            return false;
        }
        std::this_thread::sleep_for(kFlipTakePoll);
    }
    return true;
}

bool ask_flip(bool flipped)
{
    const int want = flipped ? 1 : 0;
    // A flip the other way still on its way to the media app is taken back, whatever the key shows.
    if (g_flip_asked.load() != 1 - want && unchanged(kFlipKey, want ? "1" : "0"))
        return false;
    if (set_rotate(want) != 0)
        return false;
    g_flip_asked.store(want);
    return true;
}

// The media app stores the flip and the mirrored head position when it takes message 21: the key
// and the position are left to it, and the flip is reported once it shows there. A pulled flip is
// asked the same way, without a report.
SPEC_HANDLER(spec_func_flip)
{
    (void)id;
    std::string stored;
    if (op == SPEC_OP_GET) {
        db_read(kFlipKey, stored);
        reply_value(json, size, siid, piid, stored == "1" ? "180" : "0");
        return;
    }
    bool flipped;
    if (op == SPEC_OP_PULLED) {
        std::string v;
        if (!value_string(json, size, v) || (v != "180" && v != "0"))
            return;
        flipped = v == "180";
        notify = false;
    } else if (op == SPEC_OP_SET) {
        flipped = value_int(json, size) == kFlipped;
    } else {
        return;
    }
    if (ask_flip(flipped) && flip_taken(flipped))
        step_report(siid, piid, ZEL_RPC_KIND_INT, flipped ? "180" : "0", notify);
}

SPEC_HANDLER(spec_func_night_mode)
{
    (void)id;
    constexpr const char *kKey = "NVM.ALGO:night_mode";
    std::string stored;
    if (op == SPEC_OP_GET) {
        db_read(kKey, stored);
        reply_value(json, size, siid, piid, std::to_string(std::atoi(night_swap(stored).c_str())));
        return;
    }
    int value = 0;
    if (!int_of(op, json, size, valid_mode, &value, &notify))
        return;
    stored = night_swap(std::to_string(value));
    if (unchanged(kKey, stored) || !step_write(kKey, stored))
        return;
    step_report(siid, piid, ZEL_RPC_KIND_INT, std::to_string(value), notify);
    set_night_mode(std::atoi(stored.c_str()));
}

// The recorder takes a new mode only while the camera is on; asleep it stays stopped and the wake-up
// applies the stored mode.
SPEC_HANDLER(spec_func_record_mode)
{
    (void)id;
    constexpr const char *kKey = "NVM.SD:storage_mode";
    std::string stored;
    if (op == SPEC_OP_GET) {
        db_read(kKey, stored);
        const int mode = std::atoi(stored.c_str());
        reply_value(json, size, siid, piid, std::to_string(valid_mode(mode) ? mode : 0));
        return;
    }
    // A set's mode outside 0..2 was refused before the reply.
    int mode = 0;
    if (!int_of(op, json, size, valid_mode, &mode, &notify))
        return;
    stored = std::to_string(mode);
    if (unchanged(kKey, stored))
        return;
    std::string power;
    if (db_read("NVM.IPC:power", power, 8) && power == "1")
        _zel_local_storage_set_mode(0, mode);
    if (step_write(kKey, stored))
        step_report(siid, piid, ZEL_RPC_KIND_INT, stored, notify);
}

} // namespace zel_rpc

// The IR-cut machine's state shared by its worker (zel_ircut.cpp) and its mode operations
// (zel_ircut_modes.cpp).
#pragma once

#include "zel_daynight.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ircut {

constexpr const char *kTag = "ZEL_IRCUT";
constexpr int kModeCount = 6;
constexpr int kNoMode = 6;
constexpr int kModeFullColour = 4;
constexpr int kModeSmart = 5;

struct LockRecord {
    bool locked = false;
    int16_t count = 0;
    int last_night = 0;
    int64_t last_switch_ms = 0;
    int64_t locked_ms = 0;
};

struct State {
    std::mutex lock; // the IR-cut mutex: requested and running mode, night state on start and stop
    std::atomic<int> requested{0};
    int running = kNoMode;
    std::atomic<int> night{0};
    std::atomic<int> level{0};
    std::atomic<int> full_colour{1};
    std::atomic<int> people{0};
    std::atomic<int> hack_light{0};
    bool colour_phase = false; // worker only
    int64_t colour_start_ms = 0;
    int64_t night_retry_ms = 0; // worker only: no periodic switch to night before this (now_ms)
    int64_t day_retry_ms = 0;   // worker only: no periodic switch to day before this (now_ms)
    // Worker only: a way to infrared failed (a switch to night, or back from day or from colour);
    // the modes that show the night in infrared try it again when the night pause allows.
    bool infrared_owed = false;
    // Worker only: the day's settings are not all on the board (a switch to night failed half way
    // and so did the way back, or manual day failed); tried again by day when the day pause allows.
    bool day_owed = false;
    // Worker only: a colour night's settings (IR light off, filter in, ISP day) are not all on the
    // board (full colour chosen at night, or the smart colour phase); tried again at night while the
    // colour is wanted, when the night pause allows.
    bool colour_owed = false;
    zel_day_night_params_t params{};
    LockRecord lock_record; // worker only
    std::atomic<bool> locked{false}; // lock_record.locked as other threads see it
};

State &state();
// Monotonic milliseconds, moved forward by the test control.
int64_t now_ms();

struct ModeRow {
    int mode;
    void (*enter)(int previous);
    void (*process)(int mode);
    void (*leave)(void);
};
extern const ModeRow kModes[kModeCount];

int ircut_light_set(int level);
void ircut_lock_info_reset();
void ircut_lock_check();

} // namespace ircut

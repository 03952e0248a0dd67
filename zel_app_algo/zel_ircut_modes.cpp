// The IR-cut machine's switch operations, the enter and periodic operation of each mode, and the
// lock against quick day/night flips. All run on the worker, except the light switch-off of the
// worker's stop.
#include "zel_algo.h"
#include "zel_ircut_state.h"
#include "zel_media.h"

#include "zel_control/log/zel_log.h"
#include "zel_daynight.h"
#include "zel_peripheral.h"

#include <chrono>
#include <thread>

namespace ircut {

namespace {

constexpr int kIrLight = 1;
constexpr int kDetectDay = 15;
constexpr int kDetectNight = 16;
constexpr int64_t kColourPhaseMs = 30 * 1000;
constexpr int64_t kLockMs = 1800 * 1000;
constexpr int kLockFlips = 4;
constexpr int kHoldSlackS = 5;
constexpr int kLevels[] = {0, 30, 50, 75, 100};
// After a failed periodic switch the next try waits this long: each try turns the ISP over and
// holds the worker, and a light or filter that failed seldom works again a second later.
constexpr int64_t kSwitchRetryMs = 60 * 1000;

void wait_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void report(int code)
{
    zel_algo_event_t event{};
    event.code = code;
    zel_algo_trigger_event_send(&event);
}

int ircut_switch_set(int on)
{
    return zel_api_ircut_switch(on);
}

// The day and night events tell the phone, and open the client's motion-ignore window: only for a
// change that happened.
int report_switch(const char *name, int ret, int code)
{
    if (ret != 0)
        ZEL_LOGE(kTag, "%s %s():switch to %s failed, ret=%d", "[ZEL_IRCUT]", name,
                 code == kDetectDay ? "day" : "night", ret);
    else
        report(code);
    return ret;
}

int set_ircut_day_mode(int level, bool with_report)
{
    ZEL_LOGI(kTag, "%s %s():set_ircut_day_mode,lel=%d", "[ZEL_IRCUT]", __func__, level);
    int ret = ircut_light_set(level);
    ret |= ircut_switch_set(1);
    ret |= zel_set_isp_dnmode(0);
    if (ret == 0)
        state().day_owed = false;
    return with_report ? report_switch(__func__, ret, kDetectDay) : ret;
}

int set_ircut_night_mode(int level)
{
    ZEL_LOGI(kTag, "%s %s():set_ircut_night_mode", "[ZEL_IRCUT]", __func__);
    int ret = zel_set_isp_dnmode(1);
    wait_ms(200);
    ret |= ircut_switch_set(0);
    ret |= ircut_light_set(level);
    if (ret == 0) {
        state().infrared_owed = false;
        state().day_owed = false;
        state().colour_owed = false;
    }
    return report_switch(__func__, ret, kDetectNight);
}

// The night in colour: IR light off, filter in, ISP day; 0 when all three took.
int colour_settings()
{
    int ret = ircut_light_set(0);
    ret |= ircut_switch_set(1);
    ret |= zel_set_isp_dnmode(0);
    return ret;
}

int set_fullcolor_night_mode()
{
    ZEL_LOGI(kTag, "%s %s():set_ircut_day_mode", "[ZEL_IRCUT]", __func__);
    const int ret = colour_settings();
    if (ret == 0) {
        state().day_owed = false;
        state().colour_owed = false;
    }
    return report_switch(__func__, ret, kDetectNight);
}

// A periodic switch, unless one the same way failed less than kSwitchRetryMs ago (`retry_ms` holds
// when the next try may come); true when it succeeded.
template <typename Switch>
bool try_switch(int64_t &retry_ms, Switch do_switch)
{
    if (now_ms() < retry_ms)
        return false;
    if (do_switch() == 0)
        return true;
    retry_ms = now_ms() + kSwitchRetryMs;
    return false;
}

void ircut_light_step_up()
{
    State &s = state();
    const int level = s.level;
    int next = level;
    for (size_t i = 0; i + 1 < sizeof kLevels / sizeof kLevels[0]; ++i)
        if (kLevels[i] == level)
            next = kLevels[i + 1];
    if (level == 100)
        return;
    s.level = next;
    ircut_light_set(next);
}

void log_enter(const char *name, int line, int previous)
{
    ZEL_LOGI(kTag, "[%s %d] last_mode: %d current night mode is %d \n", name, line, previous, state().night.load());
}

// A way to infrared failed: owed, and tried again once the night pause allows.
void owe_infrared()
{
    State &s = state();
    s.infrared_owed = true;
    s.night_retry_ms = now_ms() + kSwitchRetryMs;
}

// A switch to day failed outside the periodic switches: owed, and tried again once the day pause
// allows.
void owe_day()
{
    State &s = state();
    s.day_owed = true;
    s.day_retry_ms = now_ms() + kSwitchRetryMs;
}

// A colour night's settings failed: owed, and tried again once the night pause allows.
void owe_colour()
{
    State &s = state();
    s.colour_owed = true;
    s.night_retry_ms = now_ms() + kSwitchRetryMs;
}

// The colour night's settings, now; owed when they fail.
void colour_now()
{
    if (colour_settings() == 0)
        state().colour_owed = false;
    else
        owe_colour();
}

// An owed colour night's settings, paced like a periodic switch.
void colour_back()
{
    State &s = state();
    if (try_switch(s.night_retry_ms, colour_settings))
        s.colour_owed = false;
}

// Night already, coming from a colour mode: back to infrared without a report.
void back_to_infrared(bool settle)
{
    State &s = state();
    s.colour_owed = false;
    int ret = zel_set_isp_dnmode(1);
    if (settle)
        wait_ms(200);
    ret |= ircut_switch_set(0);
    s.level = 100;
    ret |= ircut_light_set(100);
    if (ret == 0)
        s.infrared_owed = false;
    else
        owe_infrared();
}

// The infrared night at the light level put back, paced like a periodic switch; owed until it
// works. True when it worked.
bool infrared_back()
{
    State &s = state();
    if (try_switch(s.night_retry_ms, [&s] { return set_ircut_night_mode(s.level); }))
        return true;
    s.infrared_owed = true;
    return false;
}

// The day's settings put back, paced like a periodic switch; owed until they are on the board.
// Reported only when the night state changes with them.
bool day_back()
{
    State &s = state();
    const bool from_night = s.night == 1;
    if (!try_switch(s.day_retry_ms, [from_night] { return set_ircut_day_mode(0, from_night); })) {
        s.day_owed = true;
        return false;
    }
    s.level = 0;
    s.night = 0;
    return true;
}

// Day to the infrared night at `level`; its result. A switch that failed half way may have left the
// ISP at night, the filter out or the IR light on: the day's settings go back at once, so that a
// picture that stays day until the next try is not black and white under the IR light.
int night_or_day_back(int level)
{
    const int ret = set_ircut_night_mode(level);
    if (ret != 0)
        day_back();
    return ret;
}

// Day to night by the infrared path at `level`; false when the switch failed.
bool infrared_night(int level)
{
    State &s = state();
    s.level = level;
    if (!try_switch(s.night_retry_ms, [level] { return night_or_day_back(level); }))
        return false;
    int isp = 0;
    zel_get_isp_dnmode(&isp);
    if (isp != 1)
        ZEL_LOGE(kTag, "[%s %s() %d] day2night fail\n", "ZEL_IRCUT", __func__, __LINE__);
    return true;
}

void fsm_ircut_mode_mannul_day_init(int previous)
{
    log_enter(__func__, __LINE__, previous);
    State &s = state();
    if (previous != kNoMode && s.night != 1)
        return;
    if (set_ircut_day_mode(0, true) == 0) {
        s.infrared_owed = false;
        s.night = 0;
        return;
    }
    // The state stays as it was; the board is neither the night it was nor day.
    owe_day();
    if (s.night == 1)
        s.infrared_owed = true;
}

// Manual day makes no switch of its own after its enter: it only puts an owed day on the board.
void fsm_ircut_mode_mannul_day_process(int)
{
    State &s = state();
    if (s.day_owed && day_back())
        s.infrared_owed = false;
}

void fsm_ircut_mode_mannul_night_init(int previous)
{
    log_enter(__func__, __LINE__, previous);
    State &s = state();
    if (previous == kNoMode || s.night != 1) {
        s.level = 100;
        if (night_or_day_back(100) == 0)
            s.night = 1;
        else
            owe_infrared();
    } else if (previous == kModeFullColour || previous == kModeSmart) {
        back_to_infrared(false);
    } else if (s.infrared_owed) {
        infrared_back();
    }
}

// Manual night makes no switch of its own after its enter: it only pays an infrared night owed.
void fsm_ircut_mode_mannul_night_process(int)
{
    State &s = state();
    if (!s.infrared_owed)
        return;
    if (s.night == 1)
        infrared_back();
    else if (infrared_night(100))
        s.night = 1;
}

// The automatic and full-colour enter operations: a first start goes to day without a report; by
// day nothing changes; at night, when `switch_at_night`, `at_night` switches the picture over without
// a report.
void enter_keeping_state(const char *name, int previous, bool switch_at_night, void (*at_night)())
{
    log_enter(name, __LINE__, previous);
    State &s = state();
    if (previous == kNoMode) {
        s.level = 0;
        if (set_ircut_day_mode(0, false) != 0)
            owe_day();
    } else if (s.night != 1) {
        ZEL_LOGI(kTag, "[%s %d] The current night mode is %d \n", name, __LINE__, s.night.load());
    } else if (switch_at_night) {
        at_night();
    }
}

void colour_at_night()
{
    state().infrared_owed = false;
    state().level = 0;
    colour_now();
}

void fsm_ircut_mode_auto_init(int previous)
{
    enter_keeping_state(__func__, previous, previous == kModeFullColour || previous == kModeSmart,
                        [] { back_to_infrared(true); });
}

void fsm_ircut_mode_smart_init(int previous)
{
    State &s = state();
    s.people = 0;
    s.colour_phase = false;
    fsm_ircut_mode_auto_init(previous);
}

void fsm_ircut_mode_fullcolor_init(int previous)
{
    // Every other mode shows the night in infrared (or its smart colour phase): colour at once.
    enter_keeping_state(__func__, previous, true, colour_at_night);
}

// Night to day; true when the switch happened. Until then the night keeps its light level, and the
// smart mode its colour phase. A switch that failed half way may have put the filter in with the IR
// light still on: an infrared night (`infrared`) is put back whole, by the night switch, whose report
// opens the client's motion-ignore window over the picture's change (and, should that fail too, by
// the night's later turns). A colour night already has the day's settings.
bool to_day(bool infrared)
{
    State &s = state();
    auto day = [infrared] {
        const int ret = set_ircut_day_mode(0, true);
        if (ret != 0 && infrared)
            infrared_back();
        return ret;
    };
    if (!try_switch(s.day_retry_ms, day))
        return false;
    s.infrared_owed = false;
    s.colour_owed = false;
    s.level = 0;
    s.night = 0;
    return true;
}

void fsm_ircut_mode_auto_process(int mode)
{
    State &s = state();
    if (s.night == 1) {
        int step = 0;
        if (zel_api_reach_day(mode, &step, 0) != 0)
            to_day(true);
        else if (s.infrared_owed)
            infrared_back();
        else if (step)
            ircut_light_step_up();
    } else if (zel_api_reach_night(mode, s.full_colour) != 0) {
        if (infrared_night(100))
            s.night = 1;
    } else if (s.day_owed) {
        day_back();
    }
}

void fsm_ircut_mode_fullcolor_process(int mode)
{
    State &s = state();
    if (s.night == 1) {
        if (zel_api_reach_day(mode, nullptr, 0) != 0)
            to_day(false);
        else if (s.colour_owed)
            colour_back();
    } else if (zel_api_reach_night(mode, s.full_colour) != 0) {
        if (try_switch(s.night_retry_ms, set_fullcolor_night_mode))
            s.night = 1;
    } else if (s.day_owed) {
        day_back();
    }
}

void fsm_ircut_mode_smart_process(int mode)
{
    State &s = state();
    if (s.night != 1) {
        if (zel_api_reach_night(mode, s.full_colour) == 0) {
            if (s.day_owed)
                day_back();
            return;
        }
        ZEL_LOGI(kTag, "[%s %d] reach night from day", __func__, __LINE__);
        if (!infrared_night(30))
            return;
        s.people = 0;
        s.night = 1;
        return;
    }
    if (s.people.exchange(0) == 1) {
        s.colour_start_ms = now_ms();
        if (!s.colour_phase) {
            ZEL_LOGI(kTag, "[%s %d] ready to light on\n", __func__, __LINE__);
            colour_now();
            s.colour_phase = true;
        }
    }
    if (s.colour_phase && now_ms() - s.colour_start_ms > kColourPhaseMs) {
        s.colour_phase = false;
        s.colour_owed = false;
        wait_ms(100);
        int ret = zel_set_isp_dnmode(1);
        wait_ms(100);
        ret |= ircut_light_set(s.level);
        wait_ms(50);
        ret |= ircut_switch_set(0);
        ZEL_LOGI(kTag, "[%s %d] ready to light off\n", __func__, __LINE__);
        if (ret == 0)
            s.infrared_owed = false;
        else
            owe_infrared();
    }
    int step = 0;
    if (zel_api_reach_day(mode, &step, s.colour_phase ? 1 : 0) != 0) {
        ZEL_LOGI(kTag, "[%s %d] reach day from night,smart_mode_full_color=%d", __func__, __LINE__,
                 s.colour_phase ? 1 : 0);
        if (to_day(!s.colour_phase)) {
            s.colour_phase = false;
            s.people = 0;
        }
    } else if (s.colour_phase && s.colour_owed) {
        colour_back();
    } else if (!s.colour_phase && s.infrared_owed) {
        infrared_back();
    } else if (!s.colour_phase && step) {
        ircut_light_step_up();
    }
}

} // namespace

const ModeRow kModes[kModeCount] = {
    {0, fsm_ircut_mode_auto_init, fsm_ircut_mode_auto_process, nullptr},
    {1, fsm_ircut_mode_mannul_day_init, fsm_ircut_mode_mannul_day_process, nullptr},
    {2, fsm_ircut_mode_mannul_night_init, fsm_ircut_mode_mannul_night_process, nullptr},
    {3, fsm_ircut_mode_auto_init, fsm_ircut_mode_auto_process, nullptr},
    {4, fsm_ircut_mode_fullcolor_init, fsm_ircut_mode_fullcolor_process, nullptr},
    {5, fsm_ircut_mode_smart_init, fsm_ircut_mode_smart_process, nullptr},
};

int ircut_light_set(int level)
{
    if (level == 0)
        return zel_api_light_disable(kIrLight);
    int ret = zel_api_light_enable(kIrLight);
    ret |= zel_api_light_brightness_set(kIrLight, level);
    return ret;
}

void ircut_lock_info_reset()
{
    State &s = state();
    s.lock_record = LockRecord{};
    s.locked = false;
    ZEL_LOGI(kTag, "ircut lock info clear");
}

void ircut_lock_check()
{
    State &s = state();
    const int mode = s.requested;
    if (mode != 0 && mode != kModeFullColour && mode != kModeSmart)
        return;
    LockRecord &r = s.lock_record;
    const int64_t now = now_ms();
    if (r.locked && now - r.locked_ms > kLockMs) {
        ZEL_LOGI(kTag, "time is up! ircut unlock, last_locked_time=%lu", static_cast<unsigned long>(r.locked_ms / 1000));
        ircut_lock_info_reset();
        return;
    }
    const int night = s.night;
    if (night == r.last_night)
        return;
    const int64_t d = now - r.last_switch_ms;
    if (r.last_night == 1) {
        if (r.count != 0 && d > (s.params.night_to_day_hold_s + kHoldSlackS) * 1000LL)
            r.count = 0;
        else
            ++r.count;
    } else if (d > (s.params.day_to_night_hold_s + kHoldSlackS) * 1000LL) {
        r.count = 0;
    } else if (r.count != 0) {
        ++r.count;
    }
    if (r.count >= kLockFlips) {
        r.count = 0;
        r.locked_ms = now;
        r.locked = true;
        s.locked = true;
        ZEL_LOGI(kTag, " ircut locked!");
    }
    ZEL_LOGI(kTag, "diff_time=%d,is_need_lock=%d, last_dn_mode=%d, running_night_day_mode=%d",
             static_cast<int>(d / 1000), r.locked ? 1 : 0, r.last_night, night);
    r.last_switch_ms = now;
    r.last_night = night;
}

} // namespace ircut

// The action handlers: cloud upload, card format and pop-up, the alarm-sound rate limit, tracking on
// and restart, and the head calibration, which no action lists. The engine answers every listed
// action itself.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "app/record/ko_local_storage.h"
#include "app/record/sd_file.h"
#include "app_sdk_porting/sdk_porting.h"
#include "app_sdk_porting/zel_tolk_clock.h"
#include "common/event/ko_event.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_api.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_action.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_family.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_handlers.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_internal.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_sdk.h"
#include "zel_control/log/zel_log.h"

namespace zel_rpc {

namespace {

constexpr int kUploadEvent = 2;
constexpr int kSdModeStopped = 2;
constexpr int kActionNotDone = -1;
// The agent bus settles a request nobody answers as refused after 10 s; this bounds the wait should
// that never come.
constexpr auto kFormatAnswerWait = std::chrono::seconds(12);
// The card app lets the camera close its files for up to 6 s before it unmounts, and says the card
// is out at its next look, a second later.
constexpr uint64_t kUnmountWaitMs = 8000;
// The card app says a format starts (message 43) as soon as it takes the request.
constexpr uint64_t kFormatStartWaitMs = 5000;
constexpr int kCardAbsent = 1;

// The card app's answer to the format request waited for; an answer to an older one is passed over.
struct FormatAnswer {
    std::mutex mutex;
    std::condition_variable answer;
    uintptr_t asked = 0;
    bool answered = false;
    bool formatting = false;
};
FormatAnswer g_format;

int format_answered(int not_ok, void *, void *context)
{
    std::lock_guard<std::mutex> lock(g_format.mutex);
    if (reinterpret_cast<uintptr_t>(context) == g_format.asked) {
        g_format.answered = true;
        g_format.formatting = not_ok == 0;
    }
    g_format.answer.notify_all();
    return 0;
}

// Polls `done` until it holds or `ms` of the monotonic clock have passed: true when it held.
bool wait_for(const std::function<bool()> &done, uint64_t ms)
{
    const uint64_t until = zel_tolk_tick_ms() + ms;
    while (!done()) {
        if (zel_tolk_tick_ms() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Asks the card app to format and waits for its answer and its word that the format starts: true
// when it took the request. Every app on the request acknowledges it, the log copier too, so an "OK"
// alone may come while the card app is down.
bool card_app_formats()
{
    const unsigned words = sdk_porting_format_words();
    uintptr_t asked;
    {
        std::lock_guard<std::mutex> lock(g_format.mutex);
        asked = ++g_format.asked;
        g_format.answered = g_format.formatting = false;
    }
    if (format_sdcard_request(format_answered, reinterpret_cast<void *>(asked)) != 0)
        return false;
    {
        std::unique_lock<std::mutex> lock(g_format.mutex);
        g_format.answer.wait_for(lock, kFormatAnswerWait, [] { return g_format.answered; });
        if (!g_format.answered || !g_format.formatting)
            return false;
    }
    return wait_for([words] { return sdk_porting_format_words() != words; }, kFormatStartWaitMs);
}

// The card app answers an unmount only through the card's status: true once it says the card is out.
bool card_app_unmounts()
{
    return set_sdcard_unmount() == 0 &&
           wait_for([] { return get_device_sdcard_status() == kCardAbsent; }, kUnmountWaitMs);
}

// The recorder goes back to the stored mode, as the card's ready status would have set it.
void restore_recording()
{
    std::string power, mode;
    db_read("NVM.SD:storage_mode", mode, 8);
    const int stored = std::atoi(mode.c_str());
    if (db_read("NVM.IPC:power", power, 8) && power == "1")
        _zel_local_storage_set_mode(0, stored >= 0 && stored <= kSdModeStopped ? stored : 0);
}
// The alarm sound plays at most once in this many seconds (counted whole).
constexpr uint64_t kPlayAlarmGapS = 11;

struct PlayAlarm {
    std::mutex mutex;
    bool played = false;
    uint64_t last_ms = 0; // monotonic
};
PlayAlarm g_play_alarm;

// Stores `value` where `key` reads `from`; with `absent`, also where the key is absent.
void switch_on(const char *key, const char *from, const char *value, bool absent)
{
    std::string stored;
    const bool present = db_read(key, stored, 32);
    if ((present && stored == from) || (!present && absent))
        db_write(key, value, true);
}

} // namespace

bool play_alarm_take()
{
    std::lock_guard<std::mutex> lock(g_play_alarm.mutex);
    const uint64_t now = zel_tolk_tick_ms();
    const uint64_t since_s = (now - g_play_alarm.last_ms) / 1000;
    if (g_play_alarm.played && since_s <= kPlayAlarmGapS) {
        ZEL_LOGI(TAG, "test>>spec_active_play_decibel_alarm too often,need wait 12S,current=%d \n",
                 static_cast<int>(since_s));
        return false;
    }
    g_play_alarm.played = true;
    g_play_alarm.last_ms = now;
    return true;
}

void spec_action_upload_video(char *, int)
{
    ko_event_info event{};
    event.type = kUploadEvent;
    _zel_ipc_event_trigger(kUploadEvent, &event);
}

// Recording stops before the card is formatted and starts again with the card's next ready status;
// a format the card app refuses or never answers brings none, so recording is put back at once.
void spec_action_sdcard_format(char *, int)
{
    ZEL_LOGI(TAG, " spec_action_sdcard_format \n");
    _zel_local_storage_set_mode(0, kSdModeStopped);
    if (card_app_formats())
        return;
    ZEL_LOGE(TAG, " the card app did not take the format: recording as before \n");
    restore_recording();
    spec_action_failed(kActionNotDone);
}

// Recording stops and the recorder lets go of the card it records on (its periods are finished, its
// files and indexes close: a card in use is not unmounted) before the card is taken out; recording
// starts again with the next card's ready status. A card the card app leaves in brings none, so it is
// taken up again and recording put back at once; one found gone then was taken out just after the
// wait.
void spec_action_sdcard_pop_up(char *, int)
{
    ZEL_LOGI(TAG, " spec_action_sdcard_pop_up \n");
    _zel_local_storage_set_mode(0, kSdModeStopped);
    const bool released = ko_local_storage_release_card() == 1;
    if (card_app_unmounts() || (released && ko_local_storage_take_card_back() == SD_ERR_PATH_ABSENT))
        return;
    ZEL_LOGE(TAG, " the card app did not take the card out: recording as before \n");
    restore_recording();
    spec_action_failed(kActionNotDone);
}

void spec_active_play_decibel_alarm(char *, int)
{
    play_alarm_take();
}

void spec_action_open_track_switch(char *, int)
{
    ZEL_LOGI(TAG, " spec_action_open_track_switch \n");
    switch_on("NVM.CLOUD:detect_swtich", "0", "1", false);
    switch_on("NVM.ALGO:human_detection", "0", "1", false);
    switch_on("NVM.ALGO:human_detection", "", detection_default(), true);
    switch_on("NVM.ALGO:motion_detection", "", detection_default(), true);
    std::string track;
    if (db_read("NVM.ALGO:track_switch", track, 32) && track == "0" && db_write("NVM.ALGO:track_switch", "1", true))
        set_track_switch(1);
}

void spec_action_restart_device(char *, int)
{
    ZEL_LOGI(TAG, " enter \n");
    device_reboot();
}

void spec_action_ptz_calibrate(char *, int)
{
    ZEL_LOGI(TAG, " enter \n");
}

} // namespace zel_rpc

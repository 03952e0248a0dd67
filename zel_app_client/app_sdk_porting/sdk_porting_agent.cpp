// The agent-bus module "sdk_porting": SD-card and speaker messages from the other apps, and the
// messages and requests the business layer sends to the camera application.
#include "app_sdk_porting/sdk_porting.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app_sdk_porting/zel_tolk_clock.h"
#include "zel_app_agent_loop.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_sdk.h"
#include "zel_control/log/zel_log.h"

namespace {

constexpr const char *TAG = "sdk_porting_app";
// The SD messages count only once the clock is past the start of 2019.
constexpr int64_t kClockValidS = 1546272000;

enum {
    kKeySdcardStatus = 15,
    kKeyReleaseOver = 18,
    kKeySpeakerStatus = 34,
    kKeyFormatStatus = 43,
    kKeySdcardMessage = 44,
};
enum { kStorageFull = 2, kStorageNeedsFormat = 8 };
enum { kMsgCloudStatus = 17, kMsgSetNightMode = 4, kMsgHotConfig = 22, kMsgTrackSwitch = 25, kMsgLogo = 26 };

const int kKeys[] = {15, 18, 27, 28, 29, 30, 22, 34, 43, 44};

pthread_mutex_t g_send_lock = PTHREAD_MUTEX_INITIALIZER;
app_agent_module_t g_module = {"sdk_porting", "sdk_porting", kKeys, 10, sdk_porting_handle_message,
                               sdkclient_module, -1, &g_send_lock};

std::atomic<int> g_sdcard_status{-1};
// What the recorder found on a card the card app calls writable (8 needs a format, 2 full), until
// the card app's next word on the card; 0 for nothing.
std::atomic<int> g_recorder_status{0};
// The card app's words that show a format of its own: its start or end, the card usable again.
std::atomic<unsigned> g_format_words{0};
// One connection and one receive thread per process: a later start finds them serving.
std::atomic<bool> g_receiving{false};
pthread_t g_receive_thread;

int int_param(const void *param)
{
    return *static_cast<const int32_t *>(param);
}

void report_sdcard_status(int status)
{
    char text[8];
    const int n = snprintf(text, sizeof text, "%d", status);
    zel_rpc_properties_change("sdcard_status", text, n < static_cast<int>(sizeof text) ? n : 7);
}

// The card app's word on the card. What the recorder found stays while the word is the same: the card
// app says its state again to every new connection.
void note_card_status(int status)
{
    if (g_sdcard_status.exchange(status) != status)
        g_recorder_status.store(0);
}

int request_text(int id, const char *text)
{
    if (!text)
        return -1;
    sdk_porting_report_message(id, text, nullptr, nullptr);
    return 0;
}

} // namespace

int _sdk_porting_agent_client_init(void)
{
    return app_agent_client_init(&g_module);
}

int sdk_porting_agent_client_init(void)
{
    if (g_receiving.exchange(true)) {
        sdk_porting_info_p->thread = g_receive_thread;
        return 0;
    }
    _sdk_porting_agent_client_init();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int ret = pthread_create(&g_receive_thread, &attr, sdk_porting_agent_recv_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        g_receiving = false;
        ZEL_LOGE(TAG, "create sdk_porting_agent_recv_thread err!");
        return -1;
    }
    sdk_porting_info_p->thread = g_receive_thread;
    return 0;
}

void sdk_porting_agent_client_deinit(void)
{
    app_agent_client_deinit(&g_module);
}

void *sdk_porting_agent_recv_thread(void *)
{
    // Also when the thread is cancelled (sdk_porting_deinit): a later start then makes a new one.
    struct Done {
        ~Done() { g_receiving = false; }
    } done;
    pthread_setname_np(pthread_self(), "sdk_porting_age"); // thread names hold 15 characters
    ZEL_LOGI(TAG, "agent fd: %d", app_agent_client_fd(&g_module));
    ZEL_LOGI(TAG, "recv wired status");
    app_agent_recv_loop(&g_module);
    return nullptr;
}

int sdk_porting_handle_message(int cmd, const void *param)
{
    ZEL_LOGI(TAG, "cmd: %d", cmd & 0xff);
    switch (cmd & 0xff) {
    case kKeySdcardStatus: {
        if (!param)
            break;
        const int status = int_param(param);
        if (status == 10) {
            ++g_format_words;
            sdk_porting_set_sdcard_status(10);
            break;
        }
        note_card_status(status);
        ZEL_LOGI(TAG, "cmd: %d g_sdcard_status:%d \n", cmd & 0xff, status);
        if (status == 1)
            report_sdcard_status(status);
        break;
    }
    case kKeyReleaseOver:
        ZEL_LOGI(TAG, "resource release over");
        break;
    case kKeySpeakerStatus:
        if (param) {
            ZEL_LOGI(TAG, "ux set speaker status :%s \n", static_cast<const char *>(param));
            set_speaker_status(static_cast<const char *>(param));
        } else {
            ZEL_LOGE(TAG, " set speaker status param error \n");
        }
        break;
    case kKeyFormatStatus:
        if (!param)
            break;
        g_recorder_status.store(0);
        if (int_param(param) > 0) {
            ZEL_LOGI(TAG, " sdcard format is done \n");
            _zel_local_set_format_status(1);
        } else {
            ZEL_LOGI(TAG, " sdcard format is start \n");
            _zel_local_set_format_status(0);
        }
        // Counted once the recorder has let go of the card: the format action answers on it, and an
        // action run next (a pop-up) must find the card already let go of.
        ++g_format_words;
        break;
    case kKeySdcardMessage:
        if (zel_tolk_wall_s() < kClockValidS) {
            ZEL_LOGW(TAG, " time is err, wait for correct time\n");
            break;
        }
        if (!param)
            break;
        ZEL_LOGI(TAG, " sdcard message:%d \n", int_param(param));
        note_card_status(int_param(param));
        report_sdcard_status(int_param(param));
        break;
    default:
        break;
    }
    return 0;
}

int sdk_porting_report_message(int id, const void *payload, agent_request_cb_t callback, void *user)
{
    return app_agent_send(&g_module, id & 0xff, payload, callback, user);
}

int sdk_porting_push_cloud_connecting(void)
{
    return sdk_porting_report_message(kMsgCloudStatus, "cloud_connecting", nullptr, nullptr);
}

int sdk_porting_push_bind_failed(void)
{
    return sdk_porting_report_message(kMsgCloudStatus, "cloud_connect_failed", nullptr, nullptr);
}

int sdk_porting_request_hot_config(const char *text)
{
    return request_text(kMsgHotConfig, text);
}

int sdk_porting_request_track_switch(const char *text)
{
    return request_text(kMsgTrackSwitch, text);
}

int sdk_porting_request_logo_watermark(const char *text)
{
    return request_text(kMsgLogo, text);
}

int sdk_porting_request_set_night_mode(const char *text)
{
    if (!text)
        return -1;
    // Row 4 carries an int and reads four bytes at the payload: a shorter text must not be read past
    // its end, so its first bytes go into a zeroed int.
    int32_t value = 0;
    memcpy(&value, text, strnlen(text, sizeof value));
    sdk_porting_report_message(kMsgSetNightMode, &value, nullptr, nullptr);
    return 0;
}

int get_sdcard_status(void)
{
    return g_sdcard_status.load();
}

int _zel_tolk_client_get_sdcard_status(void)
{
    const int card = g_sdcard_status.load();
    const int recorder = g_recorder_status.load();
    return card == 0 && recorder != 0 ? recorder : card;
}

unsigned sdk_porting_format_words(void)
{
    return g_format_words.load();
}

void sdk_porting_note_storage_status(int status)
{
    if (status == kStorageNeedsFormat || status == kStorageFull)
        g_recorder_status.store(status);
}

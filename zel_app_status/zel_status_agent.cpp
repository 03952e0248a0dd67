// The status app's agent-bus module "IPC_STATUS": SD-card status and commands (15, 44, 42) and the
// device status sub-commands of message 17 from the other apps.
#include "zel_status_internal.h"

#include "zel_app_agent_loop.h"
#include "zel_control/log/zel_log.h"
#include "zel_control/thread/zel_thread.h"
#include "zel_db/zel_db.h"
#include "zel_peripheral.h"
#include "zelmar_main.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace status {

namespace {

// Key 18 is only sent, by broadcast_release_over, and is not among the keys the module receives.
enum { kKeySdcardStatus = 15, kKeyDevStatus = 17, kKeyReleaseOver = 18, kKeySdcardCmd = 42, kKeySdcardMessage = 44 };
// Seconds between the OTA prompt and the release of resources, stretched by the test time scale.
constexpr double kOtaReleaseDelayS = 7;

const int kKeys[] = {kKeyDevStatus, kKeySdcardStatus, kKeySdcardCmd, kKeySdcardMessage};
pthread_mutex_t g_send_lock = PTHREAD_MUTEX_INITIALIZER;
// The 4 is the length of kKeys; handle_ipc_status_message is the handler for the keys listed
// there, and g_send_lock goes with the module's sends.
app_agent_module_t g_module = {kTag, "ipc_status", kKeys, 4, handle_ipc_status_message, nullptr, -1, &g_send_lock};
// True from start_agent until the receive loop returns or the thread fails to start, so only one
// receive thread runs at a time.
std::atomic<bool> g_receiving{false};

int32_t int_param(const void *param)
{
    // A null parameter reads as 0; memcpy reads the first four bytes without assuming their
    // alignment.
    int32_t value = 0;
    if (param)
        memcpy(&value, param, sizeof value);
    return value;
}

void set_cloud_connected(int value)
{
    std::lock_guard<std::mutex> init(g_init_lock);
    g_cloud_connected = value;
}

// Away only when the read succeeds and the text is exactly "1"; a failed read counts as not away.
bool head_away()
{
    char away[8] = {};
    return zel_api_db_get_value("RAM.RUN:motor_away", away, sizeof away) == 0 && strcmp(away, "1") == 0;
}

// Resources are released before the release-over message goes out, so the message comes only after
// the release has finished.
void release_for_upgrade(const char *line)
{
    ZEL_LOGI(kTag, "%s", line);
    release_resource();
    broadcast_release_over();
}

void set_dev_status(const char *text)
{
    // Each entry pairs a text prefix with a captureless lambda, which converts to the plain
    // function pointer.
    struct SubCommand {
        const char *name;
        void (*run)();
    };
    static const SubCommand kSubCommands[] = {
        {"wifi_ap_mode",
         [] {
             ipc_status_led_control(0);
             start_play_wait_connection();
         }},
        {"cloud_connecting",
         [] {
             set_cloud_connected(0);
             zel_ipc_state_set(STATUS_CLOUD_CONNECTING);
         }},
        {"wifi_connecting", [] { zel_ipc_state_set(STATUS_WIFI_CONFIG_OK); }},
        {"wifi_connected", [] { zel_ipc_state_set(STATUS_WIFI_CONNECTED); }},
        {"wifi_not_exist", [] { play(kPromptWifiConnectionFailed); }},
        {"cloud_connect_failed", [] { play(kPromptConnectCloudFail); }},
        {"cloud_connected",
         [] {
             set_cloud_connected(1);
             zel_ipc_state_set(STATUS_CLOUD_CONNECTED);
         }},
        {"qrcode_success", [] { play(kPromptQrcodeSuccess); }},
        {"qrcode_failed", [] { play(kPromptQrcodeFail); }},
        {"qrcode_ding", [] { play(kPromptQrcodeDing); }},
        {"dingding", [] { play(kPromptDingding); }},
        {"wifi_passwd_err", [] { play(kPromptWlanPasswdErr); }},
        {"dev_reboot", [] { zel_ipc_state_set(STATUS_RESTARTING); }},
        {"dev_reset", [] { zel_ipc_state_set(STATUS_RESETTING); }},
        {"start_ota",
         [] {
             // The state is set first so later state changes are refused during the wait; the
             // sleep blocks the thread that called handle_ipc_status_message for about 7 s.
             zel_ipc_state_set(STATUS_OTA);
             play(kPromptOta);
             std::this_thread::sleep_for(scaled(kOtaReleaseDelayS));
             release_for_upgrade("start ota , relase resource \n");
         }},
        {"start_auto_ota",
         [] {
             // The flag tells the boot after the upgrade that the head rests where it is stored. A move
             // that failed or has not ended marks it away in the RAM store, which that reboot forgets:
             // then the boot must calibrate.
             zel_api_db_set_value("NVM.IPC:motor_auto_ota_flag", head_away() ? "0" : "1", 1, 1);
             // Raised with the state, which keeps its place: from here on a reset or restart is
             // refused, also before the state thread's next turn. One accepted before, still waiting
             // for that turn, keeps the state and is carried out.
             if (zel_ipc_state_set(STATUS_AUTO_OTA) == 1)
                 g_upgrade = 1;
             release_for_upgrade("start auto ota , relase resource \n");
         }},
        {"start_sleep",
         [] {
             zel_ipc_state_set(STATUS_SLEEP);
             // Power "0" is what power_on reads on the next zel_status_init, which then starts in
             // STATUS_SLEEP when bound.
             zel_api_db_set_value("NVM.IPC:power", "0", 1, 1);
         }},
        {"stop_sleep",
         [] {
             zel_api_led_priority_set(0);
             zel_ipc_state_set(STATUS_CLOUD_CONNECTED);
             zel_api_db_set_value("NVM.IPC:power", "1", 1, 1);
         }},
        {"led_on",
         [] {
             zel_api_led_priority_set(0);
             zel_ipc_state_set(STATUS_LED_ON);
         }},
        {"led_off",
         [] {
             zel_ipc_state_set(STATUS_LED_OFF);
             zel_api_db_set_value("NVM.IPC:led_status", "0", 1, 1);
         }},
        {"pincode_start",
         [] {
             char pincode[8];
             memset(pincode, 0, sizeof pincode);
             zel_api_db_get_value("NVM.IPC:pincode", pincode, sizeof pincode);
             // An unread or empty PIN is skipped; start_show_pincode checks the digits itself.
             if (pincode[0]) {
                 ZEL_LOGI(kTag, " pincode:%s \n", pincode);
                 start_show_pincode(pincode);
             }
         }},
    };
    // Matches by prefix over the entry's name length, so "wifi_connected" followed by any suffix
    // runs wifi_connected; the first match in table order wins.
    for (const SubCommand &sub : kSubCommands) {
        if (strncmp(text, sub.name, strlen(sub.name)) == 0) {
            sub.run();
            return;
        }
    }
    ZEL_LOGI(kTag, "unsupport sub cmd, cmd = %d , value = %s", kKeyDevStatus, text);
}

void sdcard_cmd(int value)
{
    ZEL_LOGI(kTag, " SET_SDCARD_CMD cmd:%d \n", value);
    // SD-card prompts are spoken only in STATUS_NORMAL; in every other state the command is
    // dropped.
    if (zel_ipc_state_get() != STATUS_NORMAL)
        return;
    if (value == 1) {
        // exchange records the last prompt, so repeated card-in commands speak once until a
        // card-out; any other value always speaks "not used" and leaves the record as it was.
        if (g_last_sd_prompt.exchange(1) != 1)
            play(kPromptSdcardIn);
    } else if (value == 2) {
        if (g_last_sd_prompt.exchange(2) != 2)
            play(kPromptSdcardOut);
    } else {
        play(kPromptSdcardNotUsed);
    }
}

void *start_ipc_status_recv_from_agent_thread(void *)
{
    pthread_setname_np(pthread_self(), "ipc_status_recv");
    ZEL_LOGI(kTag, "start_ipc_status_recv_from_agent_thread start");
    app_agent_recv_loop(&g_module);
    // Cleared when the loop ends, so a later start_agent can start a new receive thread.
    g_receiving = false;
    return nullptr;
}

} // namespace

void start_agent()
{
    // One connection and one receive thread per process: a later creation finds them serving.
    if (g_receiving.exchange(true))
        return;
    // A failed client init is only logged; the receive thread is still started.
    if (app_agent_client_init(&g_module) != 0)
        ZEL_LOGE(kTag, "start agent client fail");
    if (zel_thread_start_detached(start_ipc_status_recv_from_agent_thread, nullptr) != 0) {
        g_receiving = false;
        ZEL_LOGE(kTag, "start_ipc_status_recv_from_agent_thread err!");
    }
}

void broadcast_release_over()
{
    // The message's row carries text: the empty text stands for the value 0.
    app_agent_send(&g_module, kKeyReleaseOver, "", nullptr, nullptr);
}

} // namespace status

using namespace status;

int handle_ipc_status_message(int cmd, const void *param)
{
    ZEL_LOGI(kTag, "ipc_status app,recv cmd=%d", cmd & 0xff);
    switch (cmd) {
    case kKeySdcardStatus: {
        const int value = int_param(param);
        // Value 10 is ignored here and leaves g_sd_status unchanged, while message 44 stores every
        // value.
        if (value != 10) {
            ZEL_LOGI(kTag, " sdcard message:%d \n", value);
            g_sd_status = value;
        }
        break;
    }
    case kKeySdcardMessage:
        ZEL_LOGI(kTag, " sdcard message:%d \n", int_param(param));
        g_sd_status = int_param(param);
        break;
    case kKeySdcardCmd:
        sdcard_cmd(int_param(param));
        break;
    case kKeyDevStatus:
        // A null parameter becomes empty text, which matches no sub-command and is logged as
        // unsupported.
        set_dev_status(param ? static_cast<const char *>(param) : "");
        break;
    default:
        break;
    }
    // Always 0, whatever the key or the outcome.
    return 0;
}

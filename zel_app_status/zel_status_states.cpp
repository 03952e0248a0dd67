// The status app's states: the enter function of each state that has one, the LED patterns, the prompts
// and the SD-card prompt after binding.
#include "zel_status_internal.h"

#include "zel_control/log/zel_log.h"
#include "zel_db/zel_db.h"
#include "zel_peripheral.h"
#include "zel_sound_play.h"
#include "zel_control/utils/zel_system.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace status {

namespace {

// Indices passed as the first argument of every zel_api_led_* call in this file.
enum { kLed1 = 1, kLed2 = 2 };

// A settings value of up to 7 characters as a number; `read` tells whether it was there.
int read_number(const char *key, bool *read)
{
    char value[8];
    // Zeroed so the buffer is terminated whatever the get writes; eight bytes hold seven
    // characters and the terminator.
    memset(value, 0, sizeof value);
    *read = zel_api_db_get_value(key, value, sizeof value) == 0;
    return atoi(value);
}

void led_control_cloud_connected()
{
    ZEL_LOGE(kTag, "led_control_cloud_connected \n");
    bool led_read = false, power_read = false;
    const int led = read_number("NVM.IPC:led_status", &led_read);
    const int power = read_number("NVM.IPC:power", &power_read);
    // Neither key readable gives LED 1 off and LED 2 on. Otherwise a 0 is checked before a 1, so
    // led 1 with power 0 turns LED 2 off.
    if (!led_read && !power_read) {
        zel_api_led_off(kLed1, 0);
        zel_api_led_on(kLed2, 0);
    } else if (led == 0 || power == 0) {
        zel_api_led_off(kLed2, 0);
    } else if (led == 1 || power == 1) {
        zel_api_led_on(kLed2, 0);
    }
}

void led_control_on()
{
    ZEL_LOGE(kTag, "led_control_led_on \n");
    bool read = false;
    // A led_status that reads as 0 is stored as "1". The read flag from this call is never
    // checked, because the power read below overwrites it.
    if (read_number("NVM.IPC:led_status", &read) == 0)
        zel_api_db_set_value("NVM.IPC:led_status", "1", 1, 1);
    const int power = read_number("NVM.IPC:power", &read);
    // This tests only whether power was read.
    if (!read) {
        zel_api_led_off(kLed1, 0);
        zel_api_led_on(kLed2, 0);
    } else if (power == 0) {
        zel_api_led_off(kLed2, 0);
    } else if (power == 1) {
        zel_api_led_on(kLed2, 0);
    }
}

void status_init_enter()
{
    ipc_status_led_control(0);
    // Posts the start of the wait-connection prompt timer and the bind timeout. Each starts only
    // if it is not already running.
    start_play_wait_connection();
    move_on(STATUS_INIT, STATUS_WAIT_NETWORK);
}

void status_recv_wifi_cfg_ok_enter()
{
    ZEL_LOGD(kTag, "%s enter %s()\n", kName, __func__);
    stop_play_wait_connection();
    stop_pincode_timer();
    // Prompts only while unbound: a failed read or a value other than 0 gives no prompt.
    if (bind_status_zero(__func__))
        play(kPromptConnecting);
    ipc_status_led_control(3);
    move_on(STATUS_WIFI_CONFIG_OK, STATUS_WIFI_CONNECTING);
    ZEL_LOGD(kTag, "%s exit %s()\n", kName, __func__);
}

void status_connect_wifi_ok_enter()
{
    if (bind_status_zero(__func__)) {
        play(kPromptWifiConnected);
        // Posted to the timer loop, which re-arms the bind timeout with its remaining whole
        // seconds plus the extra time.
        extend_bind_timeout();
    }
    move_on(STATUS_WIFI_CONNECTED, STATUS_WAIT_CLOUD);
}

void status_wifi_passwd_err_enter()
{
    play(kPromptWlanPasswdErr);
    stop_bind_timeout();
    move_on(STATUS_WIFI_PASSWORD_ERROR, STATUS_INIT);
}

void status_online_prompt_enter()
{
    ipc_status_led_control(13);
    play(kPromptWaitDeviceOnline);
    stop_bind_timeout();
    stop_play_wait_connection();
    move_on(STATUS_ONLINE_PROMPT, STATUS_NORMAL);
}

void status_db_reset_enter()
{
    ipc_status_led_control(8);
    zel_api_db_reset();
    move_on(STATUS_DB_RESET, STATUS_INIT);
}

void status_bind_timeout_enter()
{
    // The interface is taken down before the repeating binding-fail prompt starts.
    run_cmd("ifconfig wlan0 down", nullptr, 0);
    ipc_status_led_control(11);
    stop_play_wait_connection();
    start_binding_fail();
    move_on(STATUS_BIND_TIMEOUT, STATUS_BIND_FAILED);
}

void status_cloud_connected()
{
    ipc_status_led_control(13);
    // Only the first cloud connection of an unbound device stores bind_status "1" and syncs at
    // once rather than waiting for the timed save. It then checks the SD card. A bound device only
    // moves on to state 20.
    if (!if_already_bind()) {
        stop_play_wait_connection();
        stop_bind_timeout();
        zel_api_db_set_value("NVM.IPC:bind_status", "1", 1, 1);
        zel_api_db_sync();
        play(kPromptWaitDeviceOnline);
        zel_sdcard_check_after_bind();
    }
    move_on(STATUS_CLOUD_CONNECTED, STATUS_NORMAL);
}

// States that show an LED pattern and rest in state 20.
template <int kPattern> void led_and_normal_enter()
{
    ipc_status_led_control(kPattern);
    // kPattern is both the LED pattern and the state left: led_and_normal_enter<17> shows pattern
    // 17 and moves from state 17 to state 20.
    move_on(kPattern, STATUS_NORMAL);
}

void status_ota_enter()
{
    // The OTA pattern is set only on the first entry. Once g_upgrade is 1, ipc_status_led_control
    // ignores every later pattern, so it stays shown. The auto OTA below sets the flag without a
    // pattern.
    if (g_upgrade == 0) {
        ipc_status_led_control(15);
        g_upgrade = 1;
    }
}

void status_auto_ota_enter()
{
    g_upgrade = 1;
}

// Indexed by state number. A null entry means the state has no enter function.
const std::array<enter_fn, STATUS_COUNT> kEnter = {
    status_init_enter,             // 0
    nullptr,                       // 1
    status_recv_wifi_cfg_ok_enter, // 2
    nullptr,                       // 3
    status_connect_wifi_ok_enter,  // 4
    status_wifi_passwd_err_enter,  // 5
    nullptr,                       // 6
    status_online_prompt_enter,    // 7
    status_db_reset_enter,         // 8
    status_key_reseting_enter,     // 9
    status_device_restart_enter,   // 10
    status_bind_timeout_enter,     // 11
    nullptr,                       // 12
    status_cloud_connected,        // 13
    led_and_normal_enter<14>,      // 14
    status_ota_enter,              // 15
    status_auto_ota_enter,         // 16
    led_and_normal_enter<17>,      // 17
    led_and_normal_enter<18>,      // 18
    led_and_normal_enter<19>,      // 19
    nullptr,                       // 20
};

} // namespace

std::atomic<int> g_upgrade{0};
std::atomic<int> g_resetting{0};
std::atomic<int> g_restarting{0};
std::atomic<int> g_intro_played{0};
// Starts at -1, which is none of the values that zel_sdcard_check_after_bind prompts for.
std::atomic<int> g_sd_status{-1};
std::atomic<int> g_last_sd_prompt{0};

enter_fn state_enter(int state)
{
    // An out-of-range state gives nullptr, the same as a state without an enter function.
    return state >= 0 && state < STATUS_COUNT ? kEnter[state] : nullptr;
}

void play(int prompt)
{
    zel_api_sound_play_file(prompt);
}

bool bind_status_zero(const char *func)
{
    char bind_status[128];
    memset(bind_status, 0, sizeof bind_status);
    const int ret = zel_api_db_get_value("NVM.IPC:bind_status", bind_status, sizeof bind_status);
    ZEL_LOGD(kTag, "%s %s(),ret=%d,atoi(bind_status)=%d\n", kName, func, ret, atoi(bind_status));
    // True only when the read succeeds and the value parses as 0; for example, "1" or a failed
    // read gives false.
    return ret == 0 && atoi(bind_status) == 0;
}

void ipc_status_led_control(int index)
{
    // While g_upgrade is 1, no pattern change goes through, so the OTA pattern set on entering
    // state 15 stays.
    if (g_upgrade == 1) {
        ZEL_LOGI(kTag, " current_state is ota state, no need to change led status to %d  \n", index);
        return;
    }
    ZEL_LOGI(kTag, "%s %s():led control in %d state", kName, __func__, index);
    // The index is a state number, and several states share a pattern: 0, 8 and 11 blink LED 1
    // with 100 and 200, while 17 and 19 turn both LEDs off.
    switch (index) {
    case 0:
    case 8:
    case 11:
        zel_api_led_off(kLed2, 0);
        zel_api_led_blink(kLed1, 100, 200, 0);
        break;
    case 3:
        zel_api_led_off(kLed1, 0);
        zel_api_led_blink(kLed2, 100, 200, 0);
        break;
    case 4:
        zel_api_led_off(kLed1, 0);
        zel_api_led_blink(kLed2, 100, 800, 0);
        break;
    case 9:
    case 10:
        zel_api_led_off(kLed2, 1);
        zel_api_led_on(kLed1, 1);
        break;
    case 13:
        led_control_cloud_connected();
        break;
    case 14:
        zel_api_led_off(kLed1, 0);
        zel_api_led_blink(kLed2, 4000, 1000, 0);
        break;
    case 15:
        zel_api_led_off(kLed2, 0);
        zel_api_led_blink(kLed1, 200, 800, 0);
        break;
    case 17:
    case 19:
        zel_api_led_off(kLed2, 1);
        zel_api_led_off(kLed1, 1);
        break;
    case 18:
        led_control_on();
        break;
    default:
        break;
    }
}

} // namespace status

using namespace status;

void zel_sdcard_check_after_bind(void)
{
    const int sd = g_sd_status;
    // Only SD statuses 2, 3, 8 and 9 bring the prompt, after a scaled 0.1 s wait; any other value,
    // including the initial -1, does nothing.
    if (sd == 2 || sd == 3 || sd == 8 || sd == 9) {
        std::this_thread::sleep_for(scaled(0.1));
        ZEL_LOGI(kTag, "timer is active, ignore it");
        play(kPromptSdcardNotUsed);
    }
}

// The network-setup app: hands Wi-Fi credentials to the agent bus and ends itself once binding
// succeeded, which the manager hears as 0x500 with id 1.
#include "network_setup_app.h"

#include "platform_app_object.h"
#include "zel_control/log/zel_log.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kModule = "network_setup";
constexpr int kKeyWifiStart = 5;
constexpr int kKeySetBindStatus = 12;

int handle(int cmd, const void *params);

// App id 1 registers only message 12, and handle becomes the agent link's message handler.
platform_app::App g_app(1, kModule, {kKeySetBindStatus}, handle);

int handle(int cmd, const void *params)
{
    // Only the exact string "1" ends the app. A null params or any other value is ignored and 0 is
    // returned.
    if (cmd == kKeySetBindStatus && params && strcmp(static_cast<const char *>(params), "1") == 0) {
        ZEL_LOGI(kModule, "bound, network setup ends");
        // Destroying from within the handler works because AgentLink::stop only clears a flag, and
        // the receive thread keeps its own reference to the link.
        g_app.destroy();
    }
    return 0;
}

} // namespace

app_object_t *network_setup_app_create(int)
{
    return g_app.create();
}

int network_set_bind_ok(int, int)
{
    ZEL_LOGI(kModule, "bind ok, network setup ends");
    return g_app.destroy() == 0 ? 0 : -1;
}

int zel_helper_send_ssid_passwd_msg(const char *ssid, const char *passwd, int, int)
{
    // SSIDs or passwords longer than 63 characters are rejected, not truncated by the snprintf
    // copies below.
    if (!ssid || !passwd || strlen(ssid) > 63 || strlen(passwd) > 63) {
        ZEL_LOGE(kModule, "zel_helper_send_ssid_passwd_msg: SSID or password missing or longer than 63");
        return -1;
    }
    if (g_app.fd() < 0) {
        ZEL_LOGE(kModule, "zel_helper_send_ssid_passwd_msg: not on the agent bus");
        return -1;
    }
    agent_wifi_params_t wifi{};
    snprintf(wifi.ssid, sizeof wifi.ssid, "%s", ssid);
    snprintf(wifi.passwd, sizeof wifi.passwd, "%s", passwd);
    // Returns 0 or -1. It also gives -1 if the link dropped between the fd check and this send.
    return g_app.send(kKeyWifiStart, &wifi);
}

// The Wi-Fi join: the request's mode decides what is stored for the network-setup side and how the
// one attempt is made; the attempt itself goes to the camera application (normal mode) or to the
// Wi-Fi start script (hidden network, master mode).
#include "app_sdk_porting/zel_tolk_wifi.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_sdk_porting/sdk_porting.h"
#include "zelmar/zel_shell.h"
#include "app_sdk_porting/zel_tolk_wifi_test.h"
#include "zel_app_sdk/zel_tolk/zel_tolk.h"
#include "zel_control/log/zel_log.h"
#include "zel_control/utils/zel_error.h"
#include "zel_control/utils/zel_system.h"
#include "zel_db/zel_db.h"
#include "zelmar/zel_path.h"

namespace {

constexpr const char *TAG = "zel_tolk_wifi";
constexpr const char *kMasked = "******";
constexpr int kMaxPolls = 240;
constexpr int kShortPasswordPauseMs = 10000;
constexpr int kFailurePauseMs = 300;
// What the Wi-Fi start script prints last and writes into its connect-result file.
constexpr const char *kScript = "/mnt/data/bin/wifi_start.sh";
constexpr const char *kScriptOutput = "/tmp/wifi_start_result";
constexpr const char *kScriptAllOutput = "/tmp/wifi_start_output";
constexpr const char *kConnectResult = "/tmp/wifi_connect_result";
constexpr const char *kSuccessWord = "STA_CONNECTED"; // 13 characters
constexpr size_t kResultBytes = 64;
constexpr size_t kSettingMax = 1537; // the longest settings value and its NUL

enum { kStatePending = 0, kStateJoined = 1, kStateFailed = 2 };

std::atomic<int> g_poll_ms{500};
std::atomic<uint32_t> g_last_attempt{0};
// An attempt ended without the camera application's result: that result may still come, late, while
// a later attempt waits, and is then not the later attempt's.
std::atomic<bool> g_result_owed{false};
pthread_mutex_t wifi_connect_pthread_lock = PTHREAD_MUTEX_INITIALIZER;

const char *masked(const char *passwd)
{
    return passwd && passwd[0] ? kMasked : "";
}

bool present(const char *text)
{
    return text && text[0];
}

// false (logged with the key, never the value) when the settings refuse the value.
bool set_text(const char *key, const char *value, bool save)
{
    if (zel_api_db_set_value(key, value, static_cast<int>(strlen(value)), save ? 1 : 0) == 0)
        return true;
    ZEL_LOGE(TAG, "set %s failed", key);
    return false;
}

// Stores the network the start script joins. When the settings refuse either value the script would
// join with the previous ones, so the join is not made, and the stored pair stays the previous one.
bool set_credentials(const char *ssid_key, const char *ssid, const char *secret_key, const char *secret, bool save)
{
    std::string previous(kSettingMax, '\0');
    const bool had = zel_api_db_get_value(ssid_key, &previous[0], static_cast<int>(previous.size())) == 0;
    if (set_text(ssid_key, ssid, save)) {
        if (set_text(secret_key, secret, save))
            return true;
        if (had)
            zel_api_db_set_value(ssid_key, previous.c_str(), static_cast<int>(strlen(previous.c_str())), save ? 1 : 0);
        else
            zel_api_db_unset_value(ssid_key, save ? 1 : 0);
    }
    ZEL_LOGE(TAG, " the settings refused the network, no join ");
    return false;
}

void set_hidden_marker(const char *value)
{
    set_text("MEM.connect_hidden_ssid", value, false);
}

// Marks a join attempt as the one waiting for the camera application's result, until it ends.
class Attempt {
public:
    explicit Attempt(device_sdk_info_t *device) : device_(device)
    {
        do
            id_ = ++g_last_attempt;
        while (id_ == 0);
        __atomic_store_n(&device_->wifi_attempt, id_, __ATOMIC_RELEASE);
    }
    ~Attempt() { __atomic_store_n(&device_->wifi_attempt, 0u, __ATOMIC_RELEASE); }
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;

    // The result that came while this attempt waited; pending while there is none.
    int state() const
    {
        const uint64_t result = __atomic_load_n(&device_->wifi_result, __ATOMIC_ACQUIRE);
        return result >> 32 == id_ ? static_cast<int32_t>(static_cast<uint32_t>(result)) : kStatePending;
    }
    // Clears the result as the attempt gives up; the state of one that came for it since the last look.
    int clear()
    {
        const uint64_t result = __atomic_exchange_n(&device_->wifi_result, uint64_t{kStatePending}, __ATOMIC_ACQ_REL);
        return result >> 32 == id_ ? static_cast<int32_t>(static_cast<uint32_t>(result)) : kStatePending;
    }
    // Sets a result aside as an earlier attempt's, so that this attempt waits on for its own.
    void set_aside(int state)
    {
        uint64_t seen = uint64_t{id_} << 32 | static_cast<uint32_t>(state);
        __atomic_compare_exchange_n(&device_->wifi_result, &seen, uint64_t{id_} << 32 | kStatePending, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }

private:
    device_sdk_info_t *device_;
    uint32_t id_ = 0;
};

// "Joined" names no network: the camera seen on another network means it is not this attempt's.
// Where the network cannot be read, it is taken.
bool on_other_network(const char *ssid)
{
    ko_wifi_info info{};
    if (zel_tolk_wifi_info_get(&info) != 0 || !info.ssid[0])
        return false;
    return strncmp(info.ssid, ssid, sizeof info.ssid - 1) != 0;
}

// While an earlier attempt that ended without its result still owes it, a result may be that one: a
// "joined" while the camera is on another network is, and so is the first failure.
bool earlier_attempts(int state, const char *ssid)
{
    if (!g_result_owed.load())
        return false;
    if (state == kStateJoined && !on_other_network(ssid))
        return false;
    g_result_owed = false;
    return true;
}

int poll_join(device_sdk_info_t *device, const char *ssid, const char *passwd)
{
    // A result that came while no attempt or an earlier one waited is not taken as this one's; one an
    // earlier attempt owes that comes while this one waits is told apart by earlier_attempts. One that
    // came since the last attempt gave up was the result owed, also when it is marked as that
    // attempt's (the camera application read the mark just before the attempt ended).
    const uint64_t last = __atomic_load_n(&device->wifi_result, __ATOMIC_ACQUIRE);
    if (static_cast<uint32_t>(last) != kStatePending)
        g_result_owed = false;
    Attempt attempt(device);
    // Not handed over (the camera application is not on the bus, or refuses the pair): no result
    // will come.
    if (sdk_porting_push_ssid_passwd(ssid, passwd, 0, 0) != 0) {
        ZEL_LOGE(TAG, " wifi connect failed, network not handed over  ");
        return -1;
    }
    for (int polls = 0;; ++polls) {
        usleep(static_cast<useconds_t>(g_poll_ms.load()) * 1000);
        const int state = attempt.state();
        ZEL_LOGI(TAG, " timeout_count:%d curr_state:%d ", polls, state);
        if ((state == kStateJoined || state == kStateFailed) && earlier_attempts(state, ssid)) {
            ZEL_LOGW(TAG, " result %d is an earlier attempt's, waiting on ", state);
            attempt.set_aside(state);
            continue;
        }
        if (state == kStateJoined) {
            g_result_owed = false;
            ZEL_LOGI(TAG, " wifi connect succ  ");
            return 0;
        }
        if (state == kStateFailed) {
            const size_t len = strlen(passwd);
            __atomic_store_n(&device->wifi_connect_state, kStatePending, __ATOMIC_RELEASE);
            if (len >= 1 && len <= 7) {
                ZEL_LOGE(TAG, " wifi connect failed ,not support passwd  ");
                usleep(kShortPasswordPauseMs * 1000);
            } else {
                ZEL_LOGE(TAG, " wifi connect failed  ");
                usleep(kFailurePauseMs * 1000);
            }
            return -1;
        }
        if (polls >= kMaxPolls) {
            // Cleared, so that the result owed is seen if it comes before the next attempt; one that
            // came since the last look is this attempt's own, and nothing is owed.
            const int late = attempt.clear();
            g_result_owed = late == kStatePending;
            if (late == kStateJoined) {
                ZEL_LOGI(TAG, " wifi connect succ  ");
                return 0;
            }
            ZEL_LOGE(TAG, " wifi connect timeout  ");
            return -1;
        }
    }
}

// A join gets as long as the camera application's result may take.
int join_timeout_ms()
{
    return (kMaxPolls + 1) * g_poll_ms.load();
}

// Runs the script in `model` and reads what it left in its connect-result file. A script that hangs
// is ended after the join's time-out, so that it cannot hold the join for ever. Its output goes to a
// file, never a pipe: a helper it starts in the background (the supplicant, the DHCP client) inherits
// that output and would hold a pipe open, so that the shell waited for the helper instead of the
// script. The file is unlinked at the end, so a helper left running writes on into a file of its own
// run rather than into the next run's output.
int script_join(const char *model, const char *tag, const char *success_log)
{
    const std::string all = zel_shell_path(kScriptAllOutput);
    const std::string command = "rm -f " + all + "; " + zel_shell_path(kScript) + " " + model + " > " + all +
                                "; tail -n 1 " + all + " > " + zel_shell_path(kScriptOutput) + "; rm -f " + all;
    ZEL_LOGI(TAG, "%s wifi_start %s", tag, model);
    const std::string result_path = zel_path(kConnectResult);
    // A result left by a run the program's end cut short is not this run's.
    remove(result_path.c_str());
    if (run_cmd_bounded(command.c_str(), join_timeout_ms()) == ZEL_ETIMEOUT) {
        ZEL_LOGE(TAG, "%s wifi_start timeout", tag);
        remove(result_path.c_str());
        return -1;
    }
    FILE *file = fopen(result_path.c_str(), "r");
    if (!file) {
        ZEL_LOGE(TAG, "%s open %s failed", tag, kConnectResult);
        return -1;
    }
    char result[kResultBytes + 1] = {};
    const size_t got = fread(result, 1, kResultBytes, file);
    fclose(file);
    result[got] = '\0';
    ZEL_LOGI(TAG, "%s wifi_start result: %s", tag, result);
    remove(result_path.c_str());
    if (strncmp(result, kSuccessWord, strlen(kSuccessWord)) != 0)
        return -1;
    ZEL_LOGI(TAG, "%s", success_log);
    return 0;
}

int join_normal(const ko_wifi_connect_info *r, zel_tolk_info_t *info)
{
    if (!r->ssid || !r->passwd || !r->tz) {
        ZEL_LOGE(TAG, "[STA] sta mode invalid value ");
        return -1;
    }
    ZEL_LOGI(TAG, " [STA]--->> start to connect STA wifi [%s %s] ", r->ssid, masked(r->passwd));
    if (info && __atomic_load_n(&info->bind_ok, __ATOMIC_ACQUIRE)) {
        if (!set_credentials("MEM.tmp_ssid", r->ssid, "MEM.tmp_passwd", r->passwd, true))
            return -1;
        set_hidden_marker("1");
        const int ret = zel_tolk_set_wifi_connect_sync(KO_WIFI_MODE_MASTER, r->ssid, r->passwd);
        set_hidden_marker("0");
        if (ret != 0) {
            ZEL_LOGE(TAG, "[STA] zel_tolk_set_wifi_connect_sync fail ret:%d idx:%d ", ret, 0);
            return -1;
        }
        ZEL_LOGI(TAG, " [STA]=======> conn wifi success ");
        return 0;
    }
    set_hidden_marker("0");
    set_text("NVM.BIND:timezone", r->tz, true);
    if (present(r->country_domain))
        ZEL_LOGI(TAG, " [STA]=======> conn wifi region:%s cloud_type is 1 ", r->country_domain);
    else
        ZEL_LOGI(TAG, " [STA]=======> conn wifi cloud_type is 0");
    const int ret = zel_tolk_set_wifi_connect_sync(KO_WIFI_MODE_NORMAL, r->ssid, r->passwd);
    if (ret != 0) {
        ZEL_LOGE(TAG, " [STA]zel_tolk_set_wifi_connect_sync fail ret:%d ", ret);
        return -1;
    }
    return 0;
}

int join_hidden(const ko_wifi_connect_info *r)
{
    if (!present(r->ssid) || !present(r->bssid)) {
        ZEL_LOGE(TAG, "[HIDE]  =======hid wifi ssid or bssid is null ");
        return -1;
    }
    ZEL_LOGI(TAG, "[HIDE]  =======> ssid:%s  bssid:%s ", r->ssid, r->bssid);
    if (!set_credentials("MEM.tmp_ssid", r->ssid, "MEM.tmp_bssid", r->bssid, false))
        return -1;
    set_hidden_marker("1");
    const int ret = zel_tolk_set_wifi_connect_sync(KO_WIFI_MODE_HIDDEN, r->ssid, r->bssid);
    if (ret != 0) {
        ZEL_LOGE(TAG, "[HIDE]  zel_tolk_set_wifi_connect_sync fail ret:%d idx:%d ", ret, 0);
        return -1;
    }
    ZEL_LOGI(TAG, "[HIDE]  =======> conn hid wifi success ");
    return 0;
}

int join_master(const ko_wifi_connect_info *r)
{
    const char *ssid = r->ssid;
    const char *passwd = r->passwd;
    if (present(ssid) && present(passwd)) {
        if (!set_credentials("MEM.tmp_ssid", ssid, "MEM.tmp_passwd", passwd, true))
            return -1;
        ZEL_LOGI(TAG, " [MASTER]=======> ssid:%s  passwd:%s ", ssid, masked(passwd));
    } else {
        zel_api_db_unset_value("MEM.tmp_ssid", 1);
        zel_api_db_unset_value("MEM.tmp_passwd", 1);
        zel_api_db_sync();
        sleep(1);
        set_text("MEM.tmp_ssid", "", false);
        set_text("MEM.tmp_passwd", "", false);
        ssid = passwd = "";
        ZEL_LOGW(TAG, "[MASTER] %s():connect master ssid&passwd invalid value,will use old db instead",
                 "zel_tolk_wifi_connect_start");
    }
    ZEL_LOGI(TAG, " [MASTER]=======> ssid:%s  passwd:%s ", ssid, masked(passwd));
    set_hidden_marker("1");
    const int ret = zel_tolk_set_wifi_connect_sync(KO_WIFI_MODE_MASTER, ssid, passwd);
    set_hidden_marker("0");
    if (ret != 0) {
        ZEL_LOGE(TAG, " [MASTER]zel_tolk_set_wifi_connect_sync fail ret:%d idx:%d ", ret, 0);
        return -1;
    }
    ZEL_LOGI(TAG, "[MASTER]  =======> conn master wifi success ");
    return 0;
}

} // namespace

int zel_tolk_set_wifi_connect_sync(int mode, const char *ssid, const char *passwd)
{
    if (!ssid || !passwd) {
        ZEL_LOGE(TAG, "ssid or passwd null ");
        return -1;
    }
    device_sdk_info_t *device = get_device_info_pointer();
    if (!device)
        return -1;
    __atomic_store_n(&device->wifi_connect_state, kStatePending, __ATOMIC_RELEASE);
    if (mode == KO_WIFI_MODE_NORMAL)
        return poll_join(device, ssid, passwd);
    if (mode == KO_WIFI_MODE_HIDDEN)
        return script_join("ENTER_HIDDEN_MODEL", "[HIDE]", "[HIDE] wifi_start conn guide wifi succ");
    return script_join("ENTER_MASTER_MODEL", "[STA/MASTER]", "[STA/MASTER] wifi_start conn work wifi succ");
}

int zel_tolk_wifi_connect_start(const ko_wifi_connect_info *request)
{
    if (!request) {
        ZEL_LOGE(TAG, " wifi_param is null ");
        return -1;
    }
    if (!get_device_info_pointer()) {
        ZEL_LOGE(TAG, "struct dev info is NULL ");
        return -1;
    }
    pthread_mutex_lock(&wifi_connect_pthread_lock);
    ZEL_LOGI(TAG, " wifi connect start , pthread[%d],wifi_mode[%d]", static_cast<int>(gettid()), request->mode);
    int ret = 0;
    switch (request->mode) {
    case KO_WIFI_MODE_NORMAL:
        ret = join_normal(request, get_zel_tolk_info_pointer());
        break;
    case KO_WIFI_MODE_HIDDEN:
        ret = join_hidden(request);
        break;
    case KO_WIFI_MODE_MASTER:
        ret = join_master(request);
        break;
    default:
        break;
    }
    pthread_mutex_unlock(&wifi_connect_pthread_lock);
    return ret;
}

void zel_tolk_wifi_test_set_poll_ms(int ms)
{
    g_poll_ms = ms > 0 ? ms : 1;
}

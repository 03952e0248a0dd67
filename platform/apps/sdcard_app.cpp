// The SD-card app: answers the card requests of the agent bus and reports the card's state
// (sdcard_watch). A format tells the camera it starts (message 43 with 0), waits until the camera
// has let go of the card, wipes it, tells the camera it is done (43 with 1) and that the card is
// usable again (15 with 10); an unmount takes the card out of use until it is pulled and put back.
// One card job runs at a time, on a thread of its own, so the bus keeps being served meanwhile.
#include "sdcard_app.h"

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "platform_app_object.h"
#include "sdcard_ops.h"
#include "sdcard_watch.h"
#include "zel_control/log/zel_log.h"
#include "zelmar/zel_path.h"

namespace {

constexpr const char *kModule = "sdcard_app";
constexpr int kKeySdcardStatus = 15;
constexpr int kKeySdcardFormat = 16;
constexpr int kKeyUnmount = 39;
constexpr int kKeySdcardCmd = 42;
constexpr int kKeyFormatStatus = 43;
constexpr int kFormatStart = 0, kFormatDone = 1;
constexpr int kReleaseSeconds = 6; // the camera stops recording within 5 s

int handle(int cmd, const void *params);
platform_app::App g_app(2, kModule, {kKeySdcardFormat, kKeyUnmount, kKeySdcardCmd}, handle);
std::atomic<bool> g_job{false};

void tell(int key, int value)
{
    if (g_app.send(key, &value) != 0)
        ZEL_LOGE(kModule, "message %d (%d) not sent", key, value);
}

// Runs `job` on a thread of its own unless the card is out (or, with `writable`, not writable) or a
// job runs: 0, or -1.
int start_job(const char *name, bool writable, std::function<void(const std::string &)> job)
{
    // A look now sees a folder card gone since the watch's last look; only the watch remembers a card
    // pulled from its mount point.
    bool mounted = false;
    const int now = sdcard_watch::card_status(&mounted), seen = sdcard_watch::last_status();
    const auto fits = [writable](int status) {
        return writable ? status == sdcard_watch::STATUS_WRITABLE : status >= 0 && status != sdcard_watch::STATUS_ABSENT;
    };
    if (!fits(now) || !fits(seen)) {
        ZEL_LOGW(kModule, "%s refused: card status %d (%d at the last look)", name, now, seen);
        return -1;
    }
    if (g_job.exchange(true)) {
        ZEL_LOGW(kModule, "%s refused: a card job runs", name);
        return -1;
    }
    std::thread([job = std::move(job)] {
        job(zel_path("/mnt/sdcard"));
        g_job = false;
    }).detach();
    return 0;
}

void format(const std::string &card)
{
    const auto formatted = sdcard_watch::card_identity(card);
    tell(kKeyFormatStatus, kFormatStart);
    if (!sdcard_ops::wait_unused(card, kReleaseSeconds))
        ZEL_LOGW(kModule, "sdcard_format: the card is still in use");
    const bool wiped = sdcard_ops::wipe(card);
    // A card pulled meanwhile is out: the watch says so, and the camera must not take the empty mount
    // point up as the card.
    if (sdcard_watch::card_identity(card) != formatted) {
        ZEL_LOGE(kModule, "sdcard_format: the card was pulled");
        return;
    }
    ZEL_LOGI(kModule, "sdcard_format %s", wiped ? "done" : "failed");
    // Whatever the format did, the camera takes the card up again.
    tell(kKeyFormatStatus, kFormatDone);
    tell(kKeySdcardStatus, sdcard_watch::STATUS_USABLE_AGAIN);
}

void unmount(const std::string &card)
{
    if (!sdcard_ops::wait_unused(card, kReleaseSeconds)) {
        ZEL_LOGE(kModule, "sdcard unmount: the card is still in use");
        return;
    }
    if (sdcard_watch::is_mount_point(card) && umount2(card.c_str(), 0) != 0) {
        ZEL_LOGE(kModule, "sdcard unmount: %s", strerror(errno));
        return;
    }
    // The folder left behind is no card, from now on and not only from the watch's next look.
    sdcard_watch::eject();
}

int handle(int cmd, const void *params)
{
    switch (cmd) {
    case kKeySdcardFormat:
        return start_job("sdcard_format", true, format); // acknowledged "FAIL" when refused
    case kKeyUnmount:
        start_job("sdcard unmount", false, unmount);
        return 0;
    case kKeySdcardCmd:
        ZEL_LOGI(kModule, "card command %d (%d)", cmd, params ? *static_cast<const int *>(params) : 0);
        return 0;
    default:
        return 0;
    }
}

} // namespace

app_object_t *sdcard_app_create(int)
{
    app_object_t *app = g_app.create();
    if (app)
        sdcard_watch::start([] { return g_app.fd(); }, [](int cmd, const void *params) { return g_app.send(cmd, params); });
    return app;
}

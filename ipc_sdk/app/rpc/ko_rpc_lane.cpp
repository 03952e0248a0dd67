// The ordered lane of daemon requests (see ko_rpc_lane.h).
#include "app/rpc/ko_rpc_lane.h"

#include <cstring>

#include "app/rpc/ko_rpc_internal.h"
#include "common/utils/ko_log.h"

namespace ko_rpc {

int Lane::post(uint32_t to_uid, const char *key, const std::string &text)
{
    if (text.empty() || text.size() > KO_MSG_RELAY_MAX) {
        KO_LOGE(kModule, "lane: %zu bytes for key=%s toid=%u refused\n", text.size(), key, to_uid);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (requests_.size() >= kMaxWaiting) {
            KO_LOGE(kModule, "lane full (%zu waiting), key=%s toid=%u refused\n", requests_.size(), key, to_uid);
            return KO_MSG_ERR_FULL;
        }
        requests_.push_back({to_uid, key, text});
        // A worker already woken, or one handing the lane on, takes this request too.
        if (wake_pending_ || draining_)
            return 0;
        wake_pending_ = true;
    }
    ko_message msg{};
    msg.from_uid = KO_UID_RPC;
    msg.to_uid = to_uid;
    std::strncpy(msg.msgkey, key, sizeof msg.msgkey - 1);
    msg.param = msg.msgkey;
    msg.len = static_cast<uint32_t>(std::strlen(msg.msgkey));
    msg.mode = KO_MSG_MODE_ASYNC;
    msg.target = KO_MSG_TARGET_CALLBACK;
    msg.user = this;
    msg.callback = [](const ko_message_arg *arg) { static_cast<Lane *>(arg->user)->drain(); };
    const int rc = ko_message_push(&msg);
    if (rc != 0) {
        // Refused as the bus refuses a message (queue full): the request, the lane's only one, goes
        // with it.
        std::lock_guard<std::mutex> lock(mutex_);
        wake_pending_ = false;
        requests_.pop_back();
    }
    return rc;
}

void Lane::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    wake_pending_ = false;
}

void Lane::drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_pending_ = false;
    if (draining_)
        return;
    draining_ = true;
    while (!requests_.empty()) {
        const Request request = std::move(requests_.front());
        requests_.pop_front();
        lock.unlock();
        // In this worker's thread: the handlers of one request end before the next one starts.
        ko_message_send(KO_UID_RPC, request.to_uid, request.key.c_str(), request.text.c_str(),
                        static_cast<uint32_t>(request.text.size()), KO_MSG_MODE_SYNC);
        lock.lock();
    }
    draining_ = false;
}

} // namespace ko_rpc

// The ordered lane of daemon requests (see ko_rpc_lane.h).
#include "app/rpc/ko_rpc_lane.h"

#include <cstring>

#include "common/ipc/ko_message.h"

namespace ko_rpc {

int Lane::post(uint32_t to_uid, const char *key, const std::string &text)
{
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seq = next_seq_++;
        requests_.push_back({seq, to_uid, key, text});
    }
    ko_message msg{};
    msg.from_uid = KO_UID_RPC;
    msg.to_uid = to_uid;
    std::strncpy(msg.msgkey, key, sizeof msg.msgkey - 1);
    // The bus refuses the text as it would refuse the request itself (too long, queue full).
    msg.param = text.c_str();
    msg.len = static_cast<uint32_t>(text.size());
    msg.mode = KO_MSG_MODE_ASYNC;
    msg.target = KO_MSG_TARGET_CALLBACK;
    msg.user = this;
    msg.callback = [](const ko_message_arg *arg) { static_cast<Lane *>(arg->user)->drain(); };
    const int rc = ko_message_push(&msg);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = requests_.begin(); it != requests_.end(); ++it) {
            if (it->seq == seq) {
                requests_.erase(it);
                break;
            }
        }
    }
    return rc;
}

void Lane::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void Lane::drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (draining_)
        return;
    draining_ = true;
    while (!requests_.empty()) {
        Request request = std::move(requests_.front());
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

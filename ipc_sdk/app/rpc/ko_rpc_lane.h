// A lane of daemon requests for one receiving module, which must take them in the order they came:
// the link queues each request here as it frames it, and bus workers hand them on, one at a time and
// in that order, to the handlers registered for them.
#pragma once

#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>

#include "common/ipc/ko_message.h"

namespace ko_rpc {

class Lane {
public:
    // Requests a lane holds besides the one being handed on, as many as the bus holds messages.
    static constexpr size_t kMaxWaiting = KO_MSG_QUEUE_SLOTS;

    // Queues `text` for the handlers of (to_uid, key) and, unless a worker is already woken for the
    // lane or handing it on, pushes the bus message that wakes one; 0 or the push's result. A full
    // lane refuses the request with KO_MSG_ERR_FULL, as the bus refuses a message when its queue is
    // full; a refused push takes its request back out. Called by one thread at a time (the link's).
    int post(uint32_t to_uid, const char *key, const std::string &text);
    // Forgets requests whose bus message went with an earlier bus.
    void clear();

private:
    struct Request {
        uint32_t to_uid;
        std::string key;
        std::string text;
    };
    // Hands on every queued request in order. A worker that finds another one doing it returns at
    // once: that one also takes the requests queued meanwhile, so no worker ever waits for a
    // request that may never come.
    void drain();

    std::mutex mutex_;
    std::deque<Request> requests_;
    bool wake_pending_ = false; // a bus message to hand the lane on is queued
    bool draining_ = false;
};

} // namespace ko_rpc

// A lane of daemon requests for modules that must take them in the order they came: the link
// queues each request here as it frames it, and bus workers hand them on, one at a time and in that
// order, to the handlers registered for them.
#pragma once

#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>

namespace ko_rpc {

class Lane {
public:
    // Queues `text` for the handlers of (to_uid, key) and pushes the bus message whose worker hands
    // the lane on; the push's result. A refused push takes its request back out of the lane.
    int post(uint32_t to_uid, const char *key, const std::string &text);
    // Forgets requests whose bus messages went with an earlier bus.
    void clear();

private:
    struct Request {
        uint64_t seq;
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
    uint64_t next_seq_ = 0;
    bool draining_ = false;
};

} // namespace ko_rpc

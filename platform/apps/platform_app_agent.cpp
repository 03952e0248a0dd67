// The outside apps' agent receive loop: poll 100 ms at a time, retry interrupted polls, close a
// dropped connection and reconnect 5 s later.
#include "platform_app_agent.h"

#include "zel_control/log/zel_log.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace platform_app {

std::shared_ptr<AgentLink> AgentLink::start(const char *module, std::vector<int> keys, agent_msg_handler_t handler)
{
    // The thread's lambda holds a shared_ptr, so the link outlives App's reset until run returns.
    std::shared_ptr<AgentLink> link(new AgentLink(module, std::move(keys), handler));
    try {
        std::thread([link] { link->run(); }).detach();
    } catch (const std::system_error &e) {
        ZEL_LOGE(module, "cannot start the agent thread: %s", e.what());
        // The link made above is freed here when its thread cannot start.
        return nullptr;
    }
    return link;
}

int AgentLink::send(int cmd, const void *params)
{
    // Holding closing_ keeps drop from closing fd between this read and the send, so the number
    // cannot belong to another file by then.
    std::lock_guard<std::mutex> g(closing_);
    const int fd = fd_;
    return fd < 0 ? -1 : send_request_api(cmd, params, nullptr, nullptr, 0, fd);
}

void AgentLink::drop()
{
    std::lock_guard<std::mutex> g(closing_);
    // The exchange makes drop idempotent: a second call finds -1 and returns.
    const int fd = fd_.exchange(-1);
    if (fd < 0)
        return;
    stop_agent_client(fd, module_);
}

bool AgentLink::connect()
{
    const int fd = start_agent_client(module_);
    if (fd < 0) {
        ZEL_LOGW(module_, "agent server not reachable, retry in 5 s");
        return false;
    }
    if (register_key_module(fd, keys_.data(), static_cast<int>(keys_.size()), module_) != 0) {
        ZEL_LOGE(module_, "cannot register its message numbers, retry in 5 s");
        stop_agent_client(fd, module_);
        return false;
    }
    // fd_ is published only after registration succeeds, so send never uses an unregistered
    // connection.
    fd_ = fd;
    return true;
}

void AgentLink::run()
{
    pthread_setname_np(pthread_self(), module_);
    while (running_) {
        if (fd_ < 0 && !connect()) {
            // 50 waits of 100 ms make 5 s, and running_ is checked after each one so a stop ends
            // the wait quickly.
            for (int i = 0; i < 50 && running_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        struct pollfd pfd = {fd_, POLLIN, 0};
        // The 100 ms timeout brings the loop back to check running_.
        const int n = poll(&pfd, 1, 100);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ZEL_LOGE(module_, "poll: %s", strerror(errno));
            drop();
            continue;
        }
        if (n == 0)
            continue;
        if (pfd.revents & POLLIN) {
            // Only -2 is treated as a closed connection; other results keep it open.
            if (message_recv_handler(fd_, handler_) == -2) {
                ZEL_LOGW(module_, "agent server closed the connection");
                drop();
            }
        } else if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            ZEL_LOGW(module_, "agent connection failed, revents 0x%x", pfd.revents);
            drop();
        }
    }
    // After a stop, the loop exits and the connection is closed here.
    drop();
}

} // namespace platform_app

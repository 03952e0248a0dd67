// The recorder's part of a planned exit: the open periods are committed (each durable, as every
// commit is) on a helper thread that the caller waits for at most so long, since the process ends
// right after either way.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/utils/ko_log.h"
#include "ko_local_storage.h"

namespace {
constexpr const char *kModule = "KO REC";

struct Done {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
};
} // namespace

extern "C" int ko_local_storage_commit_for_exit(uint32_t max_ms)
{
    auto done = std::make_shared<Done>();
    try {
        std::thread([done] {
            const int rc = ko_local_storage_finish_files();
            std::lock_guard<std::mutex> guard(done->lock);
            done->result = rc;
            done->done = true;
            done->cv.notify_all();
        }).detach();
    } catch (const std::system_error &e) {
        KO_LOGE(kModule, "open periods not committed: %s\n", e.what());
        return -1;
    }
    std::unique_lock<std::mutex> guard(done->lock);
    if (!done->cv.wait_for(guard, std::chrono::milliseconds(max_ms), [&] { return done->done; })) {
        KO_LOGE(kModule, "open periods not committed within %u ms\n", max_ms);
        return -1;
    }
    if (done->result != 0)
        KO_LOGE(kModule, "open periods not committed: a recording's close failed\n");
    return done->result;
}

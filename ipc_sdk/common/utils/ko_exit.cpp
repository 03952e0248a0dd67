#include "common/utils/ko_exit.h"

#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "app/record/ko_local_storage.h"
#include "common/utils/ko_log.h"
#include "zel_control/utils/zel_system.h"
#include "zel_db/zel_db.h"

// The recorder is part of the SDK that zelmar_app links whole; a program without it has none to commit.
#pragma weak ko_local_storage_commit_for_exit

namespace {
constexpr const char *kModule = "KO EXIT";
constexpr int kSaveMs = 3000; // what the settings save gets, beside the commit
} // namespace

extern "C" void ko_exit_prepare(void)
{
    run_cmd_bounded_end_all();
    // The save runs beside the commit on a thread of its own: one held up (the settings file locked
    // by another, a flash that hangs) must not keep the process from ending, least of all when a dead
    // thread is why it ends.
    auto saved = std::make_shared<std::promise<int>>();
    std::future<int> result = saved->get_future();
    try {
        std::thread([saved] { saved->set_value(zel_api_db_sync()); }).detach();
    } catch (const std::system_error &e) {
        KO_LOGE(kModule, "settings save not started: %s\n", e.what());
        saved->set_value(-1);
    }
    if (ko_local_storage_commit_for_exit && ko_local_storage_commit_for_exit(KO_STORAGE_EXIT_COMMIT_MS) != 0)
        KO_LOGE(kModule, "recording not committed before the exit\n");
    if (result.wait_for(std::chrono::milliseconds(kSaveMs)) != std::future_status::ready || result.get() != 0)
        KO_LOGE(kModule, "settings not saved before the exit\n");
}

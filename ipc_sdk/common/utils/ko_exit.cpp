#include "common/utils/ko_exit.h"

#include "app/record/ko_local_storage.h"
#include "common/utils/ko_log.h"
#include "zel_control/utils/zel_system.h"
#include "zel_db/zel_db.h"

// The recorder is part of the SDK that zelmar_app links whole; a program without it has none to commit.
#pragma weak ko_local_storage_commit_for_exit

namespace {
constexpr const char *kModule = "KO EXIT";
}

extern "C" void ko_exit_prepare(void)
{
    run_cmd_bounded_end_all();
    if (ko_local_storage_commit_for_exit && ko_local_storage_commit_for_exit(KO_STORAGE_EXIT_COMMIT_MS) != 0)
        KO_LOGE(kModule, "recording not committed before the exit\n");
    if (zel_api_db_sync() != 0)
        KO_LOGE(kModule, "settings not saved before the exit\n");
}

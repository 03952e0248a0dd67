// The firmware version from /etc/os-release and the card sizes from statfs.
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app_sdk_porting/sdk_porting.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_internal.h"
#include "zel_control/log/zel_log.h"
#include "zelmar/zel_path.h"

using zel_rpc::TAG;

namespace {
// The status get_sdcard_status reports when no card is inserted; statfs is then not asked at all.
constexpr int kSdcardAbsent = 1;
}

// Returns -1 for a null or empty buffer or an unusable file, 0 once a line gives the version, 1
// when no line does, and 2 on a read error before one did; `out` is left empty unless 0 is
// returned.
int zel_os_release_version(char *out, int size, int max_len)
{
    if (!out || size <= 0) {
        ZEL_LOGE(TAG, " input param is null \n");
        return -1;
    }
    out[0] = '\0';
    const std::string path = zel_path("/etc/os-release");
    if (access(path.c_str(), F_OK) != 0) {
        ZEL_LOGE(TAG, "The file is not exist.%s \n", path.c_str());
        return -1;
    }
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        ZEL_LOGE(TAG, "fopen error.%s \n", path.c_str());
        return -1;
    }
    char line[64];
    int result = 1;
    while (std::fgets(line, sizeof line, file)) {
        const char *eq = std::strchr(line, '=');
        // A line matches when the name appears anywhere in it and it holds an '='; the value
        // starts after the first '='. A line over 63 characters is read in pieces, each tested on
        // its own.
        if (!std::strstr(line, "HALVORN_VERSION") || !eq)
            continue;
        // Only a newline ends the value: a last line without one keeps its last character.
        size_t len = std::strlen(eq + 1);
        if (len > 0 && eq[len] == '\n')
            --len;
        // The value is cut to max_len and to what fits before the NUL: "HALVORN_VERSION=1.2.3\n"
        // gives len 5 after the newline, so a size of 4 keeps "1.2".
        len = std::min({len, static_cast<size_t>(max_len), static_cast<size_t>(size - 1)});
        std::memcpy(out, eq + 1, len);
        out[len] = '\0';
        ZEL_LOGI(TAG, "version=%s \n", out);
        result = 0;
        break;
    }
    // ferror tells a failed read from plain end of file, so a missing name still returns 1.
    if (result != 0 && std::ferror(file)) {
        ZEL_LOGE(TAG, "fgets error.%s \n", path.c_str());
        result = 2;
    } else if (result != 0) {
        ZEL_LOGE(TAG, "no HALVORN_VERSION in %s \n", path.c_str());
    }
    std::fclose(file);
    return result;
}

int zel_rpc_get_firmware_version(char *out, int size)
{
    // Results -1 and 1 become -1; any other result becomes 0. The version is cut to 31 characters.
    const int result = zel_os_release_version(out, size, 31);
    return result < 0 || result == 1 ? -1 : 0;
}

int zel_rpc_sd_statfs(uint64_t *total, uint64_t *used, uint64_t *free_bytes)
{
    struct statfs st {};
    // Without a card the mount point is a folder of the camera's own storage.
    if (get_sdcard_status() == kSdcardAbsent) {
        std::printf("statfs: no card\n");
        return -1;
    }
    // Output pointers are checked only after the card check, so an absent card returns -1 whatever
    // they are.
    if (!total || !used || !free_bytes || statfs(zel_path("/mnt/sdcard").c_str(), &st) != 0) {
        std::printf("statfs failed!\n");
        return -1;
    }
    // Sizes are block counts times f_bsize; 1000 blocks of 4096 bytes give 4,096,000. "used"
    // counts every non-free block, while "free" is f_bavail, the blocks open to unprivileged
    // writers, so used plus free can fall short of total.
    const uint64_t block = static_cast<uint64_t>(st.f_bsize);
    *total = static_cast<uint64_t>(st.f_blocks) * block;
    *used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * block;
    *free_bytes = static_cast<uint64_t>(st.f_bavail) * block;
    return 0;
}

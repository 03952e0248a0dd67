/*
 * Simulates restart calls for tests: a reboot with any mode but RB_AUTOBOOT fails with EINVAL;
 * otherwise it aborts when refused, is counted and returns 0 when counting, or ends the process
 * with status 0. A signal to pid 1 is only logged and reported as sent.
 */
#include "zel_system_power.h"
#include "zel_system_power_test.h"

#include <signal.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<bool> g_refuse_reboot{false};
std::atomic<bool> g_count_reboots{false};
std::atomic<int> g_reboots{0};
}

extern "C" int zel_system_reboot(int howto)
{
    if (howto != RB_AUTOBOOT) {
        errno = EINVAL;
        return -1;
    }
    if (g_refuse_reboot) {
        fputs("[system] reboot refused in this test\n", stderr);
        abort();
    }
    fputs("[system] reboot\n", stderr);
    fflush(stderr);
    if (g_count_reboots) {
        ++g_reboots;
        return 0;
    }
    // _exit skips atexit handlers and stdio flushing, hence the fflush above.
    _exit(0);
}

extern "C" int zel_system_kill(pid_t pid, int sig)
{
    if (pid != 1)
        return kill(pid, sig);
    fprintf(stderr, "[system] kill 1 %d\n", sig);
    fflush(stderr);
    return 0;
}

void zel_system_test_refuse_reboot(bool refuse)
{
    g_refuse_reboot = refuse;
}

void zel_system_test_count_reboots(bool count)
{
    g_count_reboots = count;
    g_reboots = 0;
}

int zel_system_test_reboots()
{
    return g_reboots;
}

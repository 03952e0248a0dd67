// Test-only seam of the pollers: a test that defines this function has it called by every wait that
// found descriptors ready, between the system call's return and the taking of its results, on the
// waiting thread. The product defines nothing and the call is skipped.
#pragma once

#include "zel_net_core/zel_poller.h"

#ifdef __cplusplus
extern "C" {
#endif

void zel_poller_test_after_wait(zel_poller_t *poller) __attribute__((weak));

#ifdef __cplusplus
}
#endif

// Test-only seam of the streaming SDK: defined by a test program alone (the SDK refers to it weakly,
// and without a definition nothing is called).
#pragma once

#include "vasq_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called as a session's disconnection report starts, before it reads the server: a test holds a
// session's end there while the server is finished.
void vasq_test_disconnection_report(vasq_session *s) __attribute__((weak));

#ifdef __cplusplus
}
#endif

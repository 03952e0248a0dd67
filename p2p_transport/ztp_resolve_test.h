// Test-only: replaces the host resolver behind ztp_GetInetAddrByName (the names that are not dotted
// addresses) with one of the test's own, so that a test can take name service away and give it back.
#pragma once

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 with the address, or -1 when the name does not resolve.
typedef int (*ztp_resolve_source)(const char *name, struct in_addr *out);
// NULL restores the host resolver.
void ztp_resolve_set_source(ztp_resolve_source source);

#ifdef __cplusplus
}
#endif

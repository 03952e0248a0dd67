// The P2P servers named by an init string: decoding the names and resolving them to addresses.
#pragma once

#include <netinet/in.h>

#include "ztp_state.h"

// Decodes `init_string` and keeps the first three comma-terminated names: the number kept, or -1
// when the text does not decode.
int ztp_server_names(const char *init_string, char names[ZTP_SERVER_COUNT][64]);
// Resolves each name to AF_INET, the server UDP port. A name that does not resolve stops the
// resolution (the later addresses stay 0): 1 when all named servers resolved, else 0.
int ztp_resolve_servers(const char names[ZTP_SERVER_COUNT][64], struct sockaddr_in addrs[ZTP_SERVER_COUNT]);
// Takes a resolution of the stored names into the server table, under the session lock. A server
// left without an address (its name did not resolve) keeps the one it had: an outage of name
// service must not take the camera off servers it reaches. `addrs` then holds the table.
void ztp_servers_store_locked(struct sockaddr_in addrs[ZTP_SERVER_COUNT]);
// True while a named server has no address in the table (under the session lock).
bool ztp_servers_missing_locked(void);

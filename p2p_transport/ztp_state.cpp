/*
 * Holds the transport's shared globals and the small helpers that read them. Each ztp_call_guard
 * adds itself to a private counter for its lifetime, and ztp_wait_calls_done polls that counter
 * until it reaches zero. The server helpers go over the three server addresses and skip any whose
 * address is zero. The port, handle and slot-count helpers read the session table of
 * ztp_gMaxNumSess slots, and they report nothing found while that table is null.
 */
#include "ztp_state.h"

#include <time.h>

#include <cstring>

#include "ztp_ports.h"
#include "ztp_socket.h"

std::atomic<uint8_t> ztp_gFlagInitialized{0};
std::atomic<uint8_t> ztp_gFlagOnDeInitialize{0};
uint8_t ztp_gFlagUserBreakListen = 0;
uint8_t ztp_gFlagUserBreakConnect = 0;
std::atomic<int> ztp_gFlagOnGetAPIInformation{0};
std::atomic<int> ztp_gListenRunning{0};
int ztp_gMaxNumSess = ZTP_DEFAULT_MAX_SESS;
int ztp_gSessAliveSec = ZTP_DEFAULT_ALIVE_SEC;
ztp_slot *ztp_gSession = nullptr;
ztp_slot_threads *ztp_gSlotThreads = nullptr;
char ztp_gServerString[ZTP_INIT_TEXT_MAX + 1];
char ztp_gP2PServerName[ZTP_SERVER_COUNT][64];
struct sockaddr_in ztp_gP2PServerAddr[ZTP_SERVER_COUNT];
char ztp_gP2PKeyString[ZTP_KEY_STRING_MAX + 1];
ztp_scramble_key ztp_gP2PKey;
char ztp_gCRCKey[ZTP_CRC_KEY_MAX + 1];
ztp_net_info ztp_gNetInfo;
std::atomic<int64_t> ztp_gtickServerHelloSent[ZTP_SERVER_COUNT];
std::atomic<int64_t> ztp_gtickServerAck[ZTP_SERVER_COUNT];
std::atomic<int64_t> ztp_gLastSuccessLoginTime{-1};
std::atomic<int64_t> ztp_gLastSuccessLoginTimeTCP{-1};
std::atomic<int64_t> ztp_gLastHelloAckTime{-1};
std::atomic<int64_t> ztp_gLastNetDetectTime{-1};
std::atomic<int64_t> ztp_gSlowResolveFailedTime{-1};
std::atomic<int64_t> ztp_gLastListenStartTime{-1};
std::atomic<int> ztp_gListenTimeOut{0};
int ztp_gLastHandle = -1;
std::mutex ztp_gSessionLock;
std::atomic<uint16_t> ztp_gServicePorts[3];

namespace {
// Counts live ztp_call_guard objects, including those whose ok() is false, so a wait also covers
// calls that were refused but have not yet returned.
std::atomic<int> g_calls{0};
}

ztp_call_guard::ztp_call_guard()
{
    g_calls.fetch_add(1, std::memory_order_acq_rel);
    // The count is raised before the flags are read, so any call that finds the library usable is
    // already counted when ztp_wait_calls_done looks.
    ok_ = ztp_gFlagInitialized.load() != 0 && ztp_gFlagOnDeInitialize.load() == 0;
}

ztp_call_guard::~ztp_call_guard()
{
    g_calls.fetch_sub(1, std::memory_order_acq_rel);
}

void ztp_wait_calls_done(void)
{
    // Polls every 10 ms with no upper bound, and returns at once when no guard exists.
    while (g_calls.load(std::memory_order_acquire) > 0)
        ztp_sleep_ms(10);
}

int ztp_server_index(const struct sockaddr_in *from)
{
    for (int i = 0; i < ZTP_SERVER_COUNT; ++i) {
        const in_addr_t a = ztp_gP2PServerAddr[i].sin_addr.s_addr;
        // Only the address is compared, never the port, and a server entry with no address is
        // skipped even when `from` is also zero.
        if (a != 0 && a == from->sin_addr.s_addr)
            return i;
    }
    return -1;
}

void ztp_send_to_servers(int sock, const ztp_scramble_key *key, const uint8_t *msg, size_t n, uint16_t port)
{
    for (const sockaddr_in &server : ztp_gP2PServerAddr) {
        if (server.sin_addr.s_addr == 0)
            continue;
        sockaddr_in to = server;
        // Port 0 keeps the server's own port. Port 5000 becomes htons(5000) on the local copy
        // only, so ztp_gP2PServerAddr itself never changes.
        if (port != 0)
            to.sin_port = htons(port);
        ztp_SendMessage(sock, key, msg, n, &to);
    }
}

bool ztp_is_transport_port(uint16_t port)
{
    // The checks run in order: the LAN port, then the three service ports, then every slot whose
    // socket is non-negative. Free (-1) and reserved (-2) slots are skipped.
    if (port == ztp_lan_port())
        return true;
    for (const auto &p : ztp_gServicePorts)
        if (p.load() == port)
            return true;
    for (int i = 0; ztp_gSession && i < ztp_gMaxNumSess; ++i)
        if (ztp_gSession[i].sock >= 0 && ztp_gSession[i].port == port)
            return true;
    return false;
}

int ztp_slot_handle_check(int handle)
{
    // The null and range tests come before indexing. A free or reserved slot has a negative sock
    // and is reported as an invalid handle.
    if (ztp_gSession == nullptr || handle < 0 || handle >= ztp_gMaxNumSess || ztp_gSession[handle].sock < 0)
        return ERROR_ZTP_INVALID_SESSION_HANDLE;
    return 0;
}

int ztp_open_slots_locked(void)
{
    int open = 0;
    // Counts every slot that is not free, reserved ones included. Returns 0 while the table is
    // null.
    for (int i = 0; ztp_gSession && i < ztp_gMaxNumSess; ++i)
        open += ztp_gSession[i].sock != ZTP_SOCK_FREE;
    return open;
}

bool ztp_same_addr(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
    // Both values are compared as stored, in network byte order. The address family and padding
    // are ignored.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void ztp_sleep_ms(int64_t ms)
{
    if (ms <= 0)
        return;
    // For example, 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // When interrupted, nanosleep writes the remaining time back into ts, so the loop resumes with
    // only what is left.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void ztp_set_stop_waiting(ztp_slot *s)
{
    // The flag is stored with release before the wake-ups, so a woken loop reads 1 through the
    // acquire load in ztp_stop_waiting.
    __atomic_store_n(&s->stop_waiting, 1, __ATOMIC_RELEASE);
    // A slot of the table (not one a caller built on its own) has its loops to wake.
    if (ztp_gSession != nullptr && ztp_gSlotThreads != nullptr && s >= ztp_gSession &&
        s < ztp_gSession + ztp_gMaxNumSess) {
        // The thread table runs in parallel with the session table, so the pointer difference
        // gives the slot's index.
        ztp_slot_threads *t = &ztp_gSlotThreads[s - ztp_gSession];
        ztp_loop_wake(t, ZTP_IDLE_SEND);
        ztp_loop_wake(t, ZTP_IDLE_RECV);
    }
}

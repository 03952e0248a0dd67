// The P2P vendor: the daemon is asked which vendor and credentials to use, at start (init mode 0),
// on a timed check, and after a failed authorisation; its replies and requests start, change or
// restart the transport.
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"
#include "common/utils/ko_util.h"
#include "vasq_errors.h"
#include "vasq_internal.h"
#include "vasq_json.h"
#include "vasq_mem.h"
#include "vasq_vendor.h"
#include "zt_adapter.h"

namespace {

constexpr const char *kModule = "VASQ";
// Serves two guards: a non-forced vendor change within 60 s of the last start is refused, and a
// timed check within 59 s of the last connection is put off.
constexpr int64_t kVendorGuardS = 60;
// The step that vasq_vendor_changed resets the back-off to.
constexpr int64_t kFirstRetryStepS = 60;
// Direct checks follow failed authorisations, which anyone can repeat: one at a time, this far apart.
constexpr int64_t kDirectCheckSpacingS = 30;
// The only vendor name offered to the daemon.
constexpr const char *kSupportVendors = "ZTP";

// json_object_put as the deleter frees a parsed or built tree on every return path, along with all
// objects added to it.
struct Put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, Put>;

// Hex of the server's public key, the token and the request key.
struct Identity {
    // Sized for hex with a terminator: a 32-byte public key gives 65, a token of up to 64 bytes
    // 129 and a 16-byte request key 33.
    char public_key[65];
    char token[2 * 64 + 1];
    char req_key[33];
};

// Refuses token lengths outside 1 to 64, so the hex always fits id->token; the fields are filled
// only when it returns true.
bool identity(vasq_server *server, Identity *id)
{
    if (server->token_len <= 0 || server->token_len > 64)
        return false;
    ko_byte2hex_string(id->public_key, sizeof id->public_key, server->public_key, 32);
    ko_byte2hex_string(id->token, sizeof id->token, server->token, static_cast<size_t>(server->token_len));
    ko_byte2hex_string(id->req_key, sizeof id->req_key, server->req_key, 16);
    return true;
}

// Sends "_sync.vasq_get_vendor"; 0, 11 or 18.
int send_get_vendor(vasq_server *server, int kind, bool with_request_key)
{
    // The kind stored in the context tells vasq_rpc_process which question the reply answers.
    Identity id;
    if (!identity(server, &id))
        return VASQ_ERR_INVALID_ARG;
    char params[512];
    if (with_request_key)
        snprintf(params, sizeof params,
                 "{\"public_key\":\"%s\", \"token\":\"%s\",\"support_vendors\":\"%s\",\"p2pkey_version\":1, "
                 "\"req_key\":\"%s\",\"vasq_version\":\"%s\"}",
                 id.public_key, id.token, kSupportVendors, id.req_key, VASQ_VERSION_TEXT);
    else
        snprintf(params, sizeof params,
                 "{\"public_key\":\"%s\", \"token\":\"%s\",\"support_vendors\":\"%s\",\"vasq_version\":\"%s\"}",
                 id.public_key, id.token, kSupportVendors, VASQ_VERSION_TEXT);
    // Once the send succeeds the context travels with the request and vasq_rpc_process frees the
    // one it receives; on a failed send it is freed here.
    auto *ctx = static_cast<vasq_rpc_context *>(vasq_malloc(sizeof(vasq_rpc_context)));
    if (!ctx)
        return VASQ_ERR_NOT_ENOUGH_MEMORY;
    ctx->kind = kind;
    if (vasq_rpc_send(ctx, "_sync.vasq_get_vendor", params) != 0) {
        vasq_free(ctx);
        return VASQ_ERR_RPC_SEND;
    }
    KO_LOGI(kModule, "vasq check vendor send _sync.vasq_get_vendor rpc info!!!\n");
    // check_request_s records when the last request went out.
    pthread_mutex_lock(&server->lock);
    server->check_request_s = vasq_tick_s();
    pthread_mutex_unlock(&server->lock);
    return 0;
}

// Busy if any slot is held or any session is listed, both read under one lock.
bool listed_or_counted(vasq_server *server)
{
    pthread_mutex_lock(&server->lock);
    const bool busy = server->session_count > 0 || !vasq_list_empty(&server->sessions);
    pthread_mutex_unlock(&server->lock);
    return busy;
}

// Takes the turn of a direct check: false, logged, while one is pending or the last is too recent.
bool claim_direct_check(vasq_server *server)
{
    const int64_t now = vasq_tick_s();
    pthread_mutex_lock(&server->lock);
    const bool pending = server->direct_check_pending != 0;
    const int64_t since = now - server->direct_check_s;
    // With the last check at 100 s, one at 125 s is skipped (25 < 30) and one at 130 s goes; the
    // INT64_MIN / 2 start lets the first always go.
    const bool go = !pending && since >= kDirectCheckSpacingS;
    if (go) {
        server->direct_check_pending = 1;
        server->direct_check_s = now;
    }
    pthread_mutex_unlock(&server->lock);
    if (pending)
        KO_LOGW(kModule, "direct check vendor skipped: the last one is not answered yet\n");
    else if (!go)
        KO_LOGW(kModule, "direct check vendor skipped: the last one went %lld s ago\n", static_cast<long long>(since));
    return go;
}

// Logs by vendor number, but every vendor gets the same error code.
int unsupported(int vendor)
{
    switch (vendor) {
    case 1: KO_LOGW(kModule, "Can't support ORBI vendor.\n"); break;
    case 3: KO_LOGW(kModule, "Can't support SOLA vendor.\n"); break;
    default: KO_LOGW(kModule, "Not support vendor :%d\n", vendor); break;
    }
    return VASQ_ERR_NOT_SUPPORT_VENDOR;
}

struct Params {
    char p2p_id[64], crc_key[64], init_string[1024];
};

// Only a missing p2p_id is logged; a missing crc_key or init_string fails silently with the same
// code.
int read_params(const char *text, int length, Params *p)
{
    if (vasq_json_get_vendor_params(text, length, "p2p_id", p->p2p_id, sizeof p->p2p_id) != 0) {
        KO_LOGW(kModule, "can't get p2p_id by %s", "vendor_params");
        return VASQ_ERR_RPC_JSON_PARSE;
    }
    if (vasq_json_get_vendor_params(text, length, "crc_key", p->crc_key, sizeof p->crc_key) != 0 ||
        vasq_json_get_vendor_params(text, length, "init_string", p->init_string, sizeof p->init_string) != 0)
        return VASQ_ERR_RPC_JSON_PARSE;
    return 0;
}

// The && chain stops at the first failed copy, so the fields after it keep their old values.
int store_params(vasq_server *server, const Params &p)
{
    return vasq_keep_copy(&server->p2p_id, p.p2p_id) == 0 && vasq_keep_copy(&server->crc_key, p.crc_key) == 0 &&
                   vasq_keep_copy(&server->init_string, p.init_string) == 0
               ? 0
               : VASQ_ERR_NOT_ENOUGH_MEMORY;
}

// On failure the old vendor is restored and running is left as it was; on success last_change_s is
// stamped, which the 60 s guard of vasq_set_vendor measures from. Negative transport results
// become VASQ_ERR_NOT_INITIALIZED, positive ones pass through.
int start_transport(vasq_server *server, const Params &p)
{
    // Set before the transport's threads start: they read the vendor.
    const int vendor = server->vendor;
    server->vendor = VASQ_VENDOR_ZTP;
    const int r = zt_server_init(server, p.p2p_id, p.crc_key, p.init_string);
    if (r != 0) {
        server->vendor = vendor;
        return r < 0 ? VASQ_ERR_NOT_INITIALIZED : r;
    }
    server->running = 1;
    server->last_change_s = vasq_tick_s();
    return 0;
}

// Gives null for a null object, a missing name or a wrong type, so lookups chain: a missing outer
// level makes every deeper one null.
json_object *member(json_object *o, const char *name, json_type type)
{
    json_object *v = nullptr;
    return o && json_object_object_get_ex(o, name, &v) && json_object_is_type(v, type) ? v : nullptr;
}

// The text is copied into a std::string so json_tokener_parse gets a terminated string of exactly
// length bytes. Each value's length is checked before copying, so a value too long is refused, not
// cut: a 64-character p2p_id fails, since its buffer holds 63.
int wakeup_params(const char *text, int length, int *vendor, Params *p)
{
    Json root(json_tokener_parse(std::string(text, static_cast<size_t>(length)).c_str()));
    json_object *params = member(root.get(), "params", json_type_object);
    json_object *v = member(params, "recommendedVendor", json_type_int);
    if (!v)
        return VASQ_ERR_RPC_JSON_PARSE;
    *vendor = json_object_get_int(v);
    // The vendor is written out before this check, so the caller sees which vendor was asked for
    // even when it is refused.
    if (*vendor != VASQ_VENDOR_ZTP)
        return unsupported(*vendor);
    json_object *vp = member(member(params, "vendor_sy", json_type_object), "vendor_params", json_type_object);
    json_object *id = member(vp, "p2p_id", json_type_string);
    json_object *crc = member(vp, "crc_key", json_type_string);
    json_object *init = member(vp, "init_string", json_type_string);
    if (!id || !crc || !init || json_object_get_string_len(id) >= static_cast<int>(sizeof p->p2p_id) ||
        json_object_get_string_len(crc) >= static_cast<int>(sizeof p->crc_key) ||
        json_object_get_string_len(init) >= static_cast<int>(sizeof p->init_string)) {
        KO_LOGW(kModule, "parse ZTP params error\n");
        return VASQ_ERR_RPC_JSON_PARSE;
    }
    snprintf(p->p2p_id, sizeof p->p2p_id, "%s", json_object_get_string(id));
    snprintf(p->crc_key, sizeof p->crc_key, "%s", json_object_get_string(crc));
    snprintf(p->init_string, sizeof p->init_string, "%s", json_object_get_string(init));
    return 0;
}

// Refuses when every slot is held, then stores the p2p key, which must be present. With the
// transport already running it stops there, key updated; otherwise a new request key is drawn and
// the transport started from the message's params.
int wakeup_start(vasq_server *server, const char *text, int length)
{
    pthread_mutex_lock(&server->lock);
    const bool full = server->session_count >= server->max_sessions;
    pthread_mutex_unlock(&server->lock);
    if (full)
        return VASQ_ERROR_DEVICE_SESSION_MAX;
    int r = vasq_store_p2p_key(server, text, length, 1);
    if (r != 0 || server->running)
        return r;
    vasq_new_request_key(server);
    int vendor = -1;
    Params p;
    r = wakeup_params(text, length, &vendor, &p);
    if (r != 0)
        return r;
    r = store_params(server, p);
    return r != 0 ? r : start_transport(server, p);
}

} // namespace

// required decides whether a missing key is an error or a quiet 0; a found key is copied whole
// under the server lock.
int vasq_store_p2p_key(vasq_server *server, const char *text, int length, int required)
{
    char key[sizeof server->p2p_key];
    if (vasq_json_get_p2pkey(text, length, key, sizeof key) != 0) {
        KO_LOGI(kModule, "none p2p key\n");
        return required ? VASQ_ERR_RPC_JSON_PARSE : 0;
    }
    KO_LOGI(kModule, "update p2p key\n");
    pthread_mutex_lock(&server->lock);
    memcpy(server->p2p_key, key, sizeof key);
    pthread_mutex_unlock(&server->lock);
    return 0;
}

// Truncates: a tick of 1999 ms is 1 s.
int64_t vasq_tick_s(void)
{
    return static_cast<int64_t>(vexa_time_tick_ms() / 1000);
}

// A timed check is sent only once the interval has passed since check_stamp_s, no slot is held, no
// session is listed, and at least 60 s have passed since the last connection. A direct check skips
// those tests but must claim its turn, and a failed send gives the turn back, since no reply will
// arrive to do it.
int vasq_vendor_check(vasq_server *server, int direct, int with_request_key)
{
    if (!direct) {
        const int64_t now = vasq_tick_s();
        pthread_mutex_lock(&server->lock);
        const int64_t stamp = server->check_stamp_s;
        const int count = server->session_count;
        const bool empty = vasq_list_empty(&server->sessions);
        const int64_t last_connect = server->last_connect_s;
        pthread_mutex_unlock(&server->lock);
        // With interval 80000 and stamp 1000, checks are due from 81000; a stamp ahead of now also
        // defers.
        if (now < stamp || now - stamp < server->vendor_check_interval_s)
            return -1;
        KO_LOGI(kModule, "check times: %ld, %ld , %d\n", static_cast<long>(now), static_cast<long>(stamp),
                static_cast<int>(server->vendor_check_interval_s));
        if (count > 0 || !empty || now - last_connect <= kVendorGuardS - 1) {
            KO_LOGI(kModule, "vasq session: %d, list: %d, last connect time:%ld, check vendor later!\n", count,
                    empty ? 0 : 1, static_cast<long>(last_connect));
            return -1;
        }
        return send_get_vendor(server, VASQ_CTX_CHECK, with_request_key != 0);
    }
    if (!claim_direct_check(server))
        return -1;
    KO_LOGI(kModule, "direct send check vendor msg...\n");
    const int r = send_get_vendor(server, VASQ_CTX_DIRECT_CHECK, with_request_key != 0);
    if (r != 0)
        vasq_direct_check_done(server);
    return r;
}

void vasq_direct_check_done(vasq_server *server)
{
    pthread_mutex_lock(&server->lock);
    server->direct_check_pending = 0;
    pthread_mutex_unlock(&server->lock);
}

// The start request always carries the request key; failed sends and allocation failures reach the
// user with the server's user_data.
int vasq_server_get_vendor(vasq_server *server)
{
    const uint64_t t0 = vexa_time_tick_ms();
    const int r = send_get_vendor(server, VASQ_CTX_START, true);
    KO_LOGI(kModule, "send get_vendor cost:%lld ms\n", static_cast<long long>(vexa_time_tick_ms() - t0));
    if (r == VASQ_ERR_RPC_SEND || r == VASQ_ERR_NOT_ENOUGH_MEMORY)
        vasq_on_error(nullptr, r, server->user_data);
    return r;
}

// The step grows by multiplying with the retry count: 60, then 60, 120, 360, 1440 on successive
// failures.
void vasq_set_retry_time(vasq_server *server)
{
    pthread_mutex_lock(&server->lock);
    server->retry_count++;
    server->retry_step_s *= server->retry_count;
    const int64_t interval = server->vendor_check_interval_s;
    // The next timed check comes a step later; past the interval it is due at once.
    server->check_stamp_s = vasq_tick_s() - interval + (server->retry_step_s < interval ? server->retry_step_s : 0);
    pthread_mutex_unlock(&server->lock);
}

// A vendor taken restarts the full interval before the next timed check and drops the back-off to
// its first step.
void vasq_vendor_changed(vasq_server *server)
{
    pthread_mutex_lock(&server->lock);
    server->check_stamp_s = vasq_tick_s();
    server->retry_count = 0;
    server->retry_step_s = kFirstRetryStepS;
    pthread_mutex_unlock(&server->lock);
}

// Every call consumes the pending flag. The same vendor while running, without force or a pending
// change, is left alone; otherwise all listed sessions are closed, the transport finished, and it
// is started again from the stored params.
int vasq_server_change_vendor(vasq_server *server, int vendor, int force)
{
    if (!server)
        return VASQ_ERR_INVALID_ARG;
    pthread_mutex_lock(&server->lock);
    const bool pending = server->vendor_change_pending != 0;
    server->vendor_change_pending = 0;
    pthread_mutex_unlock(&server->lock);
    if (vendor == server->vendor && !force && !pending && server->running)
        return 0;
    if (vendor != VASQ_VENDOR_ZTP)
        return unsupported(vendor);
    vasq_close_listed(server, VASQ_ERR_CLOSE_BY_LOCAL);
    zt_server_finish(server);
    server->running = 0;
    // A missing stored param leaves the transport stopped with running 0.
    if (!server->p2p_id || !server->crc_key || !server->init_string)
        return VASQ_ERR_RPC_JSON_PARSE;
    Params p;
    // snprintf bounds each copy to its Params buffer.
    snprintf(p.p2p_id, sizeof p.p2p_id, "%s", server->p2p_id);
    snprintf(p.crc_key, sizeof p.crc_key, "%s", server->crc_key);
    snprintf(p.init_string, sizeof p.init_string, "%s", server->init_string);
    const int r = start_transport(server, p);
    if (r != 0) {
        // The transport is down and no timed check comes without it: the server starts again, which
        // asks the daemon for the vendor afresh.
        KO_LOGE(kModule, "vendor %d does not start (%d): the server starts again\n", vendor, r);
        vasq_on_error(nullptr, VASQ_ERR_ABORTED, server->user_data);
    }
    return r;
}

// Applies a deferred change only once no session is listed, restarting the current vendor with the
// force vasq_set_vendor recorded; otherwise 0.
int vasq_server_change_due(void)
{
    vasq_server *server = vasq_server_get();
    if (!server)
        return 0;
    pthread_mutex_lock(&server->lock);
    const bool due = server->vendor_change_pending != 0 && vasq_list_empty(&server->sessions);
    const int forced = server->forced;
    pthread_mutex_unlock(&server->lock);
    return due ? vasq_server_change_vendor(server, server->vendor, forced) : 0;
}

// Params are stored before anything restarts. A forced change, or one while nothing is held or
// listed, happens at once; otherwise it is marked pending for vasq_server_change_due.
int vasq_set_vendor(vasq_server *server, const char *text, int length)
{
    const int vendor = vasq_json_get_vendor(text, length);
    const int force = vasq_json_get_force(text, length);
    KO_LOGI(kModule, "vendor = %d, force = %d\n", vendor, force);
    // The same vendor is done only while its transport runs: after a change that failed it starts again.
    if (vendor == server->vendor && !force && server->running) {
        KO_LOGI(kModule, "old vendor:%d, new vendor:%d is same!\n", server->vendor, vendor);
        return 0;
    }
    if (!force && vasq_tick_s() - server->last_change_s < kVendorGuardS) {
        KO_LOGW(kModule, "%s last connect time:%lu\n", __func__, static_cast<unsigned long>(server->last_change_s));
        return VASQ_ERR_CHECK_VENDOR;
    }
    if (vendor != VASQ_VENDOR_ZTP)
        return unsupported(vendor);
    pthread_mutex_lock(&server->lock);
    // Kept for vasq_server_change_due, which applies a deferred change with this force.
    server->forced = force;
    pthread_mutex_unlock(&server->lock);
    Params p;
    int r = read_params(text, length, &p);
    if (r == 0)
        r = store_params(server, p);
    if (r != 0)
        return r;
    if (force || !listed_or_counted(server))
        return vasq_server_change_vendor(server, vendor, 1);
    pthread_mutex_lock(&server->lock);
    server->vendor_change_pending = 1;
    pthread_mutex_unlock(&server->lock);
    return 0;
}

// The start reply's path: no same-vendor or 60 s guard, and no running transport to stop first.
int vasq_vendor_start(vasq_server *server, const char *text, int length)
{
    const int vendor = vasq_json_get_vendor(text, length);
    if (vendor != VASQ_VENDOR_ZTP)
        return unsupported(vendor);
    Params p;
    int r = read_params(text, length, &p);
    if (r == 0)
        r = store_params(server, p);
    return r != 0 ? r : start_transport(server, p);
}

// The daemon always gets an answer with the server's identity, whatever the outcome: code 0 on
// success, -4012003 when sessions are full, -4012004 for any other failure. A failed answer
// replaces the result with VASQ_ERR_RPC_SEND.
int vasq_wakeup(vasq_server *server, int id, const char *text, int length)
{
    const int r = wakeup_start(server, text, length);
    Identity ident;
    identity(server, &ident);
    Json reply(json_object_new_object());
    json_object *result = json_object_new_object();
    json_object_object_add(reply.get(), "id", json_object_new_int(id));
    json_object_object_add(reply.get(), "code",
                           json_object_new_int(r == 0 ? 0 : r == VASQ_ERROR_DEVICE_SESSION_MAX ? -4012003 : -4012004));
    json_object_object_add(result, "vendor", json_object_new_int(server->vendor));
    json_object_object_add(result, "public_key", json_object_new_string(ident.public_key));
    json_object_object_add(result, "token", json_object_new_string(ident.token));
    json_object_object_add(result, "support_vendors", json_object_new_string(kSupportVendors));
    json_object_object_add(result, "req_key", json_object_new_string(ident.req_key));
    json_object_object_add(result, "vasq_version", json_object_new_string(VASQ_VERSION_TEXT));
    json_object_object_add(reply.get(), "result", result);
    // The string belongs to reply and lasts until reply is freed at return, so it is sent before
    // then.
    const char *out = json_object_to_json_string_ext(reply.get(), JSON_C_TO_STRING_PLAIN);
    if (vasq_ack_send(out, static_cast<int>(strlen(out))) != 0)
        return VASQ_ERR_RPC_SEND;
    return r;
}

// Command 256: the phone's signature, the key agreement, eviction and admission of the session.
#include <limits.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"
#include "vasq_crypto.h"
#include "vasq_errors.h"
#include "vasq_internal.h"
#include "vasq_json.h"
#include "vasq_nonces.h"
#include "zt_adapter.h"

namespace {

constexpr const char *kModule = "VASQ";

struct Victim {
    vasq_session *s;
    int reason;
};

// Under the server's lock: the session leaves the list and its end belongs to the caller.
void take(vasq_server *server, vasq_session *v, int reason, std::vector<Victim> &out)
{
    v->connected = 0;
    v->evicted = 1;
    server->session_count--;
    vasq_list_del(&v->node);
    out.push_back({v, reason});
}

template <typename Fn>
void each_listed(vasq_server *server, Fn fn)
{
    for (vasq_list_node *n = server->sessions.next, *next; n != &server->sessions; n = next) {
        next = n->next;
        fn(VASQ_CONTAINER(n, vasq_session, node));
    }
}

bool uuid_given(const char *uuid)
{
    return uuid[0] != 0 && strcmp(uuid, "null") != 0;
}

// The signature and the public key of a request travel in the clear, so its copy passes for the
// phone under any uuid it likes to give. The signature over a key needs secrets a copier does not
// hold, so a key not authorised here before comes from the phone itself, which has linked again: the
// session of its uuid gives way with 37, and without room the oldest pre-linked one with 38. A key
// authorised before may be a copy, or a phone that keeps its key pair: it takes a free place that
// nobody's key or uuid holds at once, placed unproved (so a phone that stays idle or asks over RDT
// first stays linked), and its first command must prove the key. Where it needs someone's place, or
// a listed session holds its key or its uuid, it takes the place only once its first command proves
// the key (a copy's cannot: its nonce was seen): a holder placed unproved gives way, one that proved
// its key is waited for. Only a phone that is gone stops answering its transport, which then ends
// the session within its alive time, so a phone still answering is never put out by a copy; and the
// unproved go first when a place is made, so a copy in a free place puts out nobody either.
constexpr uint64_t kSameUuidWaitMs = 2 * ZT_ALIVE_S * 1000ull;
constexpr useconds_t kSameUuidPollUs = 100 * 1000;

enum class Admission { placed, needs_way, waits, full };

bool same_uuid(const vasq_session *o, const vasq_session *s)
{
    return uuid_given(s->uuid) && strcmp(o->uuid, s->uuid) == 0;
}

// `o`, listed, holds the uuid or the key of `s`.
bool holds(const vasq_session *o, const vasq_session *s)
{
    return o != s && (same_uuid(o, s) || sodium_memcmp(o->phone_key, s->phone_key, 32) == 0);
}

// The pre-linked session to make room: the unproved first, then the one linked earliest.
vasq_session *room_maker(vasq_server *server)
{
    vasq_session *chosen = nullptr;
    int prelinked = 0;
    each_listed(server, [&](vasq_session *o) {
        KO_LOGI(kModule, "idx %d,connect_time %lld.\n", o->handle, static_cast<long long>(o->connect_time_ms));
        if (o->session_type != 1)
            return;
        prelinked++;
        if (!chosen || o->unproved > chosen->unproved ||
            (o->unproved == chosen->unproved && o->connect_time_ms < chosen->connect_time_ms))
            chosen = o;
    });
    KO_LOGI(kModule, "prelink_cnt %d.\n", prelinked);
    return chosen;
}

// Steps 6 and 7 under the server's lock, as above; a place taken is reserved. With `victims` null
// nobody is taken out: a session that must prove its key first is told so and placed nowhere.
Admission admit(vasq_server *server, vasq_session *s, std::vector<Victim> *victims)
{
    bool held = false, waits = false;
    each_listed(server, [&](vasq_session *o) {
        if (!holds(o, s))
            return;
        if (same_uuid(o, s) && !victims)
            KO_LOGI(kModule, "the uuid(%s,%s) has existed, session %p,pos %p\n", s->uuid, o->uuid,
                    static_cast<void *>(o), static_cast<void *>(&o->node));
        held = true;
        waits = waits || (!s->new_key && !o->unproved);
    });
    if (held && !victims)
        return Admission::needs_way;
    if (waits)
        return Admission::waits;
    if (held)
        each_listed(server, [&](vasq_session *o) {
            if (holds(o, s))
                take(server, o, VASQ_REASON_SAME_UUID, *victims);
        });
    if (server->session_count >= server->max_sessions) {
        vasq_session *oldest = room_maker(server);
        if (!oldest && !server->unproved_admitting)
            return Admission::full;
        if (!victims)
            return Admission::needs_way;
        // A place given unproved makes the room first, once it is listed.
        if (server->unproved_admitting)
            return Admission::waits;
        take(server, oldest, VASQ_REASON_OLDEST_PRELINK, *victims);
    } else if (!victims && !s->new_key) {
        s->unproved = 1;
        server->unproved_admitting++;
    }
    server->session_count++;
    return Admission::placed;
}

bool held_by_listed(vasq_server *server, const uint8_t key[32])
{
    bool held = false;
    each_listed(server, [&](vasq_session *o) { held = held || sodium_memcmp(o->phone_key, key, 32) == 0; });
    return held;
}

int key_held(const uint8_t key[32], void *server)
{
    return held_by_listed(static_cast<vasq_server *>(server), key) ? 1 : 0;
}

// Under the server's lock: 1 when `key` was not authorised before under this request key, and it
// is from now on. A listed session's key stays known however many keys came after it: else a byte
// copy of that phone's own request would pass for the phone with a new key pair and put it out.
int remember_key(vasq_server *server, const uint8_t key[32])
{
    const bool held = held_by_listed(server, key);
    return vasq_nonce_book_know(server->nonces, key, key_held, server) && !held ? 1 : 0;
}

int reply(vasq_session *s, const char *text)
{
    return vasq_cmd_send(s, 257, text, static_cast<int>(strlen(text)));
}

int reply_failed(vasq_session *s, int code)
{
    char text[64];
    snprintf(text, sizeof text, "{\"result\":\"failed\",\"code\":%d}", code);
    return reply(s, text);
}

int reply_success(vasq_session *s, int link_status)
{
    char text[160];
    snprintf(text, sizeof text, "{\"result\":\"success\", \"channel\": \"%llu\",\"link_status\":%d,\"encrypt_type\":%d}",
             static_cast<unsigned long long>(s->auth_time_ms), link_status, s->encrypt_type);
    return reply(s, text);
}

// Under the server's lock: a place given unproved is listed or given back.
void admitted(vasq_session *s)
{
    if (s->unproved)
        s->server->unproved_admitting--;
}

void give_place_back(vasq_session *s)
{
    vasq_server *server = s->server;
    pthread_mutex_lock(&server->lock);
    server->session_count--;
    admitted(s);
    pthread_mutex_unlock(&server->lock);
}

Admission admit_locked(vasq_server *server, vasq_session *s, std::vector<Victim> *victims)
{
    pthread_mutex_lock(&server->lock);
    const Admission a = admit(server, s, victims);
    pthread_mutex_unlock(&server->lock);
    return a;
}

int refuse_for_room(vasq_session *s)
{
    vasq_on_error(s, VASQ_ERROR_DEVICE_SESSION_MAX, s->user_data);
    return VASQ_ERROR_DEVICE_SESSION_MAX;
}

// Step 9 for a session whose place is reserved. A stop that ended the session meanwhile does not
// wait for its phone: the place goes back.
int go_live(vasq_session *s)
{
    vasq_server *server = s->server;
    if (!vasq_advance_state(s, VASQ_STATE_NORMAL)) {
        KO_LOGI(kModule, "session(%d) ended while it was admitted\n", s->handle);
        give_place_back(s);
        return VASQ_ERR_CLOSE_BY_LOCAL;
    }
    if (vasq_on_connect(s, &s->user_data) != 0) {
        KO_LOGW(kModule, "session(%d) refused by the connect hook\n", s->handle);
        give_place_back(s);
        return VASQ_ERR_CLOSE_BY_LOCAL;
    }
    pthread_mutex_lock(&server->lock);
    admitted(s);
    s->connected = 1;
    vasq_list_add_tail(&server->sessions, &s->node);
    server->last_connect_s = vasq_tick_s();
    pthread_mutex_unlock(&server->lock);
    if (s->vendor != VASQ_VENDOR_ZTP)
        vasq_report_connection(s, 0);
    return 0;
}

} // namespace

int vasq_authorized(vasq_server *server, vasq_session *s, const char *public_key_hex, const char *sign_hex)
{
    uint8_t phone_public[32], sign[32];
    if (vasq_hex32(public_key_hex, phone_public) != 0 || vasq_hex32(sign_hex, sign) != 0) {
        KO_LOGW(kModule, "public key or sign is not 64 hex characters\n");
    } else {
        char key[VASQ_SIGN_KEY_MAX + 1];
        pthread_mutex_lock(&server->lock);
        const int n = vasq_sign_key(server->did, server->token, server->token_len, server->p2p_key, server->req_key,
                                    server->public_key, key, sizeof key);
        pthread_mutex_unlock(&server->lock);
        const bool signed_ok = n > 0 && vasq_sign_matches(key, static_cast<size_t>(n), public_key_hex,
                                                          strlen(public_key_hex), sign);
        sodium_memzero(key, sizeof key);
        if (signed_ok) {
            if (vasq_shared_key(phone_public, server->secret_key, s->shared_key) == 0) {
                pthread_mutex_lock(&server->lock);
                memcpy(s->phone_key, phone_public, sizeof s->phone_key);
                s->new_key = remember_key(server, phone_public);
                pthread_mutex_unlock(&server->lock);
                return 0;
            }
            KO_LOGW(kModule, "the phone's public key is of low order\n");
        }
    }
    KO_LOGW(kModule, "vasq_authorized failed.!!!\n");
    if (server->init_mode == 0) {
        KO_LOGI(kModule, "send check vendor info.\n");
        vasq_vendor_check(server, 1, 1);
    }
    return -1;
}

int vasq_auth_process(vasq_session *s, const char *request, int length)
{
    vasq_server *server = s->server;
    KO_LOGI(kModule, "%s, cmd(0x%x)\n", vasq_get_cmd_info(256), 256);
    if (vasq_state(s) == VASQ_STATE_NORMAL || s->proving) {
        KO_LOGW(kModule, "session(%d) is authorised already: authenticate req dropped\n", s->handle);
        return 0;
    }
    if (!vasq_advance_state(s, VASQ_STATE_AUTHENTICATING))
        return VASQ_ERR_CLOSE_BY_LOCAL;

    if (server->ignore_uuid || vasq_json_get_string(request, length, "uuid", s->uuid, sizeof s->uuid) != 0)
        snprintf(s->uuid, sizeof s->uuid, "null");
    s->encrypt_type = server->encrypt_type;
    if (vasq_json_get_int(request, length, "support_encrypt", &s->support_encrypt) != 0)
        s->support_encrypt = 0;
    if (s->support_encrypt == 0 && s->encrypt_type != 0) {
        KO_LOGW(kModule, "server(%d) and client(%d) encrypt type are not match\n", s->encrypt_type, s->support_encrypt);
        s->encrypt_type = 0;
    }
    KO_LOGI(kModule, "uuid: %s,client_support_encrypt %#x,encrypt_type %d\n", s->uuid, s->support_encrypt,
            s->encrypt_type);

    char public_key[VASQ_KEY_HEX + 2], sign[VASQ_KEY_HEX + 2];
    const bool ok = vasq_json_get_string(request, length, "public_key", public_key, sizeof public_key) == 0 &&
                    vasq_json_get_string(request, length, "sign", sign, sizeof sign) == 0 &&
                    vasq_authorized(server, s, public_key, sign) == 0;
    KO_LOGI(kModule, "session(%d) authorized: %s\n", s->handle, ok ? "success" : "failed");
    if (!ok) {
        reply_failed(s, VASQ_ERR_AUTHORIZED);
        return VASQ_ERR_AUTHORIZED;
    }
    s->auth_time_ms = vexa_time_realtime_ms();
    s->channel_id = s->auth_time_ms;
    s->session_type = 1;
    KO_LOGI(kModule, "set session type: prelink\n");
    if (s->encrypt_type != 0)
        vasq_aes_key(s->shared_key, s->aes_key);

    const Admission a = admit_locked(server, s, nullptr);
    if (a == Admission::full) {
        if (uuid_given(s->uuid))
            reply_success(s, 1);
        else
            reply_failed(s, VASQ_ERROR_DEVICE_SESSION_MAX);
        return refuse_for_room(s);
    }
    // A copy of this request passes as well as the phone's own, but only the phone can use the key
    // agreed on: a session that others must give way to, or whose known key needs a place someone
    // holds, waits until its first command shows that it holds that key.
    if (a == Admission::needs_way) {
        s->proving = 1;
        KO_LOGI(kModule, "session(%d) takes its place once its first command proves its key\n", s->handle);
        return reply_success(s, 0);
    }
    const int sent = reply_success(s, 0);
    if (sent != 0) {
        give_place_back(s);
        return sent;
    }
    return go_live(s);
}

int vasq_auth_proved(vasq_session *s, int code)
{
    const bool placed = !s->proving;
    s->proving = 0;
    if (!vasq_cmd_known(code)) {
        KO_LOGW(kModule, "session(%d) does not hold its key (first command 0x%x): nobody gives way to it\n",
                s->handle, code);
        return VASQ_ERR_AUTHORIZED;
    }
    if (placed) {
        pthread_mutex_lock(&s->server->lock);
        __atomic_store_n(&s->unproved, 0, __ATOMIC_RELEASE);
        pthread_mutex_unlock(&s->server->lock);
        return 0;
    }
    std::vector<Victim> victims;
    const uint64_t until = vexa_time_tick_ms() + kSameUuidWaitMs;
    Admission a;
    for (;;) {
        // Ended while it waited (a stop): nobody gives way to it.
        if (vasq_state(s) == VASQ_STATE_DISCONNECT)
            return VASQ_ERR_CLOSE_BY_LOCAL;
        if ((a = admit_locked(s->server, s, &victims)) != Admission::waits)
            break;
        if (vexa_time_tick_ms() >= until) {
            KO_LOGW(kModule,
                    "session(%d): a session of uuid %s or of its key still hears from its phone: nobody gives way\n",
                    s->handle, s->uuid);
            return VASQ_ERR_AUTHORIZED;
        }
        usleep(kSameUuidPollUs);
    }
    for (const Victim &v : victims)
        vasq_evict(v.s, v.reason);
    if (a == Admission::full) {
        KO_LOGW(kModule, "session(%d) proved its key but the places were taken meanwhile\n", s->handle);
        return refuse_for_room(s);
    }
    return go_live(s);
}

void vasq_evict(vasq_session *s, int reason)
{
    session_error_code(s, reason);
    vasq_report_disconnection(s, reason);
    vasq_on_disconnect(s, reason, s->user_data);
}

void vasq_close_listed(vasq_server *server, int reason)
{
    std::vector<Victim> all;
    pthread_mutex_lock(&server->lock);
    each_listed(server, [&](vasq_session *o) { take(server, o, reason, all); });
    pthread_mutex_unlock(&server->lock);
    // All are told to stop before the first is waited for: their threads wind down together, not one
    // session's after another's.
    for (const Victim &v : all) {
        session_error_code(v.s, v.reason);
        if (v.s->vendor == VASQ_VENDOR_ZTP)
            zt_session_destroy(v.s);
    }
    for (const Victim &v : all)
        vasq_evict(v.s, v.reason);
}

// The link's parser: routes each object that comes down from the daemon (a reply to the module
// that asked, a request to the modules that registered its method, the rest to the application),
// and gives each request that goes up an id of the link's own.
#include <json-c/json.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/rpc/ko_rpc_internal.h"
#include "common/ipc/ko_message.h"
#include "common/utils/ko_json.h"
#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"
#include "zel_app_agent_client/json_verify.h"

namespace ko_rpc {

namespace {

using JsonPtr = ko_json_ptr;
struct TokenerFree {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};

const char *string_member(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value) || !json_object_is_type(value, json_type_string))
        return nullptr;
    return json_object_get_string(value);
}

bool int_member(json_object *obj, const char *key, int32_t *out)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value) || !json_object_is_type(value, json_type_int))
        return false;
    *out = json_object_get_int(value);
    return true;
}

// The integer "id" of a daemon request, however wide: the daemon's own, which its answer brings back.
bool daemon_id(json_object *obj, int64_t *out)
{
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, "id", &value) || !json_object_is_type(value, json_type_int))
        return false;
    *out = json_object_get_int64(value);
    return true;
}

// The "id" of an answer when it is an integer that 32 bits hold exactly, as the link's own ids do.
bool exact_id(json_object *obj, int32_t *out)
{
    int64_t id;
    if (!daemon_id(obj, &id) || id < INT32_MIN || id > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(id);
    return true;
}

// Replaces "id" (the member moves to the end of the object) and gives the object's new text, with
// "/" left as it is so that the text grows no more than the id does.
std::string with_id(json_object *obj, int64_t id)
{
    json_object_object_del(obj, "id");
    json_object_object_add(obj, "id", json_object_new_int64(id));
    return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// The text with the value of the object's own "id" member replaced, everything else left byte for
// byte as the sender wrote it; an "id" the text does not name plainly once is replaced as with_id.
std::string swap_id(json_object *obj, const std::string &text, int64_t id)
{
    int depth = 0, found = 0;
    bool in_string = false, escaped = false;
    size_t key = 0, at = 0, len = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
                if (depth != 1 || text.compare(key, i + 1 - key, "\"id\"") != 0)
                    continue;
                size_t j = text.find_first_not_of(" \t\r\n", i + 1);
                if (j == std::string::npos || text[j] != ':')
                    continue;
                j = text.find_first_not_of(" \t\r\n", j + 1);
                size_t k = j == std::string::npos ? j : text.find_first_not_of("-0123456789", j);
                if (k != std::string::npos && k > j) {
                    at = j;
                    len = k - j;
                    ++found;
                }
            }
        } else if (c == '"') {
            in_string = true;
            key = i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    if (found != 1)
        return with_id(obj, id);
    return text.substr(0, at) + std::to_string(id) + text.substr(at + len);
}

bool is_internal_method(const char *method)
{
    return std::strncmp(method, "_internal.", 10) == 0 || std::strncmp(method, "local.", 6) == 0;
}

int push(uint32_t to_uid, const char *key, const std::string &text)
{
    return ko_message_send(KO_UID_RPC, to_uid, key, text.c_str(), static_cast<uint32_t>(text.size()),
                           KO_MSG_MODE_ASYNC);
}

// The Wi-Fi methods run beside their module's lane: they hand the join to the application and may
// take long, and a Wi-Fi start drops what comes meanwhile (further starts, status words) rather
// than have it wait for the join's end.
bool beside_lane(const char *method)
{
    return std::strncmp(method, "_internal.wifi_", 15) == 0;
}

bool connection_open(const Module &m, uint64_t connection)
{
    return connection != 0 && (m.links[kRpc].connection == connection || m.links[kInternal].connection == connection);
}

// Each module that registered the method takes the request on its own lane, so that a slow one
// holds up none of the others; owner 0 stands for every uid that registered the method's key. 0 when
// at least one of them took it.
int post_to_owners(Module &m, const InnerMethod &inner, const char *method, const std::string &text)
{
    bool taken = false;
    int ret = -1;
    for (uint32_t uid = 0; uid <= KO_UID_MAX; ++uid) {
        if (!(inner.owners & (1u << uid)))
            continue;
        const int rc = m.module_lanes[uid].post(uid, method, text);
        if (rc >= 0)
            taken = true;
        else
            ret = rc;
    }
    return taken ? 0 : ret;
}

// A module's answer to a daemon request goes out under the daemon's id, once, and only on the
// connection that asked: after a drop the daemon may have given that id to a request of the
// connection open now. The first answer takes the request's entry, so the map holds only requests
// still waiting; an answer under an id of the link's range that no waiting request holds (a second
// answer, or one given after its entry expired) is dropped. An answer whose id the link never gave
// goes out as it is. False when the answer must not go out.
bool restore_daemon_id(Module &m, json_object *obj, const char *user_name, std::string *text)
{
    int32_t id;
    if (!exact_id(obj, &id) || id < kDaemonRequestIdFirst)
        return true;
    IdNode node;
    if (!m.asked.take(id, &node)) {
        KO_LOGW(kModule, "answer of module %s to id %d dropped: no request waits for it\n", user_name, id);
        return false;
    }
    if (!connection_open(m, node.connection)) {
        if (m.stale_logged != node.connection) {
            KO_LOGW(kModule, "answer of module %s to id %lld dropped: the daemon connection that asked has ended\n",
                    user_name, static_cast<long long>(node.old_id));
            m.stale_logged = node.connection;
        }
        return false;
    }
    *text = swap_id(obj, *text, node.old_id);
    return true;
}

// A reply to a module's own request. The answers to the local queries (state, time, device id) keep
// their place among the daemon's local words on the SDK core's lane; every other module's replies
// go to it directly, and are never held up by its lane.
int post_reply(Module &m, uint32_t asker, const std::string &text)
{
    if (asker == KO_UID_SDK)
        return m.module_lanes[KO_UID_SDK].post(asker, "rpc.ack", text);
    return push(asker, "rpc.ack", text);
}

void handle_down(Module &m, json_object *obj, const std::string &text, uint64_t connection)
{
    m.counters.add(Counters::rpc_down);
    const char *method = string_member(obj, "method");
    const bool has_id = json_object_object_get_ex(obj, "id", nullptr);
    if (!method || (std::strstr(method, "local.") && has_id)) {
        m.counters.add(Counters::down_ack);
        int32_t id;
        if (!int_member(obj, "id", &id)) {
            KO_LOGW(kModule, "reply without id dropped: %s\n", loggable(text).c_str());
            return;
        }
        IdNode node;
        if (!m.ids.take(id, &node)) {
            KO_LOGW(kModule, "id %d not found in : %s\n", id, loggable(text).c_str());
            return;
        }
        const std::string restored = with_id(obj, node.old_id);
        KO_LOGD(kModule, "reply id %d -> %lld\n", id, static_cast<long long>(node.old_id));
        if (node.inner) {
            if (post_reply(m, static_cast<uint32_t>(std::atoi(node.user_name.c_str())), restored) < 0)
                KO_LOGE(kModule, "push rpc ack msg failure ret\n");
        } else if (m.user_lane.post(KO_UID_RPC, "rpc.user", restored) < 0) {
            KO_LOGE(kModule, "push rpc ack msg task failure ret\n");
        }
        return;
    }
    m.counters.add(Counters::down_cmd);
    KO_LOGD(kModule, "msg:%s msg_len=%d\n", loggable(text).c_str(), static_cast<int>(text.size()));
    // A request with an id goes on under an id of the link's own, which the answer brings back.
    std::string handed = text;
    int32_t link_id = 0;
    IdNode node;
    if (daemon_id(obj, &node.old_id)) {
        link_id = m.asked.next_id();
        handed = swap_id(obj, text, link_id);
        node.connection = connection;
        m.asked.insert(link_id, std::move(node), vexa_time_tick_ms());
    }
    const InnerMethod *inner = find_inner(m, method);
    int ret;
    if (!inner)
        ret = m.user_lane.post(KO_UID_RPC, "rpc.user", handed);
    else if (beside_lane(method))
        ret = push(KO_UID_ALL, method, handed);
    else
        ret = post_to_owners(m, *inner, method, handed);
    if (ret < 0) {
        KO_LOGE(kModule, "push rpc cmd msg failure, method:%s\n", method);
        if (link_id != 0)
            m.asked.take(link_id, &node);
    }
}

void handle_up(Module &m, json_object *obj, const std::string &text, const char *user_name)
{
    m.counters.add(Counters::rpc_up);
    const char *method = string_member(obj, "method");
    if (!method) {
        m.counters.add(Counters::up_ack);
        std::string answer = text;
        if (!restore_daemon_id(m, obj, user_name, &answer) || m.links[kRpc].fd < 0)
            return;
        KO_LOGD(kModule, "ACK server, msg:%s len=%d user_name:%s \n", loggable(answer).c_str(),
                static_cast<int>(answer.size()), user_name);
        send_on_link(m, kRpc, answer.data(), answer.size());
        return;
    }
    m.counters.add(Counters::up_cmd);
    const LinkId link = is_internal_method(method) ? kInternal : kRpc;
    // Each object waits only for the link that carries it.
    if (m.links[link].fd < 0)
        return;
    int32_t old_id;
    if (!int_member(obj, "id", &old_id)) {
        send_on_link(m, link, text.data(), text.size());
        return;
    }
    const int32_t new_id = m.ids.next_id();
    const std::string out = with_id(obj, new_id);
    KO_LOGD(kModule, "new id=%d, old_id=%d, user_name:%s: len=%d newmsg:%s\n", new_id, old_id, user_name,
            static_cast<int>(out.size()), loggable(out).c_str());
    IdNode node;
    node.old_id = old_id;
    node.inner = find_inner(m, method) != nullptr;
    node.user_name.assign(user_name, strnlen(user_name, kInnerNameMax));
    m.ids.insert(new_id, std::move(node), vexa_time_tick_ms());
    const int ret = send_on_link(m, link, out.data(), out.size());
    if (ret < 0)
        KO_LOGE(kModule, "send msg failure, ret=%d new id=%d, old_id=%d, user_name:%s: msg_len=%d newmsg:%s\n", ret,
                new_id, old_id, user_name, static_cast<int>(out.size()), loggable(out).c_str());
}

} // namespace

std::string loggable(const std::string &text)
{
    char buf[4096];
    return json_loggable_text(text.c_str(), buf, sizeof buf);
}

const InnerMethod *find_inner(const Module &m, const char *method)
{
    for (const auto &slot : m.inner)
        if (!slot.name.empty() && slot.name == method)
            return &slot;
    return nullptr;
}

int parse_msg(Module &m, const char *text, size_t len, Direction direction, const char *user_name,
              uint64_t connection)
{
    if (direction == kUp && !user_name) {
        KO_LOGE(kModule, "msg=%p, len=%d user_name=%p\n", static_cast<const void *>(text), static_cast<int>(len),
                static_cast<const void *>(user_name));
        return -1;
    }
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new());
    if (!tok) {
        KO_LOGE(kModule, "not enough memory\n");
        return -1;
    }
    size_t pos = 0;
    while (pos < len) {
        while (pos < len && std::isspace(static_cast<unsigned char>(text[pos])))
            ++pos;
        if (pos >= len)
            break;
        json_tokener_reset(tok.get());
        JsonPtr obj(json_tokener_parse_ex(tok.get(), text + pos, static_cast<int>(len - pos)));
        if (!obj || !json_object_is_type(obj.get(), json_type_object)) {
            KO_LOGE(kModule, "token parse error msg: %s, length: %d bytes\n",
                    loggable(std::string(text + pos, len - pos)).c_str(), static_cast<int>(len - pos));
            return pos > 0 ? static_cast<int>(pos) : -1;
        }
        const size_t used = json_tokener_get_parse_end(tok.get());
        const std::string piece(text + pos, used);
        if (direction == kDown)
            handle_down(m, obj.get(), piece, connection);
        else
            handle_up(m, obj.get(), piece, user_name);
        pos += used;
    }
    return static_cast<int>(pos);
}

} // namespace ko_rpc

// Read-only and constant rows (card, capabilities, the media description) and the lock-region and
// hotspot objects.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/ko_porting_hooks.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_api.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_family.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_handlers.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_internal.h"
#include "zel_control/log/zel_log.h"
#include "zel_db/zel_db.h"
#include "app_sdk_porting/zel_tolk_clock.h"

namespace zel_rpc {

namespace {

// Before this second the card's state is not believed: the recorder starts with a valid clock.
constexpr int64_t kLastInvalidSecond = 1546271999;
// Code written into the reply element of a GET for a card figure this device does not keep.
constexpr int kNotSupported = -4001;
constexpr int kCardAbsent = 1;

// Returns the string member `key` cut at its first NUL or at `max` characters, whichever comes
// first; a missing or non-string member gives "". For example, with `max` 7 a member "switch_on"
// comes back as "switch_". Both the hotspot set and its acceptance check use it, so they store and
// check the same text.
std::string bounded(json_object *obj, const char *key, size_t max)
{
    json_object *v = member(obj, key);
    if (!v || !json_object_is_type(v, json_type_string))
        return "";
    return std::string(json_object_get_string(v), strnlen(json_object_get_string(v), max));
}

// A reply element without a value: the card figure the phone asks for is not kept.
void not_supported(int siid, int piid, int op, char *json, int size)
{
    // Only a GET writes an element; other operations leave `json` as it was. snprintf cuts the
    // element to `size` bytes.
    if (op == SPEC_OP_GET)
        std::snprintf(json, static_cast<size_t>(size), "{\"did\" : \"%s\",\"siid\" : %d,\"piid\" : %d,\"code\" : %d}",
                      func_did, siid, piid, kNotSupported);
}

// The legal status of a lock-region text {"lock_region","legal_status"}.
bool legal_status_of(const std::string &text, int32_t *legal)
{
    // The result is whatever int_member reports for "legal_status"; a text with no such integer
    // member gives false and leaves `legal` as the caller set it.
    JsonPtr obj = parse_one(text);
    return int_member(obj.get(), "legal_status", legal);
}

constexpr size_t kHotspotText = 299;

// The hotspot object of a set, read from at most its first 299 characters; null when it is none.
JsonPtr hotspot_of(const std::string &value)
{
    // Only the first 299 characters reach the parser, so a longer value is judged by that prefix
    // alone. Anything that parses to a non-object, such as an array, is also treated as no
    // hotspot.
    JsonPtr obj = parse_one(std::string_view(value.c_str(), strnlen(value.c_str(), kHotspotText)));
    return obj && json_object_is_type(obj.get(), json_type_object) ? std::move(obj) : nullptr;
}

// Each hotspot member, the most characters of it kept, and the store key it goes to. The set
// handler and hotspot_acceptable walk this same table.
const struct {
    const char *member;
    size_t max;
    const char *key;
} kHotspotFields[] = {
    {"ap_switch", 7, "NVM.default:hotspot_switch"},
    {"ap_name", 99, "NVM.default:hotspot_name"},
    {"ap_passwd", 99, "NVM.default:hotspot_pwd"},
};

int stored_int(const char *key)
{
    std::string v;
    // A key that cannot be read gives 0, and so does stored text atoi cannot read as a number.
    return db_read(key, v, 32) ? std::atoi(v.c_str()) : 0;
}

} // namespace

SPEC_HANDLER(spec_func_ptz_camera)
{
    (void)id, (void)notify;
    // The answer is the fixed text "true", whatever is stored.
    spec_constant("true", siid, piid, op, json, size);
}

SPEC_HANDLER(spec_func_sdcard_status)
{
    (void)notify;
    // A local operation carries the card status the device reports. It is passed on as an integer
    // property change, bounded to `size` characters; a null `json` sends an empty text.
    if (op == SPEC_OP_LOCAL) {
        const std::string text(json ? json : "", json ? strnlen(json, static_cast<size_t>(size)) : 0);
        ZEL_LOGI(TAG, "notify sdcard status: %s \n", text.c_str());
        spec_property_changed(id, siid, piid, ZEL_RPC_KIND_INT, text.c_str());
        return;
    }
    if (op != SPEC_OP_GET)
        return;
    int status = kCardAbsent;
    // While the wall clock is still at or before the last invalid second, the handler answers
    // "card absent" (1) without asking the device.
    if (zel_tolk_wall_s() <= kLastInvalidSecond) {
        ZEL_LOGI(TAG, "need check time, now return SDST_NOT_EXISTS\n");
    } else {
        status = get_device_sdcard_status();
        // A failed status query, seen as a negative value, is also answered as "card absent".
        if (status < 0)
            status = kCardAbsent;
    }
    reply_value(json, size, siid, piid, std::to_string(status));
}

SPEC_HANDLER(spec_func_sd_total)
{
    (void)id, (void)notify;
    if (op != SPEC_OP_GET)
        return;
    uint64_t total = 0, used = 0, free_bytes = 0;
    // A failed capacity query answers 0 rather than leaving the reply unset.
    if (ko_storage_get_capacity(&total, &used, &free_bytes) != 0)
        total = 0;
    char text[24];
    // The total is answered in units of 1024 of what the capacity call returns; for example,
    // 4194304 is answered as 4096. Twenty-four bytes hold the largest uint64_t in decimal plus its
    // NUL.
    std::snprintf(text, sizeof text, "%" PRIu64, total / 1024);
    reply_value(json, size, siid, piid, text);
}

SPEC_HANDLER(spec_func_sd_free)
{
    (void)id, (void)notify;
    not_supported(siid, piid, op, json, size);
}

SPEC_HANDLER(spec_func_sd_used)
{
    (void)id, (void)notify;
    not_supported(siid, piid, op, json, size);
}

SPEC_HANDLER(spec_func_motor_position)
{
    (void)id, (void)notify;
    if (op != SPEC_OP_GET)
        return;
    std::string motor;
    // The stored text is answered as it stands, with no check of its form.
    db_read("NVM.IPC:motor", motor);
    reply_text(json, size, siid, piid, motor);
}

SPEC_HANDLER(spec_func_camera_capacity)
{
    (void)id, (void)notify;
    // A GET is answered with an empty text.
    if (op == SPEC_OP_GET)
        reply_text(json, size, siid, piid, "");
}

SPEC_HANDLER(spec_func_get_capacity)
{
    (void)id, (void)notify;
    std::string hid;
    db_read("ROM.hid", hid, 64);
    // The answer depends on the start of the hid: "900303…" answers "7" and "900202…" answers "5".
    // Any other hid writes nothing into the reply.
    if (hid.rfind("900303", 0) == 0)
        spec_constant("7", siid, piid, op, json, size);
    else if (hid.rfind("900202", 0) == 0)
        spec_constant("5", siid, piid, op, json, size);
}

// Defines a handler that answers its fixed value through spec_constant and ignores the id and the
// notify flag.
#define SPEC_CONSTANT(name, value)                                                                            \
    SPEC_HANDLER(name)                                                                                        \
    {                                                                                                         \
        (void)id, (void)notify;                                                                               \
        spec_constant(value, siid, piid, op, json, size);                                                     \
    }

SPEC_CONSTANT(spec_func_google_stream_status, "1")
SPEC_CONSTANT(spec_func_alexa_stream_status, "1")
SPEC_CONSTANT(spec_func_talk_mode, "0")
SPEC_CONSTANT(spec_func_audio_codec, "2")
SPEC_CONSTANT(spec_func_audio_bit_width, "1")
SPEC_CONSTANT(spec_func_video_codec, "1")
SPEC_CONSTANT(spec_func_audio_smp_rate, "1")
SPEC_CONSTANT(spec_func_audio_channel, "0")
SPEC_CONSTANT(spec_func_talk_codec, "2")
SPEC_CONSTANT(spec_func_distortion_crt_osdx, "0.250000")
SPEC_CONSTANT(spec_func_distortion_crt_osdy, "0.044000")
// The current resolution is none of 360, 480, 720, 1080, 1296, 1440, 1620: the index past the list.
SPEC_CONSTANT(spec_func_resolution_types, "7")

bool lock_region_acceptable(const char *json, int size)
{
    int32_t legal = 0;
    // A lock-region set is taken only when it carries an integer legal_status; the value itself is
    // not kept here.
    return legal_status_of(value_text(json, size), &legal);
}

SPEC_HANDLER(spec_func_lock_region)
{
    (void)id;
    if (op == SPEC_OP_GET) {
        // The longest possible text, with both integers at ten digits and a sign, is 54
        // characters, so 64 bytes never truncate it.
        char text[64];
        std::snprintf(text, sizeof text, "{\"lock_region\":%d,\"legal_status\":%d}", stored_int("ROM.lock_region"),
                      stored_int("NVM.default:legal_status"));
        reply_value(json, size, siid, piid, text);
        return;
    }
    if (op != SPEC_OP_SET)
        return;
    const std::string text = value_text(json, size);
    int32_t legal = 0;
    // A set without a legal_status is logged and nothing is stored or reported.
    if (!legal_status_of(text, &legal)) {
        ZEL_LOGE(TAG, " lock region value without legal_status: %s \n", text.c_str());
        return;
    }
    // Only legal_status is stored; lock_region comes from the read-only ROM key. The whole text
    // the phone sent is reported back, quoted, and only after the write succeeds.
    if (db_write("NVM.default:legal_status", std::to_string(legal), true))
        step_report(siid, piid, ZEL_RPC_KIND_JSON, quoted(text), notify);
}

SPEC_HANDLER(spec_func_hotspot)
{
    (void)id;
    if (op == SPEC_OP_GET) {
        std::string eth, sw, name, pwd;
        db_read("RAM.default:eth0_status", eth, 16);
        db_read("NVM.default:hotspot_switch", sw, 8);
        db_read("NVM.default:hotspot_name", name, 100);
        db_read("NVM.default:hotspot_pwd", pwd, 100);
        JsonPtr obj(json_object_new_object());
        // Hotspot switching is offered ("1") when the wired link status is empty or starts with
        // '0'; any other status answers "0".
        json_object_object_add(obj.get(), "switch_enable", json_object_new_string(eth.empty() || eth[0] == '0' ? "1" : "0"));
        json_object_object_add(obj.get(), "ap_switch", json_object_new_string(sw.c_str()));
        json_object_object_add(obj.get(), "ap_name", json_object_new_string(name.c_str()));
        json_object_object_add(obj.get(), "ap_passwd", json_object_new_string(pwd.c_str()));
        reply_value(json, size, siid, piid, to_text(obj.get()));
        return;
    }
    if (op != SPEC_OP_SET)
        return;
    std::string text = value_text(json, size);
    // The text is cut to the same 299 characters hotspot_of parses, so the text reported back is
    // the text that was judged.
    text.resize(strnlen(text.c_str(), kHotspotText));
    JsonPtr obj = hotspot_of(text);
    if (!obj) {
        // A value that is not an object stores nothing and is reported back as plain string text.
        step_report(siid, piid, ZEL_RPC_KIND_STRING, text, notify);
        return;
    }
    // The fields are written without syncing, in table order. A failed write stops the loop,
    // keeping the fields already written, and sends no report.
    for (const auto &field : kHotspotFields)
        if (!db_write(field.key, bounded(obj.get(), field.member, field.max), false))
            return;
    // A single sync follows all three writes. If it fails, only a warning is logged and the set is
    // still reported as taken.
    if (zel_api_db_sync() != 0)
        ZEL_LOGW(TAG, " hotspot is held but not saved yet\n");
    step_report(siid, piid, ZEL_RPC_KIND_JSON, quoted(text), notify);
}

// The sets that would store nothing (no object), or only part of it, are refused.
bool hotspot_acceptable(const char *json, int size)
{
    JsonPtr obj = hotspot_of(value_text(json, size));
    if (!obj)
        return false;
    // Every field, even one the object lacks (which gives ""), must be storable for the set to be
    // taken.
    for (const auto &field : kHotspotFields)
        if (!storable(bounded(obj.get(), field.member, field.max)))
            return false;
    return true;
}

} // namespace zel_rpc

// The property families and the settings and JSON helpers they share.
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_family.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_internal.h"
#include "zel_control/log/zel_log.h"
#include "zel_db/zel_db.h"

namespace zel_rpc {

namespace {

// Looks up the "value" member of an already parsed element. Every caller keeps the element in a
// named JsonPtr while it uses the result, so the member is read while its parent is still alive.
json_object *value_of(const JsonPtr &element)
{
    return member(element.get(), "value");
}

// A null buffer or a size of zero or less gives null without parsing. strnlen stops the view at
// the first NUL within `size`, so a 4096-byte reply buffer holding `{"value":1}` parses only those
// 11 characters.
JsonPtr element_of(const char *json, int size)
{
    if (!json || size <= 0)
        return nullptr;
    return parse_one(std::string_view(json, strnlen(json, static_cast<size_t>(size))));
}


// Tells whether a step letter ('W', 'R' or 'D') appears anywhere in a row's order string. `order`
// must be non-null and NUL-terminated.
bool has_step(const char *order, char step)
{
    return std::strchr(order, step) != nullptr;
}

// True only when the text parses to a JSON object. An array, a number, a string or unparsable text
// gives false.
bool is_object_text(const std::string &text)
{
    JsonPtr obj = parse_one(text);
    return obj && json_object_is_type(obj.get(), json_type_object);
}

// A pulled element's value as `type` (an integer or a boolean): from its text (decimal, or "true" and
// "false"), or with `typed` a value of that type itself; null when it is neither.
JsonPtr pulled_as(const char *json, int size, json_type type, bool typed)
{
    JsonPtr e = element_of(json, size);
    json_object *v = value_of(e);
    // With `typed`, a value that already has the wanted type is returned with json_object_get
    // raising its reference count, so it outlives `e`, which is freed on return.
    if (v && typed && json_object_is_type(v, type))
        return JsonPtr(json_object_get(v));
    // Otherwise only a JSON string is converted. For the int type, "42" gives 42 and "true" gives
    // null because parse_int fails. For the boolean type, "yes" gives null.
    if (!v || !json_object_is_type(v, json_type_string))
        return nullptr;
    const std::string text = json_object_get_string(v);
    int number = 0;
    if (type == json_type_boolean && (text == "true" || text == "false"))
        return JsonPtr(json_object_new_boolean(text == "true"));
    if (type == json_type_int && parse_int(text, &number))
        return JsonPtr(json_object_new_int(number));
    return nullptr;
}

} // namespace

// Three conditions must all hold. The size must be at most kStoredBytes - 1 = 1536 so the value
// reads back whole with its terminator. strlen must equal size, which refuses an embedded NUL
// ("a\0b" has size 3 but strlen 1). The store's own check must return exactly 1.
bool storable(const std::string &text)
{
    return text.size() <= kStoredBytes - 1 && std::strlen(text.c_str()) == text.size() &&
           zel_api_db_value_storable(text.c_str(), static_cast<int>(text.size())) == 1;
}

// Parses in base 10, and the whole text must be consumed. "12" and "+7" pass, "12a" and "" fail.
// strtol skips leading spaces, so " 12" passes. On failure `*out` is left untouched.
bool parse_int(const std::string &text, int *out)
{
    if (text.empty())
        return false;
    // strtol sets errno only on overflow, so errno is cleared first. Otherwise a stale error would
    // refuse a valid number. "3000000000" is refused either through errno or through the INT32
    // bounds, depending on the width of long.
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Gives null unless the text is exactly one JSON array, so "{}" and "[1" both give null.
JsonPtr array_of(const std::string &text)
{
    JsonPtr a = parse_one(text);
    return a && json_object_is_type(a.get(), json_type_array) ? std::move(a) : nullptr;
}

bool db_read(const char *key, std::string &out, int size)
{
    // The buffer is filled with `size` zero bytes before the store writes into it. The length is
    // then cut at the first NUL within size - 1 bytes, so the last byte always stays a terminator.
    // On failure `out` is left empty.
    out.assign(static_cast<size_t>(size), '\0');
    const int ret = zel_api_db_get_value(key, out.data(), size);
    out.resize(ret == 0 ? strnlen(out.c_str(), static_cast<size_t>(size) - 1) : 0);
    return ret == 0;
}

bool db_write(const char *key, const std::string &value, bool persist)
{
    // The value is taken once the store holds it; a save that fails leaves it held for the next save.
    const int ret = zel_api_db_set_value(key, value.c_str(), static_cast<int>(value.size()), 0);
    if (ret != 0) {
        ZEL_LOGE(TAG, " set db value error %s ret=%d\n", key, ret);
        return false;
    }
    // Only `persist` asks for a save. A failed save still returns true, so run_steps goes on to
    // its report and device steps.
    if (persist && zel_api_db_sync() != 0)
        ZEL_LOGW(TAG, " %s is held but not saved yet\n", key);
    return true;
}

// Gives false for a missing element, for a value that is not a JSON boolean (the string "true"
// included), and for false itself.
bool value_bool(const char *json, int size)
{
    JsonPtr e = element_of(json, size);
    json_object *v = value_of(e);
    return v && json_object_is_type(v, json_type_boolean) && json_object_get_boolean(v);
}

// Anything other than a JSON integer gives 0, so the string "5" cannot be told apart from a real 0
// here.
int value_int(const char *json, int size)
{
    JsonPtr e = element_of(json, size);
    json_object *v = value_of(e);
    return v && json_object_is_type(v, json_type_int) ? json_object_get_int(v) : 0;
}

std::string value_text(const char *json, int size)
{
    std::string out;
    value_string(json, size, out);
    return out;
}

// `out` is cleared first, so it is empty on every false return. The length comes from
// json_object_get_string_len, so embedded NUL bytes are kept; spec_text checks for them with
// strlen.
bool value_string(const char *json, int size, std::string &out)
{
    JsonPtr e = element_of(json, size);
    json_object *v = value_of(e);
    out.clear();
    if (!v || !json_object_is_type(v, json_type_string))
        return false;
    out.assign(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    return true;
}

bool int_of(int op, const char *json, int size, bool (*valid)(int), int *value, bool *notify, bool typed)
{
    // A set takes value_int as it is: a non-integer becomes 0, `valid` is not consulted, and
    // `notify` is left as passed.
    if (op == SPEC_OP_SET) {
        *value = value_int(json, size);
        return true;
    }
    // Any op other than set or pulled leaves `v` null and returns false. Example: pulled
    // {"value":"30"} with `valid` accepting 0..60 gives 30 and clears notify.
    JsonPtr v = op == SPEC_OP_PULLED ? pulled_as(json, size, json_type_int, typed) : nullptr;
    if (!v || (valid && !valid(json_object_get_int(v.get()))))
        return false;
    *value = json_object_get_int(v.get());
    *notify = false;
    return true;
}

bool bool_of(int op, const char *json, int size, bool *on, bool *notify, bool typed)
{
    // The pulled value is converted before branching. For any op other than set or pulled, `*on`
    // is left unchanged.
    JsonPtr v = op == SPEC_OP_PULLED ? pulled_as(json, size, json_type_boolean, typed) : nullptr;
    if (op == SPEC_OP_SET)
        *on = value_bool(json, size);
    else if (v)
        *on = json_object_get_boolean(v.get());
    else
        return false;
    *notify = *notify && op == SPEC_OP_SET;
    return true;
}

void reply_value(char *json, int size, int siid, int piid, const std::string &value)
{
    // `value` is placed as raw JSON text, so it must already be valid JSON, such as "true", "42"
    // or an object text.
    spec_reply_element(json, size, siid, piid, value.c_str());
}

void reply_text(char *json, int size, int siid, int piid, const std::string &text)
{
    zel_rpc_json_to_value_string(json, size, func_did, siid, piid, text.c_str());
}

bool step_write(const char *key, const std::string &stored)
{
    // Every W step saves at once; there is no unsaved variant of this step.
    return db_write(key, stored, true);
}

void step_report(int siid, int piid, int kind, const std::string &report, bool notify)
{
    // Nothing is reported unless notify is set; get_notify_id supplies the id of each report.
    if (notify)
        spec_property_changed(get_notify_id(), siid, piid, kind, report.c_str());
}

bool unchanged(const char *key, const std::string &stored)
{
    std::string old;
    // A failed read counts as a change, so the first write of an absent key goes ahead. The
    // comparison is of exact text, so stored "01" differs from "1".
    if (!db_read(key, old) || old != stored)
        return false;
    ZEL_LOGI(TAG, "set value equal db value,don`t set db \n");
    return true;
}

bool valid_day_time(const char *text)
{
    int h = -1, m = -1, s = 0, end = 0;
    const size_t len = std::strlen(text);
    // H:M:S is tried first, then H:M. %n records how many characters were consumed, so trailing
    // text is refused. "7:05" and "07:05:09" pass; "24:00", "7:60" and "7:05x" fail.
    if (std::sscanf(text, "%d:%d:%d%n", &h, &m, &s, &end) != 3) {
        // end and s are reset so that a partial first match leaves no stale values before the H:M
        // attempt.
        end = 0;
        s = 0;
        if (std::sscanf(text, "%d:%d%n", &h, &m, &end) != 2)
            return false;
    }
    return static_cast<size_t>(end) == len && h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 59;
}

// A value of another type, or an empty text, changes nothing and is not refused.
bool day_time_acceptable(const char *json, int size)
{
    std::string text;
    // Example: "25:00" is refused, while {"value":5} and {"value":""} are accepted.
    return !value_string(json, size, text) || text.empty() || valid_day_time(text.c_str());
}

bool object_acceptable(const char *json, int size)
{
    std::string text;
    // A non-empty text must be both a JSON object and storable; "[1]" is refused even though it
    // would be storable.
    return !value_string(json, size, text) || text.empty() || (is_object_text(text) && storable(text));
}

bool text_acceptable(const char *json, int size)
{
    std::string text;
    return !value_string(json, size, text) || storable(text);
}

void spec_bool(const BoolRow &row, int siid, int piid, int op, char *json, int size, bool notify)
{
    std::string stored;
    if (op == SPEC_OP_GET) {
        // When the key is missing and the row has an `absent` default, that default is written
        // without a save and used for the reply. Only stored "1" replies true, so a key that is
        // absent with no default replies false.
        if (!db_read(row.key, stored) && row.absent) {
            db_write(row.key, row.absent, false);
            stored = row.absent;
        }
        reply_value(json, size, siid, piid, stored == "1" ? "true" : "false");
        return;
    }
    // A value pulled from the cloud is put in force as a set would, without a report.
    bool on = false;
    // A pulled value is dropped unless the row reads pulled values as sets or its order contains a
    // write step.
    if ((op == SPEC_OP_PULLED && !row.pulled_as_set && !has_step(row.order, 'W')) ||
        !bool_of(op, json, size, &on, &notify, row.pulled_as_set))
        return;
    stored = on ? "1" : "0";
    auto device = [&] {
        if (row.device)
            row.device(on ? 1 : 0);
    };
    // When the new value equals the stored one, nothing is written or reported. With
    // device_always, the device is still called with the value.
    if (row.compare && unchanged(row.key, stored)) {
        if (row.device_always)
            device();
        return;
    }
    // The same "1" or "0" text is both the value written and the reported value.
    run_steps(row.order, row.key, stored, siid, piid, ZEL_RPC_KIND_BOOL, stored, notify, device);
}

void spec_int(const IntRow &row, int siid, int piid, int op, char *json, int size, bool notify)
{
    std::string stored;
    if (op == SPEC_OP_GET) {
        db_read(row.key, stored);
        // atoi turns an absent or non-numeric stored text into a reply of 0.
        reply_value(json, size, siid, piid, std::to_string(std::atoi(stored.c_str())));
        return;
    }
    int value = 0;
    // int_of is called without `valid` and untyped, so a pulled value must be decimal text.
    // row.valid is then applied to sets and pulled values alike.
    if (!int_of(op, json, size, nullptr, &value, &notify))
        return;
    if (row.valid && !row.valid(value)) {
        ZEL_LOGE(TAG, " %s: value %d refused \n", row.key, value);
        return;
    }
    stored = std::to_string(value);
    std::string old;
    // With numeric_compare, stored "007" equals 7; the text comparison would treat them as
    // different. A failed read is never equal.
    const bool equal = row.numeric_compare ? db_read(row.key, old) && std::atoi(old.c_str()) == value
                                           : unchanged(row.key, stored);
    if (equal) {
        // The log is written here only on the numeric path, because unchanged logs for itself.
        if (row.numeric_compare)
            ZEL_LOGI(TAG, "set value equal db value,don`t set db \n");
        return;
    }
    run_steps(row.order, row.key, stored, siid, piid, ZEL_RPC_KIND_INT, stored, notify, [&] {
        if (row.device)
            row.device(value);
    });
}

void spec_text(const TextRow &row, int siid, int piid, int op, char *json, int size, bool notify)
{
    std::string text;
    if (op == SPEC_OP_GET) {
        db_read(row.key, text);
        reply_text(json, size, siid, piid, text);
        return;
    }
    if (op != SPEC_OP_SET && op != SPEC_OP_PULLED)
        return;
    // A non-string value, empty text, or text with an embedded NUL ends the call without any
    // change.
    if (!value_string(json, size, text) || text.empty() || std::strlen(text.c_str()) != text.size()) {
        ZEL_LOGI(TAG, "set value equal db value,don`t set db \n");
        return;
    }
    if (row.valid && !row.valid(text.c_str())) {
        ZEL_LOGE(TAG, " %s: value %s refused \n", row.key, text.c_str());
        return;
    }
    if (unchanged(row.key, text))
        return;
    // Pulled values are never reported; only a set with notify reports.
    run_steps(row.order, row.key, text, siid, piid, ZEL_RPC_KIND_STRING, text, notify && op == SPEC_OP_SET, [&] {
        if (row.device)
            row.device(text.c_str());
    });
}

void spec_object(const ObjectRow &row, int siid, int piid, int op, char *json, int size, bool notify)
{
    std::string text;
    if (op == SPEC_OP_GET) {
        if (!db_read(row.key, text) && row.absent) {
            db_write(row.key, row.absent, false);
            text = row.absent;
        }
        // A stored text that is not an object is answered with the `absent` default text, or with
        // null when there is none.
        reply_value(json, size, siid, piid, is_object_text(text) ? text : row.absent ? row.absent : "null");
        return;
    }
    if (op != SPEC_OP_SET && op != SPEC_OP_PULLED)
        return;
    if (!value_string(json, size, text) || text.empty())
        return;
    if (!is_object_text(text))
        ZEL_LOGE(TAG, " %s: value is not a JSON object \n", row.key);
    else if (!db_write(row.key, text, op == SPEC_OP_SET))
        return;
    if (op == SPEC_OP_SET)
        step_report(siid, piid, ZEL_RPC_KIND_JSON, quoted(text), notify);
}

void spec_constant(const char *value, int siid, int piid, int op, char *json, int size)
{
    // `value` is placed as raw JSON, so a text constant must carry its own quotes.
    if (op == SPEC_OP_GET)
        reply_value(json, size, siid, piid, value);
}

} // namespace zel_rpc

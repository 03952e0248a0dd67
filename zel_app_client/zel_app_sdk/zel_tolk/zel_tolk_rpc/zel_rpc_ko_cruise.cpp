// Favourite areas and cruise: the area list of the older pair (35.x) with activation, which turns
// the head, and the six area slots, active area, cruise switch and cruise configuration (23.x, 24.x).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_sdk_porting/porting_ptz.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_alarm.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_api.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_family.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_handlers.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_internal.h"
#include "zel_control/log/zel_log.h"
#include "zel_db/zel_db.h"

namespace zel_rpc {

namespace {

// The older pair keeps its whole list under this one key; the six slots use separate keys from
// slot_key.
constexpr const char *kAreaList = "NVM.default.FAV_AREA";
constexpr const char *kActive = "NVM.FAV_AREA:active_fav_area";
constexpr const char *kCruiseConfig = "NVM.ko_cruise:config";
// Limits both the list read back and a set's text: a set is acceptable under 1024 bytes, and its
// text is cut to 1023 characters.
constexpr int kListBytes = 1024;
constexpr int kFirstSlot = 1;
constexpr int kLastSlot = kLastFavouriteSlot;
// Passed to set_motion_event_ignore_time before each turn to an area.
constexpr int kTurnIgnoreSecs = 35;
// Codes given to send_if_event2ko.
enum { kEventAreaReached = 10, kEventAreaMoved = 11 };

// A switch row with no device call.
const BoolRow kCruiseSwitch{"NVM.ko_cruise:switch", "WR", nullptr, true, true};

// Slot 3, for example, maps to "NVM.FAV_AREA:idx3".
std::string slot_key(int idx)
{
    return "NVM.FAV_AREA:idx" + std::to_string(idx);
}

// "[x,y]" with both numbers.
bool parse_pos(const char *text, int *x, int *y)
{
    // sscanf returns 2 even when the closing bracket is missing. %n is only reached past the ']',
    // so end > 0 is what requires it: "[10,20]" gives end 7, while "[10,20" leaves end 0 and
    // fails. Text after the bracket is not checked.
    int end = 0;
    return std::sscanf(text, "[%d,%d]%n", x, y, &end) == 2 && end > 0;
}

// pos must be a JSON string; at most 63 of its characters are parsed.
bool area_pos(json_object *area, int *x, int *y)
{
    json_object *pos = member(area, "pos");
    if (!pos || !json_object_is_type(pos, json_type_string))
        return false;
    const std::string text(json_object_get_string(pos), strnlen(json_object_get_string(pos), 63));
    return parse_pos(text.c_str(), x, y);
}

// A text atoi cannot read, including an empty one, gives 0.
int stored_active()
{
    std::string v;
    db_read(kActive, v, kStoredBytes);
    return std::atoi(v.c_str());
}

// The area list's elements, each an object with an integer idx in 1..6 whose text the store keeps;
// false when any is not.
bool slots_of(json_object *list)
{
    // An empty array passes. Two areas with the same idx both pass, and store_slots then keeps the
    // later one.
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object *area = json_object_array_get_idx(list, i);
        int32_t idx = 0;
        if (!int_member(area, "idx", &idx) || idx < kFirstSlot || idx > kLastSlot || !storable(to_text(area)))
            return false;
    }
    return true;
}

// Stores the areas of `list` in their slots and empties the others, saved as one change. A slot the
// store refuses puts every slot back as it was: the list is then not taken.
bool store_slots(json_object *list)
{
    // Sized kLastSlot + 1 so slots 1 to 6 index directly; entry 0 is never used.
    std::string old[kLastSlot + 1];
    bool had[kLastSlot + 1] = {};
    std::string fresh[kLastSlot + 1];
    bool listed[kLastSlot + 1] = {};
    for (int idx = kFirstSlot; idx <= kLastSlot; ++idx)
        had[idx] = db_read(slot_key(idx).c_str(), old[idx], kStoredBytes);
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object *area = json_object_array_get_idx(list, i);
        int32_t idx = 0;
        // No check here: the list must already have passed slots_of, or idx could fall outside the
        // arrays.
        int_member(area, "idx", &idx);
        fresh[idx] = to_text(area);
        listed[idx] = true;
    }
    bool taken = true;
    // Stops at the first refused write, leaving `taken` false.
    for (int idx = kFirstSlot; idx <= kLastSlot && taken; ++idx)
        taken = !listed[idx] || db_write(slot_key(idx).c_str(), fresh[idx], false);
    // When taken, unlisted slots are emptied. When not, every listed slot is put back, and a slot
    // that held nothing is unset. For example, with slots 1 and 3 listed and slot 3 refused, both
    // return to their old texts while 2, 4, 5 and 6 are untouched.
    for (int idx = kFirstSlot; idx <= kLastSlot; ++idx) {
        if (taken ? listed[idx] : !listed[idx])
            continue;
        if (taken || !had[idx])
            zel_api_db_unset_value(slot_key(idx).c_str(), 0);
        else
            db_write(slot_key(idx).c_str(), old[idx], false);
    }
    // The writes above skip saving and are saved here once; a failed save is only logged and does
    // not change the result.
    if (zel_api_db_sync() != 0)
        ZEL_LOGW(TAG, " favourite areas are held but not saved yet \n");
    return taken;
}

// The older pair's area list as a set gives it: the "value" text up to a NUL, at most 1023 characters.
std::string area_list_text(const char *json, int size)
{
    // Cut at the first NUL and at 1023 characters: a 1500-character value keeps 1023.
    std::string text = value_text(json, size);
    text.resize(strnlen(text.c_str(), kListBytes - 1));
    return text;
}

// The slot list in `text`, or null when it is no array of areas with an idx in 1..6.
JsonPtr slot_list(const std::string &text)
{
    // Null when array_of gives none or any element fails slots_of.
    JsonPtr list = array_of(text);
    return list && slots_of(list.get()) ? std::move(list) : nullptr;
}

// Turns to the area `active` of the list, after telling that the head stands on a misplaced area.
void activate(json_object *list, int active)
{
    // The head position defaults to 0,0 both when the motor key cannot be read and when it holds
    // no "[x,y]".
    std::string motor;
    int mx = 0, my = 0;
    if (db_read("NVM.IPC:motor", motor, 32) && !parse_pos(motor.c_str(), &mx, &my))
        mx = my = 0;
    const size_t n = json_object_array_length(list);
    // Sends the moved event at most once: the loop stops at the first area at the head's position
    // whose idx differs from its place in the array.
    for (size_t i = 0; i < n; ++i) {
        json_object *area = json_object_array_get_idx(list, i);
        int32_t idx = 0;
        int x, y;
        if (area_pos(area, &x, &y) && x == mx && y == my && int_member(area, "idx", &idx) &&
            idx != static_cast<int32_t>(i)) {
            send_if_event2ko(kEventAreaMoved);
            break;
        }
    }
    // Only the first area whose idx equals `active` is used; with none, nothing moves or is
    // stored.
    for (size_t i = 0; i < n; ++i) {
        json_object *area = json_object_array_get_idx(list, i);
        int32_t idx = 0;
        if (!int_member(area, "idx", &idx) || idx != active)
            continue;
        int x, y;
        if (!area_pos(area, &x, &y)) {
            ZEL_LOGE(TAG, " area %d has no position of two numbers \n", active);
            return;
        }
        std::printf("active[%d],postion[[%d,%d]],x[%d] y[%d]\n", active, x, y, x, y);
        set_motion_event_ignore_time(kTurnIgnoreSecs);
        ptz_control_goto_point(x, y);
        // The active area is stored after the move is asked, whatever ptz_control_goto_point
        // returns. The reached event follows only a successful write.
        if (db_write(kActive, std::to_string(active), true))
            send_if_event2ko(kEventAreaReached);
        return;
    }
}

} // namespace

// The list is stored as json-c writes it and read back with 1024 bytes.
bool fav_area_list_acceptable(const char *json, int size)
{
    // The raw text and json-c's rewrite of it are both held under 1024 bytes, since the rewrite is
    // what is stored and read back.
    const std::string text = value_text(json, size);
    JsonPtr list = text.size() < kListBytes ? array_of(text) : nullptr;
    if (!list)
        return false;
    const std::string stored = to_text(list.get());
    return stored.size() < kListBytes && storable(stored);
}

// A value that is not a string passes here; only a string must be a valid slot list.
bool fav_area_slots_acceptable(const char *json, int size)
{
    std::string text;
    return !value_string(json, size, text) || slot_list(text) != nullptr;
}

SPEC_HANDLER(spec_func_fav_area)
{
    (void)id;
    std::string text;
    if (op == SPEC_OP_GET) {
        db_read(kAreaList, text, kListBytes);
        std::printf("get fav area:%s\n", text.c_str());
        reply_text(json, size, siid, piid, text);
        return;
    }
    if (op != SPEC_OP_SET)
        return;
    // There is no unchanged check, so every parsable set is written and reported. It is stored in
    // json-c's form, not as sent.
    text = area_list_text(json, size);
    std::printf("set fav area:%s\n", text.c_str());
    JsonPtr list = array_of(text);
    if (!list)
        return;
    const std::string stored = to_text(list.get());
    if (db_write(kAreaList, stored, true))
        step_report(siid, piid, ZEL_RPC_KIND_JSON, quoted(stored), notify);
}

SPEC_HANDLER(spec_func_active_fav_area)
{
    if (op == SPEC_OP_GET) {
        reply_value(json, size, siid, piid, std::to_string(stored_active()));
        return;
    }
    // A local request reports the stored value under the request's id, without a reply.
    if (op == SPEC_OP_LOCAL) {
        spec_property_changed(id, siid, piid, ZEL_RPC_KIND_INT, std::to_string(stored_active()).c_str());
        return;
    }
    // A pulled value of at most three characters is stored without a report or a turn. For
    // example, "4" stores "4".
    if (op == SPEC_OP_PULLED) {
        std::string v;
        int active = 0;
        if (value_string(json, size, v) && v.size() <= 3 && parse_int(v, &active))
            db_write(kActive, std::to_string(active), true);
        return;
    }
    if (op != SPEC_OP_SET)
        return;
    // No range check here. The report carries the stored active area after any turn, so a value
    // matching no area reports the previous one.
    const int active = value_int(json, size);
    std::printf("get active: [%d]\n", active);
    std::string text;
    db_read(kAreaList, text, kListBytes);
    JsonPtr list = array_of(text);
    if (list)
        activate(list.get(), active);
    step_report(siid, piid, ZEL_RPC_KIND_INT, std::to_string(stored_active()), notify);
}

SPEC_HANDLER(spec_func_ko_fav_area_config)
{
    (void)id;
    if (op == SPEC_OP_GET) {
        // Slots are gathered in order 1 to 6; empty, unread or unparsable ones are skipped. No
        // areas answer "" rather than "[]".
        JsonPtr list(json_object_new_array());
        for (int idx = kFirstSlot; idx <= kLastSlot; ++idx) {
            std::string text;
            if (!db_read(slot_key(idx).c_str(), text, kStoredBytes) || text.empty())
                continue;
            JsonPtr obj = parse_one(text);
            if (obj)
                json_object_array_add(list.get(), obj.release());
        }
        // The text belongs to `list`, which lives until the handler returns, so it outlasts
        // reply_text.
        reply_text(json, size, siid, piid,
                   json_object_array_length(list.get()) == 0
                       ? ""
                       : json_object_to_json_string_ext(list.get(), JSON_C_TO_STRING_NOZERO));
        ZEL_LOGD(TAG, " free jarray \n");
        return;
    }
    std::string text;
    if ((op != SPEC_OP_SET && op != SPEC_OP_PULLED) || !value_string(json, size, text))
        return;
    // Checked whole before any slot changes: a bad list leaves them as they were.
    JsonPtr list = slot_list(text);
    if (!list || !store_slots(list.get())) {
        ZEL_LOGE(TAG, " favourite areas refused: %s \n", text.c_str());
        return;
    }
    ZEL_LOGD(TAG, " begin free json\n");
    // Reports the text as sent, not json-c's rewrite, and every valid list is reported even when
    // unchanged.
    step_report(siid, piid, ZEL_RPC_KIND_JSON, quoted(text), notify);
}

SPEC_HANDLER(spec_func_ko_fav_area_active)
{
    (void)id;
    if (op == SPEC_OP_GET) {
        reply_value(json, size, siid, piid, std::to_string(stored_active()));
        return;
    }
    int active = 0;
    // nullptr means no check, so any integer is taken.
    if (!int_of(op, json, size, nullptr, &active, &notify, true))
        return;
    const std::string text = std::to_string(active);
    // An unchanged value is still reported; only a failed write stops the report.
    if (!unchanged(kActive, text) && !db_write(kActive, text, true))
        return;
    step_report(siid, piid, ZEL_RPC_KIND_INT, text, notify);
}

SPEC_HANDLER(spec_func_ko_cruise_switch)
{
    (void)id;
    ZEL_LOGD(TAG, " enter \n");
    spec_bool(kCruiseSwitch, siid, piid, op, json, size, notify);
}

SPEC_HANDLER(spec_func_ko_cruise_config)
{
    (void)id;
    ZEL_LOGD(TAG, " enter \n");
    std::string text;
    if (op == SPEC_OP_GET) {
        // The text is read with at most kStoredBytes.
        db_read(kCruiseConfig, text, kStoredBytes);
        ZEL_LOGD(TAG, " db_value = %s \n", text.c_str());
        reply_text(json, size, siid, piid, text);
        return;
    }
    if (op != SPEC_OP_SET && op != SPEC_OP_PULLED)
        return;
    // An empty text or one equal to the stored config writes and reports nothing.
    if (!value_string(json, size, text) || text.empty() || unchanged(kCruiseConfig, text))
        return;
    if (db_write(kCruiseConfig, text, true))
        step_report(siid, piid, ZEL_RPC_KIND_JSON, quoted(text), notify);
}

} // namespace zel_rpc

// The smart-care rows: the key-area switch, areas, mode and the two schedule slots.
#include <cstdio>

#include "zel_app_sdk/zel_tolk/zel_tolk_api.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_smart_care.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_family.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_handlers.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_internal.h"
#include "zel_control/log/zel_log.h"
#include "zel_db/zel_db.h"

namespace zel_rpc {

namespace {

// The number of schedule slots, with idx 0 and 1 valid.
constexpr int kSlots = 2;

// The row spec_bool works from for the key-area switch, stored under NVM.ALARM:smart_care_switch
// and applied through set_key_area_switch.
const BoolRow kSwitch{"NVM.ALARM:smart_care_switch", "WDR", set_key_area_switch, false, true};

std::string slot_key(int idx)
{
    // For example, idx 1 gives "NVM.ALARM:smart_care_config1".
    return "NVM.ALARM:smart_care_config" + std::to_string(idx);
}

// Every "start" and "end" text of a slot's clocks is a time of day.
bool clock_times_acceptable(json_object *slot)
{
    json_object *clocks = member(slot, "clock");
    // A slot without a "clock" array has nothing to check and is accepted.
    if (!clocks || !json_object_is_type(clocks, json_type_array))
        return true;
    for (size_t i = 0; i < json_object_array_length(clocks); ++i) {
        for (const char *name : {"start", "end"}) {
            json_object *time = member(json_object_array_get_idx(clocks, i), name);
            int32_t hour, minute;
            // A missing or non-string start or end is passed over. Only a string that
            // smart_care_parse_time rejects fails the slot.
            if (time && json_object_is_type(time, json_type_string) &&
                smart_care_parse_time(json_object_get_string(time), &hour, &minute) != 0)
                return false;
        }
    }
    return true;
}

} // namespace

bool smart_care_area_acceptable(const char *json, int size)
{
    std::string text;
    // A value that is not a string is let through, since the handler then ignores it. A string
    // must parse to an array and be storable.
    return !value_string(json, size, text) || (array_of(text) != nullptr && storable(text));
}

bool smart_care_period_acceptable(const char *json, int size)
{
    std::string text;
    if (!value_string(json, size, text))
        return true;
    JsonPtr list = array_of(text);
    if (!list)
        return false;
    for (size_t i = 0; i < json_object_array_length(list.get()); ++i) {
        int32_t idx = -1;
        json_object *slot = json_object_array_get_idx(list.get(), i);
        // Each element must have idx 0 or 1, valid clock times and storable text, or the whole set
        // is refused. The handler, by contrast, only skips an element with a bad idx.
        if (!int_member(slot, "idx", &idx) || idx < 0 || idx >= kSlots || !clock_times_acceptable(slot) ||
            !storable(to_text(slot)))
            return false;
    }
    return true;
}

SPEC_INSTANCE(spec_func_smart_care_switch, spec_bool, kSwitch)

SPEC_HANDLER(spec_func_smart_care_area)
{
    (void)id;
    constexpr const char *kKey = "NVM.ALARM:smart_care_area";
    std::string text;
    if (op == SPEC_OP_GET) {
        db_read(kKey, text);
        reply_text(json, size, siid, piid, text);
        return;
    }
    // Only a SET or PULLED string that differs from the stored text goes further.
    if ((op != SPEC_OP_SET && op != SPEC_OP_PULLED) || !value_string(json, size, text) || unchanged(kKey, text))
        return;
    JsonPtr areas = array_of(text);
    if (!areas) {
        ZEL_LOGE(TAG, " smart care area is not an array: %s \n", text.c_str());
        return;
    }
    for (size_t i = 0; i < json_object_array_length(areas.get()); ++i) {
        json_object *area = member(json_object_array_get_idx(areas.get(), i), "area");
        int x1, y1, x2, y2;
        // Each "area" string of the form "[x1,y1],[x2,y2]" is applied; for example,
        // "[10,20],[300,400]" calls set_key_area(10,20,300,400). Elements that do not match are
        // skipped, yet the whole text is still stored.
        if (area && json_object_is_type(area, json_type_string) &&
            std::sscanf(json_object_get_string(area), "[%d,%d],[%d,%d]", &x1, &y1, &x2, &y2) == 4)
            set_key_area(x1, y1, x2, y2);
    }
    // Stored with a sync, and reported only once the write has succeeded.
    if (db_write(kKey, text, true))
        step_report(siid, piid, ZEL_RPC_KIND_JSON, quoted(text), notify);
}

SPEC_HANDLER(spec_func_smart_care_mode)
{
    (void)id;
    constexpr const char *kKey = "NVM.ALARM:smart_care_mode";
    std::string text;
    if (op == SPEC_OP_GET) {
        db_read(kKey, text);
        reply_text(json, size, siid, piid, text);
        return;
    }
    int mode = 0;
    // Anything int_of does not take stops the handler before the store is touched.
    if (!int_of(op, json, size, nullptr, &mode, &notify, true))
        return;
    text = std::to_string(mode);
    // The mode is stored before it is applied, so a failed write leaves the module as it was. The
    // sync waits until after the report.
    if (!db_write(kKey, text, false))
        return;
    set_key_area_mode(mode);
    step_report(siid, piid, ZEL_RPC_KIND_INT, text, notify);
    zel_api_db_sync();
}

// Slots 0 and 1 are the only ones the smart-care module keeps; other idx values are refused.
SPEC_HANDLER(spec_func_smart_care_period)
{
    (void)id;
    if (op == SPEC_OP_GET) {
        JsonPtr list(json_object_new_array());
        for (int idx = 0; idx < kSlots; ++idx) {
            std::string text;
            // A slot whose key cannot be read, or whose text is not a JSON object, is left out of
            // the list.
            if (!db_read(slot_key(idx).c_str(), text, kStoredBytes))
                continue;
            JsonPtr obj = parse_one(text);
            if (obj && json_object_is_type(obj.get(), json_type_object))
                json_object_array_add(list.get(), obj.release());
        }
        reply_text(json, size, siid, piid, json_object_to_json_string_ext(list.get(), JSON_C_TO_STRING_NOZERO));
        return;
    }
    std::string text;
    if ((op != SPEC_OP_SET && op != SPEC_OP_PULLED) || !value_string(json, size, text))
        return;
    JsonPtr list = array_of(text);
    if (!list) {
        ZEL_LOGE(TAG, " smart care period is not an array: %s \n", text.c_str());
        return;
    }
    bool stored = true;
    for (size_t i = 0; i < json_object_array_length(list.get()); ++i) {
        json_object *obj = json_object_array_get_idx(list.get(), i);
        int32_t idx = -1;
        // An element without a valid idx is skipped while the others are still stored. A skipped
        // element does not keep the set from being reported.
        if (!int_member(obj, "idx", &idx) || idx < 0 || idx >= kSlots) {
            ZEL_LOGE(TAG, " smart care period element %zu without an idx of 0 or 1 \n", i);
            continue;
        }
        const std::string one = to_text(obj);
        const std::string key = slot_key(idx);
        // The one-shot switch-off reads, edits and writes this key under the table lock: stored and
        // taken into the table under it too, the phone's text is never overwritten by an older one.
        pthread_mutex_t *table = g_smart_care_config.lock;
        if (table)
            pthread_mutex_lock(table);
        const bool written = db_write(key.c_str(), one, false);
        // The size passed includes the terminating NUL.
        if (written)
            dev_smart_care_config_set(idx, one.c_str(), static_cast<int>(one.size()) + 1);
        if (table)
            pthread_mutex_unlock(table);
        // A single failed write is enough to withhold the report.
        stored = stored && written;
    }
    // What the store refused is not reported as taken.
    if (stored)
        step_report(siid, piid, ZEL_RPC_KIND_JSON, quoted(text), notify);
    // One sync covers every slot written, and it runs even when nothing was stored.
    zel_api_db_sync();
}

} // namespace zel_rpc

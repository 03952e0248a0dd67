// The property, action and method tables.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_action.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_family.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_handlers.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_internal.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_table.h"
#include "zel_app_sdk/zel_tolk/zel_tolk_rpc/zel_rpc_table_test.h"

namespace {

using namespace zel_rpc;

// Read-only rows reach the default branch of value_of_type, so their elements pass the type test
// whatever they hold.
constexpr spec_value_rule_t kReadOnly{SPEC_VALUE_READ_ONLY, 0, 0, nullptr};
// Accepts only a JSON boolean, with no range and no extra check.
constexpr spec_value_rule_t kBool{SPEC_VALUE_BOOL, 0, 0, nullptr};

// Accepts a JSON integer within min..max inclusive, then runs the optional check. For example,
// ints(0, 2) refuses 3 and also the string "1".
constexpr spec_value_rule_t ints(int32_t min, int32_t max, spec_value_check check = nullptr)
{
    return {SPEC_VALUE_INT, min, max, check};
}

// Accepts any JSON string and leaves every further decision to `check`.
constexpr spec_value_rule_t text(spec_value_check check)
{
    return {SPEC_VALUE_TEXT, 0, 0, check};
}

// Every row carries the type, and range or check, of the values its sets take. Rows 32 and 60 are
// keyed by the internal pairs that the phone's 20.1 and 18.1 map onto.
constexpr spec_property_row_t spec_property_table[] = {
    {"NVM.IPC:power", 2, 1, 1, spec_func_power, kBool},
    {"NVM.VIDEO:flip", 2, 2, 1, spec_func_flip, ints(0, 180, flip_acceptable)},
    {"NVM.ALGO:night_mode", 2, 3, 1, spec_func_night_mode, ints(0, 2)},
    {"NVM.VIDEO:wdr", 2, 5, 1, spec_func_wdr, kBool},
    {"NVM.ALGO:full_color", 2, 6, 1, spec_func_glimmer_full_color, kBool},
    {"NVM.SD:storage_mode", 2, 7, 1, spec_func_record_mode, ints(0, 2)},
    {"NVM.ALGO:track_switch", 2, 8, 1, spec_func_track_switch, kBool},
    {"NVM.VIDEO:watermark", 2, 4, 1, spec_func_water_mark, kBool},
    {"NVM.VIDEO:watermark", 2, 9, 1, spec_func_set_ldc, kBool},
    {"NVM.VIDEO:watermark", 2, 10, 1, spec_func_track_switch, kBool},
    {"NVM.VIDEO:watermark", 2, 11, 1, spec_func_ptz_camera, kReadOnly},
    {"NVM.IPC:led_status", 4, 1, 1, spec_func_camera_led_switch, kBool},
    {"NVM.CLOUD:detect_swtich", 5, 1, 1, spec_func_md_switch, kBool},
    {"NVM.CLOUD:interval", 5, 2, 1, spec_func_md_internal, ints(0, kMaxIntervalMinutes)},
    {"NVM.ALGO:sensitivity", 5, 3, 1, spec_func_md_sensitive, ints(0, 100)},
    {"NVM.CLOUD:detect_start_time", 5, 4, 1, spec_func_md_start_time, text(day_time_acceptable)},
    {"NVM.CLOUD:detect_end_time", 5, 5, 1, spec_func_md_end_time, text(day_time_acceptable)},
    {"NVM.ALGO:human_detection", 9, 1, 1, spec_func_local_algo_human_detect, text(object_acceptable)},
    {"NVM.ALGO:motion_detection", 9, 2, 1, spec_func_local_algo_motion_detect, text(object_acceptable)},
    {"NVM.ALGO:loud_detection_enable", 9, 3, 1, spec_func_local_algo_loud_detect, kBool},
    {"NVM.ALGO:sound_alarm_name", 11, 1, 1, spec_func_sound_alarm_name, text(text_acceptable)},
    {"NVM.ALGO:sound_alarm_type", 11, 2, 1, spec_func_sound_alarm_type, text(text_acceptable)},
    {"NVM.ALGO:sound_alarm_enable", 11, 3, 1, spec_func_sound_alarm_switch, kBool},
    {"NVM.CLOUD:babycry_switch", 16, 5, 1, spec_func_babycry_switch, kBool},
    {"sdcard_status", 3, 1, 1, spec_func_sdcard_status, kReadOnly},
    {"", 3, 2, 1, spec_func_sd_total, kReadOnly},
    {"", 3, 3, 1, spec_func_sd_free, kReadOnly},
    {"", 3, 4, 1, spec_func_sd_used, kReadOnly},
    {"", 3, 5, 1, spec_func_sd_ejected, kBool},
    {"sdcard_ejected", 31, 1, 1, spec_func_sd_ejected, kBool},
    {"", 20, 1, 1, spec_func_hotspot, text(hotspot_acceptable)},
    {"NVM.IPC:motor", 19, 5, 1, spec_func_motor_position, kReadOnly},
    {"NVM.default:legal_status", 22, 1, 1, spec_func_lock_region, text(lock_region_acceptable)},
    {"", 13, 2, 0, spec_func_camera_capacity, kReadOnly},
    {"google_stream_status", 14, 9, 1, spec_func_google_stream_status, kReadOnly},
    {"alexa_stream_status", 15, 9, 1, spec_func_alexa_stream_status, kReadOnly},
    {"NVM.FAV_AREA:idx%d", 23, 1, 1, spec_func_ko_fav_area_config, text(fav_area_slots_acceptable)},
    {"NVM.FAV_AREA:active_fav_area", 23, 2, 1, spec_func_ko_fav_area_active, ints(0, kLastFavouriteSlot)},
    {"NVM.ko_cruise:switch", 24, 1, 1, spec_func_ko_cruise_switch, kBool},
    {"NVM.ko_cruise:config", 24, 2, 1, spec_func_ko_cruise_config, text(text_acceptable)},
    {"NVM.ALARM:smart_care_switch", 25, 1, 1, spec_func_smart_care_switch, kBool},
    {"NVM.ALARM:smart_care_area", 25, 2, 1, spec_func_smart_care_area, text(smart_care_area_acceptable)},
    {"NVM.ALARM:smart_care_mode", 25, 3, 1, spec_func_smart_care_mode, ints(0, 1)},
    {"NVM.ALARM:smart_care_period", 25, 4, 1, spec_func_smart_care_period, text(smart_care_period_acceptable)},
    {"NVM.ALGO:face_switch", 8, 1, 1, spec_func_algo_motion_switch, kBool},
    {"NVM.ALGO:babycry_switch", 8, 2, 1, spec_func_algo_human_switch, kBool},
    {"NVM.ALGO:pet_switch", 8, 3, 1, spec_func_algo_pet_switch, kBool},
    {"NVM.ALGO:gesture_switch", 8, 4, 1, spec_func_algo_loud_switch, kBool},
    {"NVM.IPC:speaker_volume", 27, 1, 1, spec_func_speaker_volume_adjust, ints(0, 100)},
    {"NVM.IPC:speaker_mute", 27, 2, 1, spec_func_speaker_mute, kBool},
    {"NVM.CLOUD:human_start_time", 32, 1, 1, spec_func_human_start_time, text(day_time_acceptable)},
    {"NVM.CLOUD:human_end_time", 32, 2, 1, spec_func_human_end_time, text(day_time_acceptable)},
    {"NVM.CLOUD:md_start_time", 32, 7, 1, spec_func_motion_start_time, text(day_time_acceptable)},
    {"NVM.CLOUD:md_end_time", 32, 8, 1, spec_func_motion_end_time, text(day_time_acceptable)},
    {"NVM.CLOUD:loud_start_time", 32, 3, 1, spec_func_loud_start_time, text(day_time_acceptable)},
    {"NVM.CLOUD:loud_end_time", 32, 4, 1, spec_func_loud_end_time, text(day_time_acceptable)},
    {"NVM.CLOUD:pet_start_time", 32, 5, 1, spec_func_pet_start_time, text(day_time_acceptable)},
    {"NVM.CLOUD:pet_end_time", 32, 6, 1, spec_func_pet_end_time, text(day_time_acceptable)},
    {"NVM.IPC:sleep_angle", 17, 1, 1, spec_func_angle_sleep, kBool},
    {"NVM.IPC:ldc_status", 33, 1, 1, spec_func_set_ldc, kBool},
    {"", 34, 1, 0, spec_func_get_capacity, kReadOnly},
    {"", 6, 1, 1, spec_func_talk_mode, kReadOnly},
    {"", 6, 2, 1, spec_func_audio_codec, kReadOnly},
    {"", 6, 3, 1, spec_func_audio_bit_width, kReadOnly},
    {"", 6, 4, 1, spec_func_video_codec, kReadOnly},
    {"", 6, 5, 1, spec_func_audio_smp_rate, kReadOnly},
    {"", 6, 6, 1, spec_func_audio_channel, kReadOnly},
    {"", 6, 7, 1, spec_func_talk_codec, kReadOnly},
    {"", 6, 8, 1, spec_func_distortion_crt_osdx, kReadOnly},
    {"", 6, 9, 1, spec_func_distortion_crt_osdy, kReadOnly},
    {"", 6, 10, 1, spec_func_resolution_types, kReadOnly},
    {"NVM.default.FAV_AREA", 35, 1, 1, spec_func_fav_area, text(fav_area_list_acceptable)},
    {"NVM.FAV_AREA:active_fav_area", 35, 2, 1, spec_func_active_fav_area, ints(INT32_MIN, INT32_MAX)},
};
// Adding or removing a row means this count must change with it.
static_assert(std::size(spec_property_table) == 73, "73 property rows");

// Runs at compile time. Any row whose value type is SPEC_VALUE_UNCHECKED stops the build through
// the assert below.
constexpr bool every_row_has_a_value_rule()
{
    for (const spec_property_row_t &row : spec_property_table)
        if (row.value.type == SPEC_VALUE_UNCHECKED)
            return false;
    return true;
}
static_assert(every_row_has_a_value_rule(), "a settable row without the type and check of its values");

// The element's "value" when it has the rule's type and lies in its range.
bool value_of_type(const spec_value_rule_t &rule, const char *json, int size)
{
    // The element is bounded by strnlen as in element_of. A missing element or a missing "value"
    // leaves `value` null, which every typed rule refuses.
    JsonPtr element = parse_one(std::string_view(json, strnlen(json, static_cast<size_t>(size))));
    json_object *value = member(element.get(), "value");
    switch (rule.type) {
    case SPEC_VALUE_BOOL:
        return value && json_object_is_type(value, json_type_boolean);
    case SPEC_VALUE_INT: {
        if (!value || !json_object_is_type(value, json_type_int))
            return false;
        // The value is read as 64 bits so the range test sees the full number. 3000000000 is
        // therefore refused even by ints(INT32_MIN, INT32_MAX) instead of being truncated.
        const int64_t v = json_object_get_int64(value);
        return v >= rule.min && v <= rule.max;
    }
    case SPEC_VALUE_TEXT:
        return value && json_object_is_type(value, json_type_string);
    // Covers read-only rows and any other rule type: they are accepted without looking at the
    // value.
    default:
        return true;
    }
}

// Rows with a null routine, the two stream rows, have no handler in this table.
const spec_action_row_t spec_action_table[] = {
    {"upload_video", 17, 1, spec_action_upload_video},
    {"format", 4, 1, spec_action_sdcard_format},
    {"pop-up", 4, 2, spec_action_sdcard_pop_up},
    {"start-p2p-stream", 6, 1, nullptr},
    {"stop-stream", 6, 2, nullptr},
    {"play-alarm", 18, 1, spec_active_play_decibel_alarm},
    {"open-track-switch", 17, 2, spec_action_open_track_switch},
    {"restart-device", 2, 1, spec_action_restart_device},
};

// Names are matched exactly as written, spelling included, so renaming an entry changes what the
// phone must send.
const spec_method_row_t spec_method_table[] = {
    {"local.bind", rpc_func_local_bind},
    {"get_lock_region_status", rpc_func_get_lock_region},
    {"get_prop", rpc_func_get_prop},
    {"set_light", rpc_func_set_light},
    {"set_power", rpc_func_set_power},
    {"set_watermark", rpc_func_set_watermark},
    {"set_flip", rpc_func_set_flip},
    {"set_wdr", rpc_func_set_wdr},
    {"set_full_color", rpc_func_set_full_color},
    {"sd_storge", rpc_func_sd_storage},
    {"lumo.restore", rpc_func_reset},
    {"restart_device", rpc_func_restart},
    {"motionDetectionSwitch", rpc_func_motion_switch},
    {"ota.downgrade", rpc_func_ota_downgrade},
};

// std::size keeps each count in step with its array when rows are added or removed.
const zel_rpc_tables_t kTables = {
    spec_property_table, std::size(spec_property_table), spec_action_table, std::size(spec_action_table),
    spec_method_table,   std::size(spec_method_table),
};

// Atomic so that lookups and the test install each see a whole pointer. It starts at the built-in
// tables.
std::atomic<const zel_rpc_tables_t *> g_tables{&kTables};

} // namespace

const zel_rpc_tables_t *zel_rpc_tables(void)
{
    // Every lookup reads the installed tables anew, so an install takes effect at the next call.
    return g_tables.load();
}

// A linear scan in which the first row matching both siid and piid wins, and null is returned when
// none matches. For example, (5, 2) finds the interval row.
const spec_property_row_t *spec_property_row(int siid, int piid)
{
    const zel_rpc_tables_t *t = zel_rpc_tables();
    for (size_t i = 0; i < t->property_count; ++i)
        if (t->properties[i].siid == siid && t->properties[i].piid == piid)
            return &t->properties[i];
    return nullptr;
}

bool spec_value_acceptable(const spec_property_row_t *row, const char *json, int size)
{
    // A null or empty element is refused before any parsing.
    if (!json || size <= 0)
        return false;
    // Type and range come first, and the row's check runs only after they pass. For example,
    // flip's {"value":90} passes ints(0, 180) and then flip_acceptable decides.
    return value_of_type(row->value, json, size) && (!row->value.check || row->value.check(json, size));
}

void zel_rpc_test_install_tables(const zel_rpc_tables_t *tables)
{
    // Passing null restores the built-in tables.
    g_tables.store(tables ? tables : &kTables);
}

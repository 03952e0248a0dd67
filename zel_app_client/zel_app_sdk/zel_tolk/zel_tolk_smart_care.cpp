// The smart-care table: loading and replacing a schedule from its JSON text, and the one-shot
// switch-off in the stored JSON.
#include "zel_app_sdk/zel_tolk/zel_tolk_smart_care.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "zel_app_agent_client/json_verify.h"
#include "zel_control/log/zel_log.h"
#include "zel_db/zel_db.h"

namespace {

constexpr const char *TAG = "zel_tolk_smart_care";
// A stored value can hold as many characters as the settings database allows.
constexpr int kValueSize = 1536 + 1;
constexpr int kTimeTextSize = 128;

// Recursive: the property handler holds it across its store of a schedule and the table replacement,
// which takes it again.
pthread_mutex_t g_table_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// A deleter, so a parsed root is released on every return path.
struct JsonPut {
    void operator()(json_object *obj) const { json_object_put(obj); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// Gives the pthread mutex the lock/unlock pair that std::lock_guard needs.
struct TableLock {
    void lock() { pthread_mutex_lock(&g_table_mutex); }
    void unlock() { pthread_mutex_unlock(&g_table_mutex); }
};

void free_slot(smart_care_clock_t *clock)
{
    *clock = smart_care_clock_t{};
    // Every field is zeroed (so enable is 0), then -1 marks the slot as free.
    clock->clock_idx = -1;
}

void config_key(int index, char (&key)[64])
{
    // For example, index 0 gives "NVM.ALARM:smart_care_config0".
    snprintf(key, sizeof key, "NVM.ALARM:smart_care_config%d", index);
}

// The "clock" array of a parsed schedule text; NULL (logged) when the text or the array is missing.
json_object *clock_array(json_object *root)
{
    // A NULL root also covers a text that json_tokener_parse could not parse.
    if (!root) {
        ZEL_LOGE(TAG, "json_tokener_parse fail");
        return nullptr;
    }
    json_object *array = nullptr;
    if (!json_object_object_get_ex(root, "clock", &array) || !json_object_is_type(array, json_type_array)) {
        ZEL_LOGE(TAG, "json_object_get_array fail");
        return nullptr;
    }
    return array;
}

// The clock of one array element; false (slot left free) without its "start" or "end" or with one that
// is no time of day.
bool parse_clock(int index, json_object *element, smart_care_clock_t *clock)
{
    // The json_verify helpers take text, so the element is printed back to a string; the string
    // belongs to the element and lasts while the root does.
    const char *text = json_object_to_json_string_ext(element, JSON_C_TO_STRING_PLAIN);
    char start[kTimeTextSize] = {};
    char end[kTimeTextSize] = {};
    // A clock without "start" or "end" is dropped without a log.
    if (json_verify_get_string(text, "start", start, sizeof start) != 0 ||
        json_verify_get_string(text, "end", end, sizeof end) != 0)
        return false;
    // `clock` is the caller's local, so hours written before a failure are thrown away.
    if (smart_care_parse_time(start, &clock->start_hour, &clock->start_min) != 0 ||
        smart_care_parse_time(end, &clock->end_hour, &clock->end_min) != 0) {
        ZEL_LOGE(TAG, "idx:%d start_buf:%s ,end_buf:%s is no time of day, clock dropped ", index, start, end);
        return false;
    }
    // Optional fields that are absent keep the caller's zeros: repeat 0 (one-shot), clock_idx 0 (a
    // used slot) and enable 0.
    int value = 0;
    if (json_verify_get_int(text, "repeat", &value) == 0)
        clock->repeat = value;
    value = 0;
    if (json_verify_get_int(text, "clock_idx", &value) == 0)
        clock->clock_idx = value;
    value = 0;
    if (json_verify_get_boolean(text, "enable", &value) == 0)
        clock->enable = static_cast<uint8_t>(value);
    ZEL_LOGI(TAG, "idx:%d clock.enable:%d start_buf:%s ,end_buf:%s ", index, clock->enable, start, end);
    // Compared as minutes: "8:00" to "20:00" lies within one day although "8" sorts after "2".
    const int smin = clock->start_hour * 60 + clock->start_min;
    const int emin = clock->end_hour * 60 + clock->end_min;
    // For example, 22:00 to 06:00 gives smin 1320 and emin 360, so same_day is 0 and the end days
    // move one day on.
    _zel_tolk_set_repeat_cnt(clock->repeat, smin < emin, clock->start_repeat, clock->end_repeat);
    return true;
}

} // namespace

smart_care_config_t g_smart_care_config;

int smart_care_parse_time(const char *text, int32_t *hour, int32_t *minute)
{
    // The widths keep the numbers small; a longer one is no time of day anyway.
    int h = -1;
    int m = -1;
    // "8:5" gives 8:05, and trailing text such as "8:05pm" is ignored; "24:00" gives -1, and *hour
    // and *minute are left as they were.
    if (!text || sscanf(text, "%3d:%3d", &h, &m) != 2 || h < 0 || h > 23 || m < 0 || m > 59)
        return -1;
    *hour = h;
    *minute = m;
    return 0;
}

int _zel_tolk_set_repeat_cnt(int repeat, int same_day, int32_t *start_repeat, int32_t *end_repeat)
{
    if (!start_repeat || !end_repeat) {
        ZEL_LOGE(TAG, "input param error  ");
        return -1;
    }
    // Only bits 0 to 6 name days; higher bits of the phone's mask are no days at all.
    const unsigned days = static_cast<unsigned>(repeat) & 0x7fu;
    for (int i = 0; i < SMART_CARE_DAYS; ++i)
        start_repeat[i] = repeat == 0 || (days >> i & 1u) ? 1 : 0;
    for (int i = 0; i < SMART_CARE_DAYS; ++i)
        end_repeat[same_day ? i : (i + 1) % SMART_CARE_DAYS] = start_repeat[i];
    for (int i = 0; i < SMART_CARE_DAYS; ++i)
        ZEL_LOGD(TAG, "idx:%d start_repeat[%d] end_repeat[%d]", i, start_repeat[i], end_repeat[i]);
    return 0;
}

int smart_care_config_set(int index, const char *json, unsigned length)
{
    // `json` must be NUL-terminated; a `length` greater than its text is accepted.
    if (!json || length < strlen(json) || index < 0 || index >= SMART_CARE_SCHEDULES) {
        ZEL_LOGE(TAG, " input param error index:%d length:%u ", index, length);
        return -1;
    }
    // The text is parsed before the lock is taken, so a refused text leaves the stored schedule as
    // it was.
    JsonPtr root(json_tokener_parse(json));
    json_object *array = clock_array(root.get());
    if (!array)
        return -1;
    const size_t count = json_object_array_length(array);
    TableLock lock;
    // The mutex is recursive, so a caller that already holds the table lock can call this.
    std::lock_guard<TableLock> guard(lock);
    smart_care_clock_t *slots = g_smart_care_config.clock[index];
    // Every slot is freed first, so clocks missing from the new text disappear.
    for (int i = 0; i < SMART_CARE_CLOCKS; ++i)
        free_slot(&slots[i]);
    ZEL_LOGI(TAG, "idx:%d arr->length:%d ", index, static_cast<int>(count));
    if (count > SMART_CARE_CLOCKS)
        ZEL_LOGW(TAG, "idx:%d keeps %d clocks, %d dropped ", index, SMART_CARE_CLOCKS,
                 static_cast<int>(count - SMART_CARE_CLOCKS));
    for (size_t i = 0; i < count && i < SMART_CARE_CLOCKS; ++i) {
        smart_care_clock_t clock{};
        // A clock that fails to parse leaves slot i free, so slots keep their array positions,
        // with gaps.
        if (parse_clock(index, json_object_array_get_idx(array, i), &clock))
            slots[i] = clock;
    }
    return 0;
}

// Changes only the stored JSON, not the table in memory.
int smart_care_db_update_clock_switch(int index, int clock_idx)
{
    if (index < 0 || index >= SMART_CARE_SCHEDULES)
        return -1;
    char key[64];
    config_key(index, key);
    auto value = std::make_unique<char[]>(kValueSize);
    int ret = zel_api_db_get_value(key, value.get(), kValueSize);
    if (ret != 0) {
        ZEL_LOGE(TAG, "get %s value failed , ret = %d ", key, ret);
        return ret;
    }
    ZEL_LOGI(TAG, " key=%s value=%s ", key, value.get());
    JsonPtr root(json_tokener_parse(value.get()));
    json_object *array = clock_array(root.get());
    if (!array)
        return -1;
    const size_t count = json_object_array_length(array);
    ZEL_LOGI(TAG, " arr->length = %d clock_idx:%d ", static_cast<int>(count), clock_idx);
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        json_object *id = nullptr;
        // Elements without an integer clock_idx are skipped; every element with a matching
        // identifier is switched off.
        if (!json_object_object_get_ex(element, "clock_idx", &id) || !json_object_is_type(id, json_type_int) ||
            json_object_get_int(id) != clock_idx)
            continue;
        // json_object_object_add replaces an existing "enable" value.
        json_object_object_add(element, "enable", json_object_new_boolean(0));
        changed = true;
    }
    // When nothing matched, nothing is written back and the result is 0.
    if (!changed)
        return 0;
    // The text belongs to the root and is freed with it when the function returns.
    const char *text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PLAIN);
    ZEL_LOGI(TAG, " the key = %s value=%s ", key, text);
    // The length passed excludes the terminating NUL.
    ret = zel_api_db_set_value(key, text, static_cast<int>(strlen(text)), 0);
    if (ret != 0)
        ZEL_LOGE(TAG, "set %s value failed , ret = %d ", key, ret);
    return ret;
}

// Clears the table under the lock, then reads the settings outside it; smart_care_config_set takes
// the lock again for each schedule.
int set_smart_care_clock_init(void)
{
    {
        TableLock lock;
        std::lock_guard<TableLock> guard(lock);
        for (auto &schedule : g_smart_care_config.clock)
            for (smart_care_clock_t &clock : schedule)
                free_slot(&clock);
        // Readers take the table lock through this pointer; until it is set they find NULL and
        // skip locking.
        g_smart_care_config.lock = &g_table_mutex;
    }
    auto value = std::make_unique<char[]>(kValueSize);
    for (int index = 0; index < SMART_CARE_SCHEDULES; ++index) {
        char key[64];
        config_key(index, key);
        // Cleared each round, so bytes of the previous schedule's value cannot trail a shorter
        // one.
        memset(value.get(), 0, kValueSize);
        int ret = zel_api_db_get_value(key, value.get(), kValueSize);
        if (ret != 0) {
            ZEL_LOGE(TAG, " get %s value failed , ret = %d ", key, ret);
            // A failed read skips that schedule, which stays cleared.
            continue;
        }
        ret = smart_care_config_set(index, value.get(), static_cast<unsigned>(strlen(value.get())));
        if (ret != 0)
            ZEL_LOGE(TAG, " smart_care_config_set failed, ret = %d ", ret);
    }
    return 0;
}

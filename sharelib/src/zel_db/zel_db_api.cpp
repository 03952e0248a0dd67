// The settings database's in-process calls: store selection, get, set, unset, defaults, save,
// reset, and the life cycle that fills the stores and starts the save timer and the socket server.
#include "zel_db/zel_db.h"

#include "zel_control/aes/zel_aes.h"
#include "zel_control/log/zel_log.h"
#include "zel_db/zel_db_factory.h"
#include "zel_db/zel_db_files.h"
#include "zel_db/zel_db_iniparser.h"
#include "zel_db/zel_db_server.h"
#include "zel_db/zel_db_store.h"
#include "zelmar/zel_path.h"
#include "zelmar/zel_secret.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Period in seconds of the timer that init creates to call zel_db_timeout_sync_db.
constexpr int SAVE_PERIOD_S = 60;
constexpr int SAVE_TIMER_ID = 0;

// False for an empty view; otherwise true when the first or last character is white space, as in
// the section "IPC " of "IPC :power".
bool has_space_at_ends(std::string_view s)
{
    return !s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) ||
                          std::isspace(static_cast<unsigned char>(s.back())));
}

// Control characters but the tab: a stored file holding one is taken for damaged and refused at load.
bool has_control(std::string_view s)
{
    for (const char c : s)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            return true;
    return false;
}

// A value that reads back the same from the store file: no line break or other control character,
// and no backslash at its end, which the reader would join to the next line.
bool value_reloads(std::string_view value)
{
    // An empty value passes; "C:\\" is refused for its trailing backslash, while "a\\b" passes.
    return !has_control(value) && (value.empty() || value.back() != '\\');
}

// Whether the entry reads back as the same key and value from the INI text the writer produces.
bool survives_reload(std::string_view entry, std::string_view value)
{
    // An '=' or ']' anywhere in the entry, any control character in it, or a value that would not
    // reload refuses the entry at once.
    if (entry.find_first_of("=]") != std::string_view::npos || has_control(entry) || !value_reloads(value))
        return false;
    // Without a colon, find gives npos and npos + 1 wraps to 0, so section and key both become the
    // whole entry: "power" yields section "power" and key "power".
    const size_t colon = entry.find(':');
    const std::string_view section = entry.substr(0, colon);
    const std::string_view key = entry.substr(colon + 1);
    // A key starting with '#' or ';' would read back as an INI comment, and one starting with '['
    // as a section header.
    return !section.empty() && !key.empty() && !has_space_at_ends(section) && !has_space_at_ends(key) &&
           key.front() != '#' && key.front() != ';' && key.front() != '[';
}

// With save_now, the caller's result is replaced by the save's: a set whose iniparser_set gave 0
// still returns -1 when the save fails.
int save_after(const char *what, uint8_t save_now, int result)
{
    if (!save_now)
        return result;
    const int rc = zel_db_ko_save_db_file();
    ZEL_LOGD(ZEL_DB_TAG, "[%s %d] zel_db_ko_save_db_file %d \n", what, __LINE__, rc);
    return rc;
}

// The device path is mapped through zel_path first; a file that is already gone is not an error.
void remove_file(const char *device_path)
{
    const std::string path = zel_path(device_path);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        ZEL_LOGE(ZEL_DB_TAG, "[%s %d] can't remove %s: %s\n", __func__, __LINE__, path.c_str(), std::strerror(errno));
}

// Each store's lock is taken, so a get or set under way finishes first; the null dict then makes a
// later set return -1.
void free_stores(zel_db_state_t &state)
{
    for (zel_db_store_t &store : state.stores) {
        std::lock_guard<std::mutex> lock(store.lock);
        dictionary_del(store.dict);
        store.dict = nullptr;
        store.dirty = 0;
    }
}

} // namespace

// The function-local statics are built once, on the first call from any thread. Only NVM and RAM
// get files; ROM and MEM get none.
zel_db_state_t &zel_db_state()
{
    static zel_db_state_t state;
    static const bool named = [] {
        const char *names[] = {"ROM", "NVM", "RAM", "MEM"};
        for (int i = 0; i < ZEL_DB_STORE_COUNT; ++i) {
            state.stores[i].name = names[i];
            // Stores are found by the hash of their three-letter name, so lookups compare one
            // number per store.
            state.stores[i].name_hash = zel_db_hash(names[i], 3);
        }
        state.stores[ZEL_DB_NVM].file = "/mnt/data/.zel_db.ini";
        state.stores[ZEL_DB_NVM].backup = "/mnt/data/.zel_db_bak.ini";
        state.stores[ZEL_DB_RAM].file = "/var/run/run.ini";
        return true;
    }();
    (void)named;
    return state;
}

int zel_db_select_store(const char *key, size_t key_len)
{
    // Five is the shortest usable key: three store letters, a separator and one character, as in
    // "RAM.x". Callers then take the entry from key + 4.
    return key && key_len >= 5 ? zel_db_store_index(key) : -1;
}

int zel_db_store_index(const char *name)
{
    // Names shorter than three characters are refused before hashing; only the first three
    // characters count.
    if (!name || strnlen(name, 3) < 3)
        return -1;
    const uint32_t hash = zel_db_hash(name, 3);
    zel_db_state_t &state = zel_db_state();
    for (int i = 0; i < ZEL_DB_STORE_COUNT; ++i)
        if (state.stores[i].name_hash == hash)
            return i;
    return -1;
}

const char *zel_db_loggable(std::string_view key, const char *value)
{
    // Keys that zel_is_secret_name flags have their value masked in the logs.
    return zel_is_secret_name(key) ? "******" : value;
}

int zel_api_db_get_value(const char *key, char *dst, int size)
{
    if (!key || !dst)
        return -6;
    const size_t key_len = strnlen(key, ZEL_DB_KEY_MAX + 1);
    if (key_len > ZEL_DB_KEY_MAX) {
        ZEL_LOGE(ZEL_DB_TAG, "[%s %d]", __func__, __LINE__);
        return -2;
    }
    const int index = zel_db_select_store(key, key_len);
    if (index < 0)
        return -3;
    // key + 4 skips the store name and its separator, so "NVM.IPC:power" gives the entry for
    // "IPC:power".
    const std::string entry = zel_db_entry_key(key + 4);
    zel_db_store_t &store = zel_db_state().stores[index];
    // The lock stays held through the copy, since the dictionary's string may be replaced by a
    // concurrent set.
    std::lock_guard<std::mutex> lock(store.lock);
    const char *value = dictionary_get(store.dict, entry.c_str(), nullptr);
    if (!value)
        return -1;
    const size_t len = std::strlen(value);
    // The value must leave room for a terminator: "on" fits a size of 3 but returns -2 with a size
    // of 2.
    if (size <= 0 || len >= static_cast<size_t>(size)) {
        ZEL_LOGE(ZEL_DB_TAG, "[%s %d] strlen = %d size=%d", __func__, __LINE__, static_cast<int>(len), size);
        return -2;
    }
    // No NUL is written; the caller relies on having cleared dst.
    std::memcpy(dst, value, len);
    return 0;
}

int zel_api_db_set_value(const char *key, const char *value, int len, uint8_t save_now)
{
    if (!key || !value)
        return -6;
    const size_t key_len = strnlen(key, ZEL_DB_KEY_MAX + 1);
    const size_t value_len = strnlen(value, ZEL_DB_KEY_MAX + 1);
    // value_len is capped at ZEL_DB_KEY_MAX + 1, so a longer value always exceeds any allowed len
    // and gives -2; len may be larger than the real length.
    if (len < 0 || static_cast<size_t>(len) < value_len || key_len > ZEL_DB_KEY_MAX || len > ZEL_DB_KEY_MAX)
        return -2;
    const int index = zel_db_select_store(key, key_len);
    if (index == ZEL_DB_ROM || index < 0) {
        ZEL_LOGE(ZEL_DB_TAG, "[%s %d]: Set %s error", __func__, __LINE__, key);
        return index == ZEL_DB_ROM ? -4 : -1;
    }
    const std::string entry = zel_db_entry_key(key + 4);
    if (!survives_reload(entry, value)) {
        ZEL_LOGE(ZEL_DB_TAG, "[%s %d]: %s or its value cannot be stored as an INI line", __func__, __LINE__, key);
        return -2;
    }
    zel_db_store_t &store = zel_db_state().stores[index];
    int rc = -1;
    {
        std::lock_guard<std::mutex> lock(store.lock);
        // The dict is null before init and after deinit.
        if (!store.dict) {
            ZEL_LOGE(ZEL_DB_TAG, "[%s %d]: Set %s error, store not open", __func__, __LINE__, key);
            return -1;
        }
        rc = iniparser_set(store.dict, key + 4, value);
        ZEL_LOGD(ZEL_DB_TAG, "[%s %d]: %s = %s", __func__, __LINE__, key + 4, zel_db_loggable(key, value));
        // Marks the store for the next timed or explicit save, whatever rc iniparser_set gave.
        store.dirty = 1;
    }
    return save_after(__func__, save_now, rc);
}

int zel_api_db_value_storable(const char *value, int len)
{
    if (!value || len < 0 || len > ZEL_DB_KEY_MAX)
        return 0;
    // Reading at most len + 1 bytes shows whether the string ends within len: with len 3, "abcd"
    // gives n = 4 and the result 0.
    const size_t n = strnlen(value, static_cast<size_t>(len) + 1);
    return n <= static_cast<size_t>(len) && value_reloads(std::string_view(value, n)) ? 1 : 0;
}

int zel_api_db_unset_value(const char *key, uint8_t save_now)
{
    if (!key)
        return -6;
    const size_t key_len = strnlen(key, ZEL_DB_KEY_MAX + 1);
    if (key_len > ZEL_DB_KEY_MAX)
        return -2;
    const int index = zel_db_select_store(key, key_len);
    if (index == ZEL_DB_ROM) {
        ZEL_LOGE(ZEL_DB_TAG, "[%s %d]: unset %s error", __func__, __LINE__, key);
        return -4;
    }
    // An unknown store holds nothing to remove, so it counts as success.
    if (index < 0)
        return 0;
    zel_db_store_t &store = zel_db_state().stores[index];
    {
        std::lock_guard<std::mutex> lock(store.lock);
        // A bare key is removed from section "default", where set put it.
        dictionary_unset(store.dict, zel_db_entry_key(key + 4).c_str());
        ZEL_LOGI(ZEL_DB_TAG, "[%s %d]: unset key:%s", __func__, __LINE__, key + 4);
        store.dirty = 1;
    }
    return save_after(__func__, save_now, 0);
}

int zel_api_db_get_default_value(const char *key, char *dst, int size)
{
    if (!key || !dst)
        return -6;
    const size_t key_len = std::strlen(key);
    for (int i = 0; i < db_keys_num; ++i) {
        const zel_db_key_t &row = db_keys[i];
        // A prefix match: "NVM.IPC" matches the first row whose key starts with it, and an empty
        // key matches every row. Rows without a default are skipped.
        if (std::strncmp(row.key, key, key_len) != 0 || !row.value)
            continue;
        const size_t len = std::strlen(row.value);
        // A default that does not fit is skipped and the search continues, so a later, shorter
        // match can still be returned; dst gets no NUL.
        if (size > 0 && len < static_cast<size_t>(size)) {
            std::memcpy(dst, row.value, len);
            return 0;
        }
    }
    return -3;
}

int zel_api_db_sync(void)
{
    return zel_db_ko_save_db_file();
}

int zel_api_db_reset(void)
{
    ZEL_LOGD(ZEL_DB_TAG, "zel_api_db_reset reset\n");
    zel_db_state_t &state = zel_db_state();
    {
        // Taken under save_lock, so a save already under way finishes before the flag is set, and
        // every later save sees it. Only the next init clears it.
        std::lock_guard<std::mutex> save(state.save_lock);
        state.reset = true;
    }
    // Deleting the timers stops the periodic save; the stores in memory are kept.
    delete_all_timer(state.timers);
    remove_file("/mnt/data/.zel_db_bak.ini");
    remove_file("/mnt/data/.zel_db.ini");
    remove_file(ZEL_DB_PLAIN_FILE);
    return 0;
}

int zel_api_db_init(void)
{
    zel_db_state_t &state = zel_db_state();
    {
        std::lock_guard<std::mutex> save(state.save_lock);
        // A second init returns 0 and leaves the open stores as they are.
        if (state.ready) {
            ZEL_LOGW(ZEL_DB_TAG, "[%s %d] the settings database is already open\n", __func__, __LINE__);
            return 0;
        }
    }
    // ROM is filled first because its model feeds the key that the NVM loader uses.
    state.stores[ZEL_DB_ROM].dict = factory_info_load();
    // Zero-filled, so the model stays terminated even though get copies no NUL; the get's result
    // is ignored.
    char model[ZEL_DB_KEY_MAX] = {};
    zel_api_db_get_value("ROM.model", model, sizeof model);
    std::memset(state.keyiv, 0, sizeof state.keyiv);
    if (zel_gen_keyiv(model, "", state.keyiv) != 0) {
        ZEL_LOGE(ZEL_DB_TAG, "[%s %d] no factory model: NVM starts from its defaults and can't be saved\n", __func__,
                 __LINE__);
        // Clears whatever a failed key generation may have left half written.
        std::memset(state.keyiv, 0, sizeof state.keyiv);
    }
    // Indexed by index - ZEL_DB_NVM, which relies on NVM, RAM and MEM being consecutive store
    // indices.
    dictionary *(*const fillers[])(int) = {chiper_db_iniparser_load, plain_db_iniparser_load,
                                           [](int) { return zel_db_mem_load(); }};
    for (int index = ZEL_DB_NVM; index <= ZEL_DB_MEM; ++index) {
        zel_db_store_t &store = state.stores[index];
        dictionary *d = fillers[index - ZEL_DB_NVM](index);
        if (!d) {
            ZEL_LOGE(ZEL_DB_TAG, "[%s %d] Something error to create %s DB", __func__, __LINE__, store.name);
            // Every store is freed, ROM included, and ready stays false, so a later init starts
            // over from the beginning.
            free_stores(state);
            return -1;
        }
        std::lock_guard<std::mutex> lock(store.lock);
        store.dict = d;
    }
    {
        // ready and reset change only once every store has been filled.
        std::lock_guard<std::mutex> save(state.save_lock);
        state.reset = false;
        state.ready = true;
    }
    // The timer starts after the stores are filled, so the first timed save already finds them.
    state.timers = timer_init();
    create_event_timer(state.timers, SAVE_TIMER_ID, EVENT_TIMER_PERIODIC, SAVE_PERIOD_S, zel_db_timeout_sync_db);
    // Other processes of the device reach the settings only through this socket: a camera without
    // it does not start.
    if (ipc_server_init(ZEL_DB_SOCKET_PATH, zel_db_server_callback) != 0) {
        ZEL_LOGE(ZEL_DB_TAG, "[%s %d] no settings socket server\n", __func__, __LINE__);
        // The stores stay open, ready stays true and the timer keeps running when the server
        // fails.
        return -1;
    }
    return 0;
}

int zel_api_db_deinit(void)
{
    zel_db_state_t &state = zel_db_state();
    // The server stops first, so no client request reaches a store while it is being freed.
    ipc_server_deinit();
    const int rc = delete_all_timer(state.timers);
    // The timer list is freed here because delete_all_timer only empties it.
    std::free(state.timers);
    state.timers = nullptr;
    {
        // A timed save already under way finishes before the stores go; a later one sees !ready.
        std::lock_guard<std::mutex> save(state.save_lock);
        state.ready = false;
        free_stores(state);
    }
    // The key material is wiped once no store can be saved any more.
    std::memset(state.keyiv, 0, sizeof state.keyiv);
    return rc;
}

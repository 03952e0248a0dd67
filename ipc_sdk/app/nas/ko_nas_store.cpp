// The NAS configuration in the kv store, and the share directory's suffix.
#include <cctype>
#include <cstring>

#include "app/nas/ko_nas_internal.h"
#include "app/nas/nas_share_common.h"
#include "common/kv/ko_kv.h"
#include "common/utils/ko_log.h"

namespace ko_nas {

namespace {

// The folder this service places under the phone's chosen "dir", followed by the MAC.
constexpr const char *kFolder = "varnel_camera_videos";

// Gives nullptr for a null object, a missing "dir" or a non-string one. The const_cast is needed
// because the json-c getter takes a non-const object.
const char *dir_of(const json_object *cfg)
{
    json_object *value = nullptr;
    if (!cfg || !json_object_object_get_ex(const_cast<json_object *>(cfg), "dir", &value) ||
        !json_object_is_type(value, json_type_string))
        return nullptr;
    return json_object_get_string(value);
}

bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// For example, "a1b2c3d4e5f6" becomes "a1:b2:c3:d4:e5:f6".
std::string mac_with_colons(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!out.empty())
            out += ':';
        out += hex.substr(i, 2);
    }
    return out;
}

} // namespace

std::string strip_video_dir(const Nas &n, const std::string &dir)
{
    const std::string folder = std::string("\\") + kFolder + "\\";
    // The plain hex form is tried first, then the colon form, so stored names in either form are
    // recognised.
    for (const std::string &mac : {n.mac_hex, mac_with_colons(n.mac_hex)}) {
        // The MAC as the camera knows it, in either case.
        std::string lower = dir;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The match is case-insensitive, but the slice is cut from the original `dir`. For
        // example, "video\\cam\\varnel_camera_videos\\A1B2C3D4E5F6" gives "video\\cam". An empty
        // MAC strips nothing.
        if (!mac.empty() && ends_with(lower, folder + mac))
            return dir.substr(0, dir.size() - folder.size() - mac.size());
    }
    return dir;
}

// Stripping first makes this idempotent, and it rewrites a colon-form MAC to plain hex. For
// example, "video\\" gives "video\\varnel_camera_videos\\" followed by `mac_hex`.
std::string video_dir(const Nas &n, const std::string &dir)
{
    std::string base = strip_video_dir(n, dir);
    while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
        base.pop_back();
    return base + '\\' + kFolder + '\\' + n.mac_hex;
}

std::string share_root(const json_object *share_cfg)
{
    const std::string norm = nas_share_norm_path(dir_of(share_cfg));
    const size_t slash = norm.find('/');
    // Empty when "dir" names only the share, that is, the share's top folder.
    return slash == std::string::npos ? "" : norm.substr(slash + 1);
}

bool share_cfg_fits(const json_object *share_cfg)
{
    // Uses the same plain form that `save_config` writes, so a true result means the stored text
    // fits.
    const char *text = json_object_to_json_string_ext(const_cast<json_object *>(share_cfg), JSON_C_TO_STRING_PLAIN);
    return text && std::strlen(text) <= KO_NAS_SHARE_CFG_MAX;
}

// Writes the record and then the share JSON. Both are tried even if the first fails, and either
// failure counts in `save_err` and gives -1. With no share, the stored JSON is deleted.
int save_config(Nas &n)
{
    uint8_t bytes[KO_NAS_CONFIG_LEN];
    ko_nas_config_encode(n.rec, bytes);
    int rc = 0;
    if (ko_kv_set_value(kSpace, "config", bytes, sizeof bytes) < 0) {
        KO_LOGE(kModule, "save nas config   fail\n");
        ++n.save_err;
        rc = -1;
    }
    if (n.share_cfg) {
        const char *text =
            share_cfg_fits(n.share_cfg) ? json_object_to_json_string_ext(n.share_cfg, JSON_C_TO_STRING_PLAIN) : nullptr;
        if (!text || ko_kv_set_value(kSpace, "share_cfg", text, static_cast<int>(std::strlen(text))) < 0) {
            KO_LOGE(kModule, "save nas cfg share_cfg fail\n");
            ++n.save_err;
            rc = -1;
        }
    } else {
        ko_kv_del_value(kSpace, "share_cfg");
    }
    return rc;
}

void save_clock(Nas &n)
{
    uint8_t bytes[16]; // wall seconds, tick ms, little-endian
    const uint64_t wall = static_cast<uint64_t>(n.clock.wall_s);
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(wall >> (8 * i));
        bytes[8 + i] = static_cast<uint8_t>(n.clock.tick_ms >> (8 * i));
    }
    if (ko_kv_set_value(kSpace, "clock", bytes, sizeof bytes) < 0) {
        KO_LOGE(kModule, "save nas clock fail\n");
        ++n.save_err;
    } else {
        // Recorded only on success, so a failed write still shows the agreed time as unsaved.
        n.clock_saved_s = n.clock.wall_s;
    }
}

void reset_config(Nas &n)
{
    n.rec = ko_nas_record{};
    if (n.share_cfg)
        json_object_put(n.share_cfg);
    n.share_cfg = nullptr;
}

// A record that is not exactly 28 bytes, or fails decoding, is replaced by defaults and written
// back. In that case the clock and share are not read.
void load_config(Nas &n)
{
    uint8_t bytes[KO_NAS_CONFIG_LEN];
    const int got = ko_kv_get_value(kSpace, "config", reinterpret_cast<char *>(bytes), sizeof bytes);
    if (got != KO_NAS_CONFIG_LEN || ko_nas_config_decode(bytes, sizeof bytes, &n.rec) != 0) {
        KO_LOGE(kModule, "get nas config   fail\n");
        ++n.load_err;
        reset_config(n);
        save_config(n);
        return;
    }
    uint8_t clock[16];
    if (ko_kv_get_value(kSpace, "clock", reinterpret_cast<char *>(clock), sizeof clock) == sizeof clock) {
        uint64_t seconds = 0, tick = 0;
        for (int i = 0; i < 8; ++i) {
            seconds |= static_cast<uint64_t>(clock[i]) << (8 * i);
            tick |= static_cast<uint64_t>(clock[8 + i]) << (8 * i);
        }
        // A wall time that would be negative as int64 is ignored, leaving the clock check as it
        // was.
        if (seconds <= static_cast<uint64_t>(INT64_MAX)) {
            n.clock = ClockCheck{static_cast<int64_t>(seconds), tick};
            n.clock_saved_s = n.clock.wall_s;
        }
    }
    // One extra byte keeps room for the terminator added after a read of up to 2048.
    char text[KO_NAS_SHARE_CFG_MAX + 1];
    const int len = ko_kv_get_value(kSpace, "share_cfg", text, KO_NAS_SHARE_CFG_MAX);
    if (len <= 0)
        return; // no share set
    text[len] = '\0';
    json_object *cfg = json_tokener_parse(text);
    // An unreadable share drops the whole configuration, record included, and the defaults are
    // stored in its place.
    if (!cfg || !json_object_is_type(cfg, json_type_object)) {
        KO_LOGE(kModule, "get nas cfg share_cfg fail\n");
        json_object_put(cfg);
        ++n.load_err;
        reset_config(n);
        save_config(n);
        return;
    }
    // A share stored with the MAC text's colons gets the name SMB accepts.
    if (const char *dir = dir_of(cfg))
        json_object_object_add(cfg, "dir", json_object_new_string(video_dir(n, dir).c_str()));
    // `n` now owns the parsed object.
    n.share_cfg = cfg;
}

} // namespace ko_nas

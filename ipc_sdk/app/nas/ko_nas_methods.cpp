// The ten RPC methods of the NAS service and their replies.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/nas/ko_nas_internal.h"
#include "app/nas/nas_share_common.h"
#include "common/ipc/ko_message.h"
#include "common/utils/ko_json.h"
#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"

namespace ko_nas {

namespace {

// The entries a clear lists and deletes at a time.
constexpr size_t kClearBatch = 4096;

using Json = ko_json_ptr;
// Deleter that lets a `std::unique_ptr` free a share record with `nas_share_free`. A `ShareRecord`
// that is neither released into `n.share` nor moved out is freed when it leaves scope.
struct ShareFree {
    void operator()(nas_share_ops_t *s) const { nas_share_free(s); }
};
using ShareRecord = std::unique_ptr<nas_share_ops_t, ShareFree>;

// Gives nullptr when `obj` is null or has no such key, so calls can be chained on absent members.
json_object *member(json_object *obj, const char *key)
{
    json_object *value = nullptr;
    return obj && json_object_object_get_ex(obj, key, &value) ? value : nullptr;
}

// Gives nullptr unless the member exists and is a JSON string.
const char *text_member(json_object *obj, const char *key)
{
    json_object *value = member(obj, key);
    return value && json_object_is_type(value, json_type_string) ? json_object_get_string(value) : nullptr;
}

// Accepts only a JSON int that fits in 32 bits; on false, `*out` keeps what it held. For example,
// 3000000000 is refused rather than truncated.
bool int_member(json_object *obj, const char *key, int32_t *out)
{
    json_object *value = member(obj, key);
    if (!value || !json_object_is_type(value, json_type_int))
        return false;
    const int64_t v = json_object_get_int64(value);
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// A missing or non-integer "type" falls back to SMB.
int share_type(json_object *share)
{
    int32_t type = NAS_SHARE_TYPE_SMB;
    int_member(share, "type", &type);
    return type;
}

// Takes the first component of the normalised path, or the whole of it when there is no '/'; for
// example, "video/cam" gives "video".
std::string share_name(const char *dir)
{
    const std::string norm = nas_share_norm_path(dir);
    return norm.substr(0, norm.find('/'));
}

// The given share reaches the configured one's server, account and share.
bool same_share(const Nas &n, json_object *given)
{
    // Requires a configured share and the same type as `n.rec.type`. String members that are
    // absent compare as empty, and only the share name of "dir" is compared, not the folder within
    // it.
    if (!n.share || !n.share_cfg || share_type(given) != n.rec.type)
        return false;
    for (const char *key : {"name", "addr", "group", "user", "pass"}) {
        const char *a = text_member(n.share_cfg, key);
        const char *b = text_member(given, key);
        if (std::strcmp(a ? a : "", b ? b : "") != 0)
            return false;
    }
    const char *dir_a = text_member(n.share_cfg, "dir");
    const char *dir_b = text_member(given, "dir");
    return share_name(dir_a) == share_name(dir_b);
}

// Takes the path after the share name. A "dir" naming only the share gives "\\"; for example,
// "video/cam/x" gives "cam/x".
std::string path_in_share(const char *dir)
{
    const std::string norm = nas_share_norm_path(dir);
    const size_t slash = norm.find('/');
    return slash == std::string::npos ? "\\" : norm.substr(slash + 1);
}

// A temporary record for a share other than the configured one: connecting it makes its "dir".
int open_temporary(json_object *given, ShareRecord *out)
{
    ShareRecord record(nas_share_new(share_type(given)));
    if (!record)
        return EINVAL;
    const int rc = record->open(record.get(), given);
    if (rc != 0)
        return rc;
    *out = std::move(record);
    return 0;
}

// Lists the sub-folders (and shares) under the given "dir". The configured connection is reused
// when the request names the same share; otherwise a temporary record is opened and then freed
// when the function returns.
void list_dir(Nas &n, int id, json_object *params)
{
    json_object *given = member(params, "share");
    if (!given || !json_object_is_type(given, json_type_object))
        return send_reply_error(n, id, EINVAL, "Param error");
    const char *dir = text_member(given, "dir");
    nas_share_ops_t *s = nullptr;
    ShareRecord temporary;
    if (same_share(n, given)) {
        s = n.share;
    } else if (const int rc = open_temporary(given, &temporary); rc != 0) {
        return send_reply_error(n, id, rc, nas_share_error_text(rc));
    } else {
        s = temporary.get();
    }
    // Only the configured record may have dropped its connection; a temporary one was just opened.
    if (!s->isconnected(s) && s == n.share) {
        if (const int rc = s->connect(s); rc != 0)
            return send_reply_error(n, id, rc, nas_share_error_text(rc));
    }
    int err = 0;
    // An empty or absent "dir" lists from "", not from the share's top folder.
    const std::string path = dir && *dir ? path_in_share(dir) : "";
    nas_share_dir_t *d = s->opendir(s, path.c_str(), &err);
    // An `opendir` failure that left `err` at 0 is reported as NAS_ERR_SERVER.
    if (!d)
        return send_reply_error(n, id, err ? err : NAS_ERR_SERVER, nas_share_error_text(err ? err : NAS_ERR_SERVER));
    json_object *names = json_object_new_array();
    nas_share_entry_t entry;
    // `readdir` gives 1 per entry. Files are left out, because the phone picks a folder.
    while (s->readdir(s, d, &entry) == 1)
        if (entry.kind == NAS_ENTRY_DIR || entry.kind == NAS_ENTRY_SHARE)
            json_object_array_add(names, json_object_new_string(entry.name));
    s->closedir(s, d);
    send_reply_ok(id, names);
}

// Creates the folders of "dir". On the configured share this is done with its own connection; for
// any other share, only the temporary open's result is reported.
void make_dir(Nas &n, int id, json_object *params)
{
    json_object *given = member(params, "share");
    if (!given || !json_object_is_type(given, json_type_object))
        return send_reply_error(n, id, EINVAL, "Param error");
    int rc = 0;
    if (same_share(n, given)) {
        // The configured connection stays as it is; only the missing folders are made.
        std::string path;
        const std::string rest = path_in_share(text_member(given, "dir"));
        size_t pos = 0;
        // Each prefix is made in turn; for example, "a/b" makes "a", then "a/b". An existing
        // folder counts as success, and the loop stops at the first other error. A "dir" that is
        // only the share ("\\") makes nothing.
        while (rc == 0 && rest != "\\" && pos < rest.size()) {
            const size_t slash = rest.find('/', pos);
            path = rest.substr(0, slash);
            pos = slash == std::string::npos ? rest.size() : slash + 1;
            rc = n.share->mkdir(n.share, path.c_str());
            if (rc == EEXIST)
                rc = 0;
        }
    } else {
        // This record is freed at the end of this block; only its open result is kept.
        ShareRecord temporary;
        rc = open_temporary(given, &temporary);
    }
    if (rc != 0)
        return send_reply_error(n, id, rc, nas_share_error_text(rc));
    send_reply_ok(id, nullptr);
}

// Applies interval and retention first, ignoring negatives, and then a new share, then a new
// state. The two numbers are put back wherever the share is refused.
void set_config(Nas &n, int id, json_object *params)
{
    if (!params || !json_object_is_type(params, json_type_object))
        return send_reply_error(n, id, EINVAL, "Config fail");
    const ko_nas_record old = n.rec;
    int32_t value;
    if (int_member(params, "sync_interval", &value) && value >= 0)
        n.rec.interval = value;
    if (int_member(params, "video_retention_time", &value) && value >= 0)
        n.rec.retention = value;
    json_object *given = member(params, "share");
    if (given && json_object_is_type(given, json_type_object)) {
        Json cfg(json_object_object_clone(given)); // shares the values; "dir" is replaced below
        const char *dir = text_member(cfg.get(), "dir");
        // The suffix is added before the size check, so the checked length is the one that will be
        // stored.
        json_object_object_add(cfg.get(), "dir", json_object_new_string(video_dir(n, dir ? dir : "").c_str()));
        // A share that could not be stored would be lost at the next start, the old one back.
        if (!share_cfg_fits(cfg.get())) {
            KO_LOGE(kModule, "share config longer than %d bytes\n", KO_NAS_SHARE_CFG_MAX);
            n.rec.interval = old.interval;
            n.rec.retention = old.retention;
            return send_reply_error(n, id, EINVAL, "Config fail");
        }
        // The running sync still holds the old share, which is released below.
        stop_sync(n);
        if (n.rec.state == 3)
            nas_state_transition(n, 1); // the stopped sync's end is not waited for

        const int type = share_type(given);
        ShareRecord record(nas_share_new(type));
        // A type with no back-end leaves `record` null. It is not refused here: the configuration
        // is kept, and failed, further down.
        const int rc = record ? record->open(record.get(), cfg.get()) : EINVAL;
        // The open failed: the old share, its JSON and the sync times all stay, and only the error
        // code changes.
        if (rc != 0 && record) {
            n.rec.interval = old.interval;
            n.rec.retention = old.retention;
            set_error(n, rc);
            return send_reply_error(n, id, rc, "Config fail");
        }
        // State 0 comes before `release_share` so that nothing is left using the old share when it
        // goes. The old JSON is freed only after that.
        nas_state_transition(n, 0);
        release_share(n);
        if (n.share_cfg)
            json_object_put(n.share_cfg);
        n.share_cfg = cfg.release();
        n.rec.type = type;
        // Both times belong to the old share, so a new share starts with no sync and no clear.
        n.rec.last_sync = 0;
        n.rec.cleared_sync = 0;
        if (!record) {
            // A type without a back-end: kept, so that the phone sees what it chose, but failed.
            n.rec.state = 4;
            set_error(n, EINVAL);
            save_config(n);
            return send_reply_error(n, id, EINVAL, "Config fail");
        }
        n.share = record.release();
        set_error(n, 0);
        nas_state_transition(n, 1);
        save_config(n);
    }
    if (int_member(params, "state", &value)) {
        // An out-of-range state still saves, because a share and numbers given in the same request
        // were already applied.
        if (value < 0 || value > 3) {
            save_config(n);
            return send_reply_error(n, id, EINVAL, "Config fail");
        }
        nas_state_transition(n, value);
    }
    save_config(n);
    // Re-enters the state the record now holds, after it has been stored.
    nas_state_init(n, n.rec.state);
    send_reply_ok(id, nullptr);
}

// The reply hides "pass" and shows "dir" without the suffix this service adds, so the phone gets
// back what it set. "share" is null when none is configured.
void get_config(Nas &n, int id)
{
    json_object *out = json_object_new_object();
    if (n.share_cfg) {
        json_object *share = json_object_object_clone(n.share_cfg);
        json_object_object_del(share, "pass");
        const char *dir = text_member(share, "dir");
        json_object_object_add(share, "dir", json_object_new_string(strip_video_dir(n, dir ? dir : "").c_str()));
        json_object_object_add(out, "share", share);
    } else {
        json_object_object_add(out, "share", nullptr);
    }
    json_object_object_add(out, "state", json_object_new_int(n.rec.state));
    json_object_object_add(out, "error_code", json_object_new_int(n.rec.error));
    json_object_object_add(out, "sync_interval", json_object_new_int(n.rec.interval));
    json_object_object_add(out, "video_retention_time", json_object_new_int(n.rec.retention));
    json_object_object_add(out, "last_sync_time", json_object_new_int64(static_cast<int64_t>(n.rec.last_sync)));
    send_reply_ok(id, out);
}

void sync_start_method(Nas &n, int id)
{
    // Nothing can sync without a share record.
    if (!n.share)
        return send_reply_error(n, id, NAS_ERR_SERVER, "NAS Share not ready");
    const int rc = sync_start(n);
    if (rc != 0) {
        set_error(n, rc);
        return send_reply_error(n, id, rc, "NAS Error");
    }
    send_reply_ok(id, nullptr);
}

void clear_dir(Nas &n, int id)
{
    // A clear needs the configured share; it does not open a temporary one.
    if (!n.share)
        return send_reply_error(n, id, EINVAL, "NAS is not ready yet");
    // The sync is stopped first, and a state of 3 is moved back to 1 without waiting for its end.
    stop_sync(n);
    if (n.rec.state == 3)
        nas_state_transition(n, 1);
    nas_share_ops_t *s = n.share;
    // Reconnects only when the connection was dropped. When the connect fails, `opendir` is
    // skipped and its code is the one reported.
    int rc = s->isconnected(s) ? 0 : s->connect(s);
    const std::string root = share_root(n.share_cfg);
    int err = 0;
    nas_share_dir_t *d = rc == 0 ? s->opendir(s, root.c_str(), &err) : nullptr;
    if (!d)
        return send_reply_error(n, id, rc ? rc : err, nas_share_error_text(rc ? rc : err));
    // The listing reaches back no further than this, so that what was cleared is not copied
    // again, also after a restart. A last sync time above now was made while the clock ran ahead.
    const uint64_t now = vexa_time_realtime_ms() / 1000;
    // For example, a last sync of 5000 with a clock now at 4000 gives 4000.
    n.rec.cleared_sync = std::min(n.rec.last_sync, now);
    // Stored before anything is deleted, so that a clear that fails part-way still keeps it.
    save_config(n);
    // A batch of entries at a time (a folder kept for years holds hundreds of thousands), listed
    // again while each batch takes some away.
    std::vector<nas_share_entry_t> entries;
    // Each pass reads at most 4096 entries and closes the listing before deleting, so no listing
    // is open while entries go. Failures are remembered in `rc` and the remaining entries are
    // still tried.
    while (d) {
        entries.clear();
        nas_share_entry_t entry;
        while (entries.size() < kClearBatch && s->readdir(s, d, &entry) == 1)
            entries.push_back(entry);
        s->closedir(s, d);
        d = nullptr;
        size_t gone = 0;
        for (const nas_share_entry_t &e : entries) {
            // Names that `nas_share_plain_name` refuses are never deleted.
            if (!nas_share_plain_name(e.name))
                continue;
            const std::string path = root + "/" + e.name;
            KO_LOGI(kModule, "%s: delete folder on nas %s\n", __func__, path.c_str());
            // Folders are removed with their contents; anything else is unlinked. The last failure
            // code is the one replied.
            const int one =
                e.kind == NAS_ENTRY_DIR ? s->rmdir_recursive(s, path.c_str(), nullptr) : s->unlink(s, path.c_str());
            if (one != 0)
                rc = one;
            else
                ++gone;
        }
        // A pass is listed again only when the batch was full and at least one entry went. A short
        // batch means the listing ended, and a full batch that removed nothing would read the same
        // entries forever.
        if (entries.size() == kClearBatch && gone > 0 && !(d = s->opendir(s, root.c_str(), &err)))
            rc = err ? err : NAS_ERR_SERVER;
    }
    if (rc != 0)
        return send_reply_error(n, id, rc, nas_share_error_text(rc));
    send_reply_ok(id, nullptr);
}

// State 0 stops the sync before the share record is released. Saving defaults with no share JSON
// deletes the stored "share_cfg".
void reset(Nas &n, int id)
{
    nas_state_transition(n, 0);
    release_share(n);
    reset_config(n);
    save_config(n);
    send_reply_ok(id, nullptr);
}

} // namespace

// Sent asynchronously to the RPC uid; a failure is only logged and returned, and the reply is not
// retried.
int send_upstream(const std::string &text)
{
    const int rc = ko_message_send(KO_UID_NAS, KO_UID_RPC, "rpc.rpc", text.c_str(), static_cast<uint32_t>(text.size()),
                                   KO_MSG_MODE_ASYNC);
    if (rc != 0)
        KO_LOGE(kModule, "nas reply not sent (%d)\n", rc);
    return rc;
}

// A null result becomes ["OK"]. The reply takes ownership of `result`, so the final
// `json_object_put` frees both.
void send_reply_ok(int id, json_object *result)
{
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "id", json_object_new_int(id));
    if (!result) {
        result = json_object_new_array();
        json_object_array_add(result, json_object_new_string("OK"));
    }
    json_object_object_add(reply, "result", result);
    send_upstream(json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(reply);
}

// Counts every error reply and keeps its code in the statistics before building
// {"id","error":{"code","message"}}.
void send_reply_error(Nas &n, int id, int code, const char *message)
{
    ++n.err_times;
    n.last_err = static_cast<uint32_t>(code);
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "id", json_object_new_int(id));
    json_object *error = json_object_new_object();
    json_object_object_add(error, "code", json_object_new_int(code));
    json_object_object_add(error, "message", json_object_new_string(message));
    json_object_object_add(reply, "error", error);
    send_upstream(json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(reply);
}

void dispatch(const char *text, size_t len)
{
    json_tokener *tok = json_tokener_new();
    // A tokener that could not be made leaves `request` null, which is refused just below.
    Json request(tok ? json_tokener_parse_ex(tok, text, static_cast<int>(len)) : nullptr);
    if (tok)
        json_tokener_free(tok);
    if (!request || !json_object_is_type(request.get(), json_type_object)) {
        // At most 128 bytes of the request are logged.
        KO_LOGE(kModule, "json tokener parse err(%.*s)...\n", static_cast<int>(len < 128 ? len : 128), text);
        return;
    }
    const char *method = text_member(request.get(), "method");
    if (!method) {
        KO_LOGE(kModule, "there is no method...\n");
        return;
    }
    int32_t id = 0;
    // A request without a usable id is answered with id 0.
    int_member(request.get(), "id", &id);
    json_object *params = member(request.get(), "params");
    Nas &n = nas();
    // The scan is handled before the lock and before the initialised check.
    if (std::strcmp(method, "nas_scan") == 0)
        return scan_request(id); // runs on the loop; takes no lock
    std::lock_guard<std::mutex> hold(n.lock);
    // Before initialisation, requests are dropped with no reply at all.
    if (!n.initialised)
        return;
    if (std::strcmp(method, "nas_list_dir") == 0)
        list_dir(n, id, params);
    else if (std::strcmp(method, "nas_set_config") == 0)
        set_config(n, id, params);
    else if (std::strcmp(method, "nas_get_config") == 0)
        get_config(n, id);
    else if (std::strcmp(method, "nas_sync_start") == 0)
        sync_start_method(n, id);
    else if (std::strcmp(method, "nas_sync_stop") == 0) {
        // Only sets the flag the sync thread reads; the reply does not wait for the thread to
        // stop, and is OK even when none runs.
        if (n.sync_thread)
            __atomic_store_n(&n.stop_flag, kStopRequested, __ATOMIC_RELEASE);
        send_reply_ok(id, nullptr);
    } else if (std::strcmp(method, "nas_exit") == 0)
        send_reply_ok(id, nullptr);
    else if (std::strcmp(method, "nas_clear_dir") == 0)
        clear_dir(n, id);
    else if (std::strcmp(method, "nas_reset") == 0)
        reset(n, id);
    else if (std::strcmp(method, "nas_make_dir") == 0)
        make_dir(n, id, params);
    else
        KO_LOGW(kModule, "unknown method %s\n", method);
}

} // namespace ko_nas

// The upload thread "cloud_u": logs in through the daemon, keeps the upload parameters fresh and
// uploads the queued clips in order, recovering from every failure through the error table.
#include "app/cloud/cloud_upload.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>

#include "app/cloud/cloud_error.h"
#include "app/cloud/cloud_list.h"
#include "app/cloud/cloud_pause.h"
#include "app/cloud/cloud_upload_test.h"
#include "app/cloud/ko_cloud_internal.h"
#include "common/ko_porting_hooks.h"
#include "common/report_stat/ko_thread_alive.h"
#include "common/sdk/ko_sdk.h"
#include "common/utils/ko_log.h"
#include "common/utils/ko_time.h"
#include "zelmar/zel_file.h"
#include "zelmar/zel_path.h"
#include "zelmar/zel_rand.h"

namespace {

// Stack size given to the "cloud_u" thread in cloud_upload_start.
constexpr uint32_t kStackSize = 4 * 1024 * 1024;
// Reported with every running status of this thread, while the record thread reports 0; the upload
// steps include blocking HTTP calls.
constexpr unsigned kWatchdogLimitS = 180;
// Age after which idle refreshes the config (plus g_r2) or logs in again (plus g_r1): 79200 s, so
// with g_r1 = 1800 the login is renewed once it is older than 81000 s.
constexpr uint64_t kRefreshAgeS = 79200;
// A kept-alive HTTP connection unused for longer than this is closed before the next clip is
// taken.
constexpr uint64_t kHandleIdleMs = 30000;
// A post slower than this is counted as UP_LONG_HTTP.
constexpr uint64_t kLongHttpMs = 10000;
// A post returning this code is also counted as a post timeout.
constexpr int kCurlTimeout = 28;
// The wait for a login reply: each missed reply adds 2 ms (3000, 3002, 3004 ...) up to the 6000
// cap; it is never lowered again.
constexpr uint32_t kLoginTimeoutStartMs = 3000, kLoginTimeoutMaxMs = 6000;
// The wait after a preUpload the cloud refused: as long as state 14 waits for a failing server.
constexpr uint32_t kRefusedWaitMs = 10000;
// The times in a row a clip is refused as for a busy cloud (a 5xx, a cut transfer) before it gives
// way: about five minutes, far more than a restart of the cloud takes.
constexpr int kBusyRefusalsMax = 30;

// Random margins that spread the re-login (g_r1, 0..3599 s, set in begin) and the refresh (g_r2,
// 1..7200 s, set in cloud_upload_start) added to kRefreshAgeS; atomic so cloud_upload_test_margins
// can read them from another thread.
std::atomic<uint32_t> g_r1{0}, g_r2{0};

// True only when SDK info exists and its camera state, read under the SDK mutex, is
// cloud-connected; state 0 polls this before logging in.
bool cloud_connected()
{
    ko_sdk_info *sdk = ko_ipc_get_sdk_info();
    if (!sdk)
        return false;
    pthread_mutex_lock(&sdk->mutex);
    const bool on = sdk->camera_state == KO_CAMERA_STATE_CLOUD_CONNECTED;
    pthread_mutex_unlock(&sdk->mutex);
    return on;
}

// The UTC date as one comparable number (year, month, day).
int utc_day(uint64_t wall_ms)
{
    const time_t t = static_cast<time_t>(wall_ms / 1000);
    struct tm tm {};
    gmtime_r(&t, &tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// False for an empty path without calling stat; the size, when asked for, is cut to 32 bits.
bool file_exists(const char *path, uint32_t *size = nullptr)
{
    struct stat st {};
    if (!path[0] || stat(zel_path(path).c_str(), &st) != 0)
        return false;
    if (size)
        *size = static_cast<uint32_t>(st.st_size);
    return true;
}

// A state machine run by step(): state_ picks the step, and resume_ holds the state to return to
// after a detour (login, refresh, preUpload), consumed by after_resume.
class uploader {
public:
    // rec_ is the context's shared record state, guarded by its mutex; up_ is the upload context
    // also touched by the login reply and cloud_upload_exit.
    explicit uploader(cloud_record_ctx_t &c) : c_(c), rec_(c.shared), up_(cloud_upload_ctx()) {}

    // Without SDK info the thread leaves without entering its loop; otherwise it steps until the
    // shared running flag is cleared, then closes both HTTP connections.
    void run()
    {
        thread_alive_update_status(THREAD_ALIVE_RUNNING, kWatchdogLimitS);
        const ko_sdk_info *sdk = ko_ipc_get_sdk_info();
        if (!sdk) {
            KO_LOGE(CLOUD_MODULE, "ko_ipc_get_sdk_info is NULL ,exit\n");
            thread_alive_update_status(THREAD_ALIVE_LEAVING, 0);
            return;
        }
        begin(sdk);
        while (rec_.running.load()) {
            thread_alive_update_status(THREAD_ALIVE_RUNNING, kWatchdogLimitS);
            step();
        }
        cloud_http_disconnect(&up_.get_conn);
        cloud_http_disconnect(&up_.post_conn);
        cloud_node_release_copy();
        thread_alive_update_status(THREAD_ALIVE_LEAVING, 0);
        KO_LOGI(CLOUD_MODULE, "Cloud upload thread exit!\n");
    }

private:
    // Resets the upload context under up_.mutex; applied_ takes the current login generation, so
    // sync_credentials copies only from a login reply that comes after this.
    void begin(const ko_sdk_info *sdk)
    {
        uint8_t margin[2];
        rand_bytes(margin, sizeof margin);
        // Two random bytes reduced to 0..3599 seconds of re-login margin.
        g_r1 = static_cast<uint32_t>(margin[0] | margin[1] << 8) % 3600;
        std::lock_guard<std::mutex> lock(up_.mutex);
        snprintf(up_.model, sizeof up_.model, "%s", sdk->param.model);
        // A random IV until a login reply supplies one through sync_credentials.
        rand_bytes(up_.iv, sizeof up_.iv);
        up_.active = {};
        up_.prefetch = {};
        up_.offset = 0;
        up_.rec = &rec_;
        cloud_upload_shared().active_file_id[0] = 0;
        cloud_upload_link &link = cloud_upload_shared();
        applied_ = link.login.generation;
        link.pending_id = 0;
        link.late_id = 0;
        link.replied = 0;
        link.file_id_reset = 0;
    }

    bool pause(uint32_t ms) { return cloud_pause_ms(&rec_, ms); }

    // Returns the pending detour target once and clears it: idle sets state 6 with resume_ 7, so
    // refresh's after_resume(4) yields 7 instead of 4.
    int after_resume(int fallback)
    {
        const int next = resume_ != CLOUD_RESUME_NONE ? resume_ : fallback;
        resume_ = CLOUD_RESUME_NONE;
        return next;
    }

    // The credentials of the latest login reply, copied in before a request uses them.
    void sync_credentials()
    {
        std::lock_guard<std::mutex> lock(up_.mutex);
        const cloud_login_record &l = cloud_upload_shared().login;
        if (l.generation == applied_)
            return;
        applied_ = l.generation;
        std::memcpy(up_.domain, l.domain, sizeof up_.domain);
        std::memcpy(up_.session_key, l.key, sizeof l.key);
        std::memcpy(up_.token, l.token, sizeof up_.token);
        std::memcpy(up_.iv, l.iv, sizeof up_.iv);
        up_.login_time_s = static_cast<int64_t>(l.tick_s);
    }

    // Publishes the active fileId in the shared link for code outside this thread.
    void publish_active()
    {
        std::lock_guard<std::mutex> lock(up_.mutex);
        cloud_upload_link &link = cloud_upload_shared();
        std::memcpy(link.active_file_id, up_.active.file_id, sizeof link.active_file_id);
    }

    void count(cloud_upload_counter c, uint32_t n = 1) { cloud_upload_counters()[c] += n; }

    // Advances the state machine by one step; run calls it in a loop, refreshing the watchdog each
    // time.
    void step()
    {
        // Counts a state 0..8 only on entry, so wait_login polling its reply is counted once, not
        // on every pass.
        if (state_ >= 0 && state_ <= 8 && state_ != last_state_)
            count(static_cast<cloud_upload_counter>(UP_STEP1 + state_));
        last_state_ = state_;
        switch (state_) {
        case 0:
            if (cloud_connected())
                state_ = 1;
            else
                pause(50);
            break;
        case 1: login(); break;
        case 2: wait_login(); break;
        case 3: gop(); break;
        case 4: pre_upload(); break;
        case 5:
        case 6: refresh(); break;
        case 7: idle(); break;
        case 8: file_id_check(); break;
        case 10: upload(); break;
        case 12: face(); break;
        case 13: finish(); break;
        // Waits 10 s, then goes to the pending detour target or idle.
        case 14:
            pause(10000);
            state_ = after_resume(7);
            break;
        // Any state without a case (9, 11 or out of range) is logged and reset to idle.
        default:
            KO_LOGE(CLOUD_MODULE, "cloud_upload status machine err:%d\n", state_);
            state_ = 7;
            break;
        }
    }

    // Clears the reply flag and the token before sending, so wait_login takes only a reply to this
    // request; a send that fails still moves to state 2 and ends by timeout.
    void login()
    {
        KO_LOGI(CLOUD_MODULE, "cloud up send get token request\n");
        cloud_upload_link &link = cloud_upload_shared();
        link.replied = 0;
        {
            std::lock_guard<std::mutex> lock(up_.mutex);
            up_.token_valid = 0;
        }
        if (cloud_login_send() != 0)
            KO_LOGE(CLOUD_MODULE, "cloud login request not sent\n");
        login_sent_ms_ = vexa_time_tick_ms();
        state_ = 2;
    }

    // A reply leads to the gop step (or the detour target); no reply within login_timeout_ms_
    // returns to state 0, which waits for the connection and logs in again.
    void wait_login()
    {
        if (cloud_upload_shared().replied.load()) {
            state_ = after_resume(3);
            return;
        }
        if (ko_sub_uint64(vexa_time_tick_ms(), login_sent_ms_) >= login_timeout_ms_) {
            KO_LOGW(CLOUD_MODULE, "cloud login reply not in %u ms\n", login_timeout_ms_);
            login_timeout_ms_ = std::min(login_timeout_ms_ + 2, kLoginTimeoutMaxMs);
            state_ = 0;
            return;
        }
        pause(100);
    }

    // After a successful config call the values it stored in rec_ are read back under rec_.mutex
    // and applied; a failed call is ignored and the chain still goes on to refresh (state 6).
    void gop()
    {
        sync_credentials();
        if (cloud_http_config_get_gop(&up_) == 0) {
            int gop, cloud, alarm;
            {
                std::lock_guard<std::mutex> lock(rec_.mutex);
                gop = rec_.gop;
                cloud = rec_.cloud_offset_limit;
                alarm = rec_.alarm_offset_limit;
            }
            ko_cloud_set_video_gop(gop, cloud, alarm);
        }
        state_ = after_resume(6);
    }

    // Asks for a fileId into the prefetch slot when idle asked for one ahead of time, else into
    // the active slot used by uploads.
    void pre_upload()
    {
        sync_credentials();
        cloud_upload_slot_t &slot = into_prefetch_ ? up_.prefetch : up_.active;
        const int rc = cloud_http_pre_upload_request(&up_, &slot);
        if (rc != 0) {
            // Client-side refusals, also in the 400000..499999 form, wait before the error table
            // decides, so the repeated preUpload does not hammer the cloud.
            if ((rc >= 400 && rc < 500) || (rc >= 400000 && rc < 500000))
                hold_after_refusal(rc);
            fail(rc);
            return;
        }
        refused_ = false;
        count(UP_FILE_ID);
        if (!into_prefetch_) {
            // A fresh fileId starts from its beginning: after a new login the group goes on in it
            // from offset 0, not where the old one stopped.
            up_.offset = 0;
            group_ = 0;
            publish_active();
        }
        // A request failure above leaves into_prefetch_ set, so a retry fills the same slot.
        into_prefetch_ = false;
        state_ = after_resume(7);
    }

    // With no clip queued, every way out of a refused preUpload leads straight back to it: the next
    // request waits, and refusals in a row are logged once.
    void hold_after_refusal(int code)
    {
        if (!refused_)
            KO_LOGW(CLOUD_MODULE, "cloud preUpload refused with %d, asked again after %u ms\n", code,
                    kRefusedWaitMs);
        // Set before pausing so further refusals in a row are not logged; a successful preUpload
        // clears it.
        refused_ = true;
        pause(kRefusedWaitMs);
    }

    bool account_expired()
    {
        std::lock_guard<std::mutex> lock(rec_.mutex);
        return rec_.expired != 0;
    }

    // Fetches the config, then the VIP status; a failure in either goes through the error table,
    // and only full success stamps the refresh time.
    void refresh()
    {
        sync_credentials();
        int rc = cloud_http_config_get(&up_);
        if (rc == 0)
            rc = cloud_http_get_vipstatus(&up_);
        if (rc != 0) {
            fail(rc);
            return;
        }
        refreshed_ = true;
        refresh_tick_s_ = vexa_time_tick_s();
        state_ = after_resume(4);
    }

    // Checks, in order, a due refresh, a due re-login, a clip to send, and a fileId to prefetch;
    // each detour returns here through resume_ 7.
    void idle()
    {
        const uint64_t now_s = vexa_time_tick_s();
        // With g_r2 = 3600, a refresh is due once the last one is older than 82800 s; before the
        // first success every idle pass asks again.
        if (!refreshed_ || ko_sub_uint64(now_s, refresh_tick_s_) > kRefreshAgeS + g_r2.load()) {
            if (refreshed_)
                refresh_tick_s_ = now_s;
            state_ = 6;
            resume_ = 7;
            pause(200);
            return;
        }
        uint64_t login_s;
        {
            std::lock_guard<std::mutex> lock(up_.mutex);
            login_s = cloud_upload_shared().login.tick_s;
        }
        if (ko_sub_uint64(now_s, login_s) > kRefreshAgeS + g_r1.load()) {
            state_ = 1;
            resume_ = 7;
            return;
        }
        if (take_clip()) {
            state_ = 8;
            return;
        }
        // A lapsed account uploads nothing for the rest of the UTC day: no fileId is asked for meanwhile.
        if (up_.prefetch.state == 2 || account_expired()) {
            pause(200);
            return;
        }
        // Fetches the next group's fileId ahead of time so new_file_id can switch to it without a
        // request.
        into_prefetch_ = true;
        state_ = 4;
        resume_ = 7;
    }

    // Copies out the head clip that can be sent: false when there is none (yet).
    bool take_clip()
    {
        // Closes connections idle for more than kHandleIdleMs before the next post uses them.
        const uint64_t tick = vexa_time_tick_ms();
        for (vexa_http_conn *conn : {&up_.get_conn, &up_.post_conn}) {
            const uint64_t used = conn == &up_.get_conn ? up_.get_used_ms : up_.post_used_ms;
            if (*conn && ko_sub_uint64(tick, used) > kHandleIdleMs)
                cloud_http_disconnect(conn);
        }
        cloud_node_release_copy();
        bool vip, on, expired;
        int expired_day;
        {
            std::lock_guard<std::mutex> lock(rec_.mutex);
            vip = rec_.vip;
            on = rec_.cloud_switch;
            expired = rec_.expired;
            expired_day = expired_day_;
        }
        // A subscribed account with its cloud switch off empties the whole queue on every idle
        // pass.
        if (vip && !on)
            cloud_list_delete_all();
        if (expired) {
            // Any other date ends it: one taken while the clock ran ahead must not hold until then.
            if (utc_day(vexa_time_get_ms()) == expired_day)
                return false;
            // A different UTC date clears the lapse, so uploads resume.
            std::lock_guard<std::mutex> lock(rec_.mutex);
            rec_.expired = 0;
        }
        int32_t queued = 0;
        cloud_list_usage(&queued, nullptr, nullptr);
        std::atomic<uint32_t> &most = cloud_upload_counters()[UP_MP4_CACHE_MAX];
        // Keeps the largest queue length seen in UP_MP4_CACHE_MAX.
        if (static_cast<uint32_t>(queued) > most)
            most = static_cast<uint32_t>(queued);
        // A non-positive result means an empty queue or a head still waiting for its snapshot; the
        // head stays queued either way.
        if (cloud_list_getfile(&clip_) <= 0) {
            have_clip_ = false;
            return false;
        }
        have_clip_ = true;
        // The snapshot size is kept only for the log line in finish.
        if (!file_exists(clip_.mp4_path) || !file_exists(clip_.jpeg_path, &jpeg_size_)) {
            KO_LOGE(CLOUD_MODULE, "clip %s or its snapshot is missing, dropped\n", clip_.mp4_path);
            count(UP_JPEG_MP4_ERR);
            drop_clip();
            return false;
        }
        return true;
    }

    // Forgets the copy of the last clip (the list owns what it points to).
    void cloud_node_release_copy()
    {
        have_clip_ = false;
        clip_ = {};
    }

    // Counts a busy refusal of `clip`: true once it has had its share of them.
    bool busy_refused(const cloud_file_node_t &clip)
    {
        // A clip with another creation tick starts its count from 0; the 30th refusal in a row of
        // the same clip returns true and resets the count.
        if (busy_clip_ms_ != clip.create_tick_ms) {
            busy_clip_ms_ = clip.create_tick_ms;
            busy_refusals_ = 0;
        }
        if (++busy_refusals_ < kBusyRefusalsMax)
            return false;
        KO_LOGE(CLOUD_MODULE, "clip %s refused %d times in a row, dropped\n", clip.mp4_path, busy_refusals_);
        busy_refusals_ = 0;
        return true;
    }

    // Deletes by creation tick and path, so exactly this clip goes even if it is no longer the
    // head; a clip already gone is left alone.
    void drop_clip()
    {
        if (have_clip_)
            cloud_list_delete_node(clip_.create_tick_ms, clip_.mp4_path);
        have_clip_ = false;
    }

    // Starts the clip's group at offset 0: a ready prefetched fileId becomes active and the clip
    // is posted at once; otherwise the active slot is cleared and preUpload fills it, resuming at
    // upload (10).
    void new_file_id()
    {
        KO_LOGI(CLOUD_MODULE, "update fileid, file %s group is %d\n", clip_.mp4_path, clip_.group);
        up_.offset = 0;
        group_ = clip_.group;
        if (up_.prefetch.state == 2) {
            up_.active = up_.prefetch;
            up_.prefetch = {};
            publish_active();
            state_ = 10;
            return;
        }
        up_.active = {};
        publish_active();
        into_prefetch_ = false;
        state_ = 4;
        resume_ = 10;
    }

    // exchange(0) takes a reset requested by fail exactly once; a ready active fileId is kept
    // while group_ is 0 or matches the clip, so group_ 5 and a clip of group 6 ask for a new one.
    void file_id_check()
    {
        KO_LOGI(CLOUD_MODULE, "last createtime is %" PRIu64 "\n", clip_.create_tick_ms);
        if (cloud_upload_shared().file_id_reset.exchange(0)) {
            new_file_id();
        } else if (up_.active.state == 2 && (group_ == 0 || clip_.group == group_)) {
            state_ = 10;
        } else {
            KO_LOGI(CLOUD_MODULE, "upload file %s new group is %d, apply new fileid!\n", clip_.mp4_path, clip_.group);
            new_file_id();
        }
    }

    // A clip whose copy was dropped goes back to idle; otherwise the media post is used while the
    // account is subscribed or its VIP expiry is still in the future, else only the event metadata
    // is posted.
    void upload()
    {
        if (!have_clip_) {
            state_ = 7;
            return;
        }
        sync_credentials();
        KO_LOGI(CLOUD_MODULE, "start to post media file %s , filesize %d.\n", clip_.mp4_path, static_cast<int>(clip_.size));
        bool media;
        {
            std::lock_guard<std::mutex> lock(rec_.mutex);
            media = rec_.vip || rec_.vip_expiry_ms > static_cast<int64_t>(vexa_time_get_ms());
        }
        const uint64_t start = vexa_time_tick_ms();
        const int rc = media ? cloud_http_file_post(&up_, &clip_) : cloud_http_post_event(&up_, &clip_);
        post_ms_ = ko_sub_uint64(vexa_time_tick_ms(), start);
        count(media ? UP_POST_FILE : UP_POST_META);
        count(media ? UP_POST_FILE_RETRY : UP_POST_META_RETRY, up_.post_retries);
        if (media)
            count(UP_MP4_ENCRYPT_ERR, up_.mp4_encrypt_errors);
        if (post_ms_ > kLongHttpMs)
            count(UP_LONG_HTTP);
        if (rc == kCurlTimeout)
            count(media ? UP_POST_FILE_TIMEOUT : UP_POST_META_TIMEOUT);
        if (rc != 0) {
            count(media ? UP_POST_FILE_ERR : UP_POST_META_ERR);
            KO_LOGE(CLOUD_MODULE, "cloud file: %s upload failed , res:%d\n", clip_.mp4_path, rc);
            fail(rc);
            return;
        }
        KO_LOGI(CLOUD_MODULE, "file: %s upload ok \n", clip_.mp4_path);
        // Each average halves the old value and adds half the new: 400 ms then a 1000 ms post
        // gives 700 ms.
        avg_ms_ = (avg_ms_ + post_ms_) / 2;
        avg_bytes_ = (avg_bytes_ + clip_.size) / 2;
        std::atomic<uint32_t> *u = cloud_upload_counters();
        u[media ? UP_POST_FILE_AVG_MS : UP_POST_META_AVG_MS] = static_cast<uint32_t>(avg_ms_);
        if (media)
            u[UP_POST_FILE_AVG_BYTE] = static_cast<uint32_t>(avg_bytes_);
        // A face event without a photo has nothing more to post.
        state_ = (static_cast<uint32_t>(clip_.event.types) & CLOUD_FACE_BITS) && clip_.face_path[0] ? 12 : 13;
    }

    // A -1 result with no encrypted face file on disk is counted as a photo encryption error
    // before the error table handles it.
    void face()
    {
        sync_credentials();
        const int rc = cloud_http_face_jpeg_post(&up_, &clip_);
        if (rc == -1 && access(zel_path(CLOUD_FACE_ENC_PATH).c_str(), F_OK) != 0)
            count(UP_PIC_ENCRYPT_ERR);
        if (rc != 0) {
            fail(rc);
            return;
        }
        state_ = 13;
    }

    // Advances the offset for the next clip in this fileId, remembers the clip's group unless it
    // is 0, and resets the timeout count kept by the error table.
    void finish()
    {
        up_.offset++;
        if (clip_.group != 0)
            group_ = clip_.group;
        timeouts_ = 0;
        // Keeps a copy for the speed, callback and log below, after drop_clip has removed the clip
        // from the queue.
        const cloud_file_node_t sent = clip_;
        drop_clip();
        // The +1 keeps a 0 ms post from dividing by zero: 200000 bytes in 999 ms gives 200000
        // bytes/s.
        const uint64_t speed = static_cast<uint64_t>(sent.size) * 1000u / (post_ms_ + 1);
        {
            std::lock_guard<std::mutex> lock(rec_.mutex);
            // Stored under rec_.mutex so the record thread reads it with its other settings for
            // resolution switching.
            c_.upload_speed = static_cast<uint32_t>(std::min<uint64_t>(speed, UINT32_MAX));
        }
        const std::string face = zel_path(CLOUD_FACE_ENC_PATH);
        if (access(face.c_str(), F_OK) == 0 && unlink(face.c_str()) != 0)
            KO_LOGE(CLOUD_MODULE, "system call err:%s, errno:%s\n", "unlink", strerror(errno));
        if (c_.param.upload_cb)
            c_.param.upload_cb(static_cast<uint32_t>(sent.event.types), static_cast<int32_t>(sent.event.types >> 32), 7);
        KO_LOGI(CLOUD_MODULE, "file_size:%u,file_ms:%u,jpeg_ms:%u,net_speed=%u byte/s\n", sent.size,
                static_cast<unsigned>(post_ms_), jpeg_size_, static_cast<unsigned>(std::min<uint64_t>(speed, UINT32_MAX)));
        state_ = 7;
    }

    // cloud_error_map picks the next state, the detour target, the timeout count and the side
    // effects from the code, the state that failed and the connection state.
    void fail(int code)
    {
        KO_LOGE(CLOUD_MODULE, "cloud_up error:%d,now=%d\n", code, state_);
        const cloud_error_step s = cloud_error_map(code, state_, resume_, cloud_connected(), timeouts_);
        timeouts_ = s.timeouts;
        if (s.expire) {
            std::lock_guard<std::mutex> lock(rec_.mutex);
            rec_.expired = 1;
            expired_day_ = utc_day(vexa_time_get_ms());
        }
        if (s.delete_all)
            cloud_list_delete_all();
        if (s.reset_file_id)
            cloud_upload_shared().file_id_reset = 1;
        // Clips are dropped only for failures while posting the clip or its face photo, not for
        // login or preUpload failures.
        if (s.drop && (state_ == 10 || state_ == 12))
            drop_clip();
        else if (s.next == 14 && (state_ == 10 || state_ == 12) && have_clip_ && busy_refused(clip_))
            // A clip the cloud cannot take (or a cloud down for good) would otherwise hold every
            // later alarm out of the full queue.
            drop_clip();
        state_ = s.next;
        resume_ = s.resume;
    }

    // The whole context for the upload speed and callback; rec_ is its shared part.
    cloud_record_ctx_t &c_;
    cloud_record_state_t &rec_;
    cloud_upload_ctx_t &up_;
    int state_ = 0;
    int last_state_ = -1;
    int resume_ = CLOUD_RESUME_NONE;
    // Group of the clips sent in the active fileId; 0 accepts a clip of any group.
    int32_t group_ = 0;
    // A copy of the queue head, valid only while have_clip_ is set.
    cloud_file_node_t clip_{};
    bool have_clip_ = false;
    uint32_t jpeg_size_ = 0;
    bool into_prefetch_ = false;
    bool refused_ = false; // the last preUpload was refused by the cloud
    uint32_t login_timeout_ms_ = kLoginTimeoutStartMs;
    uint64_t login_sent_ms_ = 0;
    bool refreshed_ = false;
    uint64_t refresh_tick_s_ = 0;
    int timeouts_ = 0;
    uint64_t busy_clip_ms_ = 0; // the clip whose busy refusals are counted
    int busy_refusals_ = 0;
    int expired_day_ = 0; // under rec_.mutex
    // Duration of the last post, and the running averages of durations and sizes.
    uint64_t post_ms_ = 0, avg_ms_ = 0, avg_bytes_ = 0;
    // Login generation last copied by sync_credentials.
    uint32_t applied_ = 0;
};

void *_task_upload(void *arg)
{
    uploader u(*static_cast<cloud_record_ctx_t *>(arg));
    u.run();
    return nullptr;
}

// The upload thread, joined and cleared by cloud_upload_exit.
ko_thread *g_thread = nullptr;

} // namespace

// Creates the clip directory, deletes regular .mp4 and .jpeg files left in it, and starts the
// upload thread with a new g_r2; -2 for a null context or a thread that did not start.
int cloud_upload_start(cloud_record_ctx_t *ctx)
{
    if (!ctx)
        return -2;
    const std::string dir = zel_path(ctx->dir);
    // mkdir_recursive gets a writable copy of the path.
    std::string made = dir;
    if (mkdir_recursive(made.data(), 0755) != 0)
        KO_LOGE(CLOUD_MODULE, "system call err:%s, errno:%s\n", "mkdir", strerror(errno));
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            // strstr matches the suffix anywhere in the name, so a name containing ".mp4" in the
            // middle is removed too.
            if (!strstr(e->d_name, ".mp4") && !strstr(e->d_name, ".jpeg"))
                continue;
            const std::string path = dir + "/" + e->d_name;
            struct stat st {};
            // lstat with S_ISREG leaves symlinks and directories in place.
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) != 0)
                KO_LOGE(CLOUD_MODULE, "system call err:%s, errno:%s\n", "unlink", strerror(errno));
        }
        closedir(d);
    }
    cloud_upload_ctx().rec = &ctx->shared;
    g_r2 = rand_range(1, 7200);
    ko_thread_attr attr{};
    attr.stack_size = kStackSize;
    snprintf(attr.name, sizeof attr.name, "cloud_u");
    g_thread = ko_thread_run(&attr, _task_upload, ctx);
    return g_thread ? 0 : -2;
}

// Wakes a pause in progress so the thread can reach its loop test before it is destroyed, then
// invalidates the token under the context mutex.
void cloud_upload_exit(cloud_record_ctx_t *ctx)
{
    (void)ctx;
    cloud_pause_wake();
    ko_thread_destory(g_thread);
    g_thread = nullptr;
    cloud_upload_ctx_t &up = cloud_upload_ctx();
    std::lock_guard<std::mutex> lock(up.mutex);
    up.token_valid = 0;
}

// Either pointer may be null; that margin is then not reported.
void cloud_upload_test_margins(uint32_t *r1, uint32_t *r2)
{
    if (r1)
        *r1 = g_r1.load();
    if (r2)
        *r2 = g_r2.load();
}

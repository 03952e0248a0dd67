// Starting, steering and stopping a playback, the opening of a recorded period and the "playback.info"
// statistics. The handle's reader has one owner: it is closed under the handle's lock, by whichever of
// the video thread and stop comes first.
#include "ko_playback.h"

#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "common/ipc/ko_message.h"
#include "common/report_stat/ko_report_stat.h"
#include "common/utils/ko_log.h"
#include "ko_playback_state.h"
#include "record_index.h"
#include "sd_pool.h"

namespace pb {
namespace {

constexpr const char *kModule = "KO PLAYBACK";
// One name per StatKey, in the enum's order: on_statistics pairs names and counters by index, so a
// key added to StatKey needs its name at the same place here.
constexpr const char *kStatNames[kStatCount] = {
    "start", "start_err", "no_mp4_file", "mp4_demux_file", "mp4_open_err", "mp4_frame_v", "mp4_frame_v_err",
    "v_frame_send", "v_frame_send_err", "mp4_frame_a", "mp4_frame_a_err", "a_frame_send", "a_frame_send_err",
    "stop", "stop_end", "stop_err", "v_step1", "v_step2", "v_step3", "a_step1", "a_step2", "a_step3"};

// Bumped from any thread through count(); on_statistics takes each with exchange(0), so every
// report holds only what was counted since the previous one.
std::array<std::atomic<int64_t>, kStatCount> g_stats{};
std::mutex g_module_lock;
bool g_initialised = false;
// The release function given to ko_playback_init, handed to the pool at each start; nullptr after
// deinit.
void (*g_release)(void) = nullptr;

// Answers "upload_statistics": one JSON object of every counter, each reset to 0 as it is read. If
// the object cannot be made, the counters keep their values for the next report.
void on_statistics(const ko_message_arg *)
{
    json_object *obj = json_object_new_object();
    if (!obj)
        return;
    for (int i = 0; i < kStatCount; i++)
        json_object_object_add(obj, kStatNames[i], json_object_new_int64(g_stats[i].exchange(0)));
    report_stat_json("playback.info", obj);
    json_object_put(obj);
}

// Rounds up, e.g. ceil_div(61, 2) = 31; b must not be 0, which each caller tests first.
uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The reader is closed under the lock, as close_reader requires, before the handle is deleted.
// Both callers run this only once the threads are destroyed or were never started.
void free_handle(ko_playback *h)
{
    {
        std::lock_guard<std::mutex> guard(h->lock);
        close_reader(*h);
    }
    delete h;
}

} // namespace

void count(StatKey key) { g_stats[key]++; }

void report(ko_playback &h, int status)
{
    if (h.callbacks.status)
        h.callbacks.status(status, &h.meta, h.user);
}

// Nulling after the close makes the later of the video thread's close and stop's close do nothing.
void close_reader(ko_playback &h)
{
    if (h.reader)
        fmp4_demuxer_close(h.reader);
    h.reader = nullptr;
}

namespace {

// Opens the period starting at `start`: 0, kPeriodsTooShort for a period of fewer than two frames,
// or -1.
int open_one(ko_playback &h, uint32_t start)
{
    // The previous period's reader goes first, so every failure below leaves h.reader null.
    close_reader(h);
    record_index_record_t record{};
    char path[1024];
    // Exact lookup (last argument 0): a live record must start at `start`, else -1 and kNoMp4File.
    if (record_find_record_info(0, start, &record, 0) != 1) {
        KO_LOGE(kModule, "playback:mp4 find error,timestamp:%u\n", start);
        count(kNoMp4File);
        return -1;
    }
    // The name and path kept below let the threads ask sd_data_path_kept whether the pool still
    // holds this file.
    if (sd_get_data_path(record.name, path) != 0 || !(h.reader = fmp4_demuxer_open(path))) {
        KO_LOGE(kModule, "playback:mp4 demuxer open error\n");
        count(kMp4OpenErr);
        return -1;
    }
    count(kMp4DemuxFile);
    const int rc = fmp4_demuxer_seek_fragment(h.reader, start);
    if (rc < 0) {
        KO_LOGE(kModule, "playback: fmp4 demuxer seek fragment failed, fragment timestamp:%u!\n", start);
        close_reader(h);
        return -1;
    }
    fmp4_video_info_t v{};
    fmp4_audio_info_t a{};
    fmp4_demuxer_video_info(h.reader, &v);
    fmp4_demuxer_audio_info(h.reader, &a);
    // A deleted period (rc 1) is not loaded and has no samples either.
    if (v.samples < 2) {
        KO_LOGE(kModule, "movie fragment not exist, fragment timestamp:%u!\n", start);
        close_reader(h);
        // Fewer than two video samples: -1 for a deleted period, which ends open_period's search;
        // kPeriodsTooShort otherwise, which moves it on to the next recording.
        return rc == 1 ? -1 : kPeriodsTooShort;
    }
    if (start == 0)
        KO_LOGW(kModule, "[%s] invalid mp4 ts ....%u\n", __func__, start);
    h.period_start = start;
    snprintf(h.name, sizeof h.name, "%s", record.name);
    memcpy(h.path, path, sizeof h.path);
    h.origin_ms = v.start_ms;
    h.samples = v.samples;
    h.keys = v.keys;
    h.meta.start_time = start;
    h.meta.end_time = h.request.end_time;
    h.meta.duration_s = v.duration_s;
    h.meta.video_codec = v.codec;
    h.meta.width = v.width;
    h.meta.height = v.height;
    // Frames per second rounded up, e.g. 61 samples in 2 s gives 31; a zero duration uses the
    // sample count.
    h.meta.fps = v.duration_s ? ceil_div(v.samples, v.duration_s) : v.samples;
    h.meta.audio_codec = a.codec;
    h.meta.sample_rate = a.time_scale;
    // The sample format and channel count are set here, not read from the audio track.
    h.meta.sample_bits = 16;
    h.meta.channels = 1;
    h.video_sent = false;
    h.last_video_us = 0;
    h.gop_frames = 0;
    h.audio_ended = false;
    // The audio thread compares this with the value it holds a frame for, and drops a frame read
    // from the previous period.
    h.file_switches++;
    return 0;
}

} // namespace

int open_period(ko_playback &h, uint32_t start)
{
    int rc;
    // A period that a stop ended right after it opened holds a frame or none: the next one plays.
    while ((rc = open_one(h, start)) == kPeriodsTooShort) {
        record_index_record_t next{};
        // next=1 asks for the record after `start`; a time not later than `start` would revisit
        // the same periods, so it ends the search.
        if (record_find_record_info(0, start, &next, 1) != 1 || next.time <= start)
            return kPeriodsTooShort;
        KO_LOGI(kModule, "period %u too short to play, on to %u\n", start, next.time);
        start = next.time;
    }
    return rc;
}

} // namespace pb

using namespace pb;

// Frames shown of each GOP before jumping to the next key frame at speeds above 1:
// gop*20/(speed*fps), at least 1. E.g. 750 samples, 30 keys, 30 s gives gop 25 and fps 25: speed 4
// shows 500/100 = 5 frames, speed 16 shows 500/400 = 1.
extern "C" uint32_t ko_playback_frames_per_gop(uint32_t samples, uint32_t keys, uint32_t duration_s, int speed)
{
    if (speed <= 1 || samples == 0)
        return 0;
    // A period without key frames or shorter than a second still gets a rule, never a division by 0.
    const uint32_t gop = keys ? ceil_div(samples, keys) : samples;
    const uint32_t fps = duration_s ? ceil_div(samples, duration_s) : samples;
    // 64-bit so gop*20 and speed*fps cannot overflow.
    const uint64_t limit = static_cast<uint64_t>(gop) * 20 / (static_cast<uint64_t>(speed) * fps);
    return limit ? static_cast<uint32_t>(limit) : 1;
}

// The listener is registered only on the first call; a repeated init just replaces g_release. A
// failed registration leaves the module uninitialised.
extern "C" int ko_playback_init(void (*release_fn)(void))
{
    std::lock_guard<std::mutex> guard(g_module_lock);
    if (!g_initialised && ko_message_listen(KO_UID_PLAYBACK, "upload_statistics", on_statistics, nullptr) != 0) {
        KO_LOGE(kModule, " message register failed!\n");
        return -1;
    }
    g_initialised = true;
    g_release = release_fn;
    return 0;
}

extern "C" int ko_playback_deinit(void)
{
    std::lock_guard<std::mutex> guard(g_module_lock);
    if (g_initialised)
        ko_message_unregister(KO_UID_PLAYBACK, "upload_statistics");
    g_initialised = false;
    g_release = nullptr;
    return 0;
}

extern "C" ko_playback_t *ko_playback_start(const ko_playback_request_t *request,
                                            const ko_playback_callbacks_t *callbacks, void *value, void *user)
{
    // Only the request and the video callback are required; the status and audio callbacks may be
    // null.
    if (!request || !callbacks || !callbacks->video) {
        KO_LOGE(kModule, "invalid playback param\n");
        count(kStartErr);
        return nullptr;
    }
    count(kStart);
    auto *h = new (std::nothrow) ko_playback;
    if (!h) {
        count(kStartErr);
        return nullptr;
    }
    h->request = *request;
    h->callbacks = *callbacks;
    h->value = value;
    h->user = user;
    {
        std::lock_guard<std::mutex> guard(g_module_lock);
        // Read under the module lock, since init and deinit change g_release.
        sd_set_free_playback_func(g_release);
    }
    int status = KO_PLAYBACK_FAILED;
    bool ok = false;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        if (open_period(*h, request->start_time) == 0) {
            uint32_t offset = request->offset;
            const uint64_t start = request->start_time;
            // Seeks 3 s earlier when the offset lies past 2 s and within the period, and the
            // requested end comes less than 3 s after the sought point. E.g. start 1000, offset
            // 10, end 1012 (below 1013) seeks to 7.
            if (offset && offset < h->meta.duration_s && offset > 2 && request->end_time < offset + start + 3)
                offset -= 3;
            // On failure the reader stays open and free_handle closes it.
            ok = fmp4_demuxer_seek(h->reader, offset) == 0;
            if (!ok)
                KO_LOGE(kModule, "playback:fmp4 demuxer seek fail\n");
        }
    }
    if (ok) {
        // Told before the threads start, so that no end they report comes before it.
        report(*h, KO_PLAYBACK_STARTED);
        ko_thread_attr attr{};
        snprintf(attr.name, sizeof attr.name, "pb_a");
        h->audio_thread = ko_thread_run(&attr, audio_thread, h);
        if (!h->audio_thread)
            KO_LOGE(kModule, "playback:aideo thread create fail\n");
        ko_thread_attr vattr{};
        snprintf(vattr.name, sizeof vattr.name, "pb_v");
        // The video thread is started only when the audio thread was.
        if (h->audio_thread && !(h->video_thread = ko_thread_run(&vattr, video_thread, h)))
            KO_LOGE(kModule, "playback:video thread create fail\n");
        // With either thread missing, the audio thread is told to stop through the state and
        // stop_requested, then destroyed. The caller then gets NOT_STARTED after STARTED.
        if (!h->video_thread) {
            status = KO_PLAYBACK_NOT_STARTED;
            ok = false;
            {
                std::lock_guard<std::mutex> guard(h->lock);
                h->state = kStopping;
                h->stop_requested = true;
            }
            ko_thread_destory(h->audio_thread);
            h->audio_thread = nullptr;
        }
    }
    // Every failure reports its status and frees the handle: the caller gets nullptr and has no
    // handle to stop.
    if (!ok) {
        count(kStartErr);
        report(*h, status);
        free_handle(h);
        return nullptr;
    }
    KO_LOGI(kModule, "playback start !\n");
    return h;
}

extern "C" int ko_playback_speed_ctrl(ko_playback_t *h, int speed)
{
    if (!h) {
        KO_LOGE(kModule, "invalid playback handle\n");
        return -1;
    }
    // Only speeds 1, 4 and 16 are accepted.
    if (speed != 1 && speed != 4 && speed != 16) {
        KO_LOGE(kModule, "not support playback speed %d\n", speed);
        return -1;
    }
    std::lock_guard<std::mutex> guard(h->lock);
    KO_LOGI(kModule, "playback speed %d \n", speed);
    h->speed = speed;
    return 0;
}

// Pause and resume never undo a stop: once kStopping, whether set by stop or by the video thread's
// end, the state stays.
static int set_state(ko_playback_t *h, int state)
{
    if (!h) {
        KO_LOGE(kModule, "invalid playback handle\n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(h->lock);
    if (h->state != kStopping)
        h->state = state;
    return 0;
}

extern "C" int ko_playback_pause(ko_playback_t *h)
{
    KO_LOGI(kModule, "playback pause !\n");
    return set_state(h, kPaused);
}

extern "C" int ko_playback_resume(ko_playback_t *h) { return set_state(h, kPlaying); }

extern "C" void *ko_playback_value(ko_playback_t *h) { return h ? h->value : nullptr; }

// kStopping and stop_requested are set before the threads are destroyed: the loops see kStopping
// and leave, and the video thread skips reporting END. The handle is freed, so h must not be used
// afterwards.
extern "C" int ko_playback_stop(ko_playback_t *h)
{
    if (!h) {
        KO_LOGE(kModule, "invalid playback handle\n");
        count(kStopErr);
        return -1;
    }
    KO_LOGI(kModule, "start>>>>> playback stop !\n");
    count(kStop);
    {
        std::lock_guard<std::mutex> guard(h->lock);
        h->state = kStopping;
        h->stop_requested = true;
    }
    ko_thread_destory(h->audio_thread);
    ko_thread_destory(h->video_thread);
    free_handle(h);
    KO_LOGI(kModule, "end>>>>> playback stop !\n");
    return 0;
}

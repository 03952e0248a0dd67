// The upload thread on a started SDK core, logging in through the device-daemon simulator and
// uploading queued clips to the simulated cloud, which checks every request from the wire format
// and scripts failures per path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "../sdk/ko_sdk_fixture.h"
#include "app/cloud/cloud_list.h"
#include "app/cloud/cloud_upload_test.h"
#include "app/cloud/ko_cloud.h"
#include "app/cloud/ko_cloud_test.h"
#include "cloud_sim_client.h"
#include "common/http/vexa_http_test.h"
#include "common/ipc/ko_message.h"
#include "common/utils/ko_time.h"
#include "common/utils/ko_time_test.h"
#include "common/utils/vexa_base64.h"

namespace {

using namespace std::chrono_literals;
using zeltest::Json;
using zeltest::member;

// The same 16 bytes go to the simulated cloud in SetUp and, base64url-encoded by security(), into
// the scripted login reply.
const uint8_t kKey[16] = {0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb, 0xed, 0x0f, 9, 8, 7, 6, 5, 4, 3, 2};
constexpr const char *kToken = "tok-zelmar-upload";
// Request paths as the simulated cloud records them; seen(), count() and the expected sequences in
// the tests compare against these exact strings.
constexpr const char *kUpload = "/common/device/v3/upload";
constexpr const char *kPreUpload = "/common/device/preUpload";
constexpr const char *kSwitch = "/vexa/camera/device/v2/switch";
constexpr const char *kVip = "/common/device/vip/status";
constexpr const char *kGop = "/common/device/getGOPInfo";

// Guards g_uploaded, which on_uploaded fills from the SDK's side while the test thread reads it
// through uploads_seen() and direct checks.
std::mutex g_cb_lock;
std::vector<std::array<int64_t, 3>> g_uploaded; // per-upload callback arguments

// Registered as upload_cb in init(). It records each call as a triple widened to int64_t so tests
// can compare entries with literals such as {2, 0, 7}.
void on_uploaded(uint32_t flags, int32_t word, int kind)
{
    std::lock_guard<std::mutex> lock(g_cb_lock);
    g_uploaded.push_back({flags, word, kind});
}

// Tests poll this inside wait_until while callbacks may still arrive, so it takes the lock like
// the writer does.
size_t uploads_seen()
{
    std::lock_guard<std::mutex> lock(g_cb_lock);
    return g_uploaded.size();
}

// Clocks for the time seams: the host's clocks moved forward by a shift the test sets.
uint64_t clock_us(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    // Seconds become microseconds and nanoseconds are truncated to microseconds. For example, 2 s
    // and 1500 ns give 2000001.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
// Atomic because the SDK reads them through the time seams while a test thread changes them. At
// zero the seams return the host clocks unchanged.
std::atomic<uint64_t> g_tick_shift_us{0}, g_wall_shift_us{0};
// Installed with ko_time_set_tick_source by the tick test; TearDown puts the default source back
// with nullptr.
uint64_t shifted_tick()
{
    return clock_us(CLOCK_MONOTONIC) + g_tick_shift_us.load();
}
// Installed as the wall source by the lapsed-account test, which moves the SDK's idea of the UTC
// day by setting g_wall_shift_us.
uint64_t shifted_wall()
{
    return clock_us(CLOCK_REALTIME) + g_wall_shift_us.load();
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, not an
// error.
std::string read_host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Used only to print the paths seen in failure messages. Every item gets a trailing space, and an
// empty list gives "".
std::string join(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &i : items)
        out += i + " ";
    return out;
}

// One request the cloud saw.
struct Seen {
    std::string path;
    // The simulated cloud's own verdict on the request, read from its "ok" member.
    bool ok;
    // Its own parsed copy of the request's query members, such as fileId, offset and
    // operationType.
    Json query;
};

// An absent key reads as "", so a missing query member fails a comparison rather than
// dereferencing null.
std::string text_of(json_object *obj, const char *key)
{
    json_object *v = member(obj, key);
    return v ? json_object_get_string(v) : "";
}

// Each test starts with the simulated cloud running, a login reply scripted and the camera in
// state 8. ko_cloud_init is left to the test (init()) so it can script the cloud before the core
// starts asking.
class CloudUpload : public sdktest::SdkTest {
protected:
    void SetUp() override
    {
        sdktest::SdkTest::SetUp();
        // A failed base SetUp leaves nothing to build on, so the remaining steps are skipped.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(cloud_.start(root_, kKey, kToken));
        {
            // Callbacks from an earlier test would otherwise count toward this test's
            // uploads_seen().
            std::lock_guard<std::mutex> lock(g_cb_lock);
            g_uploaded.clear();
        }
        // A real clip for ffprobe to read back.
        clip_mp4_ = root_.dir() + "/clip.mp4";
        // Generates a real one-second 320x240 mpeg4 clip. The first test checks the cloud's copy
        // with ffprobe and against these bytes, so a dummy file would not do.
        ASSERT_EQ(zeltest::run_command("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=10 -t 1 "
                                       "-c:v mpeg4 " + clip_mp4_),
                  0);
        // The login reply points bUrl at the simulated cloud and hands over kKey and kToken, the
        // same values the cloud was started with.
        script_login(R"({"bUrl":")" + cloud_.base() + R"(","security":")" + security(kKey, 16) +
                     R"(","token":")" + kToken + R"("})");
        // Sets the HTTP limits with the scaled 2 s as the first value; TearDown sets both back to
        // 0.
        vexa_http_test_set_limits(static_cast<long>(zeltest::scaled(2000ms).count()), 0);
        // Shortens the uploader's pauses by the divisor so retries fit within test time-outs. One
        // test raises it to 200, and TearDown restores 1.
        cloud_upload_test_set_pause_divisor(10);
        tell_status("cloud_connected");
        ASSERT_TRUE(zeltest::wait_until([&] { return camera_state() == 8; }, 5s));
    }

    void TearDown() override
    {
        // The cloud part is stopped before the test seams are reset, so its thread no longer runs
        // when the hooks change back.
        ko_cloud_deinit();
        cloud_upload_test_set_pause_divisor(1);
        vexa_http_test_set_limits(0, 0);
        ko_time_set_tick_source(nullptr);
        ko_time_set_wall_source(nullptr);
        sdktest::SdkTest::TearDown();
    }

    // Encodes n key bytes as base64url. The 64-byte buffer holds the encodings of the 16- and
    // 5-byte keys used here.
    static std::string security(const uint8_t *key, unsigned n)
    {
        char out[64];
        vexa_base64_encode_url(key, n, out, sizeof out);
        return out;
    }

    // The login reply's data member is a JSON string that holds JSON, not an object, so data is
    // first turned into a quoted, escaped string. delay_ms holds the reply back, as the late-login
    // test does with 4000.
    void script_login(const std::string &data, int delay_ms = 0)
    {
        Json text(json_object_new_string(data.c_str()));
        sim_->command(R"({"cmd":"script","method":"_sync.camera_login","delay_ms":)" + std::to_string(delay_ms) +
                      R"(,"reply":{"result":{"data":)" + json_object_to_json_string(text.get()) + "}}}");
    }

    void init()
    {
        // Zero-initialised so fields not set here start at 0. The buffer size is 2097152 bytes (2
        // MiB).
        cloud_init_param_t p{};
        // queue_clip writes its clips under this directory in the test root, and the deinit test
        // checks that it is left empty.
        snprintf(p.dir, sizeof p.dir, "/tmp/stream");
        p.check_face = 1;
        p.check_baby_cry = 1;
        p.audio_channel = 4;
        p.buffer_size = 2097152;
        p.upload_cb = on_uploaded;
        // Tests that call ko_cloud_deinit call init() again to restart, so it must stay
        // repeatable.
        ASSERT_EQ(ko_cloud_init(&p), 0);
    }

    // Queues a clip of `group` (its mp4 the test clip) and returns its mp4 path.
    std::string queue_clip(int32_t group, bool end_of_block = false, uint64_t types = 0x2)
    {
        cloud_file_node_t n{};
        // The counter never resets within a test, so file names t1, t2 and so on stay unique
        // across deinit and init cycles.
        const int k = ++clips_;
        snprintf(n.mp4_path, sizeof n.mp4_path, "/tmp/stream/t%d.mp4", k);
        snprintf(n.jpeg_path, sizeof n.jpeg_path, "/tmp/stream/t%d.jpeg", k);
        const std::string mp4 = read_host_file(clip_mp4_);
        root_.write_file(n.mp4_path, mp4);
        // A 3000-byte placeholder is enough for the photo part.
        root_.write_file(n.jpeg_path, std::string(3000, 'j'));
        // Taken from the SDK's own tick, so it follows a shifted tick source when one is
        // installed.
        n.create_tick_ms = vexa_time_tick_ms();
        n.duration_ms = 1000;
        n.group = group;
        n.end_of_block = end_of_block ? 1 : 0;
        n.event.types = types;
        // Must match the mp4 bytes actually written above.
        n.size = static_cast<uint32_t>(mp4.size());
        n.video_codec = 35;
        n.audio_codec = 1032;
        n.width = 320;
        n.height = 240;
        n.first_frame_ms = vexa_time_get_ms();
        // EXPECT rather than ASSERT because a fatal assertion cannot return a value from this
        // function. The path is returned either way.
        EXPECT_EQ(cloud_list_add(&n), 0);
        return n.mp4_path;
    }

    // Builds one Seen per line the cloud logged, in order.
    std::vector<Seen> seen() const
    {
        std::vector<Seen> out;
        for (const std::string &line : cloud_.requests()) {
            Json obj = zeltest::parse_json(line);
            Seen s;
            s.path = text_of(obj.get(), "path");
            s.ok = json_object_get_boolean(member(obj.get(), "ok"));
            // The query is serialized and parsed again so Seen holds its own Json and not a member
            // of obj, which goes out of scope at the end of each iteration.
            s.query = zeltest::parse_json(json_object_to_json_string(member(obj.get(), "query")));
            out.push_back(std::move(s));
        }
        return out;
    }

    // Paths from index from onward. A from at or past the end gives an empty list.
    std::vector<std::string> paths(size_t from = 0) const
    {
        std::vector<std::string> out;
        const std::vector<Seen> all = seen();
        for (size_t i = from; i < all.size(); ++i)
            out.push_back(all[i].path);
        return out;
    }

    // Counts exact path matches in a given snapshot. This keeps several counts taken from one list
    // consistent, as the first test needs.
    static size_t count_in(const std::vector<Seen> &requests, const std::string &path)
    {
        size_t n = 0;
        for (const Seen &s : requests)
            n += s.path == path;
        return n;
    }
    // Takes a fresh snapshot on every call, so polling it sees new requests.
    size_t count(const std::string &path) const { return count_in(seen(), path); }

    // Counts _sync.camera_login requests the device-daemon simulator has received on the rpc link
    // since its start.
    size_t logins()
    {
        Json got = sim_->command(R"({"cmd":"received","link":"rpc","since":0})");
        json_object *objects = member(got.get(), "objects");
        size_t n = 0;
        for (size_t i = 0; objects && i < json_object_array_length(objects); ++i)
            n += text_of(json_object_array_get_idx(objects, i), "method") == "_sync.camera_login";
        return n;
    }

    // The camera's reply (an object without method) with `id` on the RPC link from `since`, as
    // plain JSON text; "(none)" when none came.
    std::string reply_to(int id, int since)
    {
        // Stays "(none)" when no matching reply arrives within the 5 s wait.
        std::string found = "(none)";
        zeltest::wait_until(
            [&] {
                Json got = sim_->command(R"({"cmd":"received","link":"rpc","since":)" + std::to_string(since) + "}");
                json_object *objects = member(got.get(), "objects");
                for (size_t i = 0; objects && i < json_object_array_length(objects); ++i) {
                    json_object *o = json_object_array_get_idx(objects, i);
                    json_object *v = member(o, "id");
                    // Replies are told from requests by having no method member, and since limits
                    // the search to messages after the request was sent.
                    if (!member(o, "method") && v && json_object_get_int(v) == id) {
                        // Canonical text lets callers compare the whole reply against one exact
                        // string.
                        found = sdktest::canonical(o);
                        return true;
                    }
                }
                return false;
            },
            5s);
        return found;
    }

    // At least n requests, not exactly n, so extra prefetches or retries do not fail the wait.
    bool wait_count(const std::string &path, size_t n, std::chrono::milliseconds t = 20s)
    {
        return zeltest::wait_until([&] { return count(path) >= n; }, t);
    }

    // Ready: logged in, parameters fetched and a fileId prefetched.
    void wait_ready()
    {
        // In the first test the start-up sequence is GOP, switch, VIP status and then two
        // preUpload requests, so the second preUpload marks readiness.
        ASSERT_TRUE(wait_count(kPreUpload, 2)) << join(paths());
    }

    // fields are raw JSON members without braces, for example "mode":"code","code":500. They are
    // spliced between the path and the times member, which is 1 by default.
    void script_once(const std::string &path, const std::string &fields, int times = 1)
    {
        cloud_.script(R"({"path":")" + path + R"(",)" + fields + R"(,"times":)" + std::to_string(times) + "}");
    }

    // True when none of the given paths exist under the test root. An empty list gives true.
    bool queued_files_gone(const std::vector<std::string> &mp4s) const
    {
        for (const std::string &p : mp4s)
            if (root_.exists(p))
                return false;
        return true;
    }

    int32_t queued()
    {
        int32_t n = 0;
        // Only the count of queued entries is wanted, so the other two outputs are passed as
        // nullptr.
        cloud_list_usage(&n, nullptr, nullptr);
        return n;
    }

    cloudtest::CloudSim cloud_;
    std::string clip_mp4_;
    // Numbering for queue_clip's file names.
    int clips_ = 0;
};

TEST_F(CloudUpload, FirstConnectionThenAClipRunAndANewGroup)
{
    init();
    // The login must reach the device-daemon simulator, within 10000 ms, before any cloud request
    // is checked.
    ASSERT_TRUE(sim_->wait_object("rpc", "_sync.camera_login", 0, 10000));
    wait_ready();
    const std::vector<std::string> first = paths();
    ASSERT_GE(first.size(), 5u);
    // The first five requests must come in exactly this order.
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 5),
              (std::vector<std::string>{kGop, kSwitch, kVip, kPreUpload, kPreUpload}));
    for (const Seen &s : seen())
        EXPECT_TRUE(s.ok) << s.path; // cookie, signatures and values all checked by the cloud

    // Accepted behind the 6 KiB of headers (JSON in some) that a web front adds.
    script_once(kUpload, R"("mode":"front","bytes":6144)", 3);
    queue_clip(1);
    queue_clip(1);
    // Three clips of one group, with the last closing the block. They must post at offsets 0, 1
    // and 2 as midBlock, midBlock and endBlock, all in fid-0001, with alarmStart true only on the
    // first.
    queue_clip(1, true);
    ASSERT_TRUE(wait_count(kUpload, 3)) << join(paths());
    std::vector<Seen> posts;
    for (Seen &s : seen())
        if (s.path == kUpload)
            posts.push_back(std::move(s));
    ASSERT_EQ(posts.size(), 3u);
    const char *offsets[] = {"0", "1", "2"};
    const char *ops[] = {"midBlock", "midBlock", "endBlock"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(posts[i].ok);
        EXPECT_EQ(text_of(posts[i].query.get(), "offset"), offsets[i]);
        EXPECT_EQ(text_of(posts[i].query.get(), "operationType"), ops[i]);
        EXPECT_EQ(text_of(posts[i].query.get(), "fileId"), "fid-0001");
        Json extra = zeltest::parse_json(text_of(posts[i].query.get(), "extraInfo"));
        EXPECT_EQ(json_object_get_boolean(member(extra.get(), "alarmStart")), i == 0);
    }
    EXPECT_EQ(zeltest::run_command("ffprobe -v error " + cloud_.out() + "/last.mp4"), 0);
    // The cloud's copy of the last posted clip must be a readable mp4 and byte-equal to the clip
    // ffmpeg made.
    EXPECT_EQ(read_host_file(cloud_.out() + "/last.mp4"), read_host_file(clip_mp4_));
    ASSERT_TRUE(zeltest::wait_until([] { return uploads_seen() >= 3; }, 5s));
    {
        std::lock_guard<std::mutex> lock(g_cb_lock);
        EXPECT_EQ(g_uploaded[0], (std::array<int64_t, 3>{2, 0, 7}));
    }

    // A new alarm group takes the prefetched fileId without asking.
    const size_t pre = count(kPreUpload);
    const size_t before = seen().size();
    queue_clip(2, true, 0x100000002ull);
    ASSERT_TRUE(wait_count(kUpload, 4));
    const std::vector<Seen> after = seen();
    // The first request after the new clip is the upload itself, with no preUpload before it, and
    // it carries the already prefetched fid-0002.
    EXPECT_EQ(after[before].path, kUpload) << join(paths(before));
    EXPECT_EQ(text_of(after[before].query.get(), "fileId"), "fid-0002");
    EXPECT_EQ(text_of(after[before].query.get(), "offset"), "0");
    // The next group's fileId may be fetched at any moment after the upload: judged in one snapshot.
    EXPECT_EQ(count_in(after, kPreUpload), pre + (after.size() > before + 1 ? 1 : 0));
    ASSERT_TRUE(zeltest::wait_until([] { return uploads_seen() >= 4; }, 5s));
    std::lock_guard<std::mutex> lock(g_cb_lock);
    // The fourth callback differs from the first only in its second value, 1 here against 0 for
    // the first group.
    EXPECT_EQ(g_uploaded[3], (std::array<int64_t, 3>{2, 1, 7}));
}

// Each row scripts one failing post with its code. It then checks what the cloud sees next,
// whether a new login happened, and whether the failing clip was dropped instead of resent.
TEST_F(CloudUpload, ErrorCodesOfThePostLeadBackToUploading)
{
    init();
    wait_ready();
    struct Case {
        int code;
        // Paths expected after the failed post, with preUpload requests removed before comparing.
        std::vector<std::string> then; // what the cloud sees after the failed post
        bool new_login;
        bool dropped;
    };
    const Case cases[] = {
        {401, {kUpload}, true, false},
        {500, {kUpload}, false, false},
        {400203, {kUpload}, false, false}, // the prefetched fileId, then the same clip
        {400208, {kSwitch, kVip, kUpload}, false, false},
        {400, {kUpload}, false, true},
        {987654, {kGop, kSwitch, kVip, kUpload}, true, true}, // a fresh start after the pause
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        script_once(kUpload, R"("mode":"code","code":)" + std::to_string(c.code));
        const size_t from = seen().size();
        const size_t logins_before = logins();
        const size_t done = uploads_seen();
        // Using the code as the group number gives every row a new alarm group.
        const std::string failing = queue_clip(c.code);
        // For dropped rows a second clip follows. The wait then needs exactly one callback and an
        // empty queue, so the callback must come from the second clip while the failing one is
        // removed.
        if (c.dropped)
            queue_clip(c.code + 1);
        ASSERT_TRUE(zeltest::wait_until([&] { return uploads_seen() == done + 1 && queued() == 0; }, 30s))
            << join(paths(from));
        std::vector<std::string> after = paths(from);
        // Prefetching a fileId may come between; it is not what the row asks for.
        after.erase(std::remove(after.begin(), after.end(), std::string(kPreUpload)), after.end());
        ASSERT_FALSE(after.empty());
        // The first request of the row must be the scripted failing post itself.
        EXPECT_EQ(after[0], kUpload);
        EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.end()), c.then);
        EXPECT_EQ(logins() > logins_before, c.new_login);
        // The failing clip's mp4 is gone whether it was resent or dropped.
        EXPECT_FALSE(root_.exists(failing));
        const std::vector<Seen> all = seen();
        // Each row must end on a request the cloud accepted.
        EXPECT_TRUE(all.back().ok);
        // For 400203 the row sees exactly two posts, and the retry uses a different fileId from
        // the refused one.
        if (c.code == 400203) {
            std::vector<std::string> ids;
            for (size_t i = from; i < all.size(); ++i)
                if (all[i].path == kUpload)
                    ids.push_back(text_of(all[i].query.get(), "fileId"));
            ASSERT_EQ(ids.size(), 2u);
            EXPECT_NE(ids[0], ids[1]);
        }
        EXPECT_EQ(uploads_seen(), done + 1); // a dropped clip is never reported as uploaded
    }
}

// Failures are scripted before init() so the start-up sequence meets them: GOP answers
// unauthorized, switch answers 401100 and the first preUpload answers 500.
TEST_F(CloudUpload, ErrorCodesOfTheRequestsRetryTheFailedStep)
{
    script_once(kGop, R"("mode":"unauthorized")");
    script_once(kSwitch, R"("mode":"code","code":401100)");
    script_once(kPreUpload, R"("mode":"code","code":500)");
    init();
    // Two preUpload requests, within 30 s, show the start-up sequence got through all three
    // failures.
    ASSERT_TRUE(wait_count(kPreUpload, 2, 30s)) << join(paths());
    // GOP's failure is not passed on; the refused switch logs in again and goes on from there; the
    // refused preUpload pauses and then idles, which prefetches.
    EXPECT_EQ(paths(), (std::vector<std::string>{kGop, kSwitch, kSwitch, kVip, kPreUpload, kPreUpload}));
    EXPECT_GE(logins(), 2u);
    // After the failed start the core still uploads a clip normally.
    queue_clip(1);
    ASSERT_TRUE(zeltest::wait_until([] { return uploads_seen() == 1; }, 20s));
}

// The wall clock is shifted in this test while the tick stays real, so only the UTC day moves.
TEST_F(CloudUpload, LapsedAccountDeletesTheQueueUntilTheNextUtcDay)
{
    ko_time_set_wall_source(shifted_wall);
    init();
    wait_ready();
    // One 400219 refusal drops all three queued clips after a single post.
    script_once(kUpload, R"("mode":"code","code":400219)");
    const std::vector<std::string> mp4s = {queue_clip(1), queue_clip(1), queue_clip(1)};
    ASSERT_TRUE(zeltest::wait_until([&] { return queued() == 0; }, 20s));
    EXPECT_TRUE(queued_files_gone(mp4s));
    EXPECT_EQ(count(kUpload), 1u);
    // A clip queued the same UTC day stays queued and unposted for the scaled 1.5 s.
    queue_clip(2);
    std::this_thread::sleep_for(zeltest::scaled(1500ms));
    EXPECT_EQ(count(kUpload), 1u);
    EXPECT_EQ(queued(), 1);
    // One day ahead is the next UTC day, so the held clip is posted.
    g_wall_shift_us = 86400ull * 1000000u;
    ASSERT_TRUE(zeltest::wait_until([] { return uploads_seen() == 1; }, 20s));
    // Taken while the clock ran a year ahead, the answer holds only until the clock is put right.
    g_wall_shift_us = 366ull * 86400 * 1000000;
    script_once(kUpload, R"("mode":"code","code":400219)");
    queue_clip(3);
    ASSERT_TRUE(zeltest::wait_until([&] { return queued() == 0; }, 20s));
    // Clip 3 was deleted under the year-ahead refusal. With the clock back at one day ahead, clip
    // 4 posts and makes the second callback.
    g_wall_shift_us = 86400ull * 1000000u;
    queue_clip(4);
    EXPECT_TRUE(zeltest::wait_until([] { return uploads_seen() == 2; }, 20s));
    // The shift is a global, so it is cleared for whatever runs later in the process.
    g_wall_shift_us = 0;
}

// With no clip queued every refusal of preUpload leads straight back to it: the next one waits.
TEST_F(CloudUpload, RefusedPreUploadIsNotAskedAgainAtOnce)
{
    // Scripted for 1000 requests, far more than the window can use, so every preUpload in the test
    // is refused.
    script_once(kPreUpload, R"("mode":"code","code":400)", 1000);
    init();
    ASSERT_TRUE(wait_count(kPreUpload, 1)) << join(paths());
    const auto window = zeltest::scaled(2000ms);
    std::this_thread::sleep_for(window);
    // The wait after a refusal is a tenth of 10 s here: the first request and one a second at most.
    EXPECT_LE(count(kPreUpload), 2u + static_cast<unsigned>(window / 1000ms)) << join(paths());
}

TEST_F(CloudUpload, TwoStallsDropBothClipsAndLogInAgain)
{
    init();
    wait_ready();
    queue_clip(1);
    // A first clip posts successfully before the stalls, fixing the fileId that the later check
    // compares against.
    ASSERT_TRUE(zeltest::wait_until([] { return uploads_seen() == 1; }, 20s)) << join(paths());
    script_once(kUpload, R"("mode":"stall")", 8); // each post is tried four times
    const size_t logins_before = logins();
    const std::string a = queue_clip(1), b = queue_clip(1), c = queue_clip(1, true);
    ASSERT_TRUE(zeltest::wait_until([] { return uploads_seen() == 2; }, 60s)) << join(paths());
    // Ten posts: 1 for the first clip, 4 stalled tries each for a and b, and 1 successful post for
    // c.
    EXPECT_EQ(count(kUpload), 10u);
    EXPECT_TRUE(queued_files_gone({a, b, c}));
    EXPECT_EQ(queued(), 0);
    EXPECT_GT(logins(), logins_before);
    // The fresh start took a new fileId: the group goes on in it from its beginning.
    std::vector<Seen> posts;
    for (Seen &s : seen())
        if (s.path == kUpload)
            posts.push_back(std::move(s));
    ASSERT_EQ(posts.size(), 10u);
    // The last post's fileId differs from the first one's, and it starts at offset 0.
    EXPECT_NE(text_of(posts.back().query.get(), "fileId"), text_of(posts.front().query.get(), "fileId"));
    EXPECT_EQ(text_of(posts.back().query.get(), "offset"), "0");
    // A face event with no photo is done once its clip is posted.
    queue_clip(2, true, 0x600);
    EXPECT_TRUE(zeltest::wait_until([] { return uploads_seen() == 3; }, 5s));
}

TEST_F(CloudUpload, AClipTheCloudRefusesForEverGivesWayToTheNext)
{
    init();
    wait_ready();
    cloud_upload_test_set_pause_divisor(200); // a retry every 50 ms
    // Scripted for far more posts than the test can make, so the cloud refuses every post.
    script_once(kUpload, R"("mode":"code","code":503)", 100000);
    const std::string first = queue_clip(1), second = queue_clip(2);
    // The queue must still drain, and neither clip may be reported as uploaded.
    EXPECT_TRUE(zeltest::wait_until([&] { return queued() == 0; }, 30s)) << count(kUpload) << " posts";
    EXPECT_TRUE(queued_files_gone({first, second}));
    EXPECT_EQ(uploads_seen(), 0);
}

// Each listed mode is scripted for one post, followed by two clips. A round passes once the queue
// is empty and at least one new callback arrived, so a bad reply never stalls the queue.
TEST_F(CloudUpload, HostileRepliesMapThroughTheTable)
{
    init();
    wait_ready();
    for (const char *mode : {"wrongsign", "pad17", "padover", "cut", "unauthorized", "flood", "len15"}) {
        SCOPED_TRACE(mode);
        script_once(kUpload, std::string(R"("mode":")") + mode + "\"");
        const size_t done = uploads_seen();
        queue_clip(1);
        queue_clip(1);
        ASSERT_TRUE(zeltest::wait_until([&] { return queued() == 0 && uploads_seen() >= done + 1; }, 40s))
            << join(paths());
    }
}

TEST_F(CloudUpload, ShortSecurityIsRefusedAndTheLoginRetried)
{
    // A 5-byte key instead of 16.
    uint8_t five[5] = {1, 2, 3, 4, 5};
    script_login(R"({"bUrl":")" + cloud_.base() + R"(","security":")" + security(five, 5) + R"(","token":")" +
                 kToken + R"("})");
    init();
    // A refused login is retried: at least two login requests come within the scaled 15 s.
    ASSERT_TRUE(zeltest::wait_until([&] { return logins() >= 2; }, zeltest::scaled(15s)));
    // With the short key no request reaches the cloud at all.
    EXPECT_TRUE(paths().empty());
    // Replacing the scripted reply with the 16-byte key lets the next retry complete start-up.
    script_login(R"({"bUrl":")" + cloud_.base() + R"(","security":")" + security(kKey, 16) + R"(","token":")" +
                 kToken + R"("})");
    wait_ready();
}

TEST_F(CloudUpload, LateLoginReplyIsTaken)
{
    // The reply is held back 4000 ms, so it arrives only after the first login request has timed
    // out.
    script_login(R"({"bUrl":")" + cloud_.base() + R"(","security":")" + security(kKey, 16) + R"(","token":")" +
                     kToken + R"("})",
                 4000);
    init();
    // A GOP request shows that the login completed.
    ASSERT_TRUE(wait_count(kGop, 1, 30s));
    // The second request went out after the first time-out; the first reply answered the login.
    EXPECT_EQ(logins(), 2u);
}

TEST_F(CloudUpload, MethodsFromTheCloud)
{
    init();
    wait_ready();
    // since marks the rpc messages before the request, so only later replies are searched.
    int since = sim_->received_count("rpc");
    sim_->send("rpc", R"({"id":9001,"method":"cloudSwitch","params":{"cloudSwitch":true}})");
    EXPECT_EQ(reply_to(9001, since), R"({"id":9001,"result":["OK"]})");
    // Switched off and on again at once (and on and off): once both are answered, the second stands.
    auto switch_to = [](int id, bool on) {
        return R"({"id":)" + std::to_string(id) + R"(,"method":"cloudSwitch","params":{"cloudSwitch":)" +
               (on ? "true" : "false") + "}}";
    };
    for (int round = 0; round < 300; ++round) {
        const bool second = round % 2 == 1; // on in the last round, for what follows
        const int id = 10000 + 2 * round;
        since = sim_->received_count("rpc");
        // Both requests go out in one send, so the second can arrive while the first is still
        // being handled.
        sim_->send("rpc", switch_to(id, !second) + switch_to(id + 1, second));
        ASSERT_NE(reply_to(id, since), "(none)") << "round " << round;
        ASSERT_NE(reply_to(id + 1, since), "(none)") << "round " << round;
        // After both replies the switch holds the second request's value, and in round 299 that
        // value is on.
        ASSERT_EQ(ko_cloud_test_cloud_switch(), second ? 1 : 0) << "round " << round;
    }

    // Deleting the active fileId makes the next clip take another.
    since = sim_->received_count("rpc");
    // The unknown id "x" sits beside the active fid-0001, and the call is still answered OK.
    sim_->send("rpc", R"({"id":9002,"method":"vexa_camera_delete_files","params":{"fileIds":["x","fid-0001"]}})");
    EXPECT_EQ(reply_to(9002, since), R"({"id":9002,"result":["OK"]})");
    queue_clip(1);
    ASSERT_TRUE(wait_count(kUpload, 1));
    std::vector<Seen> posts;
    for (Seen &s : seen())
        if (s.path == kUpload)
            posts.push_back(std::move(s));
    // No upload happened earlier in this test, so posts[0] is the post for the clip just queued.
    EXPECT_NE(text_of(posts[0].query.get(), "fileId"), "fid-0001");

    // GOP values: a valid set reaches the hook; gop 11 gets neither a call nor a reply.
    since = sim_->received_count("rpc");
    sim_->send("rpc", R"({"id":9003,"method":"vexa_camera_put_gop_info","params":{"alarmOffsetLimit":2,)"
                      R"("cloudOffsetLimit":120,"gop":4}})");
    sim_->send("rpc", R"({"id":9004,"method":"vexa_camera_put_gop_info","params":{"alarmOffsetLimit":2,)"
                      R"("cloudOffsetLimit":120,"gop":11}})");
    ASSERT_TRUE(zeltest::wait_until(
        [] {
            const auto gops = zeltest::porting_hooks_seen().video_gops;
            // The hook's last entry lists gop, cloudOffsetLimit and alarmOffsetLimit, in that
            // order.
            return !gops.empty() && gops.back() == std::array<int, 3>{4, 120, 2};
        },
        5s));
    // Extra time so that a late call for gop 11 would show up in the check below.
    std::this_thread::sleep_for(zeltest::scaled(500ms));
    for (const auto &g : zeltest::porting_hooks_seen().video_gops)
        EXPECT_NE(g[0], 11);
    // No reply to either: GOP messages are not answered.
    Json later = sim_->command(R"({"cmd":"received","link":"rpc","since":)" + std::to_string(since) + "}");
    json_object *objects = member(later.get(), "objects");
    for (size_t i = 0; objects && i < json_object_array_length(objects); ++i) {
        json_object *id = member(json_object_array_get_idx(objects, i), "id");
        EXPECT_FALSE(id && (json_object_get_int(id) == 9003 || json_object_get_int(id) == 9004))
            << sdktest::canonical(json_object_array_get_idx(objects, i));
    }
}

TEST_F(CloudUpload, RefreshAndLoginAgeOnTheTick)
{
    ko_time_set_tick_source(shifted_tick);
    init();
    wait_ready();
    uint32_t r1 = 0, r2 = 0;
    // Reads the two margins from the upload code's test hook.
    cloud_upload_test_margins(&r1, &r2);
    const size_t switches = count(kSwitch), logins_before = logins();
    // The tick jumps past 79200 s plus the smaller margin by 1 s. For example, with r1 = 600 and
    // r2 = 300 the shift is 79501 s.
    g_tick_shift_us = (79200ull + std::min(r1, r2) + 1) * 1000000u;
    // A smaller r2 means the first event is a switch request without a login; otherwise a login
    // comes first.
    const bool refresh_first = r2 < r1;
    if (refresh_first) {
        ASSERT_TRUE(wait_count(kSwitch, switches + 1));
        EXPECT_EQ(logins(), logins_before);
    } else {
        ASSERT_TRUE(zeltest::wait_until([&] { return logins() > logins_before; }, 10s));
    }
    // Past both margins by 2 s, both the switch request and the new login must have happened,
    // followed by a second VIP status request.
    g_tick_shift_us = (79200ull + std::max(r1, r2) + 2) * 1000000u;
    ASSERT_TRUE(wait_count(kSwitch, switches + 1));
    ASSERT_TRUE(zeltest::wait_until([&] { return logins() > logins_before; }, 10s));
    EXPECT_TRUE(wait_count(kVip, 2));
}

TEST_F(CloudUpload, DeinitAtAnyMomentReturnsSoonAndLeavesNoClip)
{
    // A fixed seed makes the sequence of sleeps repeat from run to run.
    std::mt19937 rng(34);
    // Fewer rounds when the time scale is above 1, since each round's waits grow with it.
    const int rounds = zeltest::time_scale() > 1 ? 10 : 40;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(i);
        // Rounds 1, 4, 7 and so on stall an upload, so deinit also meets a post in progress.
        if (i % 3 == 1)
            script_once(kUpload, R"("mode":"stall")");
        init();
        queue_clip(1);
        queue_clip(1);
        // A random 0 to 1500 ms sleep lands deinit at different stages of login, prefetch and
        // upload.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ko_cloud_deinit(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, zeltest::scaled(2s));
        EXPECT_EQ(queued(), 0);
        // grep -q . exits with 1 only when ls printed nothing, so the clip directory must be
        // empty.
        EXPECT_EQ(zeltest::run_command("ls " + root_.dir() + "/tmp/stream | grep -q ."), 1);
    }
    // A stall scripted in a late round may be left unused, so the upload path is set back to ok
    // before the last check.
    cloud_.script(R"({"path":"/common/device/v3/upload","mode":"ok"})");
    init();
    const size_t done = uploads_seen();
    queue_clip(1);
    ASSERT_TRUE(zeltest::wait_until([&] { return uploads_seen() > done; }, 30s));
}

TEST_F(CloudUpload, AccountStateDecidesWhatIsPosted)
{
    // Not subscribed and the free surveillance over: only the event is posted.
    cloud_.script(R"({"path":"/common/device/vip/status","mode":"answer","answer":{"result":"ok","vip":false,)"
                  R"("freeHomSurStatus":false,"freeHomeSurExpireTime":1000}})");
    // In this half the VIP answer says not subscribed and free surveillance over, so the
    // end-of-block clip goes to the event path only.
    init();
    wait_ready();
    queue_clip(1, true);
    ASSERT_TRUE(zeltest::wait_until([] { return uploads_seen() == 1; }, 20s));
    EXPECT_EQ(count("/common/device/v1/upload/event"), 1u);
    EXPECT_EQ(count(kUpload), 0u);
    // The second half restarts the core so the new VIP and switch answers are fetched at start-up.
    ASSERT_EQ(ko_cloud_deinit(), 0);

    // Subscribed with the cloud switch off: the queue is emptied, nothing is posted.
    cloud_.script(R"({"path":"/common/device/vip/status","mode":"ok"})");
    cloud_.script(R"({"path":"/vexa/camera/device/v2/switch","mode":"answer","answer":{"result":"ok",)"
                  R"("cloudSwitch":false}})");
    const size_t vips = count(kVip);
    init();
    // A new VIP status request shows the restarted core fetched the account state again.
    ASSERT_TRUE(wait_count(kVip, vips + 1));
    const std::string a = queue_clip(2), b = queue_clip(2);
    ASSERT_TRUE(zeltest::wait_until([&] { return queued() == 0; }, 10s));
    EXPECT_TRUE(queued_files_gone({a, b}));
    // The whole test's total is still the single event post from the first half.
    EXPECT_EQ(count(kUpload) + count("/common/device/v1/upload/event"), 1u);
}

TEST_F(CloudUpload, StatisticsReachTheDaemonWithEveryKey)
{
    init();
    wait_ready();
    // One stalled post makes the upload take a second attempt, which the statistics count as
    // post_file_retry.
    script_once(kUpload, R"("mode":"stall")"); // the second attempt goes through
    queue_clip(1, true);
    ASSERT_TRUE(zeltest::wait_until([] { return uploads_seen() == 1; }, 20s));
    const int since = sim_->received_count("rpc");
    // Asks the cloud part for its statistics. The daemon simulator then receives them as
    // _async.stat.
    ASSERT_EQ(ko_message_send(KO_UID_STAT, KO_UID_CLOUD, "upload_statistics", "hello", 5, KO_MSG_MODE_ASYNC), 0);
    Json stat = sim_->wait_object("rpc", "_async.stat", since, 5000);
    ASSERT_TRUE(stat);
    json_object *info = member(member(stat.get(), "params"), "cloud.info");
    ASSERT_TRUE(info) << sdktest::canonical(stat.get());
    std::vector<std::string> keys;
    // Collects the keys in the order the object yields them and requires each value to be an
    // integer.
    json_object_object_foreach(info, key, value)
    {
        EXPECT_TRUE(json_object_is_type(value, json_type_int)) << key;
        keys.emplace_back(key);
    }
    std::vector<std::string> want = {"vip", "switch", "expired", "event", "rec_mp4", "mp4_finish_err",
                                     "video_frame_err", "audio_frame_err", "mp4_size_min", "mp4_size_max",
                                     "handle_err", "add_node", "add_node_err"};
    for (int i = 1; i <= 10; ++i)
        want.push_back("rec_step" + std::to_string(i));
    for (const char *k : {"long_http", "mp4_cache_max", "mp4_encrypt_err", "pic_encrypt_err", "file_id", "jpeg_mp4_err",
                          "post_file", "post_file_err", "post_file_timeout", "post_file_retry", "post_file_avg_ms",
                          "post_file_avg_byte", "post_meta", "post_meta_err", "post_meta_timeout", "post_meta_retry",
                          "post_meta_avg_ms"})
        want.emplace_back(k);
    for (int i = 1; i <= 9; ++i)
        want.push_back("up_step" + std::to_string(i));
    // The vectors are compared as a whole, so both the key order and the total of 49 keys (13 + 10
    // + 17 + 9) must match.
    EXPECT_EQ(keys, want);
    EXPECT_EQ(json_object_get_int(member(info, "vip")), 1);
    EXPECT_GE(json_object_get_int(member(info, "post_file")), 1);
    EXPECT_EQ(json_object_get_int(member(info, "post_file_retry")), 1);
    // At least two fileIds were fetched: the two preUpload requests made at start-up.
    EXPECT_GE(json_object_get_int(member(info, "file_id")), 2);
}

} // namespace

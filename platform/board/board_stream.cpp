// The simulated encoders: video access units read from H.265 or H.264 elementary-stream files and audio
// frames from a 16 kHz PCM file, handed out at their frame rate by the monotonic clock, looping with
// rising time stamps, each video frame behind its numbering SEI; key-frame requests, start/stop and the
// JPEG snapshot.
#include "board_control.h"
#include "board_es_split.h"
#include "board_frame_number.h"
#include "boardav.h"
#include "boardav_test.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_mic_gain{true}; // dorvi_set_mic_gain

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr int kVideoFps = 20;
constexpr int kAudioFrameBytes = 1280; // 40 ms of 16 kHz mono s16le
// 50 ms per video frame. A slot is only consumed once it is due, so the next one is at most one
// interval ahead of now, well inside kReadWait.
constexpr microseconds kVideoInterval{1000000 / kVideoFps};
constexpr microseconds kAudioInterval{40000};
constexpr auto kReadWait = std::chrono::milliseconds(100);
// A due slot lying more than this behind now means the reader fell behind: video then reports -2,
// and audio skips ahead.
constexpr auto kMaxBacklog = std::chrono::seconds(2);

// Hands out time slots at a fixed interval from `base`: slot k is due at base + k × interval, so
// time stamps rise evenly across loops of the file, however late readers come.
struct Paced {
    std::mutex lock;
    std::condition_variable wake;
    bool running = false;
    Clock::time_point base;
    uint64_t slot = 0; // time slots handed out since the start

    Clock::time_point due() const { return base + slot * interval; }
    microseconds interval{0};
};

struct VideoChannel : Paced {
    board::Codec codec = board::Codec::h265;
    std::string path;
    std::vector<uint8_t> data;
    std::vector<board::AccessUnit> units;
    size_t next = 0;
    bool force_key = false;
    // Taken from Board::key_delay when a request arrives while none is pending; later requests
    // during the countdown do not restart it.
    int key_delay_left = 0; // frames still handed out as they come before force_key acts
    uint64_t run = 0;        // when the board started, in the numbering of the frames
    // Bumped only for frames written into a caller's buffer; reads dropped for backlog or size
    // take no number.
    uint64_t handed_out = 0; // frames handed out since then: the next frame's number
};

struct AudioChannel : Paced {
    std::string path;
    std::vector<uint8_t> data;
    // The count of whole 1280-byte frames in `data`; a trailing partial frame is never played.
    size_t frames = 0;
    size_t next = 0;
};

struct Board {
    std::mutex lock; // start and stop
    bool started = false;
    bool main_1440 = false;
    std::string codec = "h265";
    std::atomic<int> key_delay{0};
    std::atomic<int> jpeg_misreport{-1}; // the length the next snapshot reports, -1 the true one
    VideoChannel video[2];
    AudioChannel audio;
    std::vector<uint8_t> jpeg;
};

Board &the_board()
{
    static Board *b = new Board; // lives for the process: reader threads may still wait at exit
    return *b;
}

uint64_t to_us(Clock::time_point t)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count());
}

// Uses ZELMAR_BOARD_MEDIA when it is set and non-empty, and otherwise the built-in
// ZEL_BOARD_MEDIA_DIR.
std::string media_dir()
{
    const char *dir = std::getenv("ZELMAR_BOARD_MEDIA");
    return dir && *dir ? dir : ZEL_BOARD_MEDIA_DIR;
}

// An empty file counts as a failure, just like one that cannot be opened or read.
bool read_file(const std::string &path, std::vector<uint8_t> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        board::log_error("cannot open %s", path.c_str());
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad() || out->empty()) {
        board::log_error("cannot read %s", path.c_str());
        return false;
    }
    return true;
}

// Path, codec, run and frame count are set before the read, so a failed load still leaves the path
// for board_test_stream_path.
bool load_video(VideoChannel &ch, const std::string &path, board::Codec codec, uint64_t run)
{
    std::lock_guard<std::mutex> g(ch.lock);
    ch.path = path;
    ch.codec = codec;
    ch.run = run;
    ch.handed_out = 0;
    if (!read_file(path, &ch.data))
        return false;
    ch.units = board::split_access_units(ch.data.data(), ch.data.size(), codec);
    // A leading key frame makes the stream decodable from its start and ensures the key-frame
    // search in get_video_stream always ends.
    if (ch.units.empty() || !ch.units.front().key) {
        board::log_error("%s holds no access units starting with a key frame", path.c_str());
        return false;
    }
    ch.next = 0;
    ch.force_key = false;
    return true;
}

bool load_audio(AudioChannel &ch, const std::string &path)
{
    std::lock_guard<std::mutex> g(ch.lock);
    ch.path = path;
    if (!read_file(path, &ch.data))
        return false;
    // Integer division: a file of 3000 bytes gives 2 frames, and its last 440 bytes are never
    // played.
    ch.frames = ch.data.size() / kAudioFrameBytes;
    ch.next = 0;
    if (ch.frames == 0) {
        board::log_error("%s is shorter than one audio frame", path.c_str());
        return false;
    }
    return true;
}

// Restarts the slot count at `now`, so slot 0 is due at once.
void start_pacing(Paced &p, microseconds interval, Clock::time_point now)
{
    std::lock_guard<std::mutex> g(p.lock);
    p.interval = interval;
    p.base = now;
    p.slot = 0;
    p.running = true;
}

// Notifies after releasing the lock; waiting readers wake, see running false and return -1.
void stop_pacing(Paced &p)
{
    {
        std::lock_guard<std::mutex> g(p.lock);
        p.running = false;
    }
    p.wake.notify_all();
}

// Waits, with p.lock held in `g`, for the next slot to come due. false: none within the read wait.
bool wait_due(Paced &p, std::unique_lock<std::mutex> &g)
{
    // The limit is fixed at entry, so spurious wake-ups and repeated checks cannot stretch the
    // wait beyond kReadWait.
    const Clock::time_point limit = Clock::now() + kReadWait;
    while (p.running && Clock::now() < p.due()) {
        if (p.due() > limit) {
            p.wake.wait_until(g, limit);
            if (Clock::now() >= limit)
                return false;
        } else {
            p.wake.wait_until(g, p.due());
        }
    }
    return p.running;
}

// The slot that is due now, for a reader that fell too far behind.
void resync(Paced &p)
{
    // Dividing durations floors: 5.03 s after base at 50 ms gives slot 100, due at 5.0 s, so that
    // frame goes out at once.
    p.slot = static_cast<uint64_t>((Clock::now() - p.base) / p.interval);
}

bool injected_read(const std::string &name, int32_t *length, int *result)
{
    if (!board::injected(name, result))
        return false;
    *length = 0;
    return true;
}

// The delay is read before taking the channel lock and only applies when no request is pending, so
// repeated requests keep the first countdown.
void request_key(VideoChannel &ch)
{
    const int delay = the_board().key_delay;
    std::lock_guard<std::mutex> g(ch.lock);
    if (!ch.force_key)
        ch.key_delay_left = delay;
    ch.force_key = true;
}

} // namespace

extern "C" {

int set_main_stream_info(void)
{
    Board &b = the_board();
    std::lock_guard<std::mutex> g(b.lock);
    b.main_1440 = true;
    board::record_call("set_main_stream_info()");
    return 0;
}

// Injection is checked before the lock and the start test; a second call after a successful start
// returns 0 without reloading.
int board_system_init(int video_on, int reserved)
{
    board::record_call("board_system_init(" + std::to_string(video_on) + "," + std::to_string(reserved) + ")");
    int result = 0;
    if (board::injected("board_system_init", &result))
        return result;
    Board &b = the_board();
    std::lock_guard<std::mutex> g(b.lock);
    if (b.started)
        return 0;
    const bool h264 = b.codec == "h264";
    const board::Codec codec = h264 ? board::Codec::h264 : board::Codec::h265;
    const std::string ext = h264 ? ".h264" : ".h265";
    const std::string dir = media_dir();
    // The main stream's file depends on whether set_main_stream_info ran before this call; the
    // codec comes from board_test_set_codec.
    const std::string main_name = b.main_1440 ? "main_2560x1440" : "main_2880x1620";
    // Both channels share one run value, so their frame numbers name the same start.
    const uint64_t run = to_us(Clock::now());
    if (!load_video(b.video[0], dir + "/" + main_name + ext, codec, run) ||
        !load_video(b.video[1], dir + "/sub_864x480" + ext, codec, run) ||
        !load_audio(b.audio, dir + "/audio_16k_mono.pcm") || !read_file(dir + "/snapshot.jpg", &b.jpeg)) {
        board::log_error("board_system_init: media under %s missing", dir.c_str());
        return -1;
    }
    // Pacing starts only after every file has loaded, with one time point shared by all three
    // channels; a failed load leaves started false and no channel running.
    const Clock::time_point now = Clock::now();
    start_pacing(b.video[0], kVideoInterval, now);
    start_pacing(b.video[1], kVideoInterval, now);
    start_pacing(b.audio, kAudioInterval, now);
    b.started = true;
    return 0;
}

// Stops pacing but keeps the loaded media; readers blocked in wait_due return -1, and a later
// board_system_init loads the files again.
int board_system_exit(void)
{
    board::record_call("board_system_exit()");
    Board &b = the_board();
    std::lock_guard<std::mutex> g(b.lock);
    b.started = false;
    stop_pacing(b.video[0]);
    stop_pacing(b.video[1]);
    stop_pacing(b.audio);
    return 0;
}

// This call is only recorded: frames flow from board_system_init on, whatever these calls say.
int start_stream(int a, int b, int c)
{
    board::record_call("start_stream(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + ")");
    return 0;
}

int stop_stream(int a, int b, int c)
{
    board::record_call("stop_stream(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + ")");
    return 0;
}

int get_video_stream(int chn, void *buf, int cap, board_video_frame_info_t *info)
{
    if ((chn != 0 && chn != 1) || !buf || cap <= 0 || !info) {
        board::log_error("get_video_stream: bad argument (chn %d, cap %d)", chn, cap);
        return -1;
    }
    int result = 0;
    // An injected result returns before the start check, with info->length set to 0.
    if (injected_read("get_video_stream:" + std::to_string(chn), &info->length, &result))
        return result;
    VideoChannel &ch = the_board().video[chn];
    std::unique_lock<std::mutex> g(ch.lock);
    if (!ch.running) {
        board::log_error("get_video_stream: board not started");
        return -1;
    }
    info->length = 0;
    // When no slot comes due within the read wait, this returns 0 with length 0 while running, and
    // -1 once stopped.
    if (!wait_due(ch, g))
        return ch.running ? 0 : -1;
    // The backlog is measured against the slot about to be handed out; after resync, the next call
    // gets the frame of now.
    if (Clock::now() - ch.due() > kMaxBacklog) {
        board::log_error("get_video_stream: channel %d reader fell behind, frames dropped", chn);
        resync(ch);
        return -2;
    }
    // While a request's delay lasts, frames go out as they come; once it is spent, the play
    // position moves forward, wrapping if needed, to the next key frame.
    if (ch.force_key && ch.key_delay_left > 0) {
        --ch.key_delay_left;
    } else if (ch.force_key) {
        while (!ch.units[ch.next].key)
            ch.next = (ch.next + 1) % ch.units.size();
        ch.force_key = false;
    }
    const board::AccessUnit &au = ch.units[ch.next];
    // The time stamp is the slot's due time, not the time of the read.
    const uint64_t ts = to_us(ch.due());
    ch.next = (ch.next + 1) % ch.units.size();
    ++ch.slot;
    const size_t numbered = board::frame_number_size(ch.codec);
    // The unit and the slot are already consumed here, so a frame too large for `cap` is lost
    // rather than offered again.
    if (numbered + au.size > static_cast<size_t>(cap)) {
        board::log_error("get_video_stream: frame of %zu bytes does not fit %d, dropped", numbered + au.size, cap);
        return -2;
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    // The numbering NAL unit goes first and the access unit follows unchanged; `length` covers
    // both.
    board::put_frame_number(out, ch.codec, {chn, ch.run, ch.handed_out++});
    memcpy(out + numbered, ch.data.data() + au.offset, au.size);
    info->frame_type = ch.codec == board::Codec::h265 ? BOARD_FRAME_H265 : BOARD_FRAME_H264;
    info->timestamp = ts;
    info->length = static_cast<int32_t>(numbered + au.size);
    info->key_frame = au.key ? 1 : 0;
    return 0;
}

int get_audio_stream_ex(void *buf, int cap, board_audio_frame_info_t *info)
{
    // The buffer must hold one whole frame; smaller capacities are rejected even before any
    // injection.
    if (!buf || cap < kAudioFrameBytes || !info) {
        board::log_error("get_audio_stream_ex: bad argument (cap %d)", cap);
        return -1;
    }
    int result = 0;
    if (injected_read("get_audio_stream_ex", &info->length, &result))
        return result;
    AudioChannel &ch = the_board().audio;
    std::unique_lock<std::mutex> g(ch.lock);
    if (!ch.running) {
        board::log_error("get_audio_stream_ex: board not started");
        return -1;
    }
    info->length = 0;
    if (!wait_due(ch, g))
        return ch.running ? 0 : -1;
    if (Clock::now() - ch.due() > kMaxBacklog) {
        // Audio frames stand alone: skip what was missed and go on with the frame of now.
        const uint64_t old = ch.slot;
        resync(ch);
        // The play position moves by the slots skipped, keeping audio aligned with time: 60 missed
        // slots at 40 ms advance it 60 frames, modulo the file's frame count.
        ch.next = (ch.next + (ch.slot - old)) % ch.frames;
    }
    // With the gain off, the frame is silence (zeros), but the play position still advances.
    if (g_mic_gain.load())
        memcpy(buf, ch.data.data() + ch.next * kAudioFrameBytes, kAudioFrameBytes);
    else
        memset(buf, 0, kAudioFrameBytes);
    info->timestamp = to_us(ch.due());
    info->length = kAudioFrameBytes;
    ch.next = (ch.next + 1) % ch.frames;
    ++ch.slot;
    return 0;
}

int dorvi_set_mic_gain(int on)
{
    board::record_call("dorvi_set_mic_gain(" + std::to_string(on) + ")");
    g_mic_gain.store(on != 0);
    return 0;
}

int req_IDR_one(int chn)
{
    board::record_call("req_IDR_one(" + std::to_string(chn) + ")");
    if (chn != 0 && chn != 1) {
        board::log_error("req_IDR_one: no video channel %d", chn);
        return -1;
    }
    request_key(the_board().video[chn]);
    return 0;
}

int req_IDR(void)
{
    board::record_call("req_IDR()");
    for (VideoChannel &ch : the_board().video)
        request_key(ch);
    return 0;
}

// Injection comes before the argument check here, and this call is not recorded.
int get_jpeg_snap(void *buf, int cap, board_jpeg_info_t *info)
{
    int result = 0;
    if (board::injected("get_jpeg_snap", &result))
        return result;
    if (!buf || !info) {
        board::log_error("get_jpeg_snap: bad argument");
        return -1;
    }
    Board &b = the_board();
    std::lock_guard<std::mutex> g(b.lock);
    if (!b.started) {
        board::log_error("get_jpeg_snap: board not started");
        return -1;
    }
    if (b.jpeg.size() > static_cast<size_t>(cap)) {
        board::log_error("get_jpeg_snap: JPEG of %zu bytes does not fit %d", b.jpeg.size(), cap);
        return -2;
    }
    memcpy(buf, b.jpeg.data(), b.jpeg.size());
    // A misreported length applies to one snapshot only, because the exchange resets it to -1.
    const int misreport = b.jpeg_misreport.exchange(-1);
    *info = board_jpeg_info_t{864, 480, 80, 0, misreport >= 0 ? misreport : static_cast<int32_t>(b.jpeg.size())};
    return 0;
}

int get_raw_frame(int chn, void *buf, int cap, uint8_t flag)
{
    // One 864×480 frame at 3/2 bytes per pixel is 622080 bytes, and that size is returned as the
    // result; channel and flag are only recorded.
    constexpr int kWidth = 864, kHeight = 480, kSize = kWidth * kHeight * 3 / 2;
    board::record_call("get_raw_frame(" + std::to_string(chn) + "," + std::to_string(flag) + ")");
    int result = 0;
    if (board::injected("get_raw_frame", &result))
        return result;
    if (!buf || cap < kSize) {
        board::log_error("get_raw_frame: buffer of %d bytes, %d needed", cap, kSize);
        return -1;
    }
    memset(buf, 0x80, kSize); // mid-grey luma, neutral chroma
    return kSize;
}

} // extern "C"

// Read by the next board_system_init; any value other than "h264" selects H.265.
void board_test_set_codec(const std::string &codec)
{
    Board &b = the_board();
    std::lock_guard<std::mutex> g(b.lock);
    b.codec = codec;
}

std::string board_test_stream_path(int chn)
{
    Board &b = the_board();
    std::lock_guard<std::mutex> g(b.lock);
    // Empty for any channel other than 0 or 1, and before the first load.
    return chn == 0 || chn == 1 ? b.video[chn].path : std::string();
}

size_t board_test_frame_number(const uint8_t *frame, size_t size, board_frame_number *number)
{
    board::FrameNumber n{};
    const size_t numbering = board::read_frame_number(frame, size, &n);
    // When the result is 0, `number` is left as it was.
    if (numbering)
        *number = {n.chn, n.run, n.number};
    return numbering;
}

std::string board_test_audio_path()
{
    Board &b = the_board();
    std::lock_guard<std::mutex> g(b.lock);
    return b.audio.path;
}

void board_test_set_key_delay(int frames)
{
    // Negative values count as 0; request_key reads this when a request arrives, so a later change
    // does not alter a pending request.
    the_board().key_delay = frames > 0 ? frames : 0;
}

void board_test_misreport_jpeg_length(int length)
{
    the_board().jpeg_misreport = length;
}

int board_test_mic_gain()
{
    return g_mic_gain.load() ? 1 : 0;
}

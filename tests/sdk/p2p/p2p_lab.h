// The P2P service's tests: an SDK information record of the test's own (device, streams), the
// service's calls on phone sessions recorded with scripted send-ring figures, and the app client's
// notices recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "app/p2p/ko_p2p_test.h"
#include "common/sdk/ko_sdk.h"

namespace p2ptest {

// Fake session handles: the service only compares and hands them to the recorded calls.
inline vasq_session *phone(int n)
{
    return reinterpret_cast<vasq_session *>(uintptr_t{0x1000} * static_cast<uintptr_t>(n + 1));
}

struct Sent {
    vasq_session *session;
    int code;
    std::string data;
};

struct Lab {
    std::mutex lock;
    int bytes_held = 0, frames_held = 0; // what the send ring reports
    int cmd_result = 0;
    uint32_t frame_limit = 0; // longer frames are refused as a session refuses them (0: no limit)
    std::vector<Sent> commands;
    std::vector<vasq_frame_info> frames;
    std::vector<std::string> rdt;          // RDT packets sent
    std::vector<vasq_session *> rdt_to;    // the session each was sent to
    std::function<void()> on_rdt;          // run (outside the lock) after each RDT packet
    std::function<void()> on_notice_once;  // run (outside the lock) at the next notice, before it is answered
    int clears = 0, closes = 0;
    std::vector<std::pair<int, int>> notices; // (type, value)

    static Lab &get()
    {
        static Lab lab;
        return lab;
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(lock);
        bytes_held = frames_held = cmd_result = clears = closes = 0;
        frame_limit = 0;
        commands.clear();
        frames.clear();
        notices.clear();
        rdt.clear();
        rdt_to.clear();
        on_rdt = nullptr;
        on_notice_once = nullptr;
    }
    std::vector<std::string> rdt_sent()
    {
        std::lock_guard<std::mutex> g(lock);
        return rdt;
    }
    std::vector<vasq_session *> rdt_sessions()
    {
        std::lock_guard<std::mutex> g(lock);
        return rdt_to;
    }
    std::vector<Sent> sent()
    {
        std::lock_guard<std::mutex> g(lock);
        return commands;
    }
    std::vector<vasq_frame_info> frames_sent()
    {
        std::lock_guard<std::mutex> g(lock);
        return frames;
    }
};

const ko_p2p::session_ops &recording_ops();

// RDT words as the phone sends and reads them: little-endian u32s.
std::string le_words(std::initializer_list<uint32_t> words);
uint32_t le_word_at(const std::string &bytes, size_t at);
// The RDT packets sent since the last reset joined, after checking that each holds at most 2048
// bytes and only the last one is shorter.
std::string joined_rdt();

// The service started for two sessions and the fake phone 0 connected to it: 0, or the failing step's
// result.
int lab_start_service();
// The texts of the playback replies (270) sent, without their NUL.
std::vector<std::string> playback_texts();

// Frames put into a frame-ring channel of the test's SDK record, set up for 4 s of them: audio on
// channel 4, else video with a key frame every `gop` frames from the first.
class RingFeed {
public:
    RingFeed(ko_sdk_info &info, unsigned channel, uint32_t kbps, uint32_t frame_size, uint32_t gop = 60);
    ~RingFeed();
    bool ready() const { return ready_; }
    void put(int n);
    // Frames put so far: the sequence number of the last one.
    uint32_t count() const { return count_; }

private:
    unsigned channel_;
    uint32_t gop_, count_ = 0;
    bool ready_;
    std::vector<uint8_t> payload_;
};

// Fills `info` as below, installs it as the SDK's record and the recording session calls; the undo.
void lab_install(ko_sdk_info &info);
void lab_uninstall();

// The SDK information record with main 2560x1440, sub 864x480, third 640x360 and audio channel 4.
class P2pTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void set_streams(int count) { info_.video_chn_count = count; }
    ko_sdk_info info_{};
};

} // namespace p2ptest

// A pool on a directory (IndexPool) with recordings in it: an x264 stream of GOP 60 at 20 fps with
// Opus audio, written by the fragmented-MP4 writer into pool files whose periods the video index
// lists.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/record/record_index.h"
#include "app/record/record_index_ops.h"
#include "app/record/sd_index_ops.h"
#include "common/tiny_fmp4/fmp4_demuxer.h"
#include "common/tiny_fmp4/fmp4_muxer.h"
#include "index_pool_fixture.h"
#include "record_media.h"

namespace rectest {

// The pool renames a closed file, then its video records on a short thread: a test may hold that
// thread in between.
struct RenameGate {
    static void set(bool hold)
    {
        std::lock_guard<std::mutex> guard(lock);
        held = hold;
        wake.notify_all();
    }
    // Waits until `threads` renames wait at the gate, their files renamed already.
    static bool wait_held(int threads)
    {
        std::unique_lock<std::mutex> guard(lock);
        return wake.wait_for(guard, zeltest::scaled(std::chrono::seconds(10)), [threads] { return waiting >= threads; });
    }
    static int change(int channel, const char *from, const char *to)
    {
        {
            std::unique_lock<std::mutex> guard(lock);
            waiting++;
            wake.notify_all();
            wake.wait(guard, [] { return !held; });
            waiting--;
        }
        return record_change_file_name(channel, from, to);
    }
    static const sd_index_ops_t *ops()
    {
        static sd_index_ops_t table = *record_index_ops();
        table.record_change_file_name = change;
        return &table;
    }
    static inline std::mutex lock;
    static inline std::condition_variable wake;
    static inline bool held = false;
    static inline int waiting = 0;
};

class RecordedPool : public IndexPool {
protected:
    void SetUp() override
    {
        IndexPool::SetUp();
        if (!have_tool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed for the test stream";
        sd_set_index_ops(RenameGate::ops());
        ASSERT_EQ(init(), 0);
        ASSERT_EQ(record_index_init(1), 0);
        const std::string made = make_stream(root_.path("/tmp"), "slices.h264", kX264SlicesAud);
        ASSERT_FALSE(made.empty());
        stream_ = load_stream(made);
        ASSERT_EQ(stream_.keys() * 60, static_cast<int>(stream_.units.size())) << "GOP 60";
    }

    void TearDown() override
    {
        RenameGate::set(false);
        IndexPool::TearDown();
        sd_set_index_ops(nullptr);
    }

    // Records `seconds` (one frame: 0.05) from `start` into a pool file and lists its periods in the
    // video index under the name the file is closed with; `open`: as the recorder does, under the name it is written
    // under, before the close, whose rename is not waited for (the file's record in *file); without
    // `audio` as a camera without a microphone records.
    void record(uint32_t start, double seconds, bool open = false, sd_file_info_t **file = nullptr, bool audio = true)
    {
        int cover = 0;
        sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover);
        ASSERT_NE(f, nullptr);
        const std::string name = f->path;
        fmp4_muxer_config_t cfg = muxer_config(card(name), false, audio ? 1032 : FMP4_CODEC_NONE, 60, 20);
        if (!audio)
            cfg.audio_time_scale = cfg.audio_fps = cfg.audio_bitrate = 0;
        fmp4_muxer_t *m = fmp4_muxer_init(&cfg, 1);
        ASSERT_NE(m, nullptr);
        FeedPlan plan;
        plan.frames = static_cast<int>(seconds * 20);
        plan.start_s = start;
        feed(m, stream_, audio ? audio_frames(1032, static_cast<size_t>(seconds * 25) + 25)
                               : std::vector<std::vector<uint8_t>>{},
             plan);
        ASSERT_EQ(fmp4_muxer_finish(m), 0);
        fmp4_demuxer_t *d = fmp4_demuxer_open(card(name).c_str());
        ASSERT_NE(d, nullptr);
        const fmp4_index_entry_t *entries = nullptr;
        uint32_t bytes = 0;
        ASSERT_EQ(fmp4_demuxer_read_fileinfo(d, &entries, &bytes), 0);
        std::vector<fmp4_index_entry_t> list(entries, entries + bytes / FMP4_INDEX_ENTRY_SIZE);
        fmp4_demuxer_close(d);
        if (file)
            *file = f;
        for (const fmp4_index_entry_t &e : list) {
            if (open) {
                record_index_entry_t r{e.start, e.duration, 0, 0, 0};
                ASSERT_EQ(record_add_index(0, &r, name.c_str()), 0);
            }
            periods_.push_back(e.start);
        }
        // Closed with its times, as the recorder does when a file is full, so the next one is another.
        ASSERT_EQ(sd_set_file_status(name.c_str(), SD_KIND_VIDEO, 0, start, start + static_cast<uint32_t>(seconds)), 0);
        if (open)
            return;
        const std::string closed = closed_name(f);
        ASSERT_FALSE(closed.empty());
        ASSERT_NE(closed, name);
        for (const fmp4_index_entry_t &e : list) {
            record_index_entry_t r{e.start, e.duration, 0, 0, 0};
            ASSERT_EQ(record_add_index(0, &r, closed.c_str()), 0);
        }
    }

    Stream stream_;
    std::vector<uint32_t> periods_;
};

} // namespace rectest

// The video record index through the pool: adding, finding, listing in pieces, deleting, renaming,
// the start-up check and the rebuild, and a list whose receiver is slow or calls back in.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "app/record/event_index.h"
#include "app/record/pic_index.h"
#include "app/record/record_index.h"
#include "app/record/sd_index_log.h"
#include "app/record/sd_io_test.h"
#include "app/record/sd_names.h"
#include "index_pool_fixture.h"
#include "record_media.h"

namespace {

constexpr uint32_t kT0 = 1700000000;

class RecordIndex : public rectest::IndexPool {
public:
    // In a forked child: the pool started and the open file `open` closed, the card's write n torn half
    // way, a power cut's end (the pool's threads left behind).
    [[noreturn]] void close_cut_at(uint64_t n, const std::string &open)
    {
        int cover = 0;
        sd_file_info_t *file = init() == 0 ? sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover) : nullptr;
        sd_io_fault_set(n, SD_IO_FAULT_KILL_HALF, 0);
        if (!file || sd_set_file_status(open.c_str(), SD_KIND_VIDEO, 0, kT0, kT0 + 180) != 0 ||
            rectest::closed_name(file).empty())
            _exit(1);
        sd_uninit();
        _exit(0);
    }
    int add(uint32_t time, const char *file = "video_0001_0_10_a.mp4", uint8_t motion = 0, int channel = 0)
    {
        record_index_entry_t e{time, 60, motion, 7, 0};
        return record_add_index(channel, &e, file);
    }
protected:
    // `seconds` of the board's stream from kT0 in the card's file `name`, by the fragmented-MP4 writer.
    void write_recording(const std::string &name, int seconds)
    {
        const rectest::Stream video = rectest::load_stream(rectest::board_media("sub_864x480.h265"));
        const fmp4_muxer_config_t cfg = rectest::muxer_config(card(name), true, 1032);
        fmp4_muxer_t *m = fmp4_muxer_init(&cfg, 1);
        ASSERT_NE(m, nullptr);
        rectest::FeedPlan plan;
        plan.frames = 20 * seconds;
        plan.start_s = kT0;
        rectest::feed(m, video, rectest::audio_frames(1032, static_cast<size_t>(seconds) * 25 + 50), plan);
        ASSERT_EQ(fmp4_muxer_finish(m), 0);
    }
    struct Piece {
        uint32_t total, remaining;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> list(uint32_t size, int channel = 0, int *rc = nullptr)
    {
        std::vector<Piece> pieces;
        const int r = record_get_index_all(
            channel,
            [](int, uint32_t total, uint32_t remaining, const uint8_t *buf, uint32_t len, void *user) {
                static_cast<std::vector<Piece> *>(user)->push_back({total, remaining, {buf, buf + len}});
                return 0;
            },
            size, &pieces);
        if (rc)
            *rc = r;
        return pieces;
    }
};

TEST_F(RecordIndex, RecordsAreFoundByTheirStartAndTheNextFlagSkipsDeletedOnes)
{
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(record_index_init(1), 0);
    for (uint32_t i = 0; i < 5; i++)
        ASSERT_EQ(add(kT0 + i * 60, "video_0001_0_10_a.mp4", i % 2), 0);
    record_index_record_t r{};
    ASSERT_EQ(record_find_record_info(0, kT0 + 120, &r, 0), 1);
    EXPECT_EQ(r.time, kT0 + 120);
    EXPECT_EQ(r.seq, 3u);
    EXPECT_EQ(r.extra, 7);
    EXPECT_STREQ(r.name, "video_0001_0_10_a.mp4");
    EXPECT_EQ(record_find_record_info(0, kT0 + 121, &r, 0), 0) << "between two starts";
    EXPECT_EQ(record_find_record_info(0, kT0 + 240, &r, 1), 0) << "the newest has no next";

    const uint32_t gone[] = {kT0 + 180};
    EXPECT_EQ(record_del_index(0, gone, 1), 0) << "no recording file: nothing to blank";
    ASSERT_EQ(record_find_record_info(0, kT0 + 120, &r, 1), 1);
    EXPECT_EQ(r.time, kT0 + 240) << "the deleted record is passed over";
    EXPECT_EQ(record_find_record_info(0, kT0 + 180, &r, 0), 0);
    EXPECT_EQ(add(999999999), -1);
    EXPECT_EQ(record_find_record_info(0, kT0, nullptr, 0), 0);
}

TEST_F(RecordIndex, ATwentyByteBufferCarriesTheHeadWithOneEntryThenTwoEntriesAPiece)
{
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(record_index_init(1), 0);
    int rc = 0;
    list(20, 0, &rc);
    EXPECT_EQ(rc, -6) << "nothing to list";
    for (uint32_t i = 0; i < 6; i++)
        ASSERT_EQ(add(kT0 + i * 60), 0);
    EXPECT_EQ(record_get_index_all(0, nullptr, 11, nullptr), -3);
    const auto pieces = list(20, 0, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].bytes.size(), 20u);
    EXPECT_EQ(sd::get_u32(pieces[0].bytes.data()), 6u);
    EXPECT_EQ(sd::get_u32(pieces[0].bytes.data() + 4), 48u);
    uint32_t remaining = 60;
    std::vector<uint8_t> entries(pieces[0].bytes.begin() + 12, pieces[0].bytes.end());
    for (size_t i = 0; i < pieces.size(); i++) {
        EXPECT_EQ(pieces[i].total, 60u);
        if (i > 0) {
            EXPECT_EQ(pieces[i].bytes.size(), i < 3 ? 16u : 8u);
            entries.insert(entries.end(), pieces[i].bytes.begin(), pieces[i].bytes.end());
        }
        remaining -= static_cast<uint32_t>(pieces[i].bytes.size());
        EXPECT_EQ(pieces[i].remaining, remaining);
    }
    ASSERT_EQ(entries.size(), 48u);
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_EQ(sd::get_u32(&entries[i * 8]), kT0 + i * 60);
        EXPECT_EQ(entries[i * 8 + 4], 60);
    }
}

TEST_F(RecordIndex, AListReceiverThatWaitsForTheRecorderDoesNotStallIt)
{
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(record_index_init(1), 0);
    ASSERT_EQ(add(kT0), 0);
    struct Ctx {
        RecordIndex *self;
        int added = 1;
    } ctx{this};
    const int rc = record_get_index_all(
        0,
        [](int, uint32_t, uint32_t, const uint8_t *, uint32_t, void *user) {
            auto *c = static_cast<Ctx *>(user);
            // The recorder closes a period on its own thread while the phone's list is in flight.
            auto done = std::async(std::launch::async, [c] { return c->self->add(kT0 + 60); });
            if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
                return c->added = -100;
            return c->added = done.get();
        },
        64, &ctx);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ctx.added, 0);
}

TEST_F(RecordIndex, ARestartContinuesAfterTheNewestRecord)
{
    sparse("video_0001_0_10_a.mp4"); // else the start-up check rebuilds the index
    ASSERT_EQ(init(), 0);
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(add(kT0 + i * 60), 0);
    sd_uninit();
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(add(kT0 + 180), 0);
    record_index_record_t r{};
    ASSERT_EQ(record_find_record_info(0, kT0 + 180, &r, 0), 1);
    EXPECT_EQ(r.seq, 4u);
    ASSERT_EQ(record_del_index_before(0, kT0 + 60), 0);
    EXPECT_EQ(record_find_record_info(0, kT0, &r, 0), 0);
    EXPECT_EQ(record_find_record_info(0, kT0 + 60, &r, 0), 1);
}

// A phone deleting periods on both sides of a record torn by a power cut: the deletion goes on past
// the hole and each period it answers for is gone.
TEST_F(RecordIndex, ADeletionOfListedPeriodsGoesOnPastATornRecord)
{
    sparse("video_0001_0_10_a.mp4");
    ASSERT_EQ(init(), 0);
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(add(kT0 + i * 60), 0);
    const std::string index = index_path(SD_KIND_VIDEOI, 0);
    sd_uninit();
    {
        std::fstream io(index, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(sd::kIndexHeadSize + RECORD_INDEX_RECORD_SIZE + 20);
        io.put('x');
    }
    ASSERT_EQ(init(), 0);
    const uint32_t gone[] = {kT0, kT0 + 120};
    EXPECT_EQ(record_del_index(0, gone, 2), 0);
    record_index_record_t r{};
    EXPECT_EQ(record_find_record_info(0, kT0, &r, 0), 0);
    EXPECT_EQ(record_find_record_info(0, kT0 + 120, &r, 0), 0);
}

// A power cut at any write of a file close, each write torn half way: after the restart every period
// of the file is listed, and its name leads to the file.
TEST_F(RecordIndex, ACloseTornAtAnyWriteKeepsEveryPeriodListed)
{
    ASSERT_EQ(init(), 0);
    int cover = 0;
    sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover);
    ASSERT_NE(f, nullptr);
    const std::string open = f->path;
    for (uint32_t t : {kT0, kT0 + 60, kT0 + 120})
        ASSERT_EQ(add(t, open.c_str()), 0);
    const std::string index = index_path(SD_KIND_VIDEOI, 0);
    sd_uninit();
    const std::string saved = root_.read_file("/mnt/sdcard/" + index.substr(index.rfind('/') + 1));
    int cuts = 0;
    for (uint64_t n = 1; n < 100 && !HasFailure(); n++) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0)
            close_cut_at(n, open);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(init(), 0);
        for (uint32_t t : {kT0, kT0 + 60, kT0 + 120}) {
            record_index_record_t r{};
            char path[1024];
            EXPECT_EQ(record_find_record_info(0, t, &r, 0), 1) << "period " << t << ", cut at " << n;
            EXPECT_TRUE(sd_get_data_path(r.name, path) == 0 && access(path, F_OK) == 0) << r.name << ", cut at " << n;
        }
        sd_uninit();
        if (WEXITSTATUS(status) != SD_IO_FAULT_EXIT)
            break;
        cuts++;
        // The card as before the close.
        DIR *dir = opendir(card().c_str());
        while (dirent *e = dir ? readdir(dir) : nullptr)
            if (std::string(e->d_name).rfind(open.substr(0, 11), 0) == 0)
                EXPECT_EQ(rename(card(e->d_name).c_str(), card(open).c_str()), 0);
        if (dir)
            closedir(dir);
        root_.write_file("/mnt/sdcard/" + index.substr(index.rfind('/') + 1), saved);
    }
    EXPECT_GE(cuts, 3) << "the rename on the card and the records'";
}

TEST_F(RecordIndex, ARenameReachesEveryRecordOfTheFileFromTheNewestBackwards)
{
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(add(kT0, "video_0001_0_10_old.mp4"), 0);
    ASSERT_EQ(add(kT0 + 60, "video_0002_0_10_open.mp4"), 0);
    ASSERT_EQ(add(kT0 + 120, "video_0002_0_10_open.mp4"), 0);
    ASSERT_EQ(record_change_file_name(0, "video_0002_0_10_open.mp4", "video_0002_0_10_closed.mp4"), 0);
    record_index_record_t r{};
    ASSERT_EQ(record_find_record_info(0, kT0 + 60, &r, 0), 1);
    EXPECT_STREQ(r.name, "video_0002_0_10_closed.mp4");
    ASSERT_EQ(record_find_record_info(0, kT0 + 120, &r, 0), 1);
    EXPECT_STREQ(r.name, "video_0002_0_10_closed.mp4");
    ASSERT_EQ(record_find_record_info(0, kT0, &r, 0), 1);
    EXPECT_STREQ(r.name, "video_0001_0_10_old.mp4");
    ASSERT_EQ(add(kT0 + 180), 0) << "the cursor is back where it was";
    ASSERT_EQ(record_find_record_info(0, kT0 + 180, &r, 0), 1);
    EXPECT_EQ(r.seq, 4u);
}

// A clock put right by hours while a file recorded: its close renames the periods recorded before
// as well, though their starts lie far before the file's first period on the clock put right.
TEST_F(RecordIndex, AFileCloseRenamesThePeriodsRecordedBeforeTheClockWasPutRight)
{
    ASSERT_EQ(init(), 0);
    constexpr uint32_t kRight = kT0 + 6 * 3600;
    const char *open = "video_0002_0_10_open.mp4";
    for (uint32_t t : {kT0, kT0 + 60, kRight - 60, kRight})
        ASSERT_EQ(add(t, open), 0);
    sd_file_info_t closed{};
    closed.kind = SD_KIND_VIDEO;
    closed.number = 2;
    closed.priority = 10;
    closed.start = kRight - 180; // the first frame's tick on the clock put right
    closed.end = kRight + 60;
    snprintf(closed.ext, sizeof closed.ext, ".mp4");
    char name[128];
    ASSERT_TRUE(sd::build_name(closed, name, sizeof name));
    ASSERT_EQ(record_change_file_name(0, open, name), 0);
    for (uint32_t t : {kT0, kT0 + 60, kRight - 60, kRight}) {
        record_index_record_t r{};
        ASSERT_EQ(record_find_record_info(0, t, &r, 0), 1);
        EXPECT_STREQ(r.name, name) << t;
    }
}

// A clock a year ahead put right between two recordings: the pool takes back the one closed first,
// though its name ends a year after the others', and deletes its periods with their events, and no
// period of the files that stay, though they all started before its end.
TEST_F(RecordIndex, ATakeBackAfterAClockPutRightPrunesTheFileItTakes)
{
    ASSERT_EQ(init(), 0);
    constexpr uint32_t kYear = 365 * 86400;
    const auto record = [&](std::vector<uint32_t> starts) {
        int cover = 0;
        sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover);
        ASSERT_NE(f, nullptr);
        for (uint32_t t : starts) {
            ASSERT_EQ(add(t, f->path), 0);
            ASSERT_EQ(event_add_fargment(0, t, 1u << 1), 0);
        }
        ASSERT_EQ(sd_set_file_status(f->path, SD_KIND_VIDEO, 0, starts.front(), starts.back() + 60), 0);
        ASSERT_FALSE(rectest::closed_name(f).empty());
    };
    record({kT0 + kYear, kT0 + kYear + 60});
    record({kT0, kT0 + 60});
    record({kT0 + 120});
    int cover = 0;
    sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number, 1) << "the file closed first";
    const auto has_event = [](uint32_t t) {
        return event_get_index(0, 0, t, t, 2028, [](int, uint32_t, uint32_t, const uint8_t *, uint32_t, void *) { return 0; },
                               nullptr) == 0;
    };
    record_index_record_t r{};
    for (uint32_t t : {kT0 + kYear, kT0 + kYear + 60}) {
        EXPECT_EQ(record_find_record_info(0, t, &r, 0), 0) << t;
        EXPECT_FALSE(has_event(t)) << t;
    }
    for (uint32_t t : {kT0, kT0 + 60, kT0 + 120}) {
        EXPECT_EQ(record_find_record_info(0, t, &r, 0), 1) << t;
        EXPECT_TRUE(has_event(t)) << t;
    }
}

// An alarm whose period was never listed (its record's add failed, or a rebuild dropped a file that
// went missing) goes with the recording taken back after it, as it went with one of a later end:
// no alarm without footage stays listed, and none stays in the way of the event log coming round.
TEST_F(RecordIndex, ATakeBackDeletesTheAlarmsOfPeriodsNeverListedBeforeIt)
{
    ASSERT_EQ(init(), 0);
    const auto record = [&](std::vector<uint32_t> starts, uint32_t unlisted) {
        int cover = 0;
        sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover);
        ASSERT_NE(f, nullptr);
        for (uint32_t t : starts) {
            ASSERT_EQ(event_add_fargment(0, t, 1u << 1), 0);
            if (t != unlisted)
                ASSERT_EQ(add(t, f->path), 0);
        }
        ASSERT_EQ(sd_set_file_status(f->path, SD_KIND_VIDEO, 0, starts.front(), starts.back() + 60), 0);
        ASSERT_FALSE(rectest::closed_name(f).empty());
    };
    record({kT0, kT0 + 60, kT0 + 120}, kT0 + 60);
    record({kT0 + 180}, 0);
    record({kT0 + 240}, 0);
    int cover = 0;
    ASSERT_NE(sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover), nullptr);
    const auto has_event = [](uint32_t t) {
        return event_get_index(0, 0, t, t, 2028, [](int, uint32_t, uint32_t, const uint8_t *, uint32_t, void *) { return 0; },
                               nullptr) == 0;
    };
    for (uint32_t t : {kT0, kT0 + 60, kT0 + 120})
        EXPECT_FALSE(has_event(t)) << t;
    EXPECT_TRUE(has_event(kT0 + 180));
}

// A period recorded ahead and deleted by the phone, the clock put right: a later period may start at
// its second, and is found, not the deleted record before it.
TEST_F(RecordIndex, APeriodAtTheTimeOfADeletedOneRecordedAheadIsFound)
{
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(add(kT0 + 3600), 0);
    ASSERT_EQ(add(kT0 + 3660), 0);
    const uint32_t gone[] = {kT0 + 3600};
    ASSERT_EQ(record_del_index(0, gone, 1), 0);
    ASSERT_EQ(add(kT0), 0); // the clock put right
    ASSERT_EQ(add(kT0 + 3600, "video_0001_0_10_a.mp4", 1), 0);
    record_index_record_t r{};
    ASSERT_EQ(record_find_record_info(0, kT0 + 3600, &r, 0), 1);
    EXPECT_EQ(r.motion, 1);
}

// A clock a month ahead put right, and a restart once the clock has passed the ends written ahead:
// the recording closed first is still the one taken back, not the newest, whose periods the log
// lists after the older ones.
TEST_F(RecordIndex, AfterARestartTheFileClosedFirstIsTakenBackThoughTheClockPassedItsEnd)
{
    ASSERT_EQ(init(), 0);
    const uint32_t now = static_cast<uint32_t>(time(nullptr)), day = 86400;
    std::vector<int> numbers;
    const auto record = [&](std::vector<uint32_t> starts) {
        int cover = 0;
        sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover);
        ASSERT_NE(f, nullptr);
        numbers.push_back(f->number);
        for (uint32_t t : starts)
            ASSERT_EQ(add(t, f->path), 0);
        ASSERT_EQ(sd_set_file_status(f->path, SD_KIND_VIDEO, 0, starts.front(), starts.back() + 60), 0);
        ASSERT_FALSE(rectest::closed_name(f).empty());
    };
    record({now - 10 * day, now - 10 * day + 60}); // by the clock a month ahead
    record({now - 40 * day, now - 40 * day + 60}); // put right
    record({now - 39 * day});
    sd_uninit();
    ASSERT_EQ(init(), 0);
    int cover = 0;
    sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number, numbers[0]) << "the file closed first";
    record_index_record_t r{};
    EXPECT_EQ(record_find_record_info(0, now - 40 * day, &r, 0), 1) << "the newer footage kept";
}

// The same for the second camera's recordings on a card from a two-camera unit in a one-camera unit.
TEST_F(RecordIndex, AfterARestartTheOtherCamerasFileClosedFirstIsTakenBackFirst)
{
    ASSERT_EQ(init(2), 0);
    const uint32_t now = static_cast<uint32_t>(time(nullptr)), day = 86400;
    std::vector<int> numbers;
    for (uint32_t start : {now - 10 * day, now - 40 * day, now - 39 * day}) {
        int cover = 0;
        sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 1, &cover);
        ASSERT_NE(f, nullptr);
        numbers.push_back(f->number);
        ASSERT_EQ(add(start, f->path, 0, 1), 0);
        ASSERT_EQ(sd_set_file_status(f->path, SD_KIND_VIDEO, 1, start, start + 60), 0);
        ASSERT_FALSE(rectest::closed_name(f).empty());
    }
    sd_uninit();
    ASSERT_EQ(init(1), 0);
    sd_file_info_t *taken = nullptr;
    int cover = 0;
    const auto recorded = [&numbers](const sd_file_info_t *f) {
        return f && std::find(numbers.begin(), numbers.end(), f->number) != numbers.end();
    };
    for (int channel = 2; channel < 8 && !recorded(taken); channel++)
        taken = sd_get_path_and_set_channel(SD_KIND_VIDEO, channel, &cover); // the free files first
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->number, numbers[0]) << "the second camera's file closed first";
}

TEST_F(RecordIndex, AnIndexNeedsARebuildWithoutItsHeadOrWhenANamedFileIsGone)
{
    ASSERT_EQ(init(), 0);
    sparse("video_0001_0_10_a.mp4");
    ASSERT_EQ(add(kT0, "video_0001_0_10_a.mp4"), 0);
    sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEOI, 0, nullptr);
    ASSERT_NE(f, nullptr);
    const std::string name = f->path;
    EXPECT_EQ(record_index_need_reset(name.c_str()), 0);
    ASSERT_EQ(add(kT0 + 60, "video_0009_0_10_gone.mp4"), 0);
    EXPECT_EQ(record_index_need_reset(name.c_str()), 1);
    record_index_deinit();
    {
        std::fstream io(card(name), std::ios::in | std::ios::out | std::ios::binary);
        io.write("\0\0\0\0", 4);
    }
    EXPECT_EQ(record_index_need_reset(name.c_str()), 1) << "no head";
}

// The card start alone lays the indexes out at their sizes and serves them: a period's video record,
// picture and events are added with nothing registered beforehand.
TEST_F(RecordIndex, TheCardStartLaysOutAndOpensItsOwnIndexes)
{
    ASSERT_EQ(init(), 0);
    const uint32_t fragments = static_cast<uint32_t>((4 * kGiB >> 19) + 1);
    auto size_of = [&](int kind) {
        struct stat st {};
        return stat(index_path(kind, 0).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    };
    EXPECT_EQ(size_of(SD_KIND_VIDEOI), record_get_defalut_size_bytes(fragments));
    EXPECT_EQ(size_of(SD_KIND_PICI), pic_get_defalut_size_bytes(fragments));
    EXPECT_EQ(size_of(SD_KIND_EVENT), event_get_defalut_size_bytes(fragments));
    EXPECT_EQ(add(kT0), 0);
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    EXPECT_EQ(pic_add_data(0, jpeg, sizeof jpeg), 0);
    EXPECT_EQ(pic_add_index(0, kT0), 0);
    EXPECT_EQ(event_add_fargment(0, kT0, 2), 0);
}

// On a card laid out afresh, a picture index that no picture has reached yet has no head; that is no
// reason to rebuild at the next start, which would drop the records whose recordings cannot be
// replayed.
TEST_F(RecordIndex, AnIndexNeverWrittenSinceTheLayoutIsNoReasonToRebuild)
{
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(
            unlink(card("zreserved_000" + std::to_string(i) + "_9999_0_19700101000000_19700101000000.bin").c_str()), 0);
    ASSERT_EQ(init(), 0);
    int cover = 0;
    sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(add(kT0, f->path), 0) << "a record of a file that holds no recording yet";
    sd_uninit();
    ASSERT_EQ(init(), 0);
    int rc = -1;
    const auto pieces = list(4096, 0, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].total, 12u + 8);
}

TEST_F(RecordIndex, ARebuildWritesTheHeadOnlyWhenSealed)
{
    ASSERT_EQ(init(), 0);
    // A recording of two index periods, written by the fragmented-MP4 writer.
    const std::string rec = "video_0001_0_10_rec.mp4";
    sparse(rec);
    write_recording(rec, 130);
    ASSERT_FALSE(HasFatalFailure());

    const std::string index = card("videoi_rebuilt.index");
    rectest::make_pool_file(index, record_get_defalut_size_bytes(64));
    FILE *fp = fopen(index.c_str(), "rb+");
    ASSERT_NE(fp, nullptr);
    // A file just taken for a recording, whose head is not written yet, adds nothing and stops
    // nothing: the recordings replayed after it are listed.
    const std::string taken = "video_0002_0_10_taken.mp4";
    sparse(taken);
    EXPECT_EQ(record_reset_index(0, taken.c_str(), fp), 0);
    ASSERT_EQ(record_reset_index(0, rec.c_str(), fp), 0);
    fflush(fp);
    auto report = rectest::walk_index("video", index);
    json_object *head = nullptr, *records = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(report.get(), "head", &head));
    EXPECT_FALSE(json_object_get_boolean(head)) << "a rebuild cut here must not pass as an index";
    ASSERT_TRUE(json_object_object_get_ex(report.get(), "records", &records));
    ASSERT_GE(json_object_array_length(records), 2u);
    for (size_t i = 0; i < json_object_array_length(records); i++) {
        json_object *r = json_object_array_get_idx(records, i);
        EXPECT_EQ(rectest::json_int(r, "seq"), static_cast<int64_t>(i + 1));
        EXPECT_EQ(rectest::json_int(r, "slot"), static_cast<int64_t>(i));
        EXPECT_GT(rectest::json_int(r, "time"), 999999999);
    }
    ASSERT_EQ(record_index_seal(fp), 0);
    fclose(fp);
    report = rectest::walk_index("video", index);
    ASSERT_TRUE(json_object_object_get_ex(report.get(), "head", &head));
    EXPECT_TRUE(json_object_get_boolean(head));
}

// A cut after a recording's closing rename but before its records were renamed leaves the index naming
// a file that is gone: the start-up rebuilds it, and the rebuilt video and picture indexes are served
// at once, not only once the next period adds to them.
TEST_F(RecordIndex, ARebuiltIndexListsItsRecordsAndServesItsPicturesAtOnce)
{
    ASSERT_EQ(init(), 0);
    int cover = -1;
    sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 0, &cover);
    ASSERT_NE(f, nullptr);
    const std::string open_name = f->path;
    write_recording(open_name, 70);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(add(kT0, open_name.c_str()), 0);
    const std::vector<uint8_t> jpeg(3000, 0x5a);
    ASSERT_EQ(pic_add_data(0, jpeg.data(), static_cast<uint32_t>(jpeg.size())), 0);
    ASSERT_EQ(pic_add_index(0, kT0), 0);
    sd_uninit();
    // Closed under its start as its end: "video_0001_0_10_<start>_<start>.mp4".
    const size_t end_at = open_name.rfind('_') + 1;
    const std::string closed = open_name.substr(0, end_at) + open_name.substr(end_at - 15, 14) + ".mp4";
    ASSERT_EQ(rename(card(open_name).c_str(), card(closed).c_str()), 0);

    ASSERT_EQ(init(), 0);
    int rc = -1;
    const auto pieces = list(64, 0, &rc);
    ASSERT_EQ(rc, 0) << "the rebuilt index is listed";
    ASSERT_EQ(pieces.size(), 1u);
    ASSERT_GE(pieces[0].bytes.size(), 12u + 8);
    EXPECT_EQ(sd::get_u32(pieces[0].bytes.data() + 12), kT0);
    std::vector<uint8_t> got;
    ASSERT_EQ(pic_get_data(
                  0, kT0,
                  [](int, uint32_t, uint32_t, const uint8_t *buf, uint32_t len, void *user) {
                      auto *out = static_cast<std::vector<uint8_t> *>(user);
                      out->insert(out->end(), buf, buf + len);
                      return 0;
                  },
                  4096, &got),
              0)
        << "the rebuilt picture index serves the picture";
    ASSERT_EQ(got.size(), 12u + jpeg.size());
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), got.begin() + 12));
}

// A record counts once it is durable: when the card cannot sync the index after an add or after the
// deletions that come before a file is taken back, the call fails, so that the recorder reports no
// period and reuses no file on records a power cut would take back.
TEST_F(RecordIndex, AnAddOrADeletionWhoseSyncFailsFails)
{
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(add(kT0), 0);
    sd_io_fault_set(2, SD_IO_FAULT_ERRNO, EIO); // 1 the slot's write, 2 its sync
    const int added = add(kT0 + 60);
    sd_io_fault_set(0, SD_IO_FAULT_ERRNO, 0);
    EXPECT_NE(added, 0);
    sd_io_fault_set(2, SD_IO_FAULT_ERRNO, EIO); // 1 the deletion's write, 2 its sync
    const int deleted = record_del_index_before(0, kT0 + 1);
    sd_io_fault_set(0, SD_IO_FAULT_ERRNO, 0);
    EXPECT_NE(deleted, 0);
}

TEST_F(RecordIndex, TwoCamerasKeepTheirOwnIndexes)
{
    ASSERT_EQ(init(2), 0);
    ASSERT_EQ(add(kT0, "a.mp4", 0, 0), 0);
    ASSERT_EQ(add(kT0 + 60, "b.mp4", 0, 1), 0);
    record_index_record_t r{};
    EXPECT_EQ(record_find_record_info(0, kT0 + 60, &r, 0), 0);
    ASSERT_EQ(record_find_record_info(1, kT0 + 60, &r, 0), 1);
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(add(kT0, "c.mp4", 0, 2), -2) << "no third context";
    EXPECT_NE(index_path(SD_KIND_VIDEOI, 0), index_path(SD_KIND_VIDEOI, 1));
}

// A card from a two-camera unit whose second camera bound the first index files: in a one-camera unit
// channel 0 keeps its own indexes and its records, and records and snaps on.
TEST_F(RecordIndex, ACardFromATwoCameraUnitKeepsRecordingOnChannelZeroOfAOneCameraUnit)
{
    sparse("video_0001_0_10_a.mp4");
    ASSERT_EQ(init(2), 0);
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
    for (int channel : {1, 0}) {
        ASSERT_EQ(add(kT0, "video_0001_0_10_a.mp4", 0, channel), 0);
        ASSERT_EQ(pic_add_data(channel, jpeg, sizeof jpeg), 0);
        ASSERT_EQ(pic_add_index(channel, kT0), 0);
        ASSERT_EQ(event_add_fargment(channel, kT0, 2), 0);
    }
    sd_uninit();
    ASSERT_EQ(init(1), 0);
    record_index_record_t r{};
    EXPECT_EQ(record_find_record_info(0, kT0, &r, 0), 1) << "channel 0's records are kept";
    EXPECT_EQ(add(kT0 + 60), 0);
    EXPECT_EQ(pic_add_data(0, jpeg, sizeof jpeg), 0);
    EXPECT_EQ(pic_add_index(0, kT0 + 60), 0);
    EXPECT_EQ(event_add_fargment(0, kT0 + 60, 2), 0);
}

// Back from a one-camera unit that took back the second camera's recording, the card's index of the
// second camera names no file that is gone: the one-camera unit deleted its records, and nothing is
// rebuilt.
TEST_F(RecordIndex, AFileOfACameraTheUnitHasNotIsTakenBackWithItsRecords)
{
    ASSERT_EQ(init(2), 0);
    int cover = 0;
    sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 1, &cover);
    ASSERT_NE(f, nullptr);
    for (uint32_t t : {kT0, kT0 + 60})
        ASSERT_EQ(add(t, f->path, 0, 1), 0);
    ASSERT_EQ(sd_set_file_status(f->path, SD_KIND_VIDEO, 1, kT0, kT0 + 120), 0);
    ASSERT_FALSE(rectest::closed_name(f).empty());
    const int number = f->number;
    const std::string index = index_path(SD_KIND_VIDEOI, 1);
    sd_uninit();
    ASSERT_EQ(init(1), 0);
    sd_file_info_t *taken = nullptr;
    for (int channel = 2; channel < 8 && (!taken || taken->number != number); channel++)
        taken = sd_get_path_and_set_channel(SD_KIND_VIDEO, channel, &cover); // the free files first
    ASSERT_TRUE(taken && taken->number == number) << "the second camera's recording taken back";
    EXPECT_EQ(record_index_need_reset(index.substr(index.rfind('/') + 1).c_str()), 0);
}

// The same with the second camera's index damaged (cut short): this unit cannot prune it, and still
// takes the recording back, or it would record nothing more while that file is the oldest.
TEST_F(RecordIndex, AFileOfACameraTheUnitHasNotIsTakenBackThoughItsIndexCannotBeRead)
{
    ASSERT_EQ(init(2), 0);
    int cover = 0;
    sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEO, 1, &cover);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(add(kT0, f->path, 0, 1), 0);
    ASSERT_EQ(sd_set_file_status(f->path, SD_KIND_VIDEO, 1, kT0, kT0 + 60), 0);
    ASSERT_FALSE(rectest::closed_name(f).empty());
    const int number = f->number;
    const std::string index = index_path(SD_KIND_VIDEOI, 1);
    sd_uninit();
    ASSERT_EQ(truncate(index.c_str(), 64), 0);
    ASSERT_EQ(init(1), 0);
    sd_file_info_t *taken = nullptr;
    for (int channel = 2; channel < 8 && (!taken || taken->number != number); channel++)
        taken = sd_get_path_and_set_channel(SD_KIND_VIDEO, channel, &cover); // the free files first
    EXPECT_TRUE(taken && taken->number == number) << "the second camera's recording taken back";
}

} // namespace

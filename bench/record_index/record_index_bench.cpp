// Lookups in a video index of 10,000 records: record_find_record_info near the newest record and
// record_get_index_all, beside the baseline of one pread of the raw index file and a loop over its
// records with their CRC. Goal: each at most 1.5x the baseline.
// A file close (record_change_file_name over the 60 records of the closed file) on indexes of 1,000
// and 34,000 records (a 256 GB card's), beside one period commit (record_add_index). Goal: the close
// costs the same on both, whatever the log holds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/record/record_index.h"
#include "app/record/sd_index_log.h"
#include "app/record/sd_pool.h"
#include "common/utils/ko_crc32.h"
#include "common/utils/ko_log.h"
#include "ko_porting_hooks_double.h"
#include "zel_test_support.h"

namespace {

constexpr uint32_t kRecords = 10000;
constexpr uint32_t kT0 = 1700000000;

struct Index {
    std::unique_ptr<zeltest::TempRoot> root;
    std::string path; // the index file
};

Index &index()
{
    static Index ix = [] {
        Index out;
        ko_log_param log{};
        log.level = KO_LOG_ERROR;
        log.output = KO_LOG_OUT_CONSOLE;
        ko_log_init(&log);
        out.root = std::make_unique<zeltest::TempRoot>();
        zeltest::porting_hooks_reset();
        zeltest::PortingHooksScript script;
        script.card_size = 5ull << 30;
        script.card_other_used = (5ull << 30) - (64ull << 20);
        zeltest::porting_hooks_script(script);
        for (int i = 1; i <= 3; i++) {
            const std::string f = out.root->path("/mnt/sdcard/zreserved_000" + std::to_string(i) +
                                                 "_9999_0_19700101000000_19700101000000.bin");
            std::ofstream(f).close();
            if (truncate(f.c_str(), 134217728) != 0)
                abort();
        }
        if (sd_init("/mnt/sdcard", 1, 0, 0, 0, [](int) {}) != 0)
            abort();
        for (uint32_t i = 0; i < kRecords; i++) {
            record_index_entry_t e{kT0 + i * 60, 60, 0, 0, 0};
            if (record_add_index(0, &e, "video_0001_0_10_a.mp4") != 0)
                abort();
        }
        sd_file_info_t *f = sd_get_path_and_set_channel(SD_KIND_VIDEOI, 0, nullptr);
        out.path = out.root->path("/mnt/sdcard/") + f->path;
        return out;
    }();
    return ix;
}

void BM_Baseline_PreadAndCrcLoop(benchmark::State &state)
{
    const std::string path = index().path;
    const int fd = open(path.c_str(), O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    for (auto _ : state) {
        if (pread(fd, buf.data(), buf.size(), 0) != size)
            abort();
        uint32_t valid = 0;
        for (size_t off = 128; off + 144 <= buf.size(); off += 144) {
            const uint8_t *s = buf.data() + off;
            const uint32_t crc = s[140] | s[141] << 8 | s[142] << 16 | static_cast<uint32_t>(s[143]) << 24;
            valid += ko_crc32_total(s, 140) == crc;
        }
        benchmark::DoNotOptimize(valid);
    }
    close(fd);
}
BENCHMARK(BM_Baseline_PreadAndCrcLoop)->Unit(benchmark::kMicrosecond);

void BM_FindNearTheNewest(benchmark::State &state)
{
    index();
    record_index_record_t r{};
    for (auto _ : state)
        if (record_find_record_info(0, kT0 + (kRecords - 10) * 60ull, &r, 0) != 1)
            abort();
}
BENCHMARK(BM_FindNearTheNewest)->Unit(benchmark::kMicrosecond);

void BM_ListAll(benchmark::State &state)
{
    index();
    for (auto _ : state) {
        uint64_t bytes = 0;
        record_get_index_all(
            0,
            [](int, uint32_t, uint32_t, const uint8_t *, uint32_t len, void *user) {
                *static_cast<uint64_t *>(user) += len;
                return 0;
            },
            64 * 1024, &bytes);
        if (bytes != 12 + 8ull * kRecords)
            abort();
    }
}
BENCHMARK(BM_ListAll)->Unit(benchmark::kMicrosecond);

// A pool whose video index holds `records` records: the older ones of a closed file, the newest 60
// of the file being closed; written straight into the index file, as adding them one by one (each
// synced) would take minutes.
constexpr uint32_t kClosedRecords = 60;

std::string local_time(time_t t)
{
    char text[16];
    strftime(text, sizeof text, "%Y%m%d%H%M%S", localtime(&t));
    return text;
}

struct ClosePool {
    uint32_t records = 0;
    std::unique_ptr<zeltest::TempRoot> root;
    std::string names[2]; // the closing file's name before and after its close
    uint32_t next_time = 0;
};

ClosePool &close_pool(uint32_t records)
{
    static ClosePool pool;
    if (pool.records == records)
        return pool;
    index(); // the lookups' pool goes first
    sd_uninit();
    pool = ClosePool{};
    pool.records = records;
    pool.root = std::make_unique<zeltest::TempRoot>();
    const uint64_t card = std::max<uint64_t>(5ull << 30, static_cast<uint64_t>(records + 1000) << 19);
    zeltest::porting_hooks_reset();
    zeltest::PortingHooksScript script;
    script.card_size = card;
    script.card_other_used = card - (64ull << 20);
    zeltest::porting_hooks_script(script);
    const uint32_t first_closing = kT0 + (records - kClosedRecords) * 60;
    const std::string older = "video_0001_0_10_" + local_time(kT0) + "_" + local_time(first_closing) + ".mp4";
    pool.names[0] = "video_0002_0_10_" + local_time(first_closing) + "_" + local_time(kT0 + records * 60) + ".mp4";
    pool.names[1] = "video_0002_0_10_" + local_time(first_closing) + "_" + local_time(kT0 + records * 60 + 1) + ".mp4";
    for (const std::string &name : {std::string("zreserved_0003_9999_0_19700101000000_19700101000000.bin"), older,
                                    pool.names[0]}) {
        const std::string f = pool.root->path("/mnt/sdcard/" + name);
        std::ofstream(f).close();
        if (truncate(f.c_str(), 134217728) != 0)
            abort();
    }
    if (sd_init("/mnt/sdcard", 1, 0, 0, 0, [](int) {}) != 0)
        abort();
    const std::string path = pool.root->path("/mnt/sdcard/") + sd_get_path_and_set_channel(SD_KIND_VIDEOI, 0, nullptr)->path;
    sd_uninit();
    std::vector<uint8_t> bytes(128 + static_cast<size_t>(records) * RECORD_INDEX_RECORD_SIZE);
    const auto head = sd::index_head(3);
    std::copy(head.begin(), head.end(), bytes.begin());
    for (uint32_t i = 0; i < records; i++) {
        record_index_record_t r{};
        r.time = kT0 + i * 60;
        r.duration = 60;
        r.seq = i + 1;
        snprintf(r.name, sizeof r.name, "%s", (i < records - kClosedRecords ? older : pool.names[0]).c_str());
        uint8_t *slot = bytes.data() + 128 + static_cast<size_t>(i) * RECORD_INDEX_RECORD_SIZE;
        sd::encode_record(r, slot);
        sd::put_u32(slot + 140, ko_crc32_total(slot, 140));
    }
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (sd_init("/mnt/sdcard", 1, 0, 0, 0, [](int) {}) != 0)
        abort();
    record_index_record_t r{};
    if (record_find_record_info(0, first_closing, &r, 0) != 1 || pool.names[0] != r.name)
        abort(); // the index was rebuilt
    pool.next_time = kT0 + records * 60;
    return pool;
}

void BM_CloseAFile(benchmark::State &state)
{
    ClosePool &pool = close_pool(static_cast<uint32_t>(state.range(0)));
    int from = 0;
    for (auto _ : state) {
        if (record_change_file_name(0, pool.names[from].c_str(), pool.names[1 - from].c_str()) != 0)
            abort();
        from = 1 - from;
    }
    record_index_record_t r{};
    if (record_find_record_info(0, pool.next_time - kClosedRecords * 60, &r, 0) != 1 || pool.names[from] != r.name)
        abort(); // not every record of the file was renamed
}
BENCHMARK(BM_CloseAFile)->Arg(1000)->Arg(34000)->Unit(benchmark::kMicrosecond);

// The baseline: one period commit, its record synced.
void BM_PeriodCommit(benchmark::State &state)
{
    ClosePool &pool = close_pool(1000);
    for (auto _ : state) {
        record_index_entry_t e{pool.next_time, 60, 0, 0, 0};
        pool.next_time += 60;
        if (record_add_index(0, &e, pool.names[0].c_str()) != 0)
            abort();
    }
}
BENCHMARK(BM_PeriodCommit)->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace

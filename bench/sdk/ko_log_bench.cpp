// SDK log lines per second into the file window, next to fwrite of the same line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/utils/ko_log.h"

namespace {

// A scratch root for the log files, removed at the end.
struct ScratchRoot {
    // The scratch directory's path, or "/tmp" when mkdtemp fails.
    std::string dir;
    ScratchRoot()
    {
        char tmpl[] = "/tmp/ko-log-bench-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl with the created directory's name, so on success
        // tmpl itself is the path.
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        // This is overwritten on each construction, so each benchmark runs under its own root.
        setenv("ZELMAR_ROOT", dir.c_str(), 1);
        (void)std::system(("mkdir -p " + dir + "/tmp").c_str());
    }
    ~ScratchRoot() { (void)std::system(("rm -rf " + dir).c_str()); }
};

void BM_KoLogFile(benchmark::State &state)
{
    ScratchRoot root;
    ko_log_param p{};
    p.level = KO_LOG_INFO;
    p.output = KO_LOG_OUT_FILE;
    std::strcpy(p.file_path, "/tmp/tolk_log.txt");
    p.file_size = 102400;
    // If init fails, the benchmark is reported as skipped rather than timing a logger that was
    // never set up.
    if (ko_log_init(&p) != 0) {
        state.SkipWithError("ko_log_init failed");
        return;
    }
    int i = 0;
    for (auto _ : state)
        KO_LOGI("KO BENCH", "frame %d queued for channel %d size %d\n", ++i, 2, 4096);
    // One item per line, so the report reads as lines per second, comparable with BM_Fwrite's.
    state.SetItemsProcessed(state.iterations());
    ko_log_deinit();
}

void BM_Fwrite(benchmark::State &state)
{
    ScratchRoot root;
    FILE *fp = std::fopen((root.dir + "/tmp/plain.txt").c_str(), "w");
    if (!fp) {
        state.SkipWithError("fopen failed");
        return;
    }
    int i = 0;
    char line[256];
    for (auto _ : state) {
        // The line is formatted on every iteration, so the baseline pays for formatting as the
        // logger does; n is the length without the terminator.
        const int n = std::snprintf(line, sizeof(line), "[I][1209 06:00:00.000][KO BENCH][ko_log_bench.cpp:40]frame %d queued for channel %d size %d\n",
                                    ++i, 2, 4096);
        // fwrite fills the stdio buffer, so most iterations never reach the file system;
        // DoNotOptimize keeps the call from being dropped.
        benchmark::DoNotOptimize(std::fwrite(line, 1, static_cast<size_t>(n), fp));
    }
    state.SetItemsProcessed(state.iterations());
    std::fclose(fp);
}

} // namespace

BENCHMARK(BM_KoLogFile);
BENCHMARK(BM_Fwrite);

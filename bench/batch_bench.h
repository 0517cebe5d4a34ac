// Whole batches through velmora-trim against libjpeg-turbo's own tools, side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Makes (or reuses) the three corpora under `cache_dir` and prints, for each, the floor
// (`djpeg | cjpeg`, two files at a time), djpeg and jpegtran alone, and velmora-trim's two
// roads as ratios to the floor, with page faults and peak memory: the median of `runs`
// paired runs. `tools_dir` holds velmora-trim and bin/jpegtran. Unless `measure`, it only
// makes the corpora and then starts itself afresh to measure.
int bench_batches(const std::string& cache_dir, const std::string& tools_dir, int runs,
                  bool measure);

// What the processes of a run used.
struct Usage {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system, summed over the processes
    long minor_faults = 0;
    long peak_kib = 0;  // the largest resident size of any one process
    bool ok = true;
};

struct Command {
    std::vector<std::string> argv;
    std::string output = "/dev/null";  // standard output, unless piped into the next command
};
using Pipeline = std::vector<Command>;  // 1 or 2 commands

// Runs every pipeline, `parallel` of them at a time (in `cwd` when given), and sums what
// their processes used.
Usage run_all(const std::vector<Pipeline>& jobs, int parallel, const std::string& cwd = {});

double median(std::vector<double> v);

// The corpora's pseudo-random numbers (a linear congruential step, its high 24 bits), the same
// on every machine, so a corpus made again is the same corpus.
inline std::uint32_t next_random(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// The machine's 1-minute load average: ratios of wall times mean little on a busy machine.
std::string load_average();

// The trim options on a corpus of 40 scan-like pages made in `cache_dir`: detection with
// speck_size 8 against without there and on the batch corpora already made, whether every
// page is cut to its text block, and same_box's cost on both roads: the median of `runs`.
int bench_trim_options(const std::string& cache_dir, const std::string& tools_dir, int runs);

// The speck filter's worst pages, made in `cache_dir`: velmora-trim on one thread with the
// filter against without, time, faults and peak memory, and detection alone: the median of
// `runs` paired runs.
int bench_specks(const std::string& cache_dir, const std::string& tools_dir, int runs);

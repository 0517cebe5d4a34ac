// Whole batches through velmora-trim against libjpeg-turbo's own tools, side by side.
#pragma once

#include <string>

// Makes (or reuses) the three corpora under `cache_dir` and prints, for each, the floor
// (`djpeg | cjpeg`, two files at a time), djpeg and jpegtran alone, and velmora-trim's two
// roads as ratios to the floor, with page faults and peak memory: the median of `runs`
// paired runs. `tools_dir` holds velmora-trim and bin/jpegtran. Unless `measure`, it only
// makes the corpora and then starts itself afresh to measure.
int bench_batches(const std::string& cache_dir, const std::string& tools_dir, int runs,
                  bool measure);

// The trim options on a corpus of 40 scan-like pages made in `cache_dir`: detection with
// speck_size 8 against without there and on the batch corpora already made, whether every
// page is cut to its text block, and same_box's cost on both roads: the median of `runs`.
int bench_trim_options(const std::string& cache_dir, const std::string& tools_dir, int runs);

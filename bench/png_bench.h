// PNG batches: velmora-trim --format keep against libpng's floor, ImageMagick and Pillow.
#pragma once

#include <string>

// Makes (or reuses) 200 screenshot-like PNGs under `cache_dir`/png and prints, for `runs`
// rounds, the floor (velmora_png_floor per file, two at a time), velmora-trim --format keep
// with two threads, ImageMagick's mogrify -trim and Pillow (two processes each): medians of
// wall and CPU time, page faults and peak memory, and the output sizes. `tools_dir` holds
// velmora-trim and velmora_png_floor. Unless `measure`, it only makes the corpus and then
// starts itself afresh to measure, as bench_batches does.
int bench_png(const std::string& cache_dir, const std::string& tools_dir, int runs, bool measure);

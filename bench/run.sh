#!/usr/bin/env bash
# Runs every benchmark against the build in $1 (default: build) and prints the figures.
set -euo pipefail
build=${1:-build}
bench="$(cd "$build" && pwd)/velmora_bench"
trim="$(cd "$build" && pwd)/velmora-trim"
work=$(mktemp -d /tmp/velmora-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== single file =="
"$bench" single
echo
echo "== lossless path =="
"$bench" lossless
echo

# Whole batches on three corpora made once and kept in the build folder: velmora-trim's
# general and lossless roads as ratios to the floor (djpeg | cjpeg, two files at a time),
# measured side by side in the same runs; BENCH_RUNS paired runs, medians printed.
echo "== batches =="
"$bench" batches "$(cd "$build" && pwd)/bench-corpus" "$(cd "$build" && pwd)" "${BENCH_RUNS:-5}"
echo
# The trim options: specks' cost on detection, and same_box on a corpus of scan-like pages.
"$bench" trim-options "$(cd "$build" && pwd)/bench-corpus" "$(cd "$build" && pwd)" "${BENCH_RUNS:-5}"
# The speck filter on its worst pages (groups as large as the limit, millions of specks).
"$bench" specks "$(cd "$build" && pwd)/bench-corpus" "$(cd "$build" && pwd)" "${BENCH_RUNS:-5}"
# Screenshot-like PNGs with --format keep against libpng's floor, ImageMagick and Pillow.
"$bench" png "$(cd "$build" && pwd)/bench-corpus" "$(cd "$build" && pwd)" "${BENCH_RUNS:-5}"
echo
echo "Peak memory is the largest resident size of any one process; faults are minor page faults."
if [ -x "$build/velmora_window_bench" ]; then echo; "$build/velmora_window_bench" "$work/window" 2000 320 240 "$trim" "${BENCH_RUNS:-5}"; fi
# The same batch as a user meets it: a real window on an X server of its own (Xvfb, 1920 x 1080),
# its buttons pressed with xdotool, the X server's CPU time counted too. The files lie in memory
# (/dev/shm) where it can: every output is synced to disk, and a busy disk's waits would hide
# the window's own cost.
if [ -x "$build/velmora_window_bench" ] && command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  echo
  x_work="$work/window-x11"
  [ -d /dev/shm ] && [ -w /dev/shm ] && x_work=$(mktemp -d /dev/shm/velmora-window-bench.XXXXXX)
  Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$work/display" 2>/dev/null &
  x_server=$!
  trap 'kill "$x_server" 2>/dev/null; rm -rf "$work" "$x_work"' EXIT
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  DISPLAY=":$(cat "$work/display")" WINDOW_BENCH_X_SERVER=$x_server \
    "$build/velmora_window_bench" --x11 "$x_work" 2000 320 240 "$trim" "${BENCH_RUNS:-5}"
  kill "$x_server"
fi
if [ -x "$build/velmora_crop_view_bench" ]; then echo; "$build/velmora_crop_view_bench" "$work/crop-view" "${BENCH_RUNS:-5}"; fi

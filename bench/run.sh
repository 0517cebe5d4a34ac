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

# Batches: 16 large (24 MP) and 200 small (about 0.5 MP) JPEGs with a white margin.
"$bench" make-batch "$work/large" 16 6000 4000
"$bench" make-batch "$work/small" 200 860 600
echo '{"save_mode": "local"}' > "$work/settings.json"

run_batch() {  # label folder threads lossless-flag
  rm -rf "$2/EDITED"
  local n; n=$(ls "$2" | grep -c '\.jpg$')
  printf '  %-40s' "$1"
  (cd "$work" && "$bench" run "$n" -- "$trim" --threads "$3" "$4" "$2")
}

echo "== batch of 16 large JPEGs (6000x4000) =="
for lossless in --no-lossless --lossless; do
  for t in 1 2; do run_batch "velmora-trim $lossless --threads $t" "$work/large" $t $lossless; done
done
printf '  %-40s' "plain decode+encode, 2 threads"; "$bench" plain-batch "$work/large" 2
echo
echo "== batch of 200 small JPEGs (860x600) =="
for t in 1 2; do run_batch "velmora-trim --no-lossless --threads $t" "$work/small" $t --no-lossless; done
run_batch "velmora-trim --lossless --threads 2" "$work/small" 2 --lossless
printf '  %-40s' "plain decode+encode, 2 threads"; "$bench" plain-batch "$work/small" 2
echo
echo "Peak memory is the maximum resident size of the velmora-trim process."
if [ -x "$build/velmora_window_bench" ]; then echo; "$build/velmora_window_bench" "$work/window" 2000 320 240 "$trim" 3; fi

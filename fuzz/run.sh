#!/usr/bin/env bash
# Runs each fuzz target for a while on its seed corpus: fuzz/run.sh BUILD SECONDS TARGET...
set -euo pipefail
build=$1; seconds=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
for target in "$@"; do
  corpus="$build/corpus/$target"; artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzz_$target for ${seconds}s =="
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=262144 -artifact_prefix="$artifacts" -print_final_stats=1 \
    "$corpus" "$here/corpus/$target" 2>&1 | grep -E '^(#[0-9]+[[:space:]]+(DONE|INITED)|stat::|==|SUMMARY|artifact)' || true
done

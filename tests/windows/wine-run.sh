#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of its own, with no display and Wine's debug
# output off:  wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The prefix is made on first use (that takes a while), once even when several tests start
# together.
set -euo pipefail
prefix=$1
shift
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [[ ! -f $prefix/system.reg ]]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
  fi
) 9>"$prefix.lock"
exec "$wine" "$@"

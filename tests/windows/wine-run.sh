#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of its own, with no display and Wine's debug
# output off:  wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The prefix is made on first use (that takes a while), once even when several tests start
# together. Wine links the prefix's Desktop, Documents etc. into $HOME and its menu builder
# writes under ~/.local: the prefix gets a home folder of its own beside it (PREFIX-home),
# and the menu builder is off, so a test writes nothing outside the build folder.
set -euo pipefail
prefix=$1
shift
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME=$prefix-home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
unset DISPLAY XDG_DESKTOP_DIR
mkdir -p "$(dirname "$prefix")" "$HOME"
(
  flock 9
  # A prefix made before it had a home of its own links its user folders into the real one.
  if [[ -f $prefix/system.reg && ! -f $prefix/own-home ]]; then
    "$(dirname "$wine")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
  fi
  if [[ ! -f $prefix/system.reg ]]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    touch "$prefix/own-home"
  fi
) 9>"$prefix.lock"
# VELMORA_TEST_LOG: a file the program writes its results to (its own output may not reach a
# pipe from Wine), printed once it ends.
if [[ -z ${VELMORA_TEST_LOG:-} ]]; then exec "$wine" "$@"; fi
rm -f "$VELMORA_TEST_LOG"
status=0
"$wine" "$@" || status=$?
cat "$VELMORA_TEST_LOG" 2>/dev/null || echo "no results in $VELMORA_TEST_LOG"
exit "$status"

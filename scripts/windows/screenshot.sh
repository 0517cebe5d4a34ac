#!/usr/bin/env bash
# A picture of velmora.exe under Wine on the windows platform in an Xvfb display:
#   scripts/windows/screenshot.sh <program folder with velmora.exe> <picture.png> [PATH...]
# It starts the window in a working folder of its own (a settings.json in local mode) and a
# fresh Wine prefix, with the PATHs on its command line (Linux paths, given to the program as
# Wine's Windows paths, as Explorer's verb gives them), waits for it to draw, and takes the
# root window with ImageMagick.
#   VELMORA_SCREEN  the display's size (1100x760)
#   VELMORA_SCREENSHOT_WAIT  seconds before the steps (20)
#   VELMORA_SETTINGS  settings.json's entries after save_mode, e.g. '"use_lossless": false'
#   VELMORA_STEPS   what is done before the picture, in order: "click X,Y" clicks the screen
#                   there, "sleep S" waits (empty: nothing)
set -euo pipefail

program=$(realpath "$1")
picture=$(realpath -m "$2")
shift 2
paths=()
for p in "$@"; do paths+=("$(realpath -m "$p")"); done
work=$(mktemp -d)
# A home of its own and no menu builder: Wine writes nothing into the user's own folders.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache
export VELMORA_STEPS=${VELMORA_STEPS:-}
mkdir -p "$HOME"
trap 'WINEPREFIX=$WINEPREFIX timeout 30 wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

printf '{\r\n    "save_mode": "local"%s\r\n}\r\n' "${VELMORA_SETTINGS:+,$'\r\n'    $VELMORA_SETTINGS}" \
  >"$work/settings.json"
cd "$work"
xvfb-run -a -s "-screen 0 ${VELMORA_SCREEN:-1100x760}x24" bash -c '
  program=$1 picture=$2
  shift 2
  wineboot -i >/dev/null 2>&1
  windows_paths=()
  for p in "$@"; do windows_paths+=("$(winepath -w "$p" 2>/dev/null)"); done
  wine "$program/velmora.exe" "${windows_paths[@]}" &
  sleep "${VELMORA_SCREENSHOT_WAIT:-20}"
  while read -r step argument; do
    case $step in
      click) xdotool mousemove "${argument%,*}" "${argument#*,}" click 1 ;;
      sleep) sleep "$argument" ;;
      "") ;;
      *) echo "unknown step: $step" >&2; exit 2 ;;
    esac
  done < <(tr ";" "\n" <<<"$VELMORA_STEPS")
  import -window root "$picture"
' _ "$program" "$picture" "${paths[@]}"
echo "Written: $picture"

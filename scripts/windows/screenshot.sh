#!/usr/bin/env bash
# A picture of velmora.exe under Wine on the windows platform in an Xvfb display:
#   scripts/windows/screenshot.sh <program folder with velmora.exe> <picture.png>
# It starts the window in a working folder of its own (a settings.json in local mode) and a
# fresh Wine prefix, waits for it to draw, and takes the root window with ImageMagick.
set -euo pipefail

program=$(realpath "$1")
picture=$(realpath -m "$2")
work=$(mktemp -d)
# A home of its own and no menu builder: Wine writes nothing into the user's own folders.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME"
trap 'WINEPREFIX=$WINEPREFIX timeout 30 wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

printf '{\r\n    "save_mode": "local"\r\n}\r\n' >"$work/settings.json"
cd "$work"
xvfb-run -a -s "-screen 0 1100x760x24" bash -c '
  wineboot -i >/dev/null 2>&1
  wine "$1/velmora.exe" &
  sleep "${VELMORA_SCREENSHOT_WAIT:-20}"
  import -window root "$2"
' _ "$program" "$picture"
echo "Written: $picture"

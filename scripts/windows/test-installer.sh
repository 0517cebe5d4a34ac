#!/usr/bin/env bash
# The Windows packages under Wine, in a fresh Wine prefix of their own:
#   scripts/windows/test-installer.sh <setup.exe> <win64.zip> <work folder>
# The installer installs silently; the test checks the program folder, the Start-menu entry
# and the uninstall key, trims a PNG and a JPEG (through the installed bin\jpegtran.exe) with
# the installed velmora-trim.exe, uninstalls silently and checks that every installed file has
# gone. The portable zip, unpacked into a folder with a Japanese name, trims a JPEG too, with
# jpegtran's temporary output in the zip's own temp folder.
set -euo pipefail

setup=$(realpath "$1")
zip=$(realpath "$2")
work=$3
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
# The prefix gets a home of its own and Wine's menu builder is off: Wine links the prefix's
# user folders into $HOME and would write menu entries and icons under ~/.local. The user's
# own ~/.local, ~/.config and desktop are compared before and after the run.
user_home=$HOME
user_folders=("$user_home/.local" "$user_home/.config" "$(xdg-user-dir DESKTOP 2>/dev/null || echo "$user_home/Desktop")")
snapshot() { find "${user_folders[@]}" -printf '%p %y %s %T@\n' 2>/dev/null | sort || true; }
snapshot >"$work/user-folders.before"
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME"
unset DISPLAY

failures=0
check() { # description command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# Waits up to $1 seconds for `test ${@:2}` to hold.
wait_for() {
  local seconds=$1
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
finish() { timeout 30 wineserver -k 2>/dev/null || true; }
trap finish EXIT

wine_folder() { # Windows variable name → its Unix path in the prefix
  winepath -u "$(wine cmd /c echo "%$1%" | tr -d '\r')" | sed 's|/$||'
}

echo "Creating the Wine prefix"
wineboot -i >/dev/null 2>&1
local_appdata=$(wine_folder LOCALAPPDATA)
appdata=$(wine_folder APPDATA)
program=$local_appdata/Programs/Velmora
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Velmora.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora'

echo "Installing: $setup /S"
timeout 300 wine "$setup" /S
check "velmora.exe installed" test -f "$program/velmora.exe"
check "velmora-trim.exe installed" test -f "$program/velmora-trim.exe"
check "bin\\jpegtran.exe installed" test -f "$program/bin/jpegtran.exe"
check "Qt's windows platform plugin installed" test -f "$program/platforms/qwindows.dll"
check "uninstaller written" test -f "$program/uninstall.exe"
check "Start-menu entry Velmora" test -f "$shortcut"
check "working folder for settings.json" test -d "$appdata/Velmora"
registry=$(wine reg query "$key" 2>/dev/null | tr -d '\r' || true)
check "uninstall key names the program" grep -q 'DisplayName.*REG_SZ.*Velmora' <<<"$registry"
check "uninstall key has a quiet uninstall" grep -q 'QuietUninstallString.*uninstall.exe" /S' <<<"$registry"
(cd "$program" && find . -type f | sort) >"$work/installed-files.txt"

echo "Trimming with the installed velmora-trim.exe"
images=$work/images
mkdir -p "$images"
# An RGB PNG: palette images cannot be written as JPEG and end with an error line by design.
convert -size 60x40 xc:white -fill '#1e3c5a' -draw 'rectangle 15,10 44,29' "PNG24:$images/frame.png"
convert -size 96x64 xc:white -fill '#1e3c5a' -draw 'rectangle 32,16 63,47' -quality 95 \
  "$images/photo.jpg"
trimmed=0
(cd "$work" && timeout 300 wine "$program/velmora-trim.exe" --mode local \
  "$(winepath -w "$images/frame.png")" "$(winepath -w "$images/photo.jpg")") >"$work/trim.log" ||
  trimmed=$?
tr -d '\r' <"$work/trim.log"
check "installed velmora-trim.exe succeeds" test "$trimmed" = 0
size() { identify -format %wx%h "$1" 2>/dev/null || true; }
check "PNG trimmed to its content" test "$(size "$images/EDITED/frame.jpg")" = 30x20
check "JPEG cut by the installed jpegtran.exe" grep -qF 'Velmora\bin\jpegtran.exe -copy' "$work/trim.log"
check "JPEG trimmed to its content" test "$(size "$images/EDITED/photo.jpg")" = 32x32
# jpegtran.exe's cut, not the re-encoding fallback: the same bytes as Debian's own jpegtran.
jpegtran -copy none -crop 32x32+32+16 -perfect -outfile "$work/by-hand.jpg" "$images/photo.jpg"
lossless() { ! grep -q 'jpegtran失敗' "$1" && cmp -s "$images/EDITED/photo.jpg" "$work/by-hand.jpg"; }
check "JPEG saved as jpegtran cut it, byte for byte" lossless "$work/trim.log"

echo "Uninstalling: uninstall.exe /S"
timeout 120 wine "$program/uninstall.exe" /S
# The uninstaller finishes from a copy of itself: wait for its files to go.
check "program folder removed" wait_for 60 test ! -e "$program"
left=0
while read -r file; do
  [[ -e "$program/$file" ]] && { echo "left behind: $file"; left=1; }
done <"$work/installed-files.txt"
check "every installed file removed" test "$left" = 0
check "Start-menu entry removed" test ! -e "$shortcut"
check "uninstall key removed" bash -c "! wine reg query '$key' >/dev/null 2>&1"

echo "The portable zip"
portable="$work/ポータブル 版"
mkdir -p "$portable"
unzip -q "$zip" -d "$portable"
folder=$(find "$portable" -mindepth 1 -maxdepth 1 -type d)
for file in velmora.exe velmora-trim.exe bin/jpegtran.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll \
  platforms/qwindows.dll styles/qwindowsvistastyle.dll translations/qtbase_ja.qm translations/qtbase_de.qm qt.conf \
  README.txt licenses/qt/LGPL-3.0-only.txt licenses/libjpeg-turbo/LICENSE.md; do
  check "zip holds $file" test -f "$folder/$file"
done
rm -rf "$images/EDITED"
trimmed=0
(cd "$work" && timeout 300 wine "$folder/velmora-trim.exe" --mode local \
  "$(winepath -w "$images/photo.jpg")") >"$work/portable.log" || trimmed=$?
tr -d '\r' <"$work/portable.log"
check "the zip's velmora-trim.exe succeeds" test "$trimmed" = 0
check "zip's jpegtran.exe and temp folder used" \
  grep -qF "$(winepath -w "$folder")\\bin\\jpegtran.exe -copy" "$work/portable.log"
check "zip's temp folder in the program folder" test -d "$folder/temp"
check "JPEG from the zip saved as jpegtran cut it, byte for byte" lossless "$work/portable.log"

timeout 30 wineserver -w 2>/dev/null || true
snapshot >"$work/user-folders.after"
check "the user's own ~/.local, ~/.config and desktop untouched" \
  diff "$work/user-folders.before" "$work/user-folders.after"

if ((failures > 0)); then
  echo "installer test: $failures check(s) failed"
  exit 1
fi
echo "installer test: passed"

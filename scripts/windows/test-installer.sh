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
check "the marker file \"installed\" beside the program" test -f "$program/installed"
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

# --- Explorer's ways in: the Send To entry and the verb on image files -------------------------
echo "Send To and the verb on image files"
send_to="$appdata/Microsoft/Windows/SendTo/Velmora で余白を削除.lnk"
verb='HKEY_CURRENT_USER\Software\Classes\SystemFileAssociations\image\shell\Velmora'
exe_w=$(winepath -w "$program/velmora.exe")
check "Send To entry" test -f "$send_to"
# A shell link names its target in the system's code page and in UTF-16.
link_text() { { strings -a "$1"; strings -el "$1"; } | tr '[:upper:]' '[:lower:]'; }
check "Send To entry starts velmora.exe" grep -qF 'programs\velmora\velmora.exe' <(link_text "$send_to")
check "Send To entry starts in the working folder" grep -qF 'roaming\velmora' <(link_text "$send_to")
# regedit exports UTF-16, so the Japanese name arrives whole (reg query goes through the
# console's code page).
exported() { # key → its .reg text as UTF-8, without carriage returns
  rm -f "$work/key.reg"
  wine regedit /E "$(winepath -w "$work/key.reg")" "$1" >/dev/null 2>&1 || true
  if [[ -f "$work/key.reg" ]]; then iconv -f UTF-16 -t UTF-8 "$work/key.reg" | tr -d '\r'; fi
}
verb_text=$(exported "$verb")
reg_quoted() { sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' <<<"$1"; } # as .reg files write a value
check "verb named in Japanese" grep -qxF '@="Velmora で余白を削除"' <<<"$verb_text"
check "verb has the program's icon" grep -qxF "\"Icon\"=\"$(reg_quoted "\"$exe_w\",0")\"" <<<"$verb_text"
check "verb offered for one file at a time" grep -qxF '"MultiSelectModel"="Single"' <<<"$verb_text"
command_value="\"$exe_w\" \"%1\""
check "verb's command quotes the program and the file" \
  grep -qxF "@=\"$(reg_quoted "$command_value")\"" <<<"$(sed -n '/\\command\]$/,$p' <<<"$verb_text")"

# The verb's command as Explorer runs it for one file in a folder with spaces and Japanese:
# %1 replaced, split by Windows' rules, started in the file's folder. The window shows the
# registered file's corner in its preview: the red of the picture, on the screen.
chosen_folder="$images/写真 フォルダ"
mkdir -p "$chosen_folder"
chosen="$chosen_folder/赤い 画像 (1).png"
convert -size 300x300 xc:white -fill '#ff0000' -draw 'rectangle 20,20 279,279' "PNG24:$chosen"
command_line=${command_value//%1/$(winepath -w "$chosen")}
# CommandLineToArgvW's rules: quotes group, backslashes are literal unless before a quote.
split_command_line() {
  local line=$1 current="" quoted=0 pending=0 backslashes=0 c i
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $c == '\' ]]; then
      backslashes=$((backslashes + 1))
      continue
    fi
    if [[ $c == '"' ]]; then
      for ((; backslashes > 1; backslashes -= 2)); do current+='\'; done
      if ((backslashes == 1)); then current+='"'; else quoted=$((1 - quoted)); fi
      pending=1 backslashes=0
      continue
    fi
    for ((; backslashes > 0; backslashes--)); do current+='\'; done
    if [[ ($c == ' ' || $c == $'\t') && $quoted == 0 ]]; then
      ((pending)) && printf '%s\n' "$current"
      current="" pending=0
      continue
    fi
    current+=$c pending=1
  done
  for ((; backslashes > 0; backslashes--)); do current+='\'; done
  ((pending)) && printf '%s\n' "$current"
  return 0
}
mapfile -t verb_argv < <(split_command_line "$command_line")
check "verb's command splits into the program and the whole path" test "${#verb_argv[@]}" = 2
verb_shot="$work/verb-window.png"
red_pixels() {
  convert "$1" -fill black +opaque '#ff0000' -fill white -opaque '#ff0000' -colorspace gray \
    -format '%[fx:round(mean*w*h)]' info: 2>/dev/null || echo 0
}
# Wine's desktop process, started headless by the installer's shell calls, would keep every later
# window of the prefix without a display driver: it goes first, so the window below starts a new
# one on the Xvfb screen.
timeout 30 wineserver -k 2>/dev/null || true
# A first start in a fresh prefix can take long (fonts, the registry): the screen is looked at
# every two seconds until the picture shows, for at most VELMORA_SCREENSHOT_WAIT seconds.
# xvfb-run is a POSIX shell script, which drops exported bash functions from the environment,
# so red_pixels travels in the script's own text.
verb_seen=0
(cd "$chosen_folder" && xvfb-run -a -s "-screen 0 1100x860x24" bash -c "$(declare -f red_pixels)"'
  shot=$1
  shift
  wine "$@" &
  started=$!
  seen=1
  for ((waited = 0; waited < ${VELMORA_SCREENSHOT_WAIT:-120}; waited += 2)); do
    sleep 2
    import -window root "$shot" 2>/dev/null || continue
    if [[ $(red_pixels "$shot") -ge 20000 ]]; then
      echo "picture shown after $((waited + 2)) s"
      seen=0
      break
    fi
  done
  kill "$started" 2>/dev/null || true
  wait "$started" 2>/dev/null || true
  exit "$seen"
' _ "$verb_shot" "${verb_argv[@]}") || verb_seen=$?
check "the wait for the verb's window ends when its picture shows" test "$verb_seen" = 0
check "window started by the verb shows the Japanese path's picture" \
  test "$(red_pixels "$verb_shot")" -ge 20000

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
check "Send To entry removed" test ! -e "$send_to"
check "verb removed" test -z "$(exported "$verb")"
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
# The portable copy reads settings.json from its working directory.
check "zip has no marker file \"installed\"" test ! -e "$folder/installed"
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

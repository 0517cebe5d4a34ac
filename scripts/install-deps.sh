#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the window need, if any are missing.
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  libgtest-dev
  libjpeg62-turbo-dev libturbojpeg0-dev libjpeg-turbo-progs
  libpng-dev libgif-dev libwebp-dev libtiff-dev
  nlohmann-json3-dev
  qt6-base-dev
  fonts-vlgothic
)
# The install tests check the desktop entry and render the manual page.
packages+=(desktop-file-utils man-db groff-base)
# The installed window is started on a virtual display and its start button pressed there,
# also through GLib's own launcher of desktop entries (gio).
packages+=(xvfb xauth xdotool libglib2.0-bin)
# The test that splits a file list over jobs runs GNU parallel.
packages+=(parallel)
# Qt's own texts (file choosers, standard buttons, context menus) in Japanese.
packages+=(qt6-translations-l10n)
# make deb: dpkg-shlibdeps and Debian's package checker.
packages+=(dpkg-dev lintian)
# Sanitizer and fuzzing runs use clang's runtime.
packages+=(clang libclang-rt-14-dev)
# Memcheck runs in make test; GNU time and perf measure the benchmarks.
packages+=(valgrind time linux-perf)
# Windows: MinGW cross compilers (posix threads), Debian's source packages of the libraries
# (dpkg-source, nasm for libjpeg-turbo's SIMD, ninja and Qt's host tools for Qt), Wine to run the
# tests, NSIS for the installer, Xvfb and ImageMagick for the window's screenshot.
packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  binutils-mingw-w64-x86-64 libz-mingw-w64-dev debian-archive-keyring dpkg-dev nasm ninja-build
  qt6-base-dev-tools wine wine64 nsis xvfb xauth imagemagick unzip)
# The PNG bench sets velmora-trim --format keep beside ImageMagick and Pillow.
packages+=(python3-pil)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

cmd="apt-get install -y --no-install-recommends ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root:  apt-get update && $cmd" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
$cmd

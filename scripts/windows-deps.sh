#!/usr/bin/env bash
# Cross-builds the Windows libraries from Debian's own source packages, once, into a cache outside
# the checkout:  scripts/windows-deps.sh [base|qt|all]   (all when no stage is named)
#
#   $VELMORA_WINDOWS_CACHE (default ~/.cache/velmora-windows)
#     sources/   the build's own deb-src list, its apt lists and the downloaded source packages
#     build/     unpacked sources (Debian's patches applied) and build folders
#     keys/      one file per package: the inputs it was built from
#     prefix/    what the builds install: include/, lib/ (static), lib/cmake/, lib/pkgconfig/, bin/
#     base.ready after zlib, libjpeg-turbo, libpng, giflib, libwebp, libtiff and GoogleTest
#     qt.ready   after Qt's qtbase
#
# A package is rebuilt only when its key changes: the Debian version of its source, the text of
# its recipe below and the toolchain file. The machine's apt sources are never touched.
set -euo pipefail

stage=${1:-all}
case "$stage" in base | qt | all) ;; *) echo "usage: $0 [base|qt|all]" >&2; exit 2 ;; esac

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOOLCHAIN=$REPO/cmake/mingw-w64.cmake
CACHE=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
PREFIX=$CACHE/prefix
SOURCES=$CACHE/sources
WORK=$CACHE/build
KEYS=$CACHE/keys
JOBS=${JOBS:-$(nproc)}
MINGW=/usr/x86_64-w64-mingw32
TRIPLET=x86_64-w64-mingw32
mkdir -p "$PREFIX"/{include,lib/pkgconfig,lib/cmake,bin,share} "$SOURCES/lists/partial" "$WORK" "$KEYS"

log() { echo "windows-deps: $*"; }

APT_OPTIONS=(-o "Dir::Etc::SourceList=$SOURCES/src.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$SOURCES/lists" -o "Dir::Cache=$SOURCES/apt-cache"
  -o APT::Sandbox::User=root -o Debug::NoLocking=1)

# The build's own deb-src list, refreshed once per run. Offline, the lists of an earlier run
# still name the versions the cache was built from.
refresh_source_lists() {
  echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main' \
    >"$SOURCES/src.list"
  mkdir -p "$SOURCES/apt-cache/archives/partial"
  if ! apt-get "${APT_OPTIONS[@]}" -qq update; then
    compgen -G "$SOURCES/lists/*Sources*" >/dev/null || { log "cannot reach Debian's mirror"; exit 1; }
    log "Debian's mirror unreachable: using the source lists of an earlier run"
  fi
}

source_version() {
  apt-cache "${APT_OPTIONS[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -1
}

# Unpacks source package $1 (Debian's patches applied) into build/<package>-src and prints that
# folder. The download is skipped when the .dsc of that version is already there.
unpack_source() {
  local package=$1 version=$2
  local dsc="$SOURCES/pkgs/${package}_${version#*:}.dsc" tree="$WORK/$package-src"
  mkdir -p "$SOURCES/pkgs"
  if [[ ! -f "$dsc" ]]; then
    (cd "$SOURCES/pkgs" && apt-get "${APT_OPTIONS[@]}" -qq source --download-only "$package=$version" >&2)
  fi
  if [[ ! -f "$tree/.unpacked-$version" ]]; then
    rm -rf "$tree"
    dpkg-source --no-check -x "$dsc" "$tree" >&2
    touch "$tree/.unpacked-$version"
    rm -f "$WORK/${package}_"*.orig*  # dpkg-source leaves a copy of the tarball beside the tree
  fi
  echo "$tree"
}

recipe_key() { # version recipe-function
  { echo "$1"; declare -f "$2" cmake_cross; sha256sum <"$TOOLCHAIN"; } | sha256sum | cut -c1-16
}

# Runs recipe $3 for package $1 unless the key of its last build is unchanged. The running
# stage's ready marker goes before anything of it is rebuilt.
build_package() {
  local package=$1 version=$2 recipe=$3 key
  [[ -n $version ]] || { log "$package: no version known"; exit 1; }
  key=$(recipe_key "$version" "$recipe")
  if [[ -f "$KEYS/$package" && $(cat "$KEYS/$package") == "$key" ]]; then
    log "$package $version: cached"
    return
  fi
  log "$package $version: building"
  local started=$SECONDS
  rm -f "$STAGE_MARKER" "$KEYS/$package"
  "$recipe" "$version"
  echo "$key" >"$KEYS/$package"
  log "$package $version: built in $((SECONDS - started)) s"
}

# A CMake project configured, built and installed for Windows into the prefix.
cmake_cross() { # source-folder build-folder cmake-arguments...
  local src=$1 build=$2
  shift 2
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVELMORA_WINDOWS_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_EXE_LINKER_FLAGS=-static "$@" >"$build.configure.log" 2>&1 ||
    { tail -40 "$build.configure.log"; return 1; }
  cmake --build "$build" -j "$JOBS" >"$build.build.log" 2>&1 || { tail -40 "$build.build.log"; return 1; }
  cmake --install "$build" >"$build.install.log" 2>&1 || { tail -40 "$build.install.log"; return 1; }
}

# zlib is Debian's MinGW binary package; the static library goes into the prefix so that nothing
# links the DLL import library beside it in the MinGW root.
recipe_zlib() {
  cp "$MINGW/include/zlib.h" "$MINGW/include/zconf.h" "$PREFIX/include/"
  cp "$MINGW/lib/libz.a" "$PREFIX/lib/"
  sed "s|^prefix=.*|prefix=$PREFIX|" "$MINGW/lib/pkgconfig/zlib.pc" >"$PREFIX/lib/pkgconfig/zlib.pc"
}

# The static library and jpegtran.exe (SIMD through nasm). A static build exports only
# libjpeg-turbo::jpeg-static; the prefix's package config also names it libjpeg-turbo::jpeg, as
# the shared build on Linux does, so one find_package serves both builds.
# jpegtran.exe's main() and fopen() are narrow: its manifest gives it the UTF-8 code page, so a
# path with Japanese in it (or anything outside the user's code page) reaches it whole.
recipe_jpeg() {
  local src manifest=$WORK/jpegtran-manifest
  src=$(unpack_source libjpeg-turbo "$1")
  rm -rf "$manifest" && mkdir -p "$manifest"
  cat >"$manifest/utf8.manifest" <<'EOF'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
    </windowsSettings>
  </application>
</assembly>
EOF
  echo '1 24 "utf8.manifest"' >"$manifest/utf8.rc"
  (cd "$manifest" && $TRIPLET-windres utf8.rc -O coff -o utf8.o)
  cmake_cross "$src" "$WORK/libjpeg-turbo" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_EXE_LINKER_FLAGS="-static $manifest/utf8.o"
  local config=$PREFIX/lib/cmake/libjpeg-turbo/libjpeg-turboConfig.cmake
  cat >>"$config" <<'EOF'

# Added by Velmora's windows-deps.sh: the static library under the shared library's names.
foreach(velmora_jpeg_target jpeg turbojpeg)
  if(TARGET libjpeg-turbo::${velmora_jpeg_target}-static AND NOT TARGET libjpeg-turbo::${velmora_jpeg_target})
    add_library(libjpeg-turbo::${velmora_jpeg_target} INTERFACE IMPORTED)
    set_target_properties(libjpeg-turbo::${velmora_jpeg_target} PROPERTIES
      INTERFACE_LINK_LIBRARIES libjpeg-turbo::${velmora_jpeg_target}-static)
  endif()
endforeach()
EOF
  [[ -f "$PREFIX/bin/jpegtran.exe" ]]
}

recipe_png() {
  local src
  src=$(unpack_source libpng1.6 "$1")
  cmake_cross "$src" "$WORK/libpng" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include"
}

# giflib builds with a plain Makefile: the library's sources compiled here directly.
recipe_gif() {
  local src build=$WORK/giflib
  src=$(unpack_source giflib "$1")
  rm -rf "$build" && mkdir -p "$build"
  local file
  for file in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    $TRIPLET-gcc-posix -O2 -Wall -c "$src/$file.c" -o "$build/$file.o"
  done
  $TRIPLET-gcc-ar-posix rcs "$build/libgif.a" "$build"/*.o
  cp "$build/libgif.a" "$PREFIX/lib/"
  cp "$src/gif_lib.h" "$PREFIX/include/"
}

recipe_webp() {
  local src
  src=$(unpack_source libwebp "$1")
  cmake_cross "$src" "$WORK/libwebp" -DWEBP_BUILD_LIBWEBPMUX=ON -DWEBP_BUILD_ANIM_UTILS=OFF \
    -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF \
    -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
}

# libtiff with the codecs of its own (LZW, PackBits…), deflate through zlib and JPEG through
# libjpeg-turbo; the optional ones whose libraries are not built here are off.
recipe_tiff() {
  local src
  src=$(unpack_source tiff "$1")
  cmake_cross "$src" "$WORK/tiff" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF \
    -Dcxx=OFF -Dzlib=ON -Djpeg=ON -Dold-jpeg=ON -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF \
    -Dlibdeflate=OFF -Dpixarlog=ON -Djpeg12=OFF \
    -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include" \
    -DJPEG_LIBRARY="$PREFIX/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$PREFIX/include"
}

# GoogleTest from the machine's own Debian sources.
recipe_gtest() {
  cmake_cross /usr/src/googletest "$WORK/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# nlohmann-json is header-only: Debian's headers and package config, copied.
recipe_json() {
  rm -rf "$PREFIX/include/nlohmann" "$PREFIX/share/cmake/nlohmann_json"
  cp -r /usr/include/nlohmann "$PREFIX/include/"
  mkdir -p "$PREFIX/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

# Qt's qtbase against the machine's own Qt host tools (moc, rcc, uic of the same version). OpenGL
# is off, so dynamic GL is too; Debian's source drops wintab, so tablet events are off.
# A build stopped halfway (a timeout, an interrupt) resumes where it stopped, and a new recipe
# reconfigures the same folder, so ninja rebuilds only what the change touches (a feature
# switched after a build still rebuilds Gui and Widgets): only a new source version starts
# again from nothing.
recipe_qt() { # qtbase-version/translations-version
  local src build=$WORK/qt6-base version=${1%%/*}
  src=$(unpack_source qt6-base "$version")
  if [[ $(cat "$build.source" 2>/dev/null) != "$version" ]]; then
    rm -rf "$build"
    echo "$version" >"$build.source"
  fi
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVELMORA_WINDOWS_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_glib=OFF \
    -DFEATURE_icu=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_dynamicgl=OFF >"$build.configure.log" 2>&1 ||
    { tail -40 "$build.configure.log"; return 1; }
  cmake --build "$build" -j "$JOBS" >>"$build.build.log" 2>&1 || { tail -40 "$build.build.log"; return 1; }
  cmake --install "$build" >"$build.install.log" 2>&1 || { tail -40 "$build.install.log"; return 1; }
  # Qt's own texts in every language Debian has them for (the window picks the user's, Japanese
  # when Qt has none): Debian's .qm files are the same on every platform.
  mkdir -p "$PREFIX/translations"
  cp /usr/share/qt6/translations/qtbase_*.qm /usr/share/qt6/translations/qt_ja.qm "$PREFIX/translations/"
}

# The licence texts of everything the Windows packages hold, under share/licenses/<name>/:
# the upstream texts and Debian's copyright file, which lists every author and bundled part.
licence() { # name files...
  local name=$1
  shift
  mkdir -p "$PREFIX/share/licenses/$name"
  cp "$@" "$PREFIX/share/licenses/$name/"
}
recipe_licences_base() {
  local doc=/usr/share/doc
  licence zlib "$doc/libz-mingw-w64-dev/copyright"
  licence nlohmann-json "$doc/nlohmann-json3-dev/copyright"
  licence libjpeg-turbo "$WORK"/libjpeg-turbo-src/{LICENSE.md,README.ijg,debian/copyright}
  licence libpng "$WORK"/libpng1.6-src/{LICENSE,debian/copyright}
  licence giflib "$WORK"/giflib-src/{COPYING,debian/copyright}
  licence libwebp "$WORK"/libwebp-src/{COPYING,PATENTS,debian/copyright}
  licence libtiff "$WORK"/tiff-src/{LICENSE.md,debian/copyright}
  # The C++ runtime, libgcc and winpthreads (linked in, or DLLs beside the window program).
  licence gcc-runtime "$doc/gcc-mingw-w64-base/copyright"
  licence mingw-w64 "$doc/mingw-w64-common/copyright"
}
recipe_licences_qt() {
  licence qt "$WORK"/qt6-base-src/LICENSES/{LGPL-3.0-only,GPL-2.0-only,GPL-3.0-only,Qt-GPL-exception-1.0}.txt \
    "$WORK/qt6-base-src/debian/copyright"
  mkdir -p "$PREFIX/share/licenses/qt-translations"
  cp /usr/share/doc/qt6-translations-l10n/copyright "$PREFIX/share/licenses/qt-translations/"
}

build_base() {
  build_package zlib "$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)" recipe_zlib
  build_package nlohmann-json "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)" recipe_json
  build_package libjpeg-turbo "$(source_version libjpeg-turbo)" recipe_jpeg
  build_package libpng "$(source_version libpng1.6)" recipe_png
  build_package giflib "$(source_version giflib)" recipe_gif
  build_package libwebp "$(source_version libwebp)" recipe_webp
  build_package tiff "$(source_version tiff)" recipe_tiff
  build_package googletest "$(dpkg-query -W -f='${Version}' googletest)" recipe_gtest
  build_package licences-base \
    "$(cat "$KEYS"/{zlib,nlohmann-json,libjpeg-turbo,libpng,giflib,libwebp,tiff} | sha256sum | cut -c1-16)" \
    recipe_licences_base
}

build_qt() {
  build_package qt6-base "$(source_version qt6-base)/$(dpkg-query -W -f='${Version}' qt6-translations-l10n)" \
    recipe_qt
  build_package licences-qt "$(cat "$KEYS/qt6-base")" recipe_licences_qt
}

# One run per stage at a time: a second run waits, then finds the first one's work cached.
run_stage() { # name builder
  local lock
  STAGE_MARKER=$CACHE/$1.ready
  exec {lock}>"$CACHE/$1.lock"
  flock "$lock"
  "$2"
  touch "$STAGE_MARKER"
  log "$1: ready"
  exec {lock}>&-
}

(
  exec {lock}>"$CACHE/sources.lock"
  flock "$lock"
  refresh_source_lists
)
[[ $stage == qt ]] || run_stage base build_base
[[ $stage == base ]] || run_stage qt build_qt

#!/usr/bin/env bash
# Builds dist/velmora_<version>_amd64.deb: the programs compiled with Debian's own build and
# hardening flags, installed under /usr into a staging tree exactly as `make install` lays
# them out, and packed with dpkg-deb. The dependencies are read off the binaries by
# dpkg-shlibdeps.
#
#   scripts/make-deb.sh [BUILD_DIR [DIST_DIR]]     (defaults: build-deb, dist)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build-deb}")
dist=$(realpath -m "${2:-$top/dist}")
jobs=${JOBS:-$(nproc)}

version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[[ -n "$version" ]] || { echo "make-deb: no project version in CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb="$dist/velmora_${version}_${arch}.deb"

# --- Build with the distribution's flags (fortify, stack protector, PIE, full RELRO).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=None -DVELMORA_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$jobs" --target velmora velmora-trim place_jpegtran

# --- Stage the tree /usr as `make install PREFIX=/usr` would.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr --component velmora >/dev/null
# As Debian's own packages are: no symbols, no compiler notes.
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
  "$root/usr/lib/velmora/velmora" "$root/usr/lib/velmora/velmora-trim"
# dpkg keeps the list of the package's files; the list for `make uninstall` has no use here.
rm -f "$root/usr/lib/velmora/installed-files.txt"
gzip -9n "$root"/usr/share/man/man1/*.1

doc="$root/usr/share/doc/velmora"
mkdir -p "$doc"
cp "$top/packaging/debian/copyright" "$doc/copyright"
{
  printf '\n%s\n\n' "usr/lib/velmora/bin/jpegtran is Debian's own jpegtran (package libjpeg-turbo-progs); its copyright and licences:"
  cat /usr/share/doc/libjpeg-turbo-progs/copyright
} >>"$doc/copyright"
date=$(git -C "$top" log -1 --format=%aD 2>/dev/null || date -R)
printf 'velmora (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$(cat "$top/packaging/debian/maintainer")" "$date" | gzip -9n >"$doc/changelog.gz"

# --- Control data.
mkdir -p "$work/debian" "$root/DEBIAN"
printf 'Source: velmora\n\nPackage: velmora\nArchitecture: any\n' >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O \
  -e"$root/usr/lib/velmora/velmora" -e"$root/usr/lib/velmora/velmora-trim" \
  -e"$root/usr/lib/velmora/bin/jpegtran")
depends=${shlibs#shlibs:Depends=}
installed_size=$(du -s -k --apparent-size "$root/usr" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@INSTALLED_SIZE@/$installed_size/" \
    -e "s/@MAINTAINER@/$(cat "$top/packaging/debian/maintainer")/" \
    "$top/packaging/debian/control.in" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"

# Folders and programs 0755, everything else 0644, whatever the umask of the build was.
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/lib/velmora/velmora" "$root/usr/lib/velmora/velmora-trim" \
  "$root/usr/lib/velmora/bin/jpegtran"

mkdir -p "$dist"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"

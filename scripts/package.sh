#!/usr/bin/env bash
# Builds the downloader's Debian packages from a Release build:
#   lumora-downloader_<version>_<arch>.deb        the window and lumora-install
#   lumora-downloader-tools_<version>_<arch>.deb  lumora-logcat, lumora-pkgsign, lumora-devserver
#
#   scripts/package.sh --settings FILE   the vendor build: every build setting from FILE, a CMake
#                                        cache script (as `cmake -C` reads); it refuses any
#                                        development default left in it
#   scripts/package.sh                   a development package, version <version>~dev: the
#                                        development settings (demo services on 127.0.0.1, the
#                                        build tree's PKI, the development log key), for tests
#                                        and demos, never for release
# Options:
#   --build-dir DIR   the build folder (default build-vendor, or build-package for development)
#   --out DIR         where the packages go (default DIR/debs)
#   --configure-only  stop after the configure step, e.g. to check a settings file
#   -j N              parallel build jobs (default: the number of cores)
#
# Two runs from the same commit with the same settings give byte-identical packages: times
# come from SOURCE_DATE_EPOCH (default: the time of the last commit), no path of the build
# reaches the programs, and archive members are sorted and owned by root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; }
fail() { echo "package.sh: $*" >&2; exit 2; }

settings=
build=
out=
configure_only=no
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --settings) [ $# -ge 2 ] || fail "--settings needs a file"; settings=$2; shift 2 ;;
    --build-dir) [ $# -ge 2 ] || fail "--build-dir needs a folder"; build=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || fail "--out needs a folder"; out=$2; shift 2 ;;
    --configure-only) configure_only=yes; shift ;;
    -j) [ $# -ge 2 ] || fail "-j needs a number"; jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) fail "unknown argument: $1 (see --help)" ;;
  esac
done

cache_script=()
if [ -n "$settings" ]; then
  [ -f "$settings" ] || fail "no such settings file: $settings"
  kind=vendor
  cache_script=(-C "$(cd "$(dirname "$settings")" && pwd)/$(basename "$settings")")
  build=${build:-build-vendor}
else
  kind=development
  build=${build:-build-package}
fi
mkdir -p "$build"
build=$(cd "$build" && pwd)
out=${out:-$build/debs}

# One packaging run per build folder at a time.
exec 9>"$build/.package.lock"
flock 9

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    fail "not a git checkout: set SOURCE_DATE_EPOCH to the release time (seconds since 1970)"
fi
export SOURCE_DATE_EPOCH
export LC_ALL=C TZ=UTC
umask 022
# Debian's build flags with every hardening feature (fortified functions, stack protector,
# read-only relocations bound at start-up); no debug information, which would be stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

# A fresh cache every time: a setting missing from this run's file must not be taken from an
# earlier one. Objects are kept, so an unchanged tree rebuilds nothing.
cmake --fresh -S "$root" -B "$build" -G Ninja "${cache_script[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DLUMORA_PACKAGE=$kind -DCMAKE_INSTALL_PREFIX=/usr \
  -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 || {
  grep -v '^-- ' "$build/configure.log" >&2
  fail "configure failed (the whole output is in $build/configure.log)"
}
[ "$configure_only" = yes ] && { echo "configured $kind build in $build"; exit 0; }

cmake --build "$build" --target package_files -j "$jobs"

# dpkg's tools work in a folder holding debian/control and debian/changelog (made by the
# configure step), with each package's files in debian/PACKAGE.
debian=$build/packaging
work=$(mktemp -d "$build/package-work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# stage PACKAGE COMPONENT: the component's files, then the control files dpkg-deb needs.
stage() {
  local package=$1 component=$2 dir=$debian/debian/$1
  rm -rf "$dir"
  DESTDIR=$dir cmake --install "$build" --component "$component" >/dev/null
  # As Debian strips: symbols and the compiler's notes go, the build id stays.
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$dir"/usr/bin/*
  mkdir "$dir/DEBIAN"
  (
    cd "$debian"
    rm -f "debian/$package.substvars"
    dpkg-shlibdeps -T"debian/$package.substvars" "debian/$package"/usr/bin/*
    dpkg-gencontrol -p"$package" -T"debian/$package.substvars" -P"$dir" -f"$work/files"
  )
  (cd "$dir" && find usr -type f | sort | xargs md5sum >DEBIAN/md5sums)
  chmod 0644 "$dir/DEBIAN/control" "$dir/DEBIAN/md5sums"
  find "$dir" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
  # One compressor thread: several would cut the stream by the machine's number of cores.
  dpkg-deb --root-owner-group --threads-max=1 -Zxz --build "$dir" "$work/" >/dev/null
}
stage lumora-downloader downloader
stage lumora-downloader-tools tools

mkdir -p "$out"
# Only this run's packages stay in the default folder.
[ "$out" = "$build/debs" ] && rm -f "$out"/lumora-downloader*.deb
for deb in "$work"/*.deb; do
  mv "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
[ "$kind" = vendor ] || echo "(development settings: not for release)"

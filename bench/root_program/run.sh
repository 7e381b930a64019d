#!/usr/bin/env bash
# Root program benchmark: the root shell program run directly as root (as the elevation step
# would run it, without pkexec) on a large signed package, into a scratch dpkg root. With a
# second source tree it alternates the two programs, that one first, round by round. Prints
# each round with the one-minute load average before it, and the median time of each program,
# whole and up to the end of its checks.
# Needs root. Usage: bench/root_program/run.sh [BUILD_DIR] [SIZES_MIB] [ROUNDS] [OTHER_SOURCE_DIR]
#   bench/root_program/run.sh build "256 1024" 3 /path/to/another/checkout
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
sizes=${2:-256 1024}
rounds=${3:-3}
other=${4:-}
[ "$(id -u)" -eq 0 ] || { echo "needs root (dpkg)" >&2; exit 1; }

work=$(mktemp -d /tmp/lumora-bench-root.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The program as the build embeds it: the check routine in a variable, then the root program.
payload() {
  printf "package_check_routine=\$(/bin/cat <<'LUMORA_PACKAGE_CHECK'\n%sLUMORA_PACKAGE_CHECK\n)\n%s" \
    "$(cat "$1/updater_utility/src/verify/package_check.sh")
" "$(cat "$1/updater_utility/src/platform/privileged_install.sh")"
}
payload "$here" > "$work/this.sh"
[ -z "$other" ] || payload "$other" > "$work/other.sh"

make_package() {
  rm -rf "$work/pkg" && mkdir -p "$work/pkg/DEBIAN" "$work/pkg/opt/lumora/data"
  printf 'Package: lumora\nVersion: 1.0.0\nArchitecture: all\nMaintainer: %s\nDescription: bench\n' \
    'Lumora <dev@lumora.test>' > "$work/pkg/DEBIAN/control"
  head -c "$(($1 * 1048576))" /dev/urandom > "$work/pkg/opt/lumora/data/payload.bin"
  dpkg-deb -Zgzip -z1 --root-owner-group --build "$work/pkg" "$work/unsigned.deb" >/dev/null
  rm -rf "$work/pkg"
  "$build/tools/lumora-pkgsign/lumora-pkgsign" sign --cert "$build/pki/signer.pem" --key "$build/pki/signer.key" \
    "$work/unsigned.deb" "$work/package.deb"
  # The signature member begins where the unsigned package ended.
  stat -c %s "$work/unsigned.deb" > "$work/signed-length"
  rm -f "$work/unsigned.deb"
}

# Seconds one run of program $1 takes, from start to installed; with a second argument, the
# allowed subject, which when it matches no signer ends the run right after the checks, before
# dpkg: the time to copy and check alone.
run_once() {
  local root="$work/root" size md5 t0 t1 status=0
  rm -rf "$root"; mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"; : > "$root/var/lib/dpkg/status"
  size=$(stat -c %s "$work/package.deb"); md5=$(md5sum < "$work/package.deb"); md5=${md5%% *}
  cat "$work/package.deb" > /dev/null
  t0=$(now)
  echo token | /bin/sh -c "$(cat "$1")" -- 0 "$work/package.deb" "$size" "$md5" "$((size / 512 + 2))" \
    "$root" 300 "$(cat "$build/pki/pkg-ca.pem")" "$(cat "$work/signed-length")" "${2:-Lumora Demo Signer}" \
    > /dev/null 2>&1 || status=$?
  t1=$(now)
  [ "$status" -eq "${3:-0}" ] || { echo "program $1 ended with status $status" >&2; exit 1; }
  echo "$t1 - $t0" | bc
}

for size in $sizes; do
  make_package "$size"
  this_times= other_times= this_checks= other_checks=
  for round in $(seq "$rounds"); do
    line="$size MiB round $round (load $(cut -d' ' -f1 /proc/loadavg)):"
    if [ -n "$other" ]; then
      t=$(run_once "$work/other.sh"); other_times="$other_times $t"; line="$line other $t"
    fi
    t=$(run_once "$work/this.sh"); this_times="$this_times $t"; line="$line this $t"
    if [ -n "$other" ]; then
      t=$(run_once "$work/other.sh" "No Such Signer" 69); other_checks="$other_checks $t"; line="$line, checks: other $t"
    fi
    t=$(run_once "$work/this.sh" "No Such Signer" 69); this_checks="$this_checks $t"; line="$line${other:+,} checks: this $t"
    echo "$line"
  done
  echo "$size MiB median: this $(echo "$this_times" | median)${other:+ other $(echo "$other_times" | median)}," \
    "copy and checks: this $(echo "$this_checks" | median)${other:+ other $(echo "$other_checks" | median)}"
done

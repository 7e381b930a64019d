#!/usr/bin/env bash
# Whole-run benchmark: lumora-install runs of a large signed package against lumora-devserver on
# loopback, from the configuration request to installed, side by side with the same steps done
# by hand (curl for the configuration and the package, md5sum, openssl cms -verify on the parts
# already split, apt-get install of the file). Rounds alternate, by hand first. For each size it prints
# every round, the median ratio, and the median time of each step: the by-hand steps next to the
# run's own stages, read from the moments lumora-install's status line changes.
# Before each timed part, memory for three copies of the package is written and freed again
# (in /dev/shm), so that both parts start from the same pool of recently used pages. On the
# project's virtual machine a first write into a page the system has not used for a while is
# several times slower, and without this the rounds' alternation decides who gets the warm
# pages: each part frees what it wrote for the next, the run three copies (download, private
# copy, installed files) and the steps by hand two. WARM=0 leaves memory as it is.
# Both install for real, so the whole benchmark runs in a throwaway copy of this machine
# (scripts/throwaway-system.sh), and each part starts with the package purged.
# Needs root (apt). Usage: bench/whole_run/run.sh [BUILD_DIR] [SIZES_MIB] [ROUNDS]
#   bench/whole_run/run.sh build "256 1024" 5      (the defaults; KEEP=1 keeps the work folder)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
sizes=${2:-256 1024}
rounds=${3:-5}
[ "$(id -u)" -eq 0 ] || { echo "needs root (apt)" >&2; exit 1; }
if [ ! -e /etc/lumora-throwaway-system ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  exec "$here/../../scripts/throwaway-system.sh" --bind "$build" --bind "$here" -- \
    env KEEP="${KEEP:-}" WARM="${WARM:-1}" bash "$here/run.sh" "$build" "$sizes" "$rounds"
fi

# A desktop keeps apt's package cache between runs; container images often switch it off
# (docker-clean), which makes every apt call rebuild it from the lists for seconds. The copy
# gets a desktop's setting and a cache built once, untimed, for both sides.
rm -f /etc/apt/apt.conf.d/docker-clean
apt-cache gencaches >/dev/null 2>&1 || true

work=$(mktemp -d /tmp/lumora-bench-whole.XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
pki="$build/pki"
port=47443  # the programs talk to the endpoints the build was configured with: the demo port
base="https://127.0.0.1:$port"

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# A signed package with SIZE_MIB of incompressible payload, served from $work/serve, and its
# signed part and signature split beforehand for the by-hand check (not timed).
make_package() {
  local size_mib=$1
  rm -rf "$work/pkg" "$work/serve" && mkdir -p "$work/pkg/DEBIAN" "$work/pkg/opt/lumora/data" "$work/serve"
  cat > "$work/pkg/DEBIAN/control" <<CONTROL
Package: lumora
Version: 1.0.0
Architecture: all
Maintainer: Lumora Development <dev@lumora.test>
Description: Lumora benchmark payload
CONTROL
  head -c "$((size_mib * 1048576))" /dev/urandom > "$work/pkg/opt/lumora/data/payload.bin"
  dpkg-deb -Zgzip -z1 --root-owner-group --build "$work/pkg" "$work/unsigned.deb" >/dev/null
  rm -rf "$work/pkg"
  "$build/tools/lumora-pkgsign/lumora-pkgsign" sign --cert "$pki/signer.pem" --key "$pki/signer.key" \
    "$work/unsigned.deb" "$work/serve/lumora_1.0.0_all.deb"
  local pkg="$work/serve/lumora_1.0.0_all.deb" offset sig_size
  # The signature is the last ar member: the unsigned package is everything before its header.
  offset=$(stat -c %s "$work/unsigned.deb")
  head -c "$offset" "$pkg" > "$work/signed-part"
  sig_size=$(tail -c +"$((offset + 49))" "$pkg" | head -c 10 | tr -d ' ')
  tail -c +"$((offset + 61))" "$pkg" | head -c "$sig_size" > "$work/signature.der"
  rm -f "$work/unsigned.deb"
}

start_server() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "port $port is in use" >&2; exit 1; fi
  "$build/tools/lumora-devserver/lumora-devserver" --root "$work/serve" --port "$port" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return; sleep 0.1; done
  echo "lumora-devserver did not start" >&2; exit 1
}

stop_server() { kill "$server"; wait "$server" 2>/dev/null || true; server=; }

# Three copies of the package's size plus some room, written into memory and freed.
warm() {
  [ "${WARM:-1}" != 0 ] || return 0
  local mib=$((3 * size_mib + 64)) free_kib warm_file
  free_kib=$(df -k --output=avail /dev/shm 2>/dev/null | tail -1)
  if [ -z "$free_kib" ] || [ "$free_kib" -lt $((mib * 1024)) ]; then
    echo "not enough room in /dev/shm to warm $mib MiB; measuring as memory is" >&2
    return 0
  fi
  # A new file of our own: /dev/shm is open to every user, so no fixed name is trusted there.
  warm_file=$(mktemp /dev/shm/lumora-bench-warm.XXXXXX)
  head -c "$((mib * 1048576))" /dev/zero > "$warm_file"
  rm -f "$warm_file"
}

not_installed() { dpkg --purge lumora >/dev/null 2>&1 || true; }

# Prints "total config download md5 signature apt".
by_hand() {
  local t0 t1 t2 t3 t4 t5
  not_installed
  warm
  sync; t0=$(now)
  curl -s --cacert "$pki/tls-ca.pem" -X POST -H 'Content-Type: application/json' \
    -d '{"platform":"linux","arch":"x64","product":"lumora-desktop","channel":"lumora-stable"}' \
    "$base/api/config/primary" > "$work/config.json"
  t1=$(now)
  curl -s --cacert "$pki/tls-ca.pem" -o "$work/hand.deb" "$base/packages/lumora_1.0.0_all.deb"
  t2=$(now)
  md5sum "$work/hand.deb" > /dev/null
  t3=$(now)
  openssl cms -verify -binary -inform DER -purpose any -CAfile "$pki/pkg-ca.pem" \
    -in "$work/signature.der" -content "$work/signed-part" -out /dev/null 2>/dev/null
  t4=$(now)
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-remove "$work/hand.deb" > /dev/null 2>&1
  t5=$(now)
  rm -f "$work/hand.deb"
  echo "$(elapsed "$t0" "$t5") $(elapsed "$t0" "$t1") $(elapsed "$t1" "$t2") $(elapsed "$t2" "$t3")" \
    "$(elapsed "$t3" "$t4") $(elapsed "$t4" "$t5")"
}

# Prints "total download verify install": configuration and download (MD5 included) up to the
# first verifying line, the verification up to the first installing line, the root program to
# the end. A piped lumora-install writes one plain line per change of its status.
whole_run() {
  local t0 line verify= install= t1
  not_installed
  warm
  sync; t0=$(now)
  while IFS= read -r line; do
    case $line in
      *Verifying*) [ -n "$verify" ] || verify=$(now) ;;
      *Installing*) [ -n "$install" ] || install=$(now) ;;
    esac
    printf '%s\n' "$line" >> "$work/install.out"
  done < <(TMPDIR="$work" XDG_DATA_HOME="$work/home" LANG=C "$build/cli/lumora-install" --yes 2>&1)
  t1=$(now)
  grep -q "Installation completed" "$work/install.out" || { cat "$work/install.out" >&2; exit 1; }
  rm -f "$work/install.out"
  [ -n "$verify" ] || verify=$t0
  [ -n "$install" ] || install=$verify
  echo "$(elapsed "$t0" "$t1") $(elapsed "$t0" "$verify") $(elapsed "$verify" "$install") $(elapsed "$install" "$t1")"
}

column() { cut -d' ' -f"$1" | tr '\n' ' ' | median; }

for size_mib in $sizes; do
  make_package "$size_mib"
  start_server
  echo
  echo "== $size_mib MiB payload, package $(stat -c %s "$work/serve/lumora_1.0.0_all.deb") bytes, $rounds rounds," \
    "$([ "${WARM:-1}" != 0 ] && echo "memory warmed before each part" || echo "memory as it is (WARM=0)")"
  printf '%-6s %10s %10s %7s\n' round by-hand whole ratio
  : > "$work/hand.times"; : > "$work/whole.times"; ratios=
  for r in $(seq "$rounds"); do
    h=$(by_hand); w=$(whole_run)
    echo "$h" >> "$work/hand.times"; echo "$w" >> "$work/whole.times"
    ratio=$(echo "${w%% *} / ${h%% *}" | bc -l)
    ratios="$ratios $ratio"
    printf '%-6s %10.3f %10.3f %7.2f\n' "$r" "${h%% *}" "${w%% *}" "$ratio"
  done
  stop_server
  printf 'median ratio %.2f (goal at most 1.15)\n' "$(echo "$ratios" | median)"
  echo "median step times, s:"
  printf '  by hand: configuration %.3f, package %.3f, md5sum %.3f, openssl cms %.3f, apt %.3f; total %.3f\n' \
    "$(column 2 < "$work/hand.times")" "$(column 3 < "$work/hand.times")" "$(column 4 < "$work/hand.times")" \
    "$(column 5 < "$work/hand.times")" "$(column 6 < "$work/hand.times")" "$(column 1 < "$work/hand.times")"
  printf '  whole run: configuration and download with MD5 %.3f, signature %.3f, root program with apt %.3f; total %.3f\n' \
    "$(column 2 < "$work/whole.times")" "$(column 3 < "$work/whole.times")" "$(column 4 < "$work/whole.times")" \
    "$(column 1 < "$work/whole.times")"
done

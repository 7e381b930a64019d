#!/usr/bin/env bash
# Whole-run benchmark: one lumora-install run of a large signed package against
# lumora-devserver on loopback, from the configuration request to installed, side by side with
# the same steps done by hand (curl for the configuration and the package, md5sum,
# openssl cms -verify on the parts already split, dpkg --root --install). Runs alternate.
# Needs root (dpkg). Usage: bench/whole_run/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-256}
rounds=${3:-3}
[ "$(id -u)" -eq 0 ] || { echo "needs root (dpkg)" >&2; exit 1; }

work=$(mktemp -d /tmp/lumora-bench-whole.XXXXXX)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
pki="$build/pki"

# A signed package with SIZE_MIB of incompressible payload.
mkdir -p "$work/pkg/DEBIAN" "$work/pkg/opt/lumora/data" "$work/serve"
cat > "$work/pkg/DEBIAN/control" <<CONTROL
Package: lumora
Version: 1.0.0
Architecture: all
Maintainer: Lumora Development <dev@lumora.test>
Description: Lumora benchmark payload
CONTROL
head -c "$((size_mib * 1048576))" /dev/urandom > "$work/pkg/opt/lumora/data/payload.bin"
dpkg-deb -Zgzip -z1 --root-owner-group --build "$work/pkg" "$work/unsigned.deb" >/dev/null
"$build/tools/lumora-pkgsign/lumora-pkgsign" sign --cert "$pki/signer.pem" --key "$pki/signer.key" \
  "$work/unsigned.deb" "$work/serve/lumora_1.0.0_all.deb"
pkg="$work/serve/lumora_1.0.0_all.deb"
bytes=$(stat -c %s "$pkg")

# The programs talk to the endpoints the build was configured with: the demo port.
port=47443
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "port $port is in use" >&2; exit 1; fi
"$build/tools/lumora-devserver/lumora-devserver" --root "$work/serve" --port "$port" >/dev/null 2>&1 &
server=$!
sleep 0.5
base="https://127.0.0.1:$port"

# The by-hand parts: the signed part and the signature, split beforehand (not timed).
# The signature is the last ar member: the unsigned package is everything before its header.
sig_member_offset=$(stat -c %s "$work/unsigned.deb")
head -c "$sig_member_offset" "$pkg" > "$work/signed-part"
sig_size=$(tail -c +"$((sig_member_offset + 49))" "$pkg" | head -c 10 | tr -d ' ')
tail -c +"$((sig_member_offset + 61))" "$pkg" | head -c "$sig_size" > "$work/signature.der"

fresh_root() {
  rm -rf "$1"; mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates"; : > "$1/var/lib/dpkg/status"
}

by_hand() {
  local root="$work/root-hand"; fresh_root "$root"
  local t0=$(date +%s.%N)
  curl -s --cacert "$pki/tls-ca.pem" -X POST -H 'Content-Type: application/json' \
    -d '{"platform":"linux","arch":"x64","product":"lumora-desktop","channel":"lumora-stable"}' \
    "$base/api/config/primary" > "$work/config.json"
  curl -s --cacert "$pki/tls-ca.pem" -o "$work/hand.deb" "$base/packages/lumora_1.0.0_all.deb"
  md5sum "$work/hand.deb" > /dev/null
  openssl cms -verify -binary -inform DER -purpose any -CAfile "$pki/pkg-ca.pem" \
    -in "$work/signature.der" -content "$work/signed-part" -out /dev/null 2>/dev/null
  dpkg --root="$root" --install "$work/hand.deb" > /dev/null
  local t1=$(date +%s.%N)
  rm -f "$work/hand.deb"
  echo "$t1 - $t0" | bc
}

whole_run() {
  local root="$build/demo-root"; fresh_root "$root"
  local t0=$(date +%s.%N)
  TMPDIR="$work" XDG_DATA_HOME="$work/home" "$build/cli/lumora-install" --yes > "$work/install.out" 2>&1
  local t1=$(date +%s.%N)
  grep -q "Installation completed" "$work/install.out" || { cat "$work/install.out"; exit 1; }
  echo "$t1 - $t0" | bc
}

echo "package: $bytes bytes; the build installs into $build/demo-root"
printf '%-6s %10s %10s %7s\n' round by-hand whole ratio
for r in $(seq "$rounds"); do
  h=$(by_hand); w=$(whole_run)
  printf '%-6s %10.3f %10.3f %7.2f\n' "$r" "$h" "$w" "$(echo "$w / $h" | bc -l)"
done

#!/usr/bin/env bash
# The main job: builds everything, starts lumora-devserver with the signed demo package and
# runs the downloader against it: the window when a display is present, lumora-install in
# the terminal otherwise. The demo installs into a scratch dpkg root inside the build tree,
# never into the machine's own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=${LUMORA_BUILD_DIR:-build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
root="$build/demo-root"
serve="$build/demo-serve"
port=47443

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_INSTALL_ROOT="$root" >/dev/null
cmake --build "$build"

# A scratch dpkg database for the demo installation.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"

rm -rf "$serve"
mkdir -p "$serve"
cp "$build"/demo/*.deb "$serve/"

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port is in use; stop whatever listens there and run this again." >&2
  exit 1
fi
"$build/tools/lumora-devserver/lumora-devserver" --root "$serve" --port "$port" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

status=0
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$build/downloader/src/ui/lumora-downloader" || status=$?
else
  "$build/cli/lumora-install" "$@" || status=$?
fi

echo
echo "Demo installation root: $root"
if [ -x "$root/opt/lumora/bin/lumora" ]; then
  echo "Installed: $root/opt/lumora/bin/lumora"
  "$root/opt/lumora/bin/lumora" || true
fi
echo "Telemetry uploads received: $serve/telemetry/"
echo "Log (enciphered): ${XDG_DATA_HOME:-$HOME/.local/share}/Lumora/Logs/downloader.log"
exit "$status"

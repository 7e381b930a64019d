#!/usr/bin/env bash
# The main job: builds everything, starts lumora-devserver with the signed demo package and
# runs the downloader against it: the window when a display is present, lumora-install in
# the terminal otherwise (arguments go to either). The install is real, through apt, but into
# a throwaway copy of this machine (scripts/throwaway-system.sh): the front end runs inside
# it, the demo product's maintainer script runs there, and all of it is gone at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=${LUMORA_BUILD_DIR:-build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
serve="$build/demo-serve"
home="$build/demo-home"
port=47443

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_INSTALL_ROOT=/ >/dev/null
cmake --build "$build"

rm -rf "$serve"
mkdir -p "$serve" "$home"
cp "$build"/demo/*.deb "$serve/"

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port is in use; stop whatever listens there and run this again." >&2
  exit 1
fi
server_log="$build/demo-server.log"
"$build/tools/lumora-devserver/lumora-devserver" --root "$serve" --port "$port" >"$server_log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  front_end=("$build/downloader/src/ui/lumora-downloader" "$@")
else
  front_end=("$build/cli/lumora-install" "$@")
fi

# Inside the copy: the front end as the user who started the demo (pkexec asks for the
# password when that is not root), then the installed product, if any, runs.
inside=$(cat <<'INSIDE'
status=0
"$@" || status=$?
echo
if [ -x /opt/lumora/bin/lumora ]; then
  echo "Installed through apt into the throwaway copy of this machine:"
  dpkg-query -W -f='  ${Package} ${Version}: ${Status}\n' lumora
  /opt/lumora/bin/lumora
fi
exit "$status"
INSIDE
)
user=$(id -un)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,LANG,DBUS_SESSION_BUS_ADDRESS)
status=0
"${sudo[@]}" env XDG_DATA_HOME="$home" bash scripts/throwaway-system.sh --host-run --bind "$build" --user "$user" -- \
  /usr/bin/env XDG_DATA_HOME="$home" /bin/sh -c "$inside" lumora-demo "${front_end[@]}" || status=$?

echo
echo "The throwaway copy of this machine is gone; the machine itself is unchanged."
echo "Telemetry uploads received: $serve/telemetry/"
echo "Development server's log: $server_log"
echo "Log (enciphered): $home/Lumora/Logs/downloader.log"
exit "$status"

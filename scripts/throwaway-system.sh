#!/usr/bin/env bash
# Runs a command in a throwaway copy of this machine: an overlay of / whose changes go to a
# tmpfs, in a private mount namespace. apt, dpkg and maintainer scripts act on a real system,
# and nothing of the machine changes; every change is gone when the command ends.
#
#   scripts/throwaway-system.sh [options] -- COMMAND [ARGS...]
#     --bind DIR     DIR of the machine, writable, at the same place inside (repeatable); the
#                    overlay only copies the root file system, so anything on another mount
#                    that the command needs is bound
#     --host-run     the machine's /run (system bus, the user's runtime folder) instead of an
#                    empty one, and its /tmp/.X11-unix, for a desktop program
#     --own-pids     a process namespace of its own: whatever the command leaves running
#                    (daemons that a maintainer script started) ends with it
#     --user NAME    run COMMAND as NAME (with its groups) once inside
#
# Needs root. Inside, /etc/lumora-throwaway-system exists; the machine never has it. The
# command starts in the folder this script was started in, and its exit status is returned.
set -euo pipefail

marker=/etc/lumora-throwaway-system

if [ "${1:-}" = --inside ]; then
  shift
  host_run=$1 user=$2 cwd=$3 binds=$4
  shift 4
  [ "$1" = -- ] && shift
  top=$(mktemp -d /tmp/lumora-throwaway.XXXXXXXXXX)
  mount -t tmpfs -o mode=0700 lumora-throwaway "$top"
  mkdir "$top/upper" "$top/work" "$top/root"
  mount -t overlay lumora-throwaway -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
  root=$top/root
  if [ -n "${LUMORA_OWN_PIDS:-}" ]; then
    mount -t proc proc "$root/proc"
  else
    mount --rbind /proc "$root/proc"
  fi
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  if [ "$host_run" = yes ]; then
    mount --rbind /run "$root/run"
    if [ -d /tmp/.X11-unix ]; then
      mkdir -p "$root/tmp/.X11-unix"
      mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
    fi
  else
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mkdir -m 1777 "$root/run/lock"
  fi
  IFS=: read -r -a dirs <<<"$binds"
  for dir in "${dirs[@]}"; do
    [ -n "$dir" ] || continue
    mkdir -p "$root$dir"
    mount --rbind "$dir" "$root$dir"
  done
  : >"$root$marker"
  # The folder holding the mounts is only a mount point in this namespace: it goes at the end.
  trap 'umount -l "$top" 2>/dev/null; rmdir "$top" 2>/dev/null || :' EXIT
  run=(chroot "$root" /usr/bin/env -C "$cwd")
  if [ -n "$user" ]; then
    run+=(/usr/bin/setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups --reset-env --
      /usr/bin/env "HOME=$(getent passwd "$user" | cut -d: -f6)"
      ${DISPLAY:+"DISPLAY=$DISPLAY"} ${XAUTHORITY:+"XAUTHORITY=$XAUTHORITY"} \
      ${WAYLAND_DISPLAY:+"WAYLAND_DISPLAY=$WAYLAND_DISPLAY"} \
      ${XDG_RUNTIME_DIR:+"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"} ${LANG:+"LANG=$LANG"} \
      ${DBUS_SESSION_BUS_ADDRESS:+"DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"})
  fi
  status=0
  "${run[@]}" "$@" || status=$?
  exit "$status"
fi

host_run=no
own_pids=
user=
binds=
while [ $# -gt 0 ]; do
  case $1 in
    --bind) binds=$binds:$(cd "$2" && pwd -P); shift 2 ;;
    --host-run) host_run=yes; shift ;;
    --own-pids) own_pids=yes; shift ;;
    --user) user=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "throwaway-system: unknown option $1" >&2; exit 64 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--bind DIR]... [--host-run] [--own-pids] [--user NAME] -- COMMAND..." >&2; exit 64; }
[ "$(id -u)" -eq 0 ] || { echo "throwaway-system: needs root" >&2; exit 77; }
[ ! -e "$marker" ] || { echo "throwaway-system: already inside one" >&2; exit 64; }

script=$(cd "$(dirname "$0")" && pwd -P)/$(basename "$0")
# The script is read again inside, where the tree it lives in may need a bind of its own.
binds=$binds:$(dirname "$script")
pid_options=()
[ -z "$own_pids" ] || pid_options=(--pid --kill-child)
LUMORA_OWN_PIDS=$own_pids exec unshare --mount --propagation private --fork "${pid_options[@]}" -- \
  /bin/bash "$script" --inside "$host_run" "$user" "$PWD" "$binds" -- "$@"

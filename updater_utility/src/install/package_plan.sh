# Package plan: what installing a local Debian package would do to a system, asked of apt
# without changing anything (a simulation needs no privilege).
#
#   /bin/sh -c TEXT -- ROOT PACKAGE
#
# ROOT is the root of the system ("/" for this one); PACKAGE an absolute path to the .deb.
# Standard output, one fact per line, fields separated by a tab:
#   package NAME VERSION ARCHITECTURE   the package itself
#   installed VERSION                   the version it would replace (any state but not-installed)
#   extra NAME VERSION                  another package apt would install or upgrade for it
#   remove NAME                         a package that would have to go (only with status 12)
#   unmet TEXT                          the account by apt of a dependency it cannot satisfy
#   native ARCHITECTURE                 the architecture of the system (only with status 10)
# Status: 0 installable, 10 built for an architecture the system does not take, 11 a
# dependency no source can satisfy, 12 a conflict that would remove an installed package,
# 13 the plan could not be made.
#
# Runs root-owned system tools by absolute path, takes nothing from the environment and holds
# no single quote, so the root program can carry it inside a quoted here-document.

set -u
set -f
umask 077
LC_ALL=C
export LC_ALL
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
unset APT_CONFIG DPKG_ADMINDIR DPKG_ROOT HOME TMPDIR
IFS=" 	
"
tab="	"

fail() {
  printf "package plan: %s\n" "$2" >&2
  exit "$1"
}

[ "$#" -eq 2 ] || fail 13 "usage: ROOT PACKAGE"
root=$1
pkg=$2
case $root in /*) ;; *) fail 13 "the root must be an absolute path" ;; esac
case $pkg in /*.deb) ;; *) fail 13 "the package must be an absolute path ending in .deb" ;; esac
[ -f "$pkg" ] && [ ! -L "$pkg" ] || fail 13 "not a regular file: $pkg"
root=${root%/}
admin=$root/var/lib/dpkg

# apt and dpkg read the given system: its sources, its lists, its status database.
apt() {
  if [ -z "$root" ]; then
    /usr/bin/apt-get -q -s -o Debug::NoLocking=1 "$@"
  else
    /usr/bin/apt-get -q -s -o Debug::NoLocking=1 -o "Dir=$root/" "$@"
  fi
}

fields=$(/usr/bin/dpkg-deb --show --showformat="\${Package}$tab\${Version}$tab\${Architecture}\n" -- "$pkg") ||
  fail 13 "not a Debian package"
name=${fields%%"$tab"*}
rest=${fields#*"$tab"}
version=${rest%%"$tab"*}
arch=${rest#*"$tab"}
[ -n "$name" ] && [ -n "$version" ] && [ -n "$arch" ] || fail 13 "the package names no package, version or architecture"
printf "package\t%s\t%s\t%s\n" "$name" "$version" "$arch"

native=$(/usr/bin/dpkg --admindir="$admin" --print-architecture) || fail 13 "cannot tell the system architecture"
case $arch in
  all | "$native") ;;
  *)
    taken=no
    for foreign in $(/usr/bin/dpkg --admindir="$admin" --print-foreign-architectures); do
      [ "$foreign" = "$arch" ] && taken=yes
    done
    if [ "$taken" = no ]; then
      printf "native\t%s\n" "$native"
      exit 10
    fi
    ;;
esac

state=$(/usr/bin/dpkg-query --admindir="$admin" -W -f="\${db:Status-Abbrev}\${Version}" -- "$name" 2>/dev/null) || state=
# Installed, or left half-way by an earlier run: either way this install replaces it.
case $state in
  ?[iHUFWt]*) printf "installed\t%s\n" "${state#???}" ;;
esac

# Inst NAME [OLD] (NEW ORIGIN [ARCH]) and Remv NAME [OLD]: the simulation lines of apt.
# Its output is kept in a variable: no scratch file, so nothing to clean up.
simulation=
simulate() {
  simulation=$(apt install --reinstall --allow-downgrades "$@" -- "$pkg" 2>&1)
}

if simulate --no-remove; then
  while IFS= read -r line; do
    case $line in
      "Inst "*)
        set -- $line
        [ "$2" = "$name" ] && continue
        if [ "${3#\[}" != "$3" ]; then new=${4#(}; else new=${3#(}; fi
        printf "extra\t%s\t%s\n" "$2" "$new"
        ;;
    esac
  done <<EOF
$simulation
EOF
  exit 0
fi

if simulate; then
  while IFS= read -r line; do
    case $line in
      "Remv "*) set -- $line; printf "remove\t%s\n" "$2" ;;
    esac
  done <<EOF
$simulation
EOF
  exit 12
fi

kind=13
unmet=no
while IFS= read -r line; do
  case $line in
    "The following packages have unmet dependencies:"*) unmet=yes ;;
    " "*)
      [ "$unmet" = yes ] || continue
      text=${line#"${line%%[! ]*}"}
      printf "unmet\t%s\n" "$text"
      case $text in
        *": Conflicts: "* | *": Breaks: "*) kind=12 ;;
        *) [ "$kind" -eq 12 ] || kind=11 ;;
      esac
      ;;
    *) [ "$unmet" = yes ] && unmet=done ;;
  esac
done <<EOF
$simulation
EOF
[ "$kind" -ne 13 ] || printf "package plan: %s\n" "${simulation##*
}" >&2
exit "$kind"

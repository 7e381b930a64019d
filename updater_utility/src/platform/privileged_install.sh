# Root shell program of the verified installation. Runs as /bin/sh -c TEXT -- ARGS as root;
# every value is its own positional parameter and is never spliced into command text.
#   1 authorization port   2 authorization token   3 source package   4 expected size
#   5 expected MD5         6 copy limit (512-byte blocks)   7 dpkg root   8 signing anchors (PEM)
#   9... allowed signer subjects
# Exit: 0 installed, 64 arguments, 65 source/staging/copy, 66 staged size, 67 MD5,
#       68 signature, 69 signer subject, 70 signal, other: dpkg's own status.
set -eu
umask 077
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
LC_ALL=C
export LC_ALL

fail() {
  /usr/bin/printf 'Lumora installer validation failed: %s\n' "$1" >&2
  exit "$2"
}

[ "$#" -ge 8 ] || fail arguments 64
auth_port=$1
auth_token=$2
source_package=$3
expected_size=$4
expected_md5=$5
copy_limit_blocks=$6
install_root=$7
anchors_pem=$8
shift 8

# Tell the application that authorization was granted. Best effort: never fails the install.
case $auth_port in
  ''|*[!0-9]*) ;;
  *)
    if [ "$auth_port" -gt 0 ] && [ -x /bin/bash ]; then
      /usr/bin/timeout 1 /bin/bash -c 'printf "%s\n" "$2" > "/dev/tcp/127.0.0.1/$1"' \
        lumora-notice "$auth_port" "$auth_token" >/dev/null 2>&1 || true
    fi
    ;;
esac

[ "$#" -gt 0 ] || fail arguments 64
case $install_root in /*) ;; *) fail arguments 64 ;; esac

if [ ! -f "$source_package" ] || [ -L "$source_package" ]; then fail source-type 65; fi
source_size=$(/usr/bin/stat -c %s -- "$source_package") || fail source-size-read 65
[ "$source_size" = "$expected_size" ] || fail source-size-mismatch 65

staging=$(/usr/bin/mktemp -d /root/LumoraInstaller.XXXXXXXXXX) || fail staging 65
staged="$staging/Lumora_Installer.deb"
anchors="$staging/anchors.pem"
cleanup() {
  /bin/rm -f -- "$staged" "$anchors" 2>/dev/null || true
  /bin/rmdir -- "$staging" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 70' HUP INT TERM

/bin/chmod 700 -- "$staging" || fail staging-permissions 65
# A source that grew beyond the expected size cannot be copied whole.
( ulimit -f "$copy_limit_blocks" && /bin/cp -- "$source_package" "$staged" ) 2>/dev/null || fail copy 65
if [ ! -f "$staged" ] || [ -L "$staged" ]; then fail package-type 65; fi
/bin/chmod 600 -- "$staged" || fail package-permissions 65

staged_size=$(/usr/bin/stat -c %s -- "$staged") || fail size-read 66
[ "$staged_size" = "$expected_size" ] || fail size-mismatch 66

staged_md5=$(/usr/bin/md5sum -- "$staged") || fail md5-read 67
staged_md5=$(/usr/bin/printf '%s' "${staged_md5%% *}" | /usr/bin/tr 'A-F' 'a-f') || fail md5-read 67
wanted_md5=$(/usr/bin/printf '%s' "$expected_md5" | /usr/bin/tr 'A-F' 'a-f') || fail md5-normalize 67
[ "$staged_md5" = "$wanted_md5" ] || fail md5-mismatch 67

/usr/bin/printf '%s\n' "$anchors_pem" > "$anchors" || fail signature-invalid 68
signers=$(/bin/sh -c "$package_check_routine" lumora-package-check "$anchors" "$staged" 2>&1) ||
  fail signature-invalid 68

matched=no
for subject in "$@"; do
  [ -n "$subject" ] || fail subject-empty 69
  if /usr/bin/printf '%s\n' "$signers" | /usr/bin/grep -F -i -q -e "$subject"; then
    matched=yes
    break
  fi
done
[ "$matched" = yes ] || fail subject-mismatch 69

/usr/bin/dpkg --root="$install_root" --install "$staged"

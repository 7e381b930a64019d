# Root shell program of the verified installation. Runs as root, as /bin/sh -c TEXT -- ARGS in a
# session of its own (so no terminal signal reaches it); every value is its own positional
# parameter and is never spliced into command text.
#   1 authorization port   2 source package   3 expected size   4 expected MD5
#   5 copy limit (512-byte blocks)   6 dpkg root   7 signing anchors (PEM)
#   8... allowed signer subjects
# Standard input: one line, the authorization token. It stays out of argv, which every local
# user can read, and out of the environment.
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

# A front end that went away must not end us half-way through a write: writes fail instead, and
# the clean-up still runs.
trap '' PIPE
trap 'exit 70' HUP INT TERM

auth_token=
IFS= read -r auth_token || :
exec </dev/null

[ "$#" -ge 7 ] || fail arguments 64
auth_port=$1
source_package=$2
expected_size=$3
expected_md5=$4
copy_limit_blocks=$5
install_root=$6
anchors_pem=$7
shift 7

# Tell the application that authorization was granted. Best effort: never fails the install.
# printf is the shell's own, so the token never appears in a command line.
case $auth_port in
  ''|*[!0-9]*) ;;
  *)
    if [ "$auth_port" -gt 0 ] && [ -x /bin/bash ]; then
      printf '%s\n' "$auth_token" | /usr/bin/timeout 1 /bin/bash -c \
        'IFS= read -r t && printf "%s\n" "$t" > "/dev/tcp/127.0.0.1/$1"' lumora-notice "$auth_port" \
        >/dev/null 2>&1 || :
    fi
    ;;
esac
auth_token=

[ "$#" -gt 0 ] || fail arguments 64
# A subject is matched as one fixed string: a line break would split it into several, and an
# empty piece matches every line.
for subject in "$@"; do
  case $subject in *[[:cntrl:]]*) fail subject-control-character 64 ;; esac
done
case $install_root in /*) ;; *) fail arguments 64 ;; esac
case $expected_size in ''|*[!0-9]*) fail arguments 64 ;; esac

# A staging folder of an earlier run that was killed: ours by name, root's, a real directory,
# and stale: every run holds a lock on STAGING/lock until its last process ends, and folders
# are made and locked only under a lock on /root, so an unlocked one is never being set up.
# Without a lock file only an empty folder is ours (killed before it was locked); one with
# content is not of this program's making, and stays.
remove_if_stale() {
  case ${1#/root/LumoraInstaller.} in ??????????) ;; *) return 0 ;; esac
  [ -d "$1" ] && [ ! -L "$1" ] || return 0
  [ "$(/usr/bin/stat -c %u -- "$1")" = 0 ] || return 0
  if [ -f "$1/lock" ] && [ ! -L "$1/lock" ]; then
    ( exec 7<"$1/lock" && /usr/bin/flock -n 7 ) 2>/dev/null || return 0
    /bin/rm -rf -- "$1" 2>/dev/null || :
  else
    /bin/rmdir -- "$1" 2>/dev/null || :
  fi
}

[ -d /root ] || fail staging 65
exec 8</root
/usr/bin/flock -w 30 8 || fail staging-lock 65
for old in /root/LumoraInstaller.*; do
  remove_if_stale "$old"
done
staging=$(/usr/bin/mktemp -d /root/LumoraInstaller.XXXXXXXXXX) || fail staging 65
# The lock goes last, so that a run killed while it cleans up leaves a folder that the next run
# still knows for its own.
cleanup() {
  set --
  for entry in "$staging"/*; do
    [ "$entry" = "$staging/lock" ] || set -- "$@" "$entry"
  done
  /bin/rm -rf -- "$@" "$staging" 2>/dev/null || :
}
trap cleanup EXIT
exec 9>"$staging/lock"
/usr/bin/flock -n 9 || fail staging-lock 65
exec 8<&-
staged="$staging/Lumora_Installer.deb"
member="$staging/signature.member"
anchors="$staging/anchors.pem"

# The source is opened once, without following a link and without blocking, and everything
# is checked and copied through that descriptor: the unprivileged side can swap the path but
# never make root wait on a FIFO or read another file. At most the expected size is copied.
# The copier follows the ar member headers as it copies and puts the last member, which is
# the signature in a signed package, into a file of its own: the staged package is then the
# signed part, a whole .deb that openssl reads in place and dpkg installs. Where the split
# falls is only the copier's reading; the check routine judges the two files together.
copy_source='
use strict;
use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_EXCL O_NOFOLLOW O_NONBLOCK O_NOCTTY);
my ($from, $to, $rest_to, $size) = @ARGV;
my @seen = lstat($from);
exit 10 unless @seen && -f _;
sysopen(my $in, $from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY) or exit 10;
my @held = stat($in);
exit 10 unless @held && -f _ && $held[0] == $seen[0] && $held[1] == $seen[1];
exit 11 unless $held[7] == $size;
sysopen(my $out, $to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or exit 12;
sysopen(my $rest, $rest_to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or exit 12;
# The next member header; the last member begins at split. A header that does not parse
# ends the walk, and the package stays in one piece.
my ($at, $header, $walking, $split) = (0, 8, 1, $size);
while ($at < $size) {
  my $want = $size - $at < 1048576 ? $size - $at : 1048576;
  if ($walking) {
    my $limit = $header == $at ? 60 : $header - $at;
    $want = $limit if $limit < $want;
  }
  my $buffer = q();
  while (length($buffer) < $want) {
    my $got = sysread($in, $buffer, $want - length($buffer), length($buffer));
    exit 12 unless defined $got;
    last if $got == 0;
  }
  last if length($buffer) == 0;
  if ($walking && $at == $header) {
    $walking = 0;
    if (length($buffer) == 60 && substr($buffer, 48, 10) =~ /\A([0-9]+) *\z/) {
      my $next = $header + 60 + $1 + $1 % 2;
      if ($next == $size) { $split = $header; }
      elsif ($next < $size) { ($header, $walking) = ($next, 1); }
    }
  }
  my $file = $at >= $split ? $rest : $out;
  for (my $done = 0; $done < length($buffer);) {
    my $put = syswrite($file, $buffer, length($buffer) - $done, $done);
    exit 12 unless defined $put;
    $done += $put;
  }
  $at += length($buffer);
  last if length($buffer) < $want;
}
close($out) or exit 12;
close($rest) or exit 12;
'
copy_status=0
( ulimit -f "$copy_limit_blocks" &&
  exec /usr/bin/env -i /usr/bin/perl -e "$copy_source" -- "$source_package" "$staged" "$member" "$expected_size" ) \
  2>/dev/null || copy_status=$?
case $copy_status in
  0) ;;
  10) fail source-type 65 ;;
  11) fail source-size-mismatch 65 ;;
  *) fail copy 65 ;;
esac
for part in "$staged" "$member"; do
  if [ ! -f "$part" ] || [ -L "$part" ]; then fail package-type 65; fi
done

staged_size=$(/usr/bin/stat -c %s -- "$staged") || fail size-read 66
member_size=$(/usr/bin/stat -c %s -- "$member") || fail size-read 66
[ "$((staged_size + member_size))" = "$expected_size" ] || fail size-mismatch 66

# The MD5 of the two files in order, and the signature check of the signed part, side by side,
# a core each. sh has no pipefail: cat's status travels in a file, md5sum's is the job's. The
# job writes only to files opened here, so that it cannot add to the folder once this shell,
# asked to stop, has cleaned up.
/usr/bin/printf '%s\n' "$anchors_pem" > "$anchors" || fail signature-invalid 68
command exec 6>"$staging/md5" 7>"$staging/cat.status" || fail md5-read 67
(
  {
    cat_status=0
    /bin/cat -- "$staged" "$member" || cat_status=$?
    /usr/bin/printf '%s\n' "$cat_status" >&7
  } | /usr/bin/md5sum >&6
) 2>/dev/null &
md5_job=$!
exec 6>&- 7>&-
# The check keeps SIGPIPE ignored: should this shell be gone, it still gets to its clean-up.
check_status=0
signers=$(/bin/sh -c "$package_check_routine" lumora-package-check "$staging" "$anchors" "$staged" "$member" 2>&1) ||
  check_status=$?
md5_status=0
wait "$md5_job" || md5_status=$?

cat_status=$(/bin/cat -- "$staging/cat.status" 2>/dev/null) || cat_status=1
[ "$md5_status" -eq 0 ] && [ "$cat_status" = 0 ] || fail md5-read 67
staged_md5=$(/bin/cat -- "$staging/md5") || fail md5-read 67
staged_md5=$(/usr/bin/printf '%s' "${staged_md5%% *}" | /usr/bin/tr 'A-F' 'a-f') || fail md5-read 67
wanted_md5=$(/usr/bin/printf '%s' "$expected_md5" | /usr/bin/tr 'A-F' 'a-f') || fail md5-normalize 67
[ "$staged_md5" = "$wanted_md5" ] || fail md5-mismatch 67

[ "$check_status" -eq 0 ] || fail signature-invalid 68

matched=no
for subject in "$@"; do
  [ -n "$subject" ] || fail subject-empty 69
  if /usr/bin/printf '%s\n' "$signers" | /usr/bin/grep -F -i -q -e "$subject"; then
    matched=yes
    break
  fi
done
[ "$matched" = yes ] || fail subject-mismatch 69

# From its start to its end dpkg must not be interrupted: a package left half-installed is
# worse than a late one. Its output goes to files, so a front end that went away cannot end it
# with a broken pipe either; the output is passed on afterwards.
trap '' HUP INT
dpkg_status=0
( trap - PIPE; exec /usr/bin/dpkg --root="$install_root" --install "$staged" \
    >"$staging/dpkg.out" 2>"$staging/dpkg.err" ) || dpkg_status=$?
/bin/cat -- "$staging/dpkg.out" 2>/dev/null || :
/bin/cat -- "$staging/dpkg.err" >&2 || :
exit "$dpkg_status"

# Root shell program of the verified installation. Runs as root, as /bin/sh -c TEXT -- ARGS in a
# session of its own (so no terminal signal reaches it); every value is its own positional
# parameter and is never spliced into command text.
#   1 authorization port   2 source package   3 expected size   4 expected MD5
#   5 copy limit (512-byte blocks)   6 install root (the root of a complete system, "/" for
#   this one)   7 longest wait for the package manager's lock, in seconds
#   8 signing anchors (PEM)   9 signed length: where the signature member begins, as the
#   unprivileged check read it (the size itself: no signature)   10... allowed signer subjects
# Standard input: one line, the authorization token. It stays out of argv, which every local
# user can read, and out of the environment.
# Standard output: only this program's own status lines, "lumora-status TAB WORD TAB TEXT"
# (lock-wait, replaces, extra, action, unmet, remove, native); what the package manager and
# the package's scripts print goes to standard error once the install step has ended.
# Exit: 0 installed, 64 arguments, 65 source/staging/copy, 66 staged size, 67 MD5,
#       68 signature, 69 signer subject, 70 signal; the package manager's verdicts:
#       71 a dependency no source satisfies, 72 a conflict with an installed package,
#       73 another architecture, 74 its lock stayed taken, 75 a maintainer script failed (a
#       fresh install is removed again), 76 a config-file question, 77 disk full,
#       78 any other package-manager failure, 79 a failed upgrade (or a package that an
#       earlier run had left half-way) left for the package manager to repair
#       ("dpkg --configure -a").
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

[ "$#" -ge 9 ] || fail arguments 64
auth_port=$1
source_package=$2
expected_size=$3
expected_md5=$4
copy_limit_blocks=$5
install_root=$6
lock_wait=$7
anchors_pem=$8
signed_length=$9
shift 9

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
case $lock_wait in ''|*[!0-9]*) fail arguments 64 ;; esac
case $signed_length in ''|*[!0-9]*) fail arguments 64 ;; esac
[ "$signed_length" -le "$expected_size" ] || fail arguments 64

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
# The copier puts everything from the signed length on, the signature member in a signed
# package, into a file of its own: the staged package is then the signed part, a whole .deb
# that openssl reads in place and dpkg installs. Where the split falls is only what the caller
# says; the check routine judges the two files together, so a wrong split fails it.
copy_source='
use strict;
use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_EXCL O_NOFOLLOW O_NONBLOCK O_NOCTTY);
my ($from, $to, $rest_to, $size, $split) = @ARGV;
my @seen = lstat($from);
exit 10 unless @seen && -f _;
sysopen(my $in, $from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY) or exit 10;
my @held = stat($in);
exit 10 unless @held && -f _ && $held[0] == $seen[0] && $held[1] == $seen[1];
exit 11 unless $held[7] == $size;
sysopen(my $out, $to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or exit 12;
sysopen(my $rest, $rest_to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or exit 12;
my $at = 0;
while ($at < $size) {
  my $end = $at < $split ? $split : $size;
  my $want = $end - $at < 1048576 ? $end - $at : 1048576;
  my $buffer = q();
  while (length($buffer) < $want) {
    my $got = sysread($in, $buffer, $want - length($buffer), length($buffer));
    exit 12 unless defined $got;
    last if $got == 0;
  }
  last if length($buffer) == 0;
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
  exec /usr/bin/env -i /usr/bin/perl -e "$copy_source" -- "$source_package" "$staged" "$member" "$expected_size" \
    "$signed_length" ) \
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

# ---- The install step, through the package manager. From here to the end nothing may
# interrupt it: a package left half-installed is worse than a late one. What the package
# manager and the package's scripts print goes to files, so a front end that went away cannot
# end them with a broken pipe either; it is passed on at the end.
trap '' HUP INT

# A status line for the front end; it must never fail the install.
status() {
  /usr/bin/printf 'lumora-status\t%s\t%s\n' "$1" "$2" 2>/dev/null || :
}

root_prefix=${install_root%/}
# Another root is a complete system that apt and the maintainer scripts run inside; the
# package goes into a folder of its own there, made afresh and root's alone.
target=$staged
if [ -n "$root_prefix" ]; then
  [ -d "$root_prefix/tmp" ] && [ ! -L "$root_prefix/tmp" ] || fail staging 65
  inner=$(/usr/bin/mktemp -d "$root_prefix/tmp/lumora-install.XXXXXXXXXX") || fail staging 65
  cleanup_inner() { /bin/rm -rf -- "$inner" 2>/dev/null || :; cleanup; }
  trap cleanup_inner EXIT
  /bin/cp -- "$staged" "$inner/Lumora_Installer.deb" || fail copy 65
  target=${inner#"$root_prefix"}/Lumora_Installer.deb
fi
# apt gives dpkg back the default action for an interrupt: in a process group of their own,
# neither apt nor dpkg nor a maintainer script hears a signal sent to this program's group.
own_group='setpgrp(0, 0) or exit 126; exec { $ARGV[0] } @ARGV; exit 127;'
# Every package-manager step runs with the same fixed environment: nobody to ask, C locale.
in_root() {
  set -- PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive \
    DEBCONF_NONINTERACTIVE_SEEN=true APT_LISTCHANGES_FRONTEND=none "$@"
  if [ -n "$root_prefix" ]; then
    /usr/bin/env -i /usr/bin/perl -e "$own_group" -- /usr/sbin/chroot -- "$root_prefix" /usr/bin/env -i "$@"
  else
    /usr/bin/env -i /usr/bin/perl -e "$own_group" -- /usr/bin/env -i "$@"
  fi
}

# What apt would do, judged again here: the system may have changed since the front end asked.
plan_status=0
plan=$(/bin/sh -c "$package_plan_routine" lumora-package-plan "$install_root" "$staged" 2>"$staging/plan.err") ||
  plan_status=$?
name=
while IFS="$(/usr/bin/printf '\t')" read -r word first second third; do
  case $word in
    package) name=$first ;;
    installed) status replaces "$first" ;;
    extra) status extra "$first $second" ;;
    unmet) status unmet "$first" ;;
    remove) status remove "$first" ;;
    native) status native "$first" ;;
  esac
done <<LUMORA_PLAN
$plan
LUMORA_PLAN
case $plan_status in
  0) ;;
  10) fail architecture 73 ;;
  11) fail dependency 71 ;;
  12) fail conflict 72 ;;
  *) /bin/cat -- "$staging/plan.err" >&2 2>/dev/null; fail package-plan 78 ;;
esac
state() {
  /usr/bin/dpkg-query --admindir="$root_prefix/var/lib/dpkg" -W -f='${db:Status-Abbrev}' -- "$name" 2>/dev/null || :
}
prior_state=$(state)

# The package manager's lock: taken for a moment to see whether another program holds it,
# and waited for, at most lock_wait seconds. apt waits the same time itself should another
# program take it in between.
lock_probe='
use Fcntl qw(O_RDWR O_CREAT O_NOFOLLOW F_SETLK F_WRLCK SEEK_SET);
for my $file (@ARGV) {
  sysopen(my $lock, $file, O_RDWR | O_CREAT | O_NOFOLLOW, 0640) or exit 2;
  my $range = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
  fcntl($lock, F_SETLK, $range) or exit 1;
}
exit 0;
'
lock_free() {
  /usr/bin/env -i /usr/bin/perl -e "$lock_probe" -- "$root_prefix/var/lib/dpkg/lock-frontend" \
    "$root_prefix/var/lib/dpkg/lock" 2>/dev/null
}
waited=0
until lock_free; do
  [ "$waited" -gt 0 ] || status lock-wait "$lock_wait"
  [ "$waited" -lt "$lock_wait" ] || fail lock-timeout 74
  /bin/sleep 1
  waited=$((waited + 1))
done
[ "$waited" -eq 0 ] || status lock-free ""

# A run killed while dpkg worked leaves dpkg's journal behind, and apt then refuses every
# install until "dpkg --configure -a" has run. The system's own updaters run it first when
# they find one; so does this program, and only then.
: >"$staging/apt.out"
for entry in "$root_prefix/var/lib/dpkg/updates/"*; do
  case ${entry##*/} in
    '' | *[!0-9]*) ;;
    *)
      in_root /usr/bin/dpkg --configure -a --force-confdef --force-confold >>"$staging/apt.out" 2>&1 </dev/null || :
      break
      ;;
  esac
done
# apt cannot install a package over the same version of itself while that one is unpacked or
# half-configured ("Internal Error, No file name"), as a failed upgrade or a run that ended
# half-way leaves it: dpkg finishes configuring it first. Should its script fail again, the
# package stays as it was, for the package manager to finish. One that a killed dpkg marked
# for reinstalling cannot be configured at all: the install below unpacks it again.
case $(state) in
  ?[UF]R*) ;;
  ?[UF]*)
    if ! in_root /usr/bin/dpkg --configure --force-confdef --force-confold -- "$name" >>"$staging/apt.out" 2>&1 </dev/null; then
      /bin/cat -- "$staging/apt.out" >&2 2>/dev/null || :
      fail maintainer-script 79
    fi
    ;;
esac

# Nobody can answer a question: debconf takes its defaults, a changed config file is kept
# with the new one beside it, and nothing installed is removed to make room. Recommended
# packages follow the system's own configuration. The status lines of apt (descriptor 3)
# become ours; its words go to a file.
: >"$staging/apt.errors"
(
  apt_status=0
  in_root /usr/bin/apt-get install -y -q --no-remove --reinstall --allow-downgrades \
    -o APT::Status-Fd=3 -o "DPkg::Lock::Timeout=$lock_wait" \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
    -o Dpkg::Use-Pty=0 -- "$target" 3>&1 >>"$staging/apt.out" 2>&1 </dev/null || apt_status=$?
  /usr/bin/printf '%s\n' "$apt_status" >"$staging/apt.status"
) | {
  while IFS= read -r line; do
    case $line in
      pmstatus:*|dlstatus:*)
        rest=${line#*:}
        rest=${rest#*:}
        status action "${rest#*:}"
        ;;
      pmerror:*) /usr/bin/printf '%s\n' "$line" >>"$staging/apt.errors" ;;
    esac
  done
  # Whatever apt writes after the last line still has somewhere to go.
  /bin/cat >/dev/null
}
apt_status=$(/bin/cat -- "$staging/apt.status" 2>/dev/null) || apt_status=1
/bin/cat -- "$staging/apt.out" >&2 2>/dev/null || :
[ "$apt_status" = 0 ] && exit 0

# What went wrong, from what the package manager recorded rather than from its words: the
# state it left the package in and its own status lines.
verdict=78
reason=package-manager
# apt reports every config-file question, also those the options above answer; only one that
# dpkg had to put to nobody failed the install.
if /usr/bin/grep -q -e 'conffile prompt' -- "$staging/apt.errors" 2>/dev/null; then
  verdict=76 reason=config-file
elif /usr/bin/grep -q -e 'No space left on device' -- "$staging/apt.errors" 2>/dev/null; then
  verdict=77 reason=disk-full
elif /usr/bin/grep -q -e 'trying to overwrite' -- "$staging/apt.errors" 2>/dev/null; then
  verdict=72 reason=conflict
elif [ -s "$staging/apt.errors" ]; then
  verdict=75 reason=maintainer-script
elif ! lock_free; then
  verdict=74 reason=lock-timeout
fi
case $(state) in
  ii*|"") ;;
  *)
    case $prior_state in
      "" | ?n* | ?c*)
        # A fresh install that failed half-way comes out again, so that apt keeps working; the
        # config files that an earlier removal kept stay, as they were.
        removal=--purge
        case $prior_state in ?c*) removal=--remove ;; esac
        in_root /usr/bin/dpkg "$removal" --force-remove-reinstreq -- "$name" \
          >>"$staging/purge.out" 2>&1 </dev/null || :
        case $(state) in
          ii*|?n*|?c*|"") ;;
          *) /bin/cat -- "$staging/purge.out" >&2 2>/dev/null; fail "$reason" 79 ;;
        esac
        ;;
      *)
        # An upgrade that failed half-way, or a package an earlier run had left half-way: it was
        # there before this run, so it stays, and only the package manager can finish it.
        fail "$reason" 79
        ;;
    esac
    ;;
esac
fail "$reason" "$verdict"

# Package check: proves that a Debian package carries a valid _signature.p7s member.
#
#   /bin/sh -c TEXT -- ANCHORS PACKAGE
#
# ANCHORS is a PEM file of the trusted package-signing CA certificates. The signature member
# must be the last member of the ar archive, with nothing after it; it holds a DER CMS
# detached signature over every byte of the file before its 60-byte header.
#
# Valid: the subjects of the signer chain (leaf first, RFC 2253 form) on standard output,
# one per line, and status 0. Otherwise one line on standard error and status
#   1  the signature does not match, or the signer does not chain to ANCHORS
#   2  not a signed Debian package (no signature, damaged archive, data after the signature)
#   3  the check itself could not be carried out
#
# The same text runs unprivileged and as root: it runs system tools by absolute path only,
# takes nothing from the environment and keeps its scratch files in a private directory. It
# holds no single quote, so a caller can carry it inside a single-quoted shell string.
#
# openssl reads the signed part straight from the package when the package belongs to the
# caller and has no other name: the signature member is cut off for the length of the check
# and put back afterwards, size and times as they were. Otherwise the signed part is streamed
# through a pipe, which costs one more copy of the data.

set -u
set -f
umask 077
LC_ALL=C
export LC_ALL
PATH=/usr/bin:/bin
export PATH
unset OPENSSL_CONF OPENSSL_MODULES OPENSSL_ENGINES SSL_CERT_FILE SSL_CERT_DIR
IFS=" 	
"

fail() {
  printf "package check: %s\n" "$2" >&2
  exit "$1"
}

[ "$#" -eq 2 ] || fail 3 "usage: ANCHORS PACKAGE"
anchors=$1
pkg=$2
# Neither path may be taken for an option by the tools below.
case $anchors in /*) ;; *) anchors=./$anchors ;; esac
case $pkg in /*) ;; *) pkg=./$pkg ;; esac
[ -f "$anchors" ] && [ -r "$anchors" ] || fail 3 "cannot read the trust anchors"
[ -f "$pkg" ] && [ ! -L "$pkg" ] || fail 2 "not a Debian package: not a regular file"
[ -r "$pkg" ] || fail 3 "cannot read the package"

set -- $(/usr/bin/stat -c "%s %h %u" -- "$pkg")
[ "$#" -eq 3 ] || fail 3 "cannot read the package size"
size=$1
links=$2
owner=$3

# Bytes of the package as two-digit hexadecimal words.
hex() {
  /usr/bin/od -A n -v -t x1 -j "$1" -N "$2" -- "$pkg"
}

# The member header at offset $1: sets name (its 16-byte name field in hexadecimal) and msize.
member() {
  set -- $(hex "$1" 60)
  [ "$#" -eq 60 ] || return 1
  name=$1$2$3$4$5$6$7$8
  shift 8
  name=$name$1$2$3$4$5$6$7$8
  shift 8
  # modification time, owner, group and mode are not needed
  shift 32
  msize=
  spaces=0
  for b in $1 $2 $3 $4 $5 $6 $7 $8 $9 ${10}; do
    case $b in
      3[0-9]) [ "$spaces" -eq 0 ] || return 1; msize=$msize${b#3} ;;
      20) spaces=1 ;;
      *) return 1 ;;
    esac
  done
  shift 10
  [ "$1$2" = "600a" ] && [ -n "$msize" ] || return 1
  # Leading zeros would make the shell read the size as octal.
  while :; do
    case $msize in 0?*) msize=${msize#0} ;; *) break ;; esac
  done
}

[ "$size" -ge 8 ] && [ "$(echo $(hex 0 8))" = "21 3c 61 72 63 68 3e 0a" ] ||
  fail 2 "not a Debian package: not an ar archive"

off=8
count=0
sig_off=
sig_size=
while [ "$off" -lt "$size" ]; do
  [ -z "$sig_off" ] || fail 2 "data after the signature"
  count=$((count + 1))
  [ "$count" -le 64 ] || fail 2 "not a Debian package: too many members"
  member "$off" || fail 2 "not a Debian package: damaged member header at offset $off"
  if [ "$count" -eq 1 ]; then
    case $name in
      64656269616e2d62696e617279202020 | 64656269616e2d62696e6172792f2020) ;;
      *) fail 2 "not a Debian package: debian-binary is not the first member" ;;
    esac
  fi
  case $name in
    5f7369676e61747572652e7037732020 | 5f7369676e61747572652e7037732f20) sig_off=$off sig_size=$msize ;;
  esac
  off=$((off + 60 + msize + msize % 2))
done
[ "$off" -eq "$size" ] || fail 2 "not a Debian package: the last member is cut short"
[ "$count" -gt 0 ] || fail 2 "not a Debian package: no members"
[ -n "$sig_off" ] || fail 2 "no signature"
[ "$sig_size" -gt 0 ] && [ "$sig_size" -le 1048576 ] || fail 2 "bad signature: member size $sig_size"

# A private directory that nobody else can swap: a fixed place, not one from the environment.
tmp=$(/bin/mktemp -d /tmp/lumora-check.XXXXXXXXXX) || fail 3 "cannot create a private directory"
cut=0

restore() {
  /usr/bin/truncate -s "$sig_off" -- "$pkg" &&
    /bin/cat -- "$tmp/tail" >>"$pkg" &&
    /usr/bin/touch -r "$tmp/times" -- "$pkg" &&
    [ "$(/usr/bin/stat -c %s -- "$pkg")" = "$size" ] &&
    cut=0
}

cleanup() {
  [ "$cut" -eq 0 ] || restore
  /bin/rm -rf -- "$tmp"
}
trap cleanup EXIT
trap "exit 3" HUP INT TERM

/bin/dd if="$pkg" of="$tmp/tail" bs=65536 skip="$sig_off" iflag=skip_bytes status=none ||
  fail 3 "cannot read the signature member"
[ "$(/usr/bin/stat -c %s -- "$tmp/tail")" -eq $((size - sig_off)) ] || fail 3 "the package changed during the check"
/bin/dd if="$tmp/tail" of="$tmp/signature.der" bs=65536 skip=60 count="$sig_size" \
  iflag=skip_bytes,count_bytes status=none || fail 3 "cannot read the signature member"

verify() {
  /usr/bin/openssl cms -verify -binary -inform DER -purpose any -no-CApath -no-CAstore \
    -CAfile "$anchors" -in "$tmp/signature.der" -content "$1" -out /dev/null \
    -signer "$tmp/signer.pem" -certsout "$tmp/certs.pem" 2>"$tmp/errors"
}

status=
uid=$(/usr/bin/id -u) || fail 3 "cannot tell who runs the check"
if [ "$links" -eq 1 ] && [ "$owner" = "$uid" ] && [ -w "$pkg" ] &&
  /usr/bin/touch -r "$pkg" -- "$tmp/times"; then
  cut=1
  if /usr/bin/truncate -s "$sig_off" -- "$pkg"; then
    verify "$pkg"
    status=$?
    restore || fail 3 "cannot put the signature member back"
  else
    cut=0
  fi
fi
if [ -z "$status" ]; then
  /bin/dd if="$pkg" bs=1048576 count="$sig_off" iflag=count_bytes status=none | verify /dev/stdin
  status=$?
fi

if [ "$status" -ne 0 ]; then
  if /bin/grep -q -e "certificate verify error" -e "signer certificate not found" -- "$tmp/errors"; then
    fail 1 "untrusted signer"
  fi
  fail 1 "bad signature"
fi
[ "$(/bin/grep -c -e "-----BEGIN CERTIFICATE-----" -- "$tmp/signer.pem")" = 1 ] ||
  fail 1 "bad signature: not exactly one signer"

/usr/bin/openssl verify -no-CApath -no-CAstore -CAfile "$anchors" -untrusted "$tmp/certs.pem" \
  -purpose any -show_chain -nameopt RFC2253,-esc_msb "$tmp/signer.pem" >"$tmp/chain" 2>"$tmp/errors" ||
  fail 1 "untrusted signer"
while IFS= read -r line; do
  case $line in
    depth=*) line=${line#depth=*: }; printf "%s\n" "${line% (untrusted)}" ;;
  esac
done <"$tmp/chain"
exit 0

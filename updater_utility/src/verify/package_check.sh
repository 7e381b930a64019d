# Package check: proves that a Debian package carries a valid _signature.p7s member.
#
#   /bin/sh -c TEXT -- SCRATCH ANCHORS PACKAGE [SIGNATURE_MEMBER]
#
# SCRATCH is a folder of the user who runs the check that nobody else may enter (no access for
# group or others); the root program passes its staging folder. ANCHORS is a PEM file of the trusted package-signing CA certificates. The signature member
# must be the last member of the ar archive, with nothing after it; it holds a DER CMS
# detached signature over every byte of the file before its 60-byte header, by exactly one
# signer: an end-entity certificate (not a CA) with the code-signing extended key usage and,
# when it lists key usages, digitalSignature among them.
#
# With SIGNATURE_MEMBER the package is PACKAGE followed by that file, as the root program
# stages it: split right before the last member while copying, so that PACKAGE is the signed
# part, whole, and openssl reads it in place. A package split anywhere else is judged by the
# same rules, and when it is a signed package after all, the check cannot be carried out.
# Without it, the signed part is streamed to openssl through a pipe.
#
# Valid: the subjects of the signer chain (leaf first, RFC 2253 form) on standard output,
# one per line, and status 0. Otherwise one line on standard error and status
#   1  the signature does not match, or the signer does not chain to ANCHORS or may not sign
#   2  not a signed Debian package (no signature, damaged archive, data after the signature)
#   3  the check itself could not be carried out
#
# The program checks a package as the in-process check does (package_signature.cpp); the
# root program runs it on its own staged copy. It only ever reads the package. It runs system
# tools by absolute path only, takes nothing from the environment and holds no single quote,
# so a caller can carry it inside a single-quoted shell string.
#
# Scratch files live in a new folder inside SCRATCH, and the routine works from inside SCRATCH:
# every scratch path is relative to the working directory, which holds SCRATCH open, so no
# rename or link above it can redirect a write or a removal, and nothing is looked up by name
# in a folder that others can write. The scratch folder goes when the routine ends; one left
# by a kill goes with SCRATCH, which its owner removes.

set -u
set -f
umask 077
LC_ALL=C
export LC_ALL
PATH=/usr/bin:/bin
export PATH
unset OPENSSL_CONF OPENSSL_MODULES OPENSSL_ENGINES SSL_CERT_FILE SSL_CERT_DIR CDPATH
IFS=" 	
"

fail() {
  printf "package check: %s\n" "$2" >&2
  exit "$1"
}

[ "$#" -eq 3 ] || { [ "$#" -eq 4 ] && [ -n "$4" ]; } ||
  fail 3 "usage: SCRATCH ANCHORS PACKAGE [SIGNATURE_MEMBER]"
scratch_parent=$1
anchors=$2
pkg=$3
rest=${4-}
uid=$(/usr/bin/id -u) || fail 3 "cannot tell who runs the check"

# Relative paths are taken from where the routine started, as it moves into SCRATCH; so no path
# can be taken for an option by the tools below either.
cwd=
here() {
  [ -n "$cwd" ] || cwd=$(command pwd -P) || fail 3 "cannot tell the working directory"
}
case $scratch_parent in /*) ;; *) here; scratch_parent=$cwd/$scratch_parent ;; esac
case $anchors in /*) ;; *) here; anchors=$cwd/$anchors ;; esac
case $pkg in /*) ;; *) here; pkg=$cwd/$pkg ;; esac
case $rest in "" | /*) ;; *) here; rest=$cwd/$rest ;; esac

# What the working directory turned out to be decides, not the name that led there.
cd -P -- "$scratch_parent" 2>/dev/null || fail 3 "cannot enter the scratch folder"
set -- $(/usr/bin/stat -c "%u %a %F" .)
[ "$#" -eq 3 ] && [ "$1" = "$uid" ] && [ "$3" = directory ] || fail 3 "the scratch folder is not private"
case $2 in *00) ;; *) fail 3 "the scratch folder is not private" ;; esac

[ -f "$anchors" ] && [ -r "$anchors" ] || fail 3 "cannot read the trust anchors"
for part in "$pkg" ${rest:+"$rest"}; do
  [ -f "$part" ] && [ ! -L "$part" ] || fail 2 "not a Debian package: not a regular file"
  [ -r "$part" ] || fail 3 "cannot read the package"
done

head_size=$(/usr/bin/stat -c %s -- "$pkg") || fail 3 "cannot read the package size"
size=$head_size
if [ -n "$rest" ]; then
  rest_size=$(/usr/bin/stat -c %s -- "$rest") || fail 3 "cannot read the package size"
  size=$((head_size + rest_size))
fi

# Bytes of the package as two-digit hexadecimal words.
hex() {
  /usr/bin/od -A n -v -t x1 -j "$1" -N "$2" -- "$pkg" ${rest:+"$rest"}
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

tmp=$(/bin/mktemp -d ./lumora-check.XXXXXXXXXX) || fail 3 "cannot create a private directory"
cleanup() {
  /bin/rm -rf -- "$tmp"
}
trap cleanup EXIT
trap "exit 3" HUP INT TERM

if [ -z "$rest" ]; then
  sig_file=$pkg sig_skip=$((sig_off + 60))
elif [ "$sig_off" -eq "$head_size" ]; then
  sig_file=$rest sig_skip=60
else
  fail 3 "the package is not split at its signature member"
fi
/bin/dd if="$sig_file" of="$tmp/signature.der" bs=65536 skip="$sig_skip" count="$sig_size" \
  iflag=skip_bytes,count_bytes status=none || fail 3 "cannot read the signature member"
[ "$(/usr/bin/stat -c %s -- "$tmp/signature.der")" -eq "$sig_size" ] || fail 3 "the package changed during the check"

verify() {
  /usr/bin/openssl cms -verify -binary -inform DER -purpose any -no-CApath -no-CAstore \
    -CAfile "$anchors" -in "$tmp/signature.der" -content "$1" -out /dev/null \
    -signer "$tmp/signer.pem" -certsout "$tmp/certs.pem" 2>"$tmp/errors"
}

# The signed part: read in place when the package was split right before its signature
# member, else streamed.
if [ -n "$rest" ]; then
  verify "$pkg"
else
  /bin/dd if="$pkg" bs=1048576 count="$sig_off" iflag=count_bytes status=none | verify /dev/stdin
fi
status=$?

if [ "$status" -ne 0 ]; then
  if /bin/grep -q -e "certificate verify error" -e "signer certificate not found" -- "$tmp/errors"; then
    fail 1 "untrusted signer"
  fi
  fail 1 "bad signature"
fi
# openssl checks the given content even against a signature that carries its own; this one
# must not. Without the content, only a signature with content inside gets through.
if /usr/bin/openssl cms -verify -nosigs -noverify -binary -inform DER -in "$tmp/signature.der" \
  -out /dev/null 2>/dev/null; then
  fail 1 "bad signature: signature is not detached"
fi
[ "$(/bin/grep -c -e "-----BEGIN CERTIFICATE-----" -- "$tmp/signer.pem")" = 1 ] ||
  fail 1 "bad signature: not exactly one signer"

/usr/bin/openssl verify -no-CApath -no-CAstore -CAfile "$anchors" -untrusted "$tmp/certs.pem" \
  -purpose any -show_chain -nameopt RFC2253,-esc_msb "$tmp/signer.pem" >"$tmp/chain" 2>"$tmp/errors" ||
  fail 1 "untrusted signer"

# Only a code-signing certificate signs. The extensions as openssl prints them: a header line
# per extension, then its values on indented lines, separated by ", ".
/usr/bin/openssl x509 -in "$tmp/signer.pem" -noout -ext basicConstraints,keyUsage,extendedKeyUsage \
  >"$tmp/usage" 2>/dev/null || fail 3 "cannot read the signer certificate"
ext=
ca=no
key_usage=no
digital_signature=no
code_signing=no
while IFS= read -r line; do
  case $line in
    "X509v3 Basic Constraints:"*) ext=bc ;;
    "X509v3 Key Usage:"*) ext=ku key_usage=yes ;;
    "X509v3 Extended Key Usage:"*) ext=eku ;;
    " "*)
      values=", ${line#"${line%%[! ]*}"}, "
      case $ext in
        bc) case $values in *", CA:TRUE, "*) ca=yes ;; esac ;;
        ku)
          case $values in *", Certificate Sign, "*) ca=yes ;; esac
          case $values in *", Digital Signature, "*) digital_signature=yes ;; esac
          ;;
        eku) case $values in *", Code Signing, "*) code_signing=yes ;; esac ;;
      esac
      ;;
    *) ext= ;;
  esac
done <"$tmp/usage"
[ "$ca" = no ] || fail 1 "untrusted signer: a CA certificate cannot sign"
[ "$code_signing" = yes ] || fail 1 "untrusted signer: no code-signing extended key usage"
[ "$key_usage" = no ] || [ "$digital_signature" = yes ] || fail 1 "untrusted signer: key usage lacks digitalSignature"

while IFS= read -r line; do
  case $line in
    depth=*) line=${line#depth=*: }; printf "%s\n" "${line% (untrusted)}" ;;
  esac
done <"$tmp/chain"
exit 0

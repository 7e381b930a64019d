#!/usr/bin/env bash
# Generates the development PKI into OUTDIR (never committed: private keys live only there).
#   tls-ca.pem / tls-ca.key          TLS trust anchor pinned by development builds
#   server.pem / server.key          127.0.0.1, localhost, *.lumora.test
#   pkg-ca.pem / pkg-ca.key          package-signing anchor
#   signer.pem / signer.key          code-signing certificate, CN "Lumora Demo Signer"
#   other-ca.pem, other-server.*, other-signer.*   an unrelated CA and its leaves, for tests
# Usage: make-dev-pki.sh OUTDIR   (does nothing when OUTDIR/.complete exists)
set -euo pipefail
out=${1:?usage: make-dev-pki.sh OUTDIR}
[ -f "$out/.complete" ] && exit 0
mkdir -p "$out"
cd "$out"
umask 077

days=3650
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

make_ca() { # name cn
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days $days -subj "/O=Lumora Development/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem"
}

make_leaf() { # name ca cn extfile-content
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/O=Lumora Development/CN=$3" -out "$1.csr"
  printf '%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -sha256 -days $days \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

server_ext='basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.lumora.test'
signer_ext='basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning'

make_ca tls-ca "Lumora Development TLS CA"
make_leaf server tls-ca "Lumora Development Server" "$server_ext"
make_ca pkg-ca "Lumora Development Package CA"
make_leaf signer pkg-ca "Lumora Demo Signer" "$signer_ext"
make_ca other-ca "Unrelated Development CA"
make_leaf other-server other-ca "Unrelated Server" "$server_ext"
make_leaf other-signer other-ca "Lumora Demo Signer" "$signer_ext"
chmod 644 ./*.pem
touch .complete

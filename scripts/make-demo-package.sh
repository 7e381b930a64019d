#!/usr/bin/env bash
# Builds the demo package from the files in demo/package and signs it.
# Usage: make-demo-package.sh SOURCE_DIR OUT.deb PKGSIGN CERT.pem KEY.pem
set -euo pipefail
src=${1:?source dir}
out=${2:?output package}
pkgsign=${3:?lumora-pkgsign}
cert=${4:?certificate}
key=${5:?key}

work=$(mktemp -d "${out}.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A checkout's modes depend on its umask; dpkg-deb wants 0755 directories.
cp -R "$src" "$work/root"
find "$work/root" -type d -exec chmod 0755 {} +
find "$work/root" -type f -exec chmod go-w {} +
chmod 0644 "$work/root/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/root" "$work/unsigned.deb" >/dev/null
"$pkgsign" sign --cert "$cert" --key "$key" "$work/unsigned.deb" "$work/signed.deb"
mv "$work/signed.deb" "$out"

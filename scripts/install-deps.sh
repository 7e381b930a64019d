#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and demos with.
# Safe to run again: only missing packages are fetched.
set -euo pipefail

# zlib1g-dev: none of our code uses zlib, but cpp-httplib (the development server) is built with
# it: its header includes zlib.h and its pkg-config file requires zlib's.
packages=(
  build-essential cmake ninja-build pkg-config git openssl ca-certificates
  libcurl4-openssl-dev libssl-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  zlib1g-dev uuid-dev qt6-base-dev qt6-base-private-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev xvfb xauth fonts-wqy-microhei curl tinyproxy-bin
  clang libclang-rt-14-dev
  lintian man-db x11-utils appstream
  at-spi2-core dbus python3-gi gir1.2-atspi-2.0
  pkexec polkitd sudo dbus-daemon passwd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# The main job: builds the downloader and runs it against the local demo services.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${LUMORA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
echo
echo "This build has the engine, the encrypted log and lumora-logcat. The demo services and"
echo "the window arrive with later work; until then there is nothing to download from."

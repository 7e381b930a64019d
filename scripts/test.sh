#!/usr/bin/env bash
# The test command: installs what is missing, builds, makes the Debian packages and runs the
# whole suite through CTest, then the sanitizer builds (AddressSanitizer +
# UndefinedBehaviorSanitizer over the whole suite, ThreadSanitizer over the threaded parts) and a
# short run of every fuzz target.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the plain build and suite only, without the packages, on the
#                             packages already installed (no apt-get)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=no
[ "${1:-}" = "--quick" ] && quick=yes
# A quick run is for a machine that has built before; it never asks apt for anything.
if [ "$quick" = no ]; then bash scripts/install-deps.sh; fi

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
step() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

# configure DIR [options...]: the tests that install run in throwaway copies of this machine,
# so every build keeps the default install root; naming it resets a build folder that an
# earlier version of this script had pointed at a scratch root.
configure() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_WERROR=$werror \
    -DLUMORA_INSTALL_ROOT=/ "$@" >/dev/null
}
# GCC's flow warnings misfire on library code under the sanitizers' instrumentation, so the
# sanitizer builds show warnings without failing on them; the plain build stays strict.

build=${LUMORA_BUILD_DIR:-build}
step "build"
configure "$build"
cmake --build "$build"
if [ "$quick" = yes ]; then
  step "suite, without the packages"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -LE '^package$'
  exit 0
fi

# The package tests of the suite use this build; it is a Release build of its own.
step "Debian packages (build-package/)"
bash scripts/package.sh --build-dir build-package -j "$jobs"

step "suite"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

step "AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite"
configure build-asan -DLUMORA_ASAN=ON -DLUMORA_BUILD_BENCH=OFF -DLUMORA_WERROR=OFF
cmake --build build-asan
# intercept_strndup=0: libxkbcommon-x11 (the Xvfb smoke test's keyboard setup) hands strndup a
# buffer without a terminator; the project itself never calls strndup.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_strndup=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
LSAN_OPTIONS=suppressions="$PWD/tests/sanitizers/lsan.supp":print_suppressions=0 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

step "ThreadSanitizer: controller, pipeline, installer and listener, transports, front end, whole runs"
threaded="test_app test_engine test_install test_transport test_cli test_e2e test_net demo_package"
configure build-tsan -DLUMORA_TSAN=ON -DLUMORA_BUILD_BENCH=OFF -DLUMORA_WERROR=OFF
# shellcheck disable=SC2086
cmake --build build-tsan --target $threaded
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/sanitizers/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L '^(app|engine|install|transport|cli|e2e|net)$'

step "fuzz targets, 30 seconds each"
bash scripts/fuzz.sh 30
step "done"

#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs each one for SECONDS (default 30) from a scratch copy of its committed
# seed corpus, fuzz/corpus/<name>/. The run never writes into the repository: corpora grow and
# findings land in a scratch directory, kept (and named) only when something was found.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 config_parser
#
# Exit status: 0 when every target ran its time and found nothing, 1 when one found something
# or was interrupted, 2 on a usage or build error.
# Targets run one after the other. LUMORA_FUZZ_BUILD_DIR picks another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
[ $# -gt 0 ] && shift
case $seconds in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
build=${LUMORA_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DLUMORA_FUZZ=ON -DLUMORA_WERROR=ON >/dev/null
cmake --build "$build" -j2
build=$(cd "$build" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lumora-fuzz.XXXXXX")
found=0
printf '%-20s %10s %8s %6s %7s  %s\n' target execs exec/s cov corpus result
for target in "${targets[@]}"; do
  program=$build/fuzz/fuzz_$target
  if [ ! -x "$program" ] || [ ! -d "fuzz/corpus/$target" ]; then
    echo "no such fuzz target: $target" >&2
    exit 2
  fi
  work=$scratch/$target
  mkdir -p "$work/corpus" "$work/findings"
  cp -- "fuzz/corpus/$target"/* "$work/corpus/"
  status=0
  # cwd in the scratch directory: libFuzzer writes crash files and merge state next to it.
  (cd "$work" && timeout $((seconds * 2 + 300)) "$program" -max_total_time="$seconds" -timeout=60 \
     -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/findings/" corpus >"$work/log" 2>&1) ||
    status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$work/corpus" -type f | wc -l)
  result=clean
  if [ -n "$(ls -A "$work/findings")" ] || { [ "$status" -ne 0 ] && [ "$status" -ne 72 ]; }; then
    result="FOUND (status $status): $work"
    found=1
  elif [ "$status" -eq 72 ]; then
    # libFuzzer's status for SIGINT or SIGTERM from outside: no finding, but no full run either.
    result="INTERRUPTED: $work"
    found=1
  fi
  printf '%-20s %10s %8s %6s %7s  %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corpus" "$result"
  # A target may report what it reached, on lines of its own.
  grep "^$target fuzz:" "$work/log" | sed 's/^/    /' || true
  if [ "$result" != clean ]; then
    grep -E 'ERROR|SUMMARY' "$work/log" | head -5 | sed 's/^/    /'
  fi
done

if [ "$found" -ne 0 ]; then
  echo "kept for a look: $scratch (logs, inputs under */findings/)"
  exit 1
fi
rm -rf -- "$scratch"

#!/usr/bin/env bash
# Builds the fuzz targets (clang++ with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS from its checked-in
# seed corpus in fuzz/corpus/<target>.
#
#   fuzz/run.sh [SECONDS [BUILD_DIR [TARGET...]]]
#
# SECONDS defaults to 30, BUILD_DIR to build-fuzz, the targets to all four
# (text_rows, ini_lookup, utf8_load, report_merge). The inputs a run finds go to
# BUILD_DIR/corpus/<target> and are kept for the next run. An input that makes
# a target fail is saved as BUILD_DIR/findings/<target>-crash-... and the
# script ends with status 1 after the remaining targets have run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build=${2:-build-fuzz}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(text_rows ini_lookup utf8_load report_merge)

CC=clang CXX=clang++ cmake -S . -B "$build" -DWENDREL_FUZZ=ON -DWENDREL_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

# The UTF-8 and report targets write each input to a file: keep that in memory where possible.
scratch=$(mktemp -d "$([ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/wendrel-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$build/findings"
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  log="$build/findings/$target.log"
  echo "fuzz: $target for $seconds s"
  status=0
  TMPDIR=$scratch "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  corpus=$(ls "$build/corpus/$target" | wc -l)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $target: ${runs:-?} inputs in $seconds s, $corpus in its corpus, no finding"
  else
    echo "fuzz: $target FAILED (status $status); the end of its log:"
    tail -n 40 "$log"
    failed+=("$target")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: findings in ${failed[*]}; see $build/findings/"; exit 1; }

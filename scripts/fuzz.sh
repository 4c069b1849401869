#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 60) seconds, in the build folder FUZZ_BUILD (default build-fuzz),
# FUZZ_JOBS (default 1) of them at a time:
#
#   scripts/fuzz.sh                 build every target of fuzz/ and run each
#   scripts/fuzz.sh run TARGET...   run the given targets, already built
#
# A build folder that is already configured keeps its configuration, so the
# sanitizer tree of scripts/test.sh (tests and fuzz targets in one) serves
# as FUZZ_BUILD too; a new one is configured for the fuzz targets alone.
#
# Corpora are kept in <build folder>/corpus/<target>, each run's output in
# <build folder>/logs/<target>.log. A target that fails (a crash, a
# sanitizer report, a leak, an input that runs too long) fails the script
# once every target has run; the input that did it is kept as
# <build folder>/findings/<target>/<kind>-<sha1> and its path printed, so
# "<target> <that file>" shows the fault again.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "FUZZ_JOBS must be a number from 1 up, not '$jobs'" >&2
  exit 2
fi
build=${FUZZ_BUILD:-build-fuzz}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
export UBSAN_OPTIONS="print_stacktrace=1"

# Runs one target over its corpus. Its status is the target's: on a failure
# the end of the output is shown and the kept input named.
run_target() {
  local target=$1
  local name corpus findings log status=0 reproducer
  local dictionary=()
  name=$(basename "$target")
  # A target's dictionary of tokens, when it has one, steers its mutations.
  [ -f "$root/fuzz/$name.dict" ] && dictionary=(-dict="$root/fuzz/$name.dict")
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  log=$build/logs/$name.log
  mkdir -p "$corpus" "$findings" "$build/logs" || return
  echo "-- $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" "${dictionary[@]}" "$corpus" \
    >"$log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log"
  [ "$status" -eq 0 ] && return 0
  tail -n 40 "$log"
  reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  if [ -n "$reproducer" ]; then
    echo "$name found a fault (exit status $status); reproducer: $reproducer"
  else
    echo "$name failed (exit status $status) and kept no input; its output: $log"
  fi
  return "$status"
}

targets=()
case ${1:-} in
  run)
    shift
    targets=("$@")
    ;;
  "")
    if [ ! -f "$build/CMakeCache.txt" ]; then
      CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DSENTAUR_FUZZ=ON \
        -DSENTAUR_TESTS=OFF -DSENTAUR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    # The targets, and the staged database the parser's corpus starts from.
    cmake --build "$build" --target fuzz_targets e7sigs
    shopt -s nullglob
    targets=("$build"/fuzz/*_fuzz)
    # The database parser starts from the database the build made.
    mkdir -p "$build/corpus/vdb_fuzz"
    cp "$build/stage/quorvae7/e7sigs.vdb" "$build/corpus/vdb_fuzz/"
    ;;
esac
if [ ${#targets[@]} -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [run TARGET...]" >&2
  exit 2
fi

# Each target's report goes to a file of its own while the targets run, and
# the reports are shown in the targets' order once all have ended.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
for index in "${!targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    status=0
    run_target "${targets[$index]}" >"$reports/$index" 2>&1 || status=$?
    echo "$status" >"$reports/$index.status"
  ) &
done
wait
failed=()
for index in "${!targets[@]}"; do
  cat "$reports/$index"
  [ "$(cat "$reports/$index.status" 2>/dev/null)" = 0 ] || failed+=("$(basename "${targets[$index]}")")
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi

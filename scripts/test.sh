#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# the tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, and a short run of every fuzz
# target.
#
# Most tests spend their time waiting (for a child, a signal, a time-out),
# not computing, so each test pass runs in the background while the next
# tree compiles at a lower priority: the normal tests beside the sanitizer
# tree, the sanitizer tests beside the ThreadSanitizer tree, the
# ThreadSanitizer runs beside the fuzz targets. One clang tree with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
# serves both the sanitizer tests and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps

werror=OFF
[ "${CI:-}" = true ] && werror=ON

# A stage in the background, its output kept in a file until it has ended.
background_pid=
background_log=
start_background() {
  background_log=$1
  shift
  "$@" >"$background_log" 2>&1 &
  background_pid=$!
}
# Shows the background stage's output; its status is the stage's.
finish_background() {
  local status=0
  wait "$background_pid" || status=$?
  background_pid=
  cat "$background_log"
  return "$status"
}
trap '[ -z "$background_pid" ] || kill "$background_pid" 2>/dev/null' EXIT

# Four at a time on two cores: many tests spend their time waiting, not
# computing.
run_tests() { (cd "$1" && ctest --output-on-failure -j4); }

echo "== build"
cmake -S . -B build -G Ninja -DSENTAUR_WERROR=$werror
cmake --build build

echo "== tests, while the sanitizer tree builds"
start_background build/test-output.log run_tests build
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DSENTAUR_WERROR=$werror \
  -DSENTAUR_SANITIZE=ON -DSENTAUR_FUZZ=ON -DSENTAUR_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
nice -n 10 cmake --build build-asan
finish_background

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer, while the ThreadSanitizer tree builds"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
start_background build-asan/test-output.log run_tests build-asan
cmake -S . -B build-tsan -G Ninja -DSENTAUR_WERROR=$werror -DSENTAUR_TSAN=ON \
  -DSENTAUR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
tsan_runs=(
  "engine_tests:EngineRef.*:CurrentEngine.*:ReferenceEngineTest.ScansOnManyThreadsWhileTheDatabaseIsReloaded"
  "frontend_tests:WorkerPoolTest.*:EventLoopTest.*:ConnectionTableTest.*:ClamdServerTest.*:HttpServerTest.*"
  "log_tests:LogLoadTest.*"
  "threads_tests:WorkThreadTest.*:TrimCycleTest.*:-WorkThreadTest.BodyIgnoringTheStopEventInASleep*"
  # The instrumented program serving while it is reloaded under load (a
  # shorter form); a race it reports makes its exit status non-zero.
  "core_tests:ServeLoadTest.ReloadUnderLoad*"
)
nice -n 10 cmake --build build-tsan --target "${tsan_runs[@]%%:*}"
finish_background

echo "== concurrency tests under ThreadSanitizer, beside a short run of every fuzz target"
# The fuzz targets run for a fixed time each, at a lower priority: they
# take what the concurrency tests leave.
start_background build-asan/fuzz-output.log \
  env FUZZ_BUILD=build-asan FUZZ_SECONDS="${FUZZ_SECONDS:-5}" nice -n 10 ./scripts/fuzz.sh
for run in "${tsan_runs[@]}"; do
  "build-tsan/tests/${run%%:*}" --gtest_filter="${run#*:}"
done
echo "== fuzz targets (short run)"
finish_background

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# the tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, and a short run of every fuzz
# target.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps

werror=OFF
[ "${CI:-}" = true ] && werror=ON

echo "== build"
cmake -S . -B build -G Ninja -DSENTAUR_WERROR=$werror
cmake --build build
echo "== tests"
# Four at a time on two cores: many tests spend their time waiting (for a
# stop's time-out, a watchdog, a child), not computing.
(cd build && ctest --output-on-failure -j4)

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DSENTAUR_WERROR=$werror -DSENTAUR_SANITIZE=ON \
  -DSENTAUR_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j4)

echo "== concurrency tests under ThreadSanitizer"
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
for run in "${tsan_runs[@]}"; do
  binary=${run%%:*}
  cmake --build build-tsan --target "$binary"
  "build-tsan/tests/$binary" --gtest_filter="${run#*:}"
done

echo "== fuzz targets (short run)"
FUZZ_SECONDS=${FUZZ_SECONDS:-5} ./scripts/fuzz.sh

#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every one of them. Each benchmark
# compares our code with a baseline in the same run; read the ratios, not
# the absolute times (the machines are shared).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSENTAUR_TESTS=OFF
cmake --build build-bench

results=build-bench/results
rm -rf "$results"
mkdir -p "$results"
shopt -s nullglob
for bench in build-bench/bench/*_bench; do
  name=$(basename "$bench")
  echo "== $name"
  # Repetitions of the cases run in random order, so that a slow spell of
  # the machine, or the files a case leaves behind, do not fall on one side
  # of a comparison only.
  "$bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@"
done

echo
./scripts/bench_table.py "$results"

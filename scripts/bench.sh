#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every one of them. Each benchmark
# compares our code with a baseline in the same run; read the ratios, not
# the absolute times (the machines are shared).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps

# The peers the serving benchmarks start and compare with; only the
# benchmarks need them. The benchmarks start their own instances on free
# ports, so the packages' own services are kept from starting while they
# are installed (a policy-rc.d for the time of the installation, when the
# system has none).
bench_packages=(clamav-daemon nginx wrk)
missing=()
for p in "${bench_packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    trap '$sudo rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
  fi
  export DEBIAN_FRONTEND=noninteractive
  { $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; } ||
    echo "bench: ${missing[*]} not installed; the comparisons with them are skipped"
  if [ "$(trap -p EXIT)" != "" ]; then
    $sudo rm -f "$policy"
    trap - EXIT
  fi
fi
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

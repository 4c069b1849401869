#!/usr/bin/env bash
# Installs what is missing, builds the staged tree and runs the program from it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps
cmake -S . -B build -G Ninja
cmake --build build --target sentaur

echo "== build/stage/bin/sentaur"
status=0
build/stage/bin/sentaur || status=$?
echo "== exit status $status"

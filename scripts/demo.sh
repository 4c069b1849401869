#!/usr/bin/env bash
# Installs what is missing, builds the staged tree (the program, the
# reference engine with its signature database and the sample configuration)
# and runs the program from it: a foreground run, then the version query.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps
cmake -S . -B build -G Ninja
cmake --build build --target sentaur e7engine e7sigs stage_conf

stage=build/stage

run() {
  echo "== $stage/bin/sentaur $*"
  local status=0
  "$stage/bin/sentaur" "$@" || status=$?
  echo "== exit status $status"
  echo
}

# The sample configuration asks for the HTTP port, which this build cannot
# serve: the run starts the engine, reports "Epoll not supported :(", shuts
# down and ends with status 3.
run -run

echo "== $stage/log/ after the run"
ls -l "$stage/log/"
echo "== last lines of $stage/log/splogfile.log"
tail -n 6 "$stage/log/splogfile.log"
echo

run -version

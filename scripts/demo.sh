#!/usr/bin/env bash
# Installs what is missing, builds the staged tree (the program, the
# reference engine with its signature database and the sample configuration)
# and runs the program from it: a foreground run that serves scan requests,
# scanned with clamdscan and curl and stopped with SIGTERM, then the version
# query.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps
cmake -S . -B build -G Ninja
cmake --build build --target sentaur e7engine e7sigs stage_conf

stage=build/stage
work=$(mktemp -d)
server=0
cleanup() {
  [ "$server" -eq 0 ] || kill -KILL "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

run() {
  echo "== $stage/bin/sentaur $*"
  local status=0
  "$stage/bin/sentaur" "$@" || status=$?
  echo "== exit status $status"
  echo
}

# The antivirus test file, and a clean one.
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-' 'ANTIVIRUS-TEST-FILE!$H+H*' > "$work/test-file.com"
echo "nothing to see here" > "$work/clean.txt"
printf 'TCPSocket 3310\nTCPAddr 127.0.0.1\n' > "$work/clamd.conf"

# The sample configuration serves the clamd protocol on 127.0.0.1:3310 and
# HTTP on 127.0.0.1:8080 until the run is stopped.
echo "== $stage/bin/sentaur -run (in the background)"
"$stage/bin/sentaur" -run &
server=$!
for _ in $(seq 100); do
  curl -fs http://127.0.0.1:8080/health > /dev/null 2>&1 && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.2
done
echo

scan() {
  echo "== $*"
  local status=0
  "$@" || status=$?
  echo "== exit status $status"
  echo
}
scan clamdscan --config-file="$work/clamd.conf" --no-summary --stream "$work/test-file.com" "$work/clean.txt"
scan curl -s -w '\n' --data-binary @"$work/test-file.com" http://127.0.0.1:8080/scan
scan curl -s -w '\n' --data-binary @"$work/clean.txt" http://127.0.0.1:8080/scan
scan curl -s -w '\n' http://127.0.0.1:8080/version

echo "== SIGTERM to the run"
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=0
echo "== exit status $status"
echo

echo "== $stage/log/ after the run"
ls -l "$stage/log/"
echo "== last lines of $stage/log/splogfile.log"
tail -n 8 "$stage/log/splogfile.log"
echo "== the scan log $stage/log/sentaur.log"
tail -n 8 "$stage/log/sentaur.log"
echo

run -version

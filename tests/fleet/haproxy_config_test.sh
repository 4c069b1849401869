#!/usr/bin/env bash
# The shipped HAProxy configuration is one HAProxy accepts, and it checks
# the hosts on the ports sentaur's own sample configuration uses.
#
# Usage: haproxy_config_test.sh SOURCE_DIR
# Exits 0 when it passes, 77 (skipped) without haproxy, 1 on a failure.
set -euo pipefail

source=$1
config=$source/packaging/haproxy/sentaur.cfg

command -v haproxy >/dev/null || { echo "haproxy is not installed: skipped"; exit 77; }

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# haproxy -c checks the syntax and every keyword (an unknown one fails).
haproxy -c -q -f "$config" || fail "haproxy refuses $config"

# The servers are checked on the ports the hosts serve on.
grep -Eq '^ *server .*:3310 check' "$config" || fail "no clamd-protocol server on port 3310"
grep -Eq '^ *server .*:8080 check' "$config" || fail "no HTTP server on port 8080"
grep -Eq 'agent-check agent-port 3311' "$config" || fail "no agent check on port 3311"
grep -Eq '"clam_port": 3310' "$source/conf/sentaur.json" || fail "the sample configuration's clam_port is not 3310"
grep -Eq '"port": 8080' "$source/conf/sentaur.json" || fail "the sample configuration's port is not 8080"
echo "ok"

#!/usr/bin/env bash
# The run step of scripts/fuzz.sh on two small targets built here: one that
# never fails, and one that crashes on one input, which its corpus holds.
# The first run passes; a run that includes the second fails, names the
# input that crashed it, and leaves that file in place for a rerun.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/fuzz.sh
if ! command -v clang++ >/dev/null; then
  echo "clang++ is not installed: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $1"
  exit 1
}

clang++ -g -fsanitize=fuzzer -o "$work/faultless_fuzz" "$here/crash_on_one_input.cc"
clang++ -g -fsanitize=fuzzer -DCRASH_ON_INPUT -o "$work/crashing_fuzz" "$here/crash_on_one_input.cc"
export FUZZ_BUILD=$work/build FUZZ_SECONDS=1
mkdir -p "$FUZZ_BUILD/corpus/crashing_fuzz"
printf 'sentaur-fault' >"$FUZZ_BUILD/corpus/crashing_fuzz/seed"

output=$("$script" run "$work/faultless_fuzz" 2>&1) || fail "a target without faults failed the run:
$output"

status=0
output=$("$script" run "$work/crashing_fuzz" "$work/faultless_fuzz" 2>&1) || status=$?
echo "$output"
[ "$status" -ne 0 ] || fail "the run of a crashing target passed"
grep -q -- '-- faultless_fuzz' <<<"$output" || fail "the targets after the crashing one did not run"
reproducer=$(sed -n 's/^crashing_fuzz found a fault .*; reproducer: //p' <<<"$output")
[ -n "$reproducer" ] || fail "no reproducer named"
case $reproducer in
  "$FUZZ_BUILD"/findings/crashing_fuzz/crash-*) ;;
  *) fail "the reproducer $reproducer is not kept in $FUZZ_BUILD/findings/crashing_fuzz" ;;
esac
[ -f "$reproducer" ] || fail "the reproducer $reproducer was not kept"
[ "$(cat "$reproducer")" = sentaur-fault ] || fail "the reproducer holds another input"
if "$work/crashing_fuzz" "$reproducer" >/dev/null 2>&1; then
  fail "the reproducer does not crash the target again"
fi
echo "fuzz.sh run: a finding fails the run and its reproducer is kept"

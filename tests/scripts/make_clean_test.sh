#!/usr/bin/env bash
# "make clean" removes every build folder: build/ and each build-<name>/
# that the scripts or the Makefile name. It runs the Makefile's clean rule
# in a scratch folder holding those folders.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$root/Makefile" "$work/"
mapfile -t folders < <(grep -ohE '\bbuild-[a-z]+\b' "$root"/scripts/*.sh "$root/Makefile" | sort -u)
folders+=(build)
for folder in "${folders[@]}"; do
  mkdir -p "$work/$folder/tests"
  touch "$work/$folder/tests/output"
done
make -s -C "$work" clean

left=()
for folder in "${folders[@]}"; do
  [ -e "$work/$folder" ] && left+=("$folder")
done
if [ ${#left[@]} -ne 0 ]; then
  echo "FAILED: make clean left ${left[*]}"
  exit 1
fi
echo "make clean removed ${folders[*]}"

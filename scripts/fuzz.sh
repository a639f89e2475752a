#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds, starting from its
# checked-in seed corpus (tests/fuzz/corpus/<target>) when there is one.
set -euo pipefail
seconds=${1:-10}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/fuzz/fuzz"
work="$top/build/fuzz/corpus"
passed=0; failed=0
shopt -s nullglob
for target in "$bin"/*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$work/$name"
  seeds=()
  [ -d "$top/tests/fuzz/corpus/$name" ] && seeds=("$top/tests/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  if "$target" -max_total_time="$seconds" -print_final_stats=0 \
      -artifact_prefix="$work/$name-" "$work/$name" "${seeds[@]}" \
      >"$work/$name.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz: $name FAILED; see $work/$name.log" >&2
    tail -n 40 "$work/$name.log" >&2
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds (FUZZ_JOBS at a
# time, default: the number of cores), each from its checked-in seed corpus
# (tests/fuzz/corpus/<target>) and the corpus it grew before
# (build/fuzz/corpus/<target>). Prints and writes build/fuzz/summary.txt:
# per target, the inputs run, their rate, the coverage (edges and features),
# the corpus and the peak memory. A crash, a leak, a sanitizer report, an
# input that runs out of memory or time fails the run; its input is kept as
# build/fuzz/corpus/<target>-crash-... (or leak-, oom-, timeout-).
# FUZZ_TARGETS="fuzz_node_* fuzz_rpl_control" runs only the targets whose
# names match one of those patterns.
set -euo pipefail
seconds=${1:-10}
jobs=${FUZZ_JOBS:-$(nproc)}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/fuzz/fuzz"
work="$top/build/fuzz/corpus"
summary="$top/build/fuzz/summary.txt"
shopt -s nullglob

run_one() {
  local target=$1 name
  name=$(basename "$target")
  mkdir -p "$work/$name"
  local seeds=()
  [ -d "$top/tests/fuzz/corpus/$name" ] && seeds=("$top/tests/fuzz/corpus/$name")
  local status=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/$name-" "$work/$name" "${seeds[@]}" \
      >"$work/$name.log" 2>&1 || status=$?
  # The last status line: "#<runs> DONE cov: <edges> ft: <features> corp: <n>/<size> ... rss: <MB>"
  local last runs cov ft corp rss rate
  last=$(grep -E '^#[0-9]+' "$work/$name.log" | tail -n 1 || true)
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$work/$name.log" | tail -n 1)
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$work/$name.log" | tail -n 1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+\/[0-9]+[a-zA-Z]*).*/\1/p' <<<"$last")
  rss=$(sed -nE 's/.* rss: ([0-9]+Mb).*/\1/p' <<<"$last")
  local result=passed
  [ "$status" -eq 0 ] || result=FAILED
  printf '%-24s %-7s %12s %9s %7s %7s %12s %7s\n' "$name" "$result" "${runs:-?}" "${rate:-?}" \
      "${cov:-?}" "${ft:-?}" "${corp:-?}" "${rss:-?}" >"$work/$name.summary"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name FAILED; see $work/$name.log" >&2
    tail -n 40 "$work/$name.log" >&2
  else
    echo "fuzz: $name done: ${runs:-?} inputs, coverage ${cov:-?} edges"
  fi
  return "$status"
}

targets=()
read -ra patterns <<<"${FUZZ_TARGETS:-}"
for target in "$bin"/*; do
  [ -x "$target" ] || continue
  if [ "${#patterns[@]}" -gt 0 ]; then
    wanted=0
    for pattern in "${patterns[@]}"; do
      # shellcheck disable=SC2053
      [[ $(basename "$target") == $pattern ]] && wanted=1
    done
    [ "$wanted" = 1 ] || continue
  fi
  targets+=("$target")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets${FUZZ_TARGETS:+ matching $FUZZ_TARGETS} in $bin (make fuzz-build)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
  echo "fuzz: $(basename "$target") for ${seconds}s"
  run_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done

{
  printf '%-24s %-7s %12s %9s %7s %7s %12s %7s\n' target result inputs inputs/s edges features corpus rss
  for target in "${targets[@]}"; do
    cat "$work/$(basename "$target").summary"
  done
} >"$summary"
cat "$summary"
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed (${seconds}s each; $summary)"
[ "$failed" -eq 0 ]

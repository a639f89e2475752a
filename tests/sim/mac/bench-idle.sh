#!/usr/bin/env bash
# Idle duty cycling in the simulator: N nodes of the MAC test image within
# range of their neighbours, nothing to send. Prints the virtual/wall ratio of
# the run and the nodes' mean radio duty cycle.
#   tests/sim/mac/bench-idle.sh [NODES...]    (default: 25 100)
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
sim="$top/build/host/sim/rpl-sim"
seconds=${BENCH_SECONDS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for n in "${@:-25 100}"; do
  for count in $n; do
    cat >"$work/idle-$count.toml" <<TOML
duration = $((seconds + 1))
seed = 1
[radio]
model = "unit-disk"
range_m = 15
[[node]]
image = "mac-test"
id = 1
count = $count
position = [0.0, 0.0]
spacing = [3.0, 0.0]
TOML
    summary=$("$sim" run "$work/idle-$count.toml" --out "$work/out-$count" 2>&1 | tail -n 1)
    duty=$(awk -F, 'NR > 1 { s += $10; n++ } END { printf "%.4f", s / n }' "$work/out-$count/energy.csv")
    echo "idle duty cycling, $count nodes, ${seconds} s after boot: $summary"
    echo "  mean radio duty cycle over the run (1 s of boot included): $duty"
  done
done

#!/usr/bin/env bash
# Simulator speed: 100 idle nodes for one virtual hour on one core (the
# board-only image, then the kernel image without duty cycling); prints the
# ratio of virtual to wall time. A second figure runs the kernel test
# image (the whole firmware: kernel, radio duty cycling on the simulated
# radio) for a shorter time, BENCH_KERNEL_SECONDS (0 skips it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sim="$top/build/host/sim/rpl-sim"
nodes=${BENCH_NODES:-100}
seconds=${BENCH_SECONDS:-3600}
kernel_seconds=${BENCH_KERNEL_SECONDS:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() { # image, virtual seconds
  cat >"$work/$1.toml" <<EOT
duration = $2
[[node]]
image = "$1"
id = 1
count = $nodes
EOT
  local out
  out=$(taskset -c 0 "$sim" run "$work/$1.toml" --out "$work/out-$1" --quiet)
  # "rpl-sim: N nodes, V s virtual in W s (Rx real time), ..."
  local wall ratio
  wall=$(sed -n 's/.* virtual in \([0-9.]*\) s .*/\1/p' <<<"$out")
  ratio=$(sed -n 's/.*(\([0-9]*\)x real time).*/\1/p' <<<"$out")
  echo "bench: $nodes idle nodes of $1, $2 s virtual in $wall s wall: ${ratio}x real time"
}

run board-test "$seconds"
# The kernel with its system tick and timers, no radio duty cycling.
run kernel-idle "$seconds"
if [ "$kernel_seconds" != 0 ]; then
  run kernel-test "$kernel_seconds"
fi

# Benchmarks built as programs (build/host/bench/*), each printing its figures.
for b in "$top"/build/host/bench/*; do
  if [ -x "$b" ]; then
    "$b"
  fi
done

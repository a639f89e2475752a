#!/usr/bin/env bash
# Simulator speed on one core (taskset): for each network, the ratio of
# virtual to wall time and the memory per simulated node (the process's
# peak proportional set size, which counts shared code once, divided by the
# number of nodes). Then the benchmark programs in build/host/bench.
#
#   scripts/bench.sh            every figure
#   BENCH_ONLY=idle scripts/bench.sh   only the runs whose name has "idle"
#   BENCH_CPU=3                 the core to run on (default 0)
#   BENCH_SCALE=0.2             shorter runs (virtual durations times this)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sim=${BENCH_SIM:-$top/build/host/sim/rpl-sim}
images=${BENCH_IMAGES:-$top/build/host/images}
cpu=${BENCH_CPU:-0}
scale=${BENCH_SCALE:-1}
only=${BENCH_ONLY:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Nodes on a grid 2 m apart, 20 to a row: each hears its neighbours (the
# default builds reach about 3 m).
grid() { # image count [first id]
  local image=$1 count=$2 id=${3:-1} row=0 n
  while [ "$count" -gt 0 ]; do
    n=$((count < 20 ? count : 20))
    printf '[[node]]\nimage = "%s"\nid = %d\ncount = %d\nposition = [0.0, %d.0]\nspacing = [2.0, 0.0]\n' \
      "$image" "$id" "$n" $((2 * row))
    id=$((id + n)) count=$((count - n)) row=$((row + 1))
  done
}

duration() { awk -v s="$1" -v k="$scale" 'BEGIN { d = s * k; printf "%g", d < 1 ? 1 : d }'; }

# Runs a scenario file on one core; prints its line.
run() { # name nodes scenario-file [rpl-sim options]
  local name=$1 nodes=$2 file=$3 out pid peak=0 pss line wall ratio
  shift 3
  case $name in *"$only"*) ;; *) return 0 ;; esac
  taskset -c "$cpu" "$sim" run "$file" --out "$work/out" --images "$images" --quiet "$@" >"$work/summary" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    if [ -n "$pss" ] && [ "$pss" -gt "$peak" ]; then peak=$pss; fi
    sleep 0.1
  done
  wait "$pid"
  line=$(cat "$work/summary")
  # "rpl-sim: N nodes, V s virtual in W s (Rx real time), ..."
  wall=$(sed -n 's/.* virtual in \([0-9.]*\) s .*/\1/p' <<<"$line")
  virt=$(sed -n 's/.*nodes, \([0-9.]*\) s virtual.*/\1/p' <<<"$line")
  ratio=$(awk -v v="$virt" -v w="$wall" 'BEGIN { printf(w > 0 ? "%.1f" : "-", v / w) }')
  printf 'bench: %-34s %5d nodes, %6.0f s virtual in %7.2f s wall: %8sx real time, %5.0f KiB per node\n' \
    "$name" "$nodes" "$virt" "$wall" "$ratio" "$(awk -v p="$peak" -v n="$nodes" 'BEGIN { print p / n }')"
  rm -rf "$work/out"
}

# Idle duty-cycled nodes: the kernel test image (event kernel, timers, the
# whole network stack and duty-cycled radio), no traffic.
for sized in 1:3600 25:240 100:60 400:20; do
  n=${sized%%:*}
  f=$work/idle-$n.toml
  { echo "duration = $(duration "${sized##*:}")"; grid kernel-test "$n"; } >"$f"
  run "idle duty-cycled" "$n" "$f"
done

# 100 duty-cycled nodes with traffic: the link-layer test image, every node
# sending a 40-byte unicast to its neighbour along the row every 2 s.
f=$work/traffic.toml
d=$(duration 60)
{
  echo "duration = $d"
  grid mac-test 100
  awk -v d="$d" 'BEGIN {
    for (i = 1; i <= 100; ++i) {
      to = (i % 20 == 0) ? i - 1 : i + 1
      for (t = 1 + 0.0197 * i; t < d; t += 2)
        printf "[[action]]\nat = %.4f\nnode = %d\ntype = \"console\"\ntext = \"u %d 40\\n\"\n", t, i, to
    }
  }'
} >"$f"
run "duty-cycled with traffic" 100 "$f"

# The experiment's grid (25 nodes, lossy links) in each configuration.
for config in uid restore baseline legacy; do
  run "grid $config" 25 "$top/scenarios/grid.toml" --config "$config" --duration "$(duration 300)"
done

# Board-level and kernel-level nodes without a radio that does anything.
for image in board-test kernel-idle; do
  f=$work/$image.toml
  { echo "duration = $(duration 600)"; grid "$image" 1000; } >"$f"
  run "idle $image" 1000 "$f"
done

# Benchmark programs (build/host/bench/*), each printing its figures.
if [ -z "$only" ]; then
  for b in "$top"/build/host/bench/*; do
    if [ -x "$b" ]; then
      taskset -c "$cpu" "$b"
    fi
  done
fi

#!/usr/bin/env bash
# Checks that two builds of the simulator produce the same outputs, byte for
# byte: for work on speed, which must not change what any run produces.
# Runs a set of scenarios that between them use every output and every kind
# of action with each build, then compares every file but run.json (which
# names the build).
#
#   scripts/same-output.sh BUILD_A BUILD_B      e.g. ../main/build/host build/host
#   SAME_OUTPUT_DIR=DIR                          where the runs go (default: a
#                                                temporary directory, removed)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_A BUILD_B (each a build/host directory)" >&2
  exit 2
fi
for b in "$1" "$2"; do
  if [ ! -x "$b/sim/rpl-sim" ] || [ ! -d "$b/images" ]; then
    echo "$b: no sim/rpl-sim and images/ there (build it first)" >&2
    exit 2
  fi
done
if [ -n "${SAME_OUTPUT_DIR:-}" ]; then
  work=$SAME_OUTPUT_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# 100 idle duty-cycled nodes, 2 m apart.
idle=$work/idle-100.toml
{
  echo "duration = 5"
  for r in 0 1 2 3 4; do
    printf '[[node]]\nimage = "kernel-test"\nid = %d\ncount = 20\nposition = [0.0, %d.0]\nspacing = [2.0, 0.0]\n' \
      $((1 + 20 * r)) $((2 * r))
  done
} >"$idle"
# The grid with a reboot with the restore marker, a power-off and -on, a
# flash write from outside and a power cycle of every node.
actions=$work/grid-actions.toml
{
  sed -e 's/^duration = .*/duration = 40/' "$top/scenarios/grid.toml"
  printf '[[action]]\nat = 12\nnode = 7\ntype = "reboot"\nrestore = true\n'
  printf '[[action]]\nat = 15\nnode = 12\ntype = "power_off"\n'
  printf '[[action]]\nat = 18\nnode = 12\ntype = "power_on"\n'
  printf '[[action]]\nat = 20\nnode = 11\ntype = "flash"\noffset = 0x20000\nbytes = [0x00, 0x12]\n'
  printf '[[action]]\nat = 25\ntype = "power_cycle"\noff_s = 2\nrestore = true\n'
} >"$actions"

runs=(
  "demo|$top/scenarios/demo.toml|--duration 30 --leds --radio-log"
  "lossy|$top/scenarios/lossy-links.toml|--duration 20 --capture-at 2"
  "grid-uid|$top/scenarios/grid.toml|--duration 40 --config uid"
  "grid-restore|$top/scenarios/grid.toml|--duration 40 --config restore"
  "grid-baseline|$top/scenarios/grid.toml|--duration 40 --config baseline --radio-log"
  "grid-legacy|$top/scenarios/grid.toml|--duration 40 --config legacy"
  "grid-actions-restore|$actions|--config restore --leds"
  "grid-actions-uid|$actions|--config uid"
  "rpl-grid|$top/scenarios/rpl-grid.toml|--duration 30"
  "idle-100|$idle|--radio-log"
)

failed=0
for side in a b; do
  build=$1
  [ "$side" = b ] && build=$2
  echo "same-output: ${#runs[@]} runs with $build"
  pids=()
  for r in "${runs[@]}"; do
    IFS='|' read -r name file opts <<<"$r"
    # shellcheck disable=SC2086
    "$build/sim/rpl-sim" run "$file" --out "$work/$side/$name" --images "$build/images" --quiet $opts \
      >"$work/$side-$name.log" 2>&1 &
    pids+=("$!")
  done
  for p in "${pids[@]}"; do
    wait "$p" || failed=1
  done
done
if [ "$failed" != 0 ]; then
  echo "same-output: a run failed; its log is in $work (set SAME_OUTPUT_DIR to keep it)" >&2
  exit 1
fi

differ=0
files=0
while IFS= read -r f; do
  files=$((files + 1))
  case $f in */run.json) continue ;; esac
  if ! cmp -s "$work/a/$f" "$work/b/$f"; then
    echo "same-output: differs: $f"
    differ=1
  fi
done < <(cd "$work/a" && find . -type f | sort)
if [ "$(cd "$work/b" && find . -type f | wc -l)" != "$files" ]; then
  echo "same-output: the two builds wrote different sets of files"
  differ=1
fi
if [ "$differ" != 0 ]; then
  exit 1
fi
echo "same-output: identical ($files files, run.json aside)"

#!/usr/bin/env bash
# The experiment's grid (scenarios/grid.toml) for ten virtual minutes in the
# baseline and the legacy configuration: delivery (all of it, and once the
# network has settled), latency, delivery and latency by hop count, join
# times, how busy the air was, and the simulator's speed. Each run is
# analysed by tools/rpl-eval; outputs stay in OUT (default out/experiment).
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
sim="$top/build/host/sim/rpl-sim"
out=${OUT:-$top/out/experiment}
seconds=${SECONDS_VIRTUAL:-600}
configs=${CONFIGS:-baseline legacy}
mkdir -p "$out"

for config in $configs; do
  echo "measure: grid, $config, $seconds s virtual" >&2
  "$sim" run "$top/scenarios/grid.toml" --config "$config" --duration "$seconds" \
      --out "$out/$config" --quiet --images "$top/build/host/images" >"$out/$config.sim.txt"
  "$top/tools/rpl-eval" analyze "$out/$config" >"$out/$config.analysis.txt"
  /usr/bin/python3 "$top/tests/sim/apps/measure_experiment.py" "$out/$config" "$out/$config.sim.txt"
done

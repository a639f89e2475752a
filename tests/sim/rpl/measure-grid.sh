#!/usr/bin/env bash
# RPL on the 5 x 5 grid for ten virtual minutes, in the baseline and the legacy
# configuration (the legacy image also on the baseline's 2.5 m layout): when
# every node had joined, when the root had a route to every node (or as many
# as its route table holds), the DIS, DIO and DAO each node sent, and the
# simulator's speed. Outputs stay in OUT (default out/rpl-grid-measure).
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
sim="$top/build/host/sim/rpl-sim"
out=${OUT:-$top/out/rpl-grid-measure}
seconds=${SECONDS_VIRTUAL:-600}
mkdir -p "$out"

run() { # name, scenario file
  local name=$1 file=$2
  echo "measure: $name ($seconds s virtual)" >&2
  local summary
  summary=$("$sim" run "$file" --out "$out/$name" --duration "$seconds" --quiet \
      --images "$top/build/host/images")
  echo "$summary" >"$out/$name/summary.txt"
  /usr/bin/python3 "$top/tests/sim/rpl/measure_grid.py" "$out/$name" "$seconds"
}

run baseline "$top/scenarios/rpl-grid.toml"
run legacy "$top/scenarios/rpl-grid-legacy.toml"
sed 's/"rpl-test"/"rpl-test-legacy"/' "$top/scenarios/rpl-grid.toml" >"$out/legacy-2.5m.toml"
run legacy-2.5m "$out/legacy-2.5m.toml"

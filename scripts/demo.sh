#!/usr/bin/env bash
# The default experiment: the grid of one sink and 24 sources
# (scenarios/grid.toml) in the baseline configuration for a few virtual
# minutes, its analysis (tools/rpl-eval analyze), and a short table of what
# was delivered and where the outputs are.
#   scripts/demo.sh [OUT]   (default out/demo; DEMO_SECONDS virtual seconds, default 180)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-out/demo}
seconds=${DEMO_SECONDS:-180}

echo "demo: scenarios/grid.toml, baseline configuration, $seconds s of virtual time"
"$top/build/host/sim/rpl-sim" run "$top/scenarios/grid.toml" --config baseline \
    --duration "$seconds" --out "$out"
"$top/tools/rpl-eval" analyze "$out" >"$out/analysis.txt"

/usr/bin/python3 - "$out" <<'EOT'
import json, sys
out = sys.argv[1]
s = json.load(open(f"{out}/summary.json"))
d = s["network"]["delivery"]
horizon = s["run"]["horizon_s"]
print()
print(f"  datagrams sent      {d['sent']:>6}   (and {d['tail_excluded']} in the last {horizon:g} s, left out)")
print(f"  datagrams received  {d['received']:>6}")
print(f"  delivery ratio      {100 * d['delivery_ratio']:>8.1f} %")
lat = s["network"]["latency_s"]
if lat["n"]:
    print(f"  latency             {1000 * lat['mean']:>6.0f} ms mean, {1000 * lat['p95']:.0f} ms 95th percentile")
print(f"  outputs             {out}/ (serial.log, radio.pcap, energy.csv, ...; summary.json and tables)")
print(f"  report              make report RUN={out}   (then open {out}/report.html)")
EOT

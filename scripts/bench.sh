#!/usr/bin/env bash
# Runs every benchmark of the host build (build/host/bench/*); each prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
benches=(build/host/bench/*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks built (make build first)" >&2
  exit 1
fi
for b in "${benches[@]}"; do
  echo "== ${b##*/}"
  "$b"
done

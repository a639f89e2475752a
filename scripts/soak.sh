#!/usr/bin/env bash
# Soak: one long run of a scenario in each configuration, side by side, each
# checked by scripts/soak-check. Settings (environment, or make variables of
# the same name):
#
#   SOAK_SCENARIO   the scenario, naming its images rpl-eval-...-${config}
#                   (default: scripts/soak-scenario's for the duration, written
#                   to $SOAK_OUT/soak.toml)
#   SOAK_HOURS      virtual hours per run (default 24; fractions allowed),
#                   or SOAK_DURATION in seconds
#   SOAK_CONFIGS    configurations (default "uid restore baseline legacy")
#   SOAK_SEED       seed (default 1)
#   SOAK_OUT        output directory (default out/soak): <config>/ per run
#   SOAK_SANITIZED  1: the sanitized rpl-sim and images (build/asan, built
#                   here first)
#   SOAK_CHECK_ARGS more options for scripts/soak-check
#   JOBS            runs at a time (default: the number of cores)
#
# Each run directory gets rpl-sim.log (what rpl-sim printed), rpl-sim.status
# (its exit status) and soak-check.txt. Progress is printed every minute.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
scenario=${SOAK_SCENARIO:-}
configs=${SOAK_CONFIGS:-uid restore baseline legacy}
seed=${SOAK_SEED:-1}
out=${SOAK_OUT:-$top/out/soak}
jobs=${JOBS:-$(nproc)}
if [ -n "${SOAK_DURATION:-}" ]; then
  duration=$SOAK_DURATION
else
  duration=$(awk -v h="${SOAK_HOURS:-24}" 'BEGIN { printf "%.6g", h * 3600 }')
fi
build="$top/build/host"
[ "${SOAK_SANITIZED:-0}" = 1 ] && build="$top/build/asan"
sim="$build/sim/rpl-sim"
if [ "${SOAK_SANITIZED:-0}" = 1 ]; then
  images=()
  for config in $configs; do
    images+=("rpl-eval-sink-$config" "rpl-eval-source-$config")
  done
  echo "soak: building the sanitized rpl-sim and images"
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs" --target rpl-sim "${images[@]}" >/dev/null
fi
if [ "${SOAK_SANITIZED:-0}" = 1 ] && [ -x "$sim" ]; then
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
  # Where the leak checker cannot stop threads (no tracing), without it.
  if "$sim" --help 2>&1 >/dev/null | grep -q "LeakSanitizer has encountered a fatal error"; then
    export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
  fi
fi

if [ -z "$scenario" ]; then
  mkdir -p "$out"
  scenario="$out/soak.toml"
  "$top/scripts/soak-scenario" --duration "$duration" -o "$scenario" || exit 2
elif [ ! -f "$scenario" ]; then
  echo "soak: no scenario $scenario" >&2
  exit 2
fi
if [ ! -x "$sim" ]; then
  echo "soak: no $sim (make build)" >&2
  exit 2
fi

# run CONFIG: one run into $out/CONFIG, then its check.
run() {
  local config=$1 dir="$out/$1" status=0
  rm -rf "$dir"
  "$sim" run "$scenario" --config "$config" --seed "$seed" --duration "$duration" \
      --images "$build/images" --out "$dir" --quiet >"$out/$config.rpl-sim.log" 2>&1 || status=$?
  if [ -d "$dir" ]; then
    mv "$out/$config.rpl-sim.log" "$dir/rpl-sim.log"
    echo "$status" >"$dir/rpl-sim.status"
  else
    echo "soak: $config could not start:" >&2
    cat "$out/$config.rpl-sim.log" >&2
    return 1
  fi
  # shellcheck disable=SC2086
  "$top/scripts/soak-check" "$dir" ${SOAK_CHECK_ARGS:-} >"$dir/soak-check.log" 2>&1 || status=1
  tail -n 1 "$dir/soak-check.log"
  return "$status"
}

# The virtual time a run has reached: its console log's last time stamp.
reached() {
  local log="$out/$1/serial.log"
  [ -s "$log" ] || { echo 0; return; }
  tail -c 400 "$log" | tail -n 1 | cut -d';' -f1 | cut -d. -f1
}

mkdir -p "$out"
echo "soak: $(basename "$scenario"), ${duration} s virtual, seed $seed, configurations: $configs ($jobs at a time)"
start=$(date +%s)
pids=()
names=()
failed=0
for config in $configs; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    sleep 5
  done
  run "$config" &
  pids+=($!)
  names+=("$config")
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do
  for _ in $(seq 12); do
    [ "$(jobs -rp | wc -l)" -gt 0 ] || break
    sleep 5
  done
  progress=""
  for config in $configs; do
    progress+=" $config $(reached "$config")"
  done
  echo "soak: $(( ($(date +%s) - start) / 60 )) min:$progress / ${duration%.*} s"
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed=$((failed + 1))
    echo "soak: ${names[$i]} FAILED; see $out/${names[$i]}/soak-check.txt" >&2
  fi
done
echo "soak: $(( ${#pids[@]} - failed )) of ${#pids[@]} passed in $(( ($(date +%s) - start) / 60 )) min ($out)"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# The simulator and its images under AddressSanitizer and UBSan (preset
# asan, build/asan).
#
#   scripts/asan.sh smoke   sanitized rpl-sim runs of a few scenarios: a
#                           heap-using image across a reboot and a power
#                           cycle, shipped scenarios, the evaluation images
#                           on a line, a small soak with its check (part of
#                           make test)
#   scripts/asan.sh full    every simulator test (ctest label "sim") on the
#                           sanitized build, then the smoke runs (make asan)
#
# Fails on any sanitizer report, a failed test or run, or a run whose
# traffic did not come through. Outputs of the smoke runs: build/asan/smoke/.
set -euo pipefail
mode=${1:-smoke}
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
build="$top/build/asan"
sim="$build/sim/rpl-sim"
case "$mode" in
  smoke|full) ;;
  *) echo "usage: $0 smoke|full" >&2; exit 2 ;;
esac

cmake --preset asan >/dev/null
targets=(rpl-sim ipv6-test-console kernel-test mac-test rpl-eval-sink-uid rpl-eval-source-uid)
if [ "$mode" = full ]; then
  echo "asan: building rpl-sim and every simulator test under the sanitizers"
  targets+=(tests/sim/all)
fi
cmake --build --preset asan -j "$jobs" --target "${targets[@]}"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
# The leak checker stops the process's threads to scan them, which some
# containers do not allow (no tracing); the address checks run without it.
if "$sim" --help 2>&1 >/dev/null | grep -q "LeakSanitizer has encountered a fatal error"; then
  echo "asan: the leak checker cannot run here; without it"
  export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
fi

if [ "$mode" = full ]; then
  echo "asan: every simulator test on the sanitized build"
  ctest --preset asan -j "$jobs"
fi

out="$build/smoke"
rm -rf "$out"
mkdir -p "$out"
failed=0
# run NAME SCENARIO [rpl-sim options]: one sanitized run into $out/NAME.
run() {
  local name=$1 scenario=$2
  shift 2
  echo "asan: $name ($(basename "$scenario") $*)"
  local status=0
  "$sim" run "$scenario" --images "$build/images" --out "$out/$name" --quiet "$@" \
      >"$out/$name.stdout" 2>"$out/$name.stderr" || status=$?
  if [ "$status" != 0 ] ||
     grep -q -e "ERROR: AddressSanitizer" -e "runtime error:" -e "ERROR: LeakSanitizer" "$out/$name.stderr"; then
    cat "$out/$name.stderr" >&2
    echo "asan: $name FAILED (exit $status; $out/$name.stderr)" >&2
    failed=$((failed + 1))
    return 1
  fi
}

# Echoes across a reboot and a power cycle of a heap-using image: every echo
# request reached the node that was reset, and replies came back (the first
# one after a reset may be taken for a repeated frame by the duplicate
# filter: the node's sequence numbers start over).
if run reboot-and-power-cycle "$top/tests/sim/sanitized/reboot-and-power-cycle.toml"; then
  log="$out/reboot-and-power-cycle/serial.log"
  requests=$(grep -c ";m3-2;ICMP6;recv;128;" "$log" || true)
  replies=$(grep -c ";m3-1;PING;reply;fe80::2;" "$log" || true)
  if [ "$requests" != 5 ] || [ "$replies" -lt 3 ]; then
    echo "asan: reboot-and-power-cycle FAILED ($requests of 5 echo requests arrived, $replies replies; $log)" >&2
    failed=$((failed + 1))
  fi
fi
# The shipped scenarios: a reboot among duty-cycled nodes, and lossy links
# (fading, drift, bit errors) with the radio log.
run demo "$top/scenarios/demo.toml" || true
run lossy-links "$top/scenarios/lossy-links.toml" || true
# The whole firmware (the evaluation applications over RPL, with the state
# store and the UID exchange) on a lossy line of eight nodes for a minute.
if run line-uid "$top/scenarios/line.toml" --config uid --duration 60; then
  received=$(grep -c ";m3-1;DATA;recv;" "$out/line-uid/serial.log" || true)
  if [ "$received" -lt 10 ]; then
    echo "asan: line-uid FAILED (the sink received $received datagrams; $out/line-uid/serial.log)" >&2
    failed=$((failed + 1))
  fi
fi
# A soak in small: four nodes of the uid build across a reboot, a reboot with
# the restore marker and a power cycle, checked as a soak is.
if run small-soak "$top/tests/sim/soak/small-soak.toml"; then
  echo 0 >"$out/small-soak/rpl-sim.status"
  if ! /usr/bin/python3 "$top/scripts/soak-check" "$out/small-soak" --warmup 60 --final 60 --window 10 \
      --quiet 60 --settle 30 --grace 30 >"$out/small-soak.check" 2>&1; then
    cat "$out/small-soak.check" >&2
    echo "asan: small-soak FAILED its soak check ($out/small-soak/soak-check.txt)" >&2
    failed=$((failed + 1))
  fi
fi

if [ "$failed" != 0 ]; then
  echo "asan: $failed run(s) FAILED" >&2
  exit 1
fi
echo "asan: $mode passed"

#!/usr/bin/env bash
# Builds rpl-sim and a heap-using test image under AddressSanitizer and
# UBSan (preset asan, build/asan) and runs a scenario with a reboot and a
# power cycle of one node between echoes. Fails on any sanitizer report, a
# failed run, or echoes that did not come back.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target rpl-sim ipv6-test-console
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "asan-smoke: reboot and power cycle of a heap-using image under the sanitizers"
run() {
    "$top/build/asan/sim/rpl-sim" run "$top/tests/sim/sanitized/reboot-and-power-cycle.toml" \
        --images "$top/build/asan/images" --out "$out/run" --quiet >"$out/stdout" 2>"$out/stderr"
}
status=0
run || status=$?
if [ "$status" != 0 ] && grep -q "LeakSanitizer has encountered a fatal error" "$out/stderr"; then
    # The leak checker cannot stop the process's threads where tracing is
    # not allowed (some containers); the address checks still run.
    echo "asan-smoke: the leak checker cannot run here; without it"
    export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1
    status=0
    run || status=$?
fi
if [ "$status" != 0 ]; then
    cat "$out/stderr" >&2
    echo "asan-smoke: FAILED" >&2
    exit 1
fi
if grep -q -e "ERROR: AddressSanitizer" -e "runtime error:" -e "ERROR: LeakSanitizer" "$out/stderr"; then
    cat "$out/stderr" >&2
    echo "asan-smoke: FAILED (sanitizer report)" >&2
    exit 1
fi
# Traffic across the resets: every echo request reached the node that was
# reset, and replies came back (the first one after a reset may be taken
# for a repeated frame by the duplicate filter: the node's sequence numbers
# start over).
requests=$(grep -c ";m3-2;ICMP6;recv;128;" "$out/run/serial.log" || true)
replies=$(grep -c ";m3-1;PING;reply;fe80::2;" "$out/run/serial.log" || true)
if [ "$requests" != 5 ] || [ "$replies" -lt 3 ]; then
    cat "$out/run/serial.log" >&2
    echo "asan-smoke: FAILED ($requests of 5 echo requests arrived, $replies replies)" >&2
    exit 1
fi
echo "asan-smoke: passed"

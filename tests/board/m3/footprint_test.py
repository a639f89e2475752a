#!/usr/bin/python3
"""The footprint report's stack depth on a small image built for it: calls
through a driver table and a registered interrupt callback reach the
functions stored there, and only those; recursion is reported; an image that
does not fit fails."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
REPORT = os.path.join(ROOT, "board", "m3", "footprint.py")
LINKER_SCRIPT = os.path.join(ROOT, "board", "m3", "m3.ld")

# The board side: a driver table and a tick callback, as the firmware binds
# its layers and registers its handlers.
BOARD = r"""
#include "fixture.h"
static handler_t tick_handler;
static void* tick_arg;
void register_tick(handler_t h, void* arg) { tick_handler = h; tick_arg = arg; }
extern "C" void SysTick_Handler() {
    if (tick_handler != nullptr) {
        tick_handler(tick_arg);
    }
}
int radio_send(const void* data, unsigned short len) {
    volatile char frame[500];
    frame[len % 500] = *static_cast<const char*>(data);
    return frame[0];
}
void radio_on() {}
const radio_driver radio = {radio_on, radio_send};
// The same parameter types, in a table of another kind: never called.
int modem_send(const void* data, unsigned short len) {
    volatile char frame[3000];
    frame[len % 3000] = *static_cast<const char*>(data);
    return frame[0];
}
const modem_driver modem = {modem_send};
"""

APPLICATION = r"""
#include "fixture.h"
volatile int sink;
void on_tick(void*) {
    volatile char scratch[300];
    scratch[0] = 1;
    sink = scratch[0];
}
// Recursion, through two functions so that the compiler keeps it.
__attribute__((noinline)) int descend(int n);
__attribute__((noinline)) int depth(int n) {
    const int r = n <= 0 ? 0 : descend(n - 1);
    sink = r;
    return r + 1;
}
int descend(int n) {
    const int r = depth(n);
    sink = r;
    return r;
}
#ifdef OVERSIZED
// Static data the link still fits (it keeps 4 KiB for the stack), and a
// frame that takes more than that.
char hog[59 * 1024];
__attribute__((noinline)) void greedy() {
    volatile char big[4096];
    big[sink] = 1;
    hog[sink] = big[0];
}
#endif
__attribute__((noinline)) void app_main() {
    register_tick(on_tick, nullptr);
    radio.on();
    char byte = 0;
    sink = radio.send(&byte, 1) + depth(sink);
#ifdef OVERSIZED
    greedy();
#endif
}
extern "C" void Reset_Handler() {
    app_main();
    for (;;) {}
}
extern "C" void Fault_Handler() { for (;;) {} }
extern unsigned _estack[];
typedef void (*vector)();
__attribute__((section(".isr_vector"), used)) const vector vectors[16] = {
    reinterpret_cast<vector>(_estack), Reset_Handler, Fault_Handler, Fault_Handler,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, SysTick_Handler};
"""

HEADER = r"""
#pragma once
typedef void (*handler_t)(void*);
struct radio_driver { void (*on)(); int (*send)(const void*, unsigned short); };
struct modem_driver { int (*send)(const void*, unsigned short); };
extern const radio_driver radio;
extern const modem_driver modem;
void register_tick(handler_t h, void* arg);
extern "C" void SysTick_Handler();
"""

FLAGS = ["-mcpu=cortex-m3", "-mthumb", "-Os", "-g", "-ffunction-sections", "-fdata-sections",
         "-fno-exceptions", "-fno-rtti", "-fcallgraph-info=su", "-fdump-tree-optimized"]


class Footprint(unittest.TestCase):
    def build(self, tmp, *defines):
        for name, text in (("fixture.h", HEADER), ("board.cpp", BOARD), ("app.cpp", APPLICATION)):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        objects = []
        for src in ("board.cpp", "app.cpp"):
            obj = os.path.join(tmp, src + ".obj")
            subprocess.run(["arm-none-eabi-g++", *FLAGS, *["-D" + d for d in defines], "-c",
                            os.path.join(tmp, src), "-o", obj], check=True, cwd=tmp)
            objects.append(obj)
        elf = os.path.join(tmp, "fixture.elf")
        # Linked as the images are: by the C driver, without the C++ library.
        subprocess.run(["arm-none-eabi-gcc", "-mcpu=cortex-m3", "-mthumb", "-nostartfiles",
                        "--specs=nano.specs", "-Wl,--gc-sections", "-T" + LINKER_SCRIPT,
                        "-Wl,-Map=" + os.path.join(tmp, "fixture.map"), *objects, "-o", elf],
                       check=True, cwd=tmp)
        return elf

    def report(self, *defines):
        with tempfile.TemporaryDirectory() as tmp:
            elf = self.build(tmp, *defines)
            out = os.path.join(tmp, "report.txt")
            r = subprocess.run([sys.executable, REPORT, "--build-dir", tmp, "--out", out, elf],
                               capture_output=True, text=True)
            with open(out) as f:
                return r.returncode, f.read()

    def stack(self, text, what):
        m = re.search(rf"stack, {re.escape(what)}[^:]*: (\d+) bytes\n    (.*)", text)
        self.assertIsNotNone(m, f"no stack line for {what} in:\n{text}")
        return int(m.group(1)), m.group(2)

    def test_calls_through_tables_and_callbacks(self):
        code, text = self.report()
        self.assertEqual(code, 0, text)
        depth, path = self.stack(text, "thread mode")
        # Through the radio's table to its send, not to the modem's.
        self.assertIn("radio_send", path)
        self.assertGreaterEqual(depth, 500)
        self.assertLess(depth, 3000)
        self.assertNotIn("modem_send", text.split("== fixture")[1])
        # The tick handler calls what was registered with it.
        depth, path = self.stack(text, "SysTick_Handler")
        self.assertIn("on_tick", path)
        self.assertGreaterEqual(depth, 300)
        self.assertRegex(text, r"reached again on their own path \(counted once\): .*(depth|descend)")

    def test_an_image_that_does_not_fit_fails(self):
        code, text = self.report("OVERSIZED")
        self.assertEqual(code, 1)
        self.assertRegex(text, r"DOES NOT FIT:\n  fixture: static RAM \d+ \+ stack")


if __name__ == "__main__":
    unittest.main()

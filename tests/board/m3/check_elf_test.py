#!/usr/bin/python3
"""The M3 image check on small images made with one fault each: every fault
is found, and the sound image passes."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
CHECK = os.path.join(ROOT, "board", "m3", "check-elf.py")
LINKER_SCRIPT = os.path.join(ROOT, "board", "m3", "m3.ld")

# A vector table like the board's: the handlers it installs, its fault
# report elsewhere. Each fault is one macro away.
SOURCE = r"""
#include <stdlib.h>
extern unsigned _estack[];
void Fault_Handler(void) { for (;;) {} }
#define H(n) void n(void) { for (;;) {} }
H(SysTick_Handler) H(EXTI0_IRQHandler) H(EXTI2_IRQHandler) H(EXTI4_IRQHandler)
H(DMA1_Channel3_IRQHandler) H(TIM3_IRQHandler) H(USART1_IRQHandler) H(EXTI15_10_IRQHandler)
#ifdef UNDEFINED
void not_defined(void);
#endif
void Reset_Handler(void) {
#ifdef HEAP
    void *volatile block = malloc(16);
    free(block);
#endif
#ifdef UNDEFINED
    not_defined();
#endif
    for (;;) {}
}
__attribute__((section(".isr_vector"), used)) void (*const vectors[76])(void) = {
#ifdef BAD_STACK
    (void (*)(void))0x20010004,
#else
    (void (*)(void))_estack,
#endif
    Reset_Handler,
    [2 ... 14] = Fault_Handler,
#ifndef NO_SYSTICK
    [15] = SysTick_Handler,
#else
    [15] = Fault_Handler,
#endif
    [16 ... 75] = Fault_Handler,
    [16 + 6] = EXTI0_IRQHandler, [16 + 8] = EXTI2_IRQHandler, [16 + 10] = EXTI4_IRQHandler,
    [16 + 13] = DMA1_Channel3_IRQHandler, [16 + 29] = TIM3_IRQHandler,
    [16 + 37] = USART1_IRQHandler, [16 + 40] = EXTI15_10_IRQHandler,
};
void *_sbrk(int n) { (void)n; return (void *)-1; }
"""


class CheckElf(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.src = os.path.join(cls.dir.name, "image.c")
        with open(cls.src, "w") as f:
            f.write(SOURCE)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def image(self, name, *defines, extra=()):
        out = os.path.join(self.dir.name, name + ".elf")
        cmd = ["arm-none-eabi-gcc", "-mcpu=cortex-m3", "-mthumb", "-Os", "-nostartfiles",
               "--specs=nano.specs", "-ffunction-sections", "-Wl,--gc-sections",
               "-T" + LINKER_SCRIPT, *["-D" + d for d in defines], *extra, self.src, "-o", out]
        subprocess.run(cmd, check=True, capture_output=True)
        return out

    def check(self, path):
        r = subprocess.run([sys.executable, CHECK, path], capture_output=True, text=True)
        return r.returncode, r.stdout

    def test_sound_image_passes(self):
        code, out = self.check(self.image("sound"))
        self.assertEqual((code, out), (0, ""))

    def test_each_fault_is_found(self):
        cases = [
            ("heap", ["HEAP"], [], "heap use: "),
            ("undefined", ["UNDEFINED"], ["-Wl,--unresolved-symbols=ignore-all"],
             "undefined symbols: not_defined"),
            ("no-systick", ["NO_SYSTICK"], [], "vector 15: Fault_Handler, not SysTick_Handler"),
            ("bad-stack", ["BAD_STACK"], [], "initial stack pointer 0x20010004"),
        ]
        for name, defines, extra, fault in cases:
            with self.subTest(name):
                code, out = self.check(self.image(name, *defines, extra=extra))
                self.assertEqual(code, 1)
                self.assertIn(fault, out)

    def test_heap_names_every_allocator_reached(self):
        _, out = self.check(self.image("heap-names", "HEAP"))
        for name in ("malloc", "free", "_sbrk"):
            self.assertRegex(out, rf"heap use: .*\b{name}\b")


if __name__ == "__main__":
    unittest.main()

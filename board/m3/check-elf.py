#!/usr/bin/python3
"""Checks an M3 firmware image (ELF) before it goes to a node.

- An executable for 32-bit ARM whose entry is the reset handler.
- The vector table at the start of flash: word 0 an initial stack pointer
  at the top of RAM (8-byte aligned, above the static data), word 1 the reset
  handler (a Thumb address), every other entry a Thumb address of a function
  in flash: the board's handler where the board installs one, its fault
  report everywhere else.
- No undefined symbols.
- No heap: nothing of malloc, free and the like, nor operator new or delete,
  nor the C library's memory break (_sbrk).
- Nothing only a host has: the simulator's interface, dynamic loading,
  threads, C++ exceptions and run-time type information, the C library's
  buffered streams.
- Every loaded segment inside the part's flash or RAM.
"""
import argparse
import re
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.sections import SymbolTableSection

FLASH_BASE, FLASH_SIZE = 0x08000000, 256 * 1024
RAM_BASE, RAM_SIZE = 0x20000000, 64 * 1024

SYSTEM_VECTORS = 16
IRQ_LINES = 60  # high-density STM32F103
RESERVED = {7, 8, 9, 10, 13}
FAULT_HANDLER = "Fault_Handler"
# Exception number -> the handler the board installs there.
INSTALLED = {
    1: "Reset_Handler",
    15: "SysTick_Handler",
    SYSTEM_VECTORS + 6: "EXTI0_IRQHandler",
    SYSTEM_VECTORS + 8: "EXTI2_IRQHandler",
    SYSTEM_VECTORS + 10: "EXTI4_IRQHandler",
    SYSTEM_VECTORS + 13: "DMA1_Channel3_IRQHandler",
    SYSTEM_VECTORS + 29: "TIM3_IRQHandler",
    SYSTEM_VECTORS + 37: "USART1_IRQHandler",
    SYSTEM_VECTORS + 40: "EXTI15_10_IRQHandler",
}

HEAP = re.compile(r"^(_?(malloc|free|calloc|realloc|memalign|aligned_alloc|posix_memalign|valloc|pvalloc)"
                  r"(_r)?|_sbrk(_r)?|_Zn[wa]\w*|_Zd[la]\w*|__malloc_\w+)$")
HOST_ONLY = re.compile(r"^(rpl_sim_\w+|dl(open|sym|close|error)|pthread_\w+|__libc_start_main"
                       r"|__cxa_(throw|allocate_exception|begin_catch|end_catch|rethrow)"
                       r"|__gxx_personality_\w+|_Unwind_\w+|_ZTI\w+|_ZTS\w+"
                       r"|f(open|close|write|read|puts|putc|flush|printf))$")


def symbols(elf):
    for section in elf.iter_sections():
        if isinstance(section, SymbolTableSection):
            yield from section.iter_symbols()


def check(path):
    faults = []
    with open(path, "rb") as f:
        elf = ELFFile(f)
        if elf.elfclass != 32 or elf["e_machine"] != "EM_ARM" or elf["e_type"] != "ET_EXEC":
            return [f"not a 32-bit ARM executable ({elf.elfclass}-bit {elf['e_machine']} "
                    f"{elf['e_type']})"]
        syms = list(symbols(elf))
        funcs = {}
        by_name = {}
        for s in syms:
            if s["st_info"]["type"] == "STT_FUNC" and s["st_shndx"] != "SHN_UNDEF":
                funcs[s["st_value"] & ~1] = s.name
                by_name.setdefault(s.name, s["st_value"] & ~1)

        text = elf.get_section_by_name(".text")
        vectors = elf.get_section_by_name(".isr_vector")
        if vectors is None or text is None:
            return ["no .isr_vector or .text section"]
        lowest = min(s["sh_addr"] for s in elf.iter_sections()
                     if s["sh_flags"] & 2 and FLASH_BASE <= s["sh_addr"] < FLASH_BASE + FLASH_SIZE)
        if vectors["sh_addr"] != FLASH_BASE or lowest != FLASH_BASE:
            faults.append(f"vector table at {vectors['sh_addr']:#x}, not at the start of flash")
        data = vectors.data()
        count = SYSTEM_VECTORS + IRQ_LINES
        if len(data) != 4 * count:
            faults.append(f"vector table of {len(data) // 4} entries, the part has {count}")
        words = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - 3, 4)]

        if "Reset_Handler" not in by_name:
            faults.append("no Reset_Handler")
        elif elf["e_entry"] & ~1 != by_name["Reset_Handler"]:
            faults.append(f"entry {elf['e_entry']:#x} is not Reset_Handler")

        sp = words[0] if words else 0
        bss = elf.get_section_by_name(".bss")
        static_end = (bss["sh_addr"] + bss["sh_size"]) if bss is not None else RAM_BASE
        if sp % 8 or not RAM_BASE < sp <= RAM_BASE + RAM_SIZE or sp <= static_end:
            faults.append(f"initial stack pointer {sp:#x} is not an 8-byte aligned address "
                          f"in RAM above the static data (which ends at {static_end:#x})")

        text_lo, text_hi = text["sh_addr"], text["sh_addr"] + text["sh_size"]
        for number, word in enumerate(words[1:], start=1):
            if number in RESERVED:
                continue
            want = INSTALLED.get(number, FAULT_HANDLER)
            target = word & ~1
            name = funcs.get(target)
            if not word & 1 or not text_lo <= target < text_hi or name is None:
                faults.append(f"vector {number}: {word:#010x} is not a Thumb function in flash")
            elif name != want:
                faults.append(f"vector {number}: {name}, not {want}")

        undefined = sorted({s.name for s in syms if s.name and s["st_shndx"] == "SHN_UNDEF"})
        if undefined:
            faults.append("undefined symbols: " + ", ".join(undefined))
        names = {s.name for s in syms if s.name}
        heap = sorted(n for n in names if HEAP.match(n))
        if heap:
            faults.append("heap use: " + ", ".join(heap))
        host = sorted(n for n in names if HOST_ONLY.match(n))
        if host:
            faults.append("host-only symbols: " + ", ".join(host))

        for seg in elf.iter_segments():
            if seg["p_type"] != "PT_LOAD" or seg["p_memsz"] == 0:
                continue
            for addr, size, what in ((seg["p_paddr"], seg["p_filesz"], "load"),
                                     (seg["p_vaddr"], seg["p_memsz"], "run")):
                if size == 0:
                    continue
                in_flash = FLASH_BASE <= addr and addr + size <= FLASH_BASE + FLASH_SIZE
                in_ram = RAM_BASE <= addr and addr + size <= RAM_BASE + RAM_SIZE
                if not (in_flash or in_ram):
                    faults.append(f"segment at {addr:#x} ({size} bytes, {what} address) "
                                  "outside the part's flash and RAM")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("elf", nargs="+")
    args = parser.parse_args()
    failed = False
    for path in args.elf:
        faults = check(path)
        for fault in faults:
            print(f"{path}: {fault}")
        failed |= bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

/* STM32F103 on the IoT-LAB M3: the vector table and code in flash, data and
   the one stack in RAM. No heap: nothing lies between the static data and
   the stack, whose reserve below is what the link guarantees. The flash
   region is the 256 KiB budget of the board (the part may have more). */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

ENTRY(Reset_Handler)

/* The least stack the link leaves room for; the footprint report checks the
   worst case the call graph gives against what is actually left. */
__stack_reserve = 4K;
_estack = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  .isr_vector ORIGIN(FLASH) :
  {
    _svectors = .;
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Unwind tables: the firmware is built without them, but the C library's
     objects may bring a few. */
  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > FLASH

  .preinit_array :
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
  } > FLASH
  .init_array :
  {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
  } > FLASH

  .data : ALIGN(4)
  {
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    _sbss = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > RAM

  .stack_reserve (NOLOAD) : ALIGN(8)
  {
    . = . + __stack_reserve;
  } > RAM

  /DISCARD/ :
  {
    *(.fini_array* .fini .init)
  }
}

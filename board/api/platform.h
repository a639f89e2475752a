// Board bring-up, identity and the processor primitives the firmware needs.
#pragma once

#include <cstdint>

// Brings the whole board up: clocks, GPIO, the soft-timer time base (TIM3 at
// a nominal 32768 Hz with soft_timer_update as overflow hook), the console
// (uart_print, 500000 baud), the LEDs (through platform_leds_setup), radio,
// flash and sensor chips; seeds the random generator with random_init(uid
// bytes 8 and 9); prints the start countdown and waits one second.
void platform_init();

// The board's 16-bit identifier, unique within a testbed.
uint16_t platform_uid();

// The processor's 96-bit unique ID (the bytes at 0x1FFFF7E8).
constexpr unsigned PLATFORM_UID96_LEN = 12;
void platform_uid96(uint8_t out[PLATFORM_UID96_LEN]);

// PRIMASK: mask and unmask every maskable interrupt. Not nesting; the
// firmware's platform_enter_critical/platform_exit_critical build on these.
void cpu_irq_disable();
void cpu_irq_enable();

// Told by the main loop when it found no pending work. Returns once an
// interrupt has been taken (the simulated board fast-forwards to it); on the
// real node, which has no low-power mode here, it returns at once.
void cpu_idle_hint();

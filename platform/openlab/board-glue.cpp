/*
 * Connects the board kit's callbacks to the system: console bytes, log lines, timer updates and
 * nested critical sections. The remaining hooks do nothing.
 */
#include "platform/openlab/board-glue.h"

#include <cstdio>

#include "board/api/firmware-hooks.h"
#include "board/api/platform.h"
#include "board/api/timer.h"
#include "core/dev/serial-line.h"

int (*uart1_input_handler)(unsigned char c) = serial_line_input_byte;

namespace {
// Nesting depth of the critical section; interrupts are on only at 0.
volatile int critical_count;
} // namespace

void char_rx(handler_arg_t, uint8_t c) {
  uart1_input_handler(c);
}

void platform_enter_critical() {
  // Interrupts go off before the count changes, so no handler can run in between.
  cpu_irq_disable();
  critical_count = critical_count + 1;
}

void platform_exit_critical() {
  critical_count = critical_count - 1;
  // After two enters, the first exit leaves 1 and interrupts stay off.
  if (critical_count == 0) {
    cpu_irq_enable();
  }
}

void soft_timer_update(handler_arg_t, uint16_t) {
  softtim.update_count = softtim.update_count + 1;
}

void qip_log(const char* msg) {
  // Passed as an argument, so a % in msg prints literally.
  printf("%s\n", msg);
}

void platform_prevent_low_power() {}
void platform_release_low_power() {}
void platform_net_setup() {}
void event_init() {}
void event_debug() {}
void soft_timer_debug() {}

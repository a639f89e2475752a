// What the board kit calls back into, besides the hooks of firmware-hooks.h.
#pragma once

#include <cstdint>

#include "board/api/handler.h"

// Where every received console byte goes; serial_line_input_byte by default.
extern int (*uart1_input_handler)(unsigned char c);

// The console receive handler: hands the byte to uart1_input_handler.
void char_rx(handler_arg_t arg, uint8_t c);

// Hooks that are empty in this port: no low-power mode, no kit event library.
void platform_prevent_low_power();
void platform_release_low_power();
void event_init();
void event_debug();
void soft_timer_debug();

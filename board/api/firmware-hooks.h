// What the board calls back into: functions every image must define.
#pragma once

#include <cstdint>

#include "handler.h"

void platform_leds_setup();  // during platform_init
void platform_net_setup();   // during platform_init
void random_init(uint16_t seed);
void soft_timer_update(handler_arg_t arg, uint16_t count); // soft-timer overflow hook
void xputc(char c);          // every byte of formatted output
void platform_enter_critical();
void platform_exit_critical();

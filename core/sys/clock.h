// The system clock: ticks of 1/100 s advanced by the system tick, and seconds.
#pragma once

#include <cstdint>

#include "board/api/handler.h"

typedef uint32_t clock_time_t;

inline constexpr clock_time_t CLOCK_TICKS_PER_SECOND = 100;
inline constexpr clock_time_t CLOCK_SECOND = CLOCK_TICKS_PER_SECOND;

// Prints the start-up line and starts the system tick with clock_alarm.
void clock_init();
clock_time_t clock_time();     // ticks since start
uint32_t clock_seconds();      // seconds since start
void clock_alarm(handler_arg_t arg); // the tick handler, interrupt context

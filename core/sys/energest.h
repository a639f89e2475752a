// Energy accounting counters. Only the interrupt time of the real-time timer
// is kept; EVAL_LEGACY_LOG images have no counters.
#pragma once

#include <cstdint>

#include "core/sys/build-options.h"
#include "core/sys/rtimer.h"

enum energest_type : uint8_t {
  ENERGEST_TYPE_CPU = 0,
  ENERGEST_TYPE_LPM,
  ENERGEST_TYPE_IRQ,
  ENERGEST_TYPE_LED_GREEN,
  ENERGEST_TYPE_LED_YELLOW,
  ENERGEST_TYPE_LED_RED,
  ENERGEST_TYPE_TRANSMIT,
  ENERGEST_TYPE_LISTEN,
  ENERGEST_TYPE_FLASH_READ,
  ENERGEST_TYPE_FLASH_WRITE,
  ENERGEST_TYPE_SENSORS,
  ENERGEST_TYPE_SERIAL,
  ENERGEST_TYPE_MAX,
};

struct energest_t {
  uint32_t current;
};

extern energest_t energest_total_time[ENERGEST_TYPE_MAX];
extern rtimer_clock_t energest_current_time[ENERGEST_TYPE_MAX];
extern uint8_t energest_current_mode[ENERGEST_TYPE_MAX];

// Starts an interval of type at the real-time clock's current tick.
inline void energest_on(energest_type type) {
  if constexpr (!eval_legacy_log) {
    energest_current_time[type] = rtimer_arch_now();
    energest_current_mode[type] = 1;
  }
}

// Ends a running interval of type and adds its length (16-bit ticks).
inline void energest_off(energest_type type) {
  if constexpr (!eval_legacy_log) {
    if (energest_current_mode[type] != 0) {
      const auto elapsed =
          static_cast<rtimer_clock_t>(rtimer_arch_now() - energest_current_time[type]);
      energest_total_time[type].current += elapsed;
      energest_current_mode[type] = 0;
    }
  }
}

#define ENERGEST_ON(type) energest_on(type)
#define ENERGEST_OFF(type) energest_off(type)

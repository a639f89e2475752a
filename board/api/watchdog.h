// The independent watchdog, clocked by the ~40 kHz LSI.
#pragma once

#include <cstdint>

enum watchdog_divider_t : uint8_t {
    WATCHDOG_DIVIDER_4 = 0,
    WATCHDOG_DIVIDER_8,
    WATCHDOG_DIVIDER_16,
    WATCHDOG_DIVIDER_32,
    WATCHDOG_DIVIDER_64,
    WATCHDOG_DIVIDER_128,
    WATCHDOG_DIVIDER_256,
};

// Starts the watchdog with the given prescaler and 12-bit reload value; it
// cannot be stopped again. A reset follows when not cleared in time.
void watchdog_enable(watchdog_divider_t divider, uint16_t reload);
void watchdog_clear();

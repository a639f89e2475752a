#include "core/dev/watchdog.h"

#include "board/api/watchdog.h"

namespace {
// Prescaler 256 and the largest 12-bit reload: 4096 * 256 / 40 kHz, about 26 s.
constexpr uint16_t watchdog_reload = 4095;
} // namespace

void watchdog_start() {
  watchdog_enable(WATCHDOG_DIVIDER_256, watchdog_reload);
}

void watchdog_periodic() {
  watchdog_clear();
}

/*
 * Measures intervals against clock_seconds, using unsigned differences that survive a wrap.
 */
#include "core/sys/stimer.h"

#include "core/sys/clock.h"

namespace {
constexpr uint32_t half_range = 0x7fffffffu; // 2^31 - 1
}

void stimer_set(struct stimer* t, uint32_t interval) {
  t->interval = interval;
  t->start = clock_seconds();
}

void stimer_reset(struct stimer* t) {
  t->start += t->interval;
}

void stimer_restart(struct stimer* t) {
  t->start = clock_seconds();
}

int stimer_expired(const struct stimer* t) {
  // With start 100 and interval 10, second 109 gives 0xffffffff, not expired; second 110 gives 0,
  // expired.
  return (clock_seconds() - (t->start + t->interval)) < half_range;
}

uint32_t stimer_remaining(const struct stimer* t) {
  return t->start + t->interval - clock_seconds();
}

uint32_t stimer_elapsed(const struct stimer* t) {
  return clock_seconds() - t->start;
}

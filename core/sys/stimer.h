// Passive timers in whole seconds, for long lifetimes.
#pragma once

#include <cstdint>

struct stimer {
  uint32_t start;
  uint32_t interval;
};

void stimer_set(struct stimer* t, uint32_t interval);
void stimer_reset(struct stimer* t);
void stimer_restart(struct stimer* t);
// True while the end lies at most about 2^31 seconds in the past.
int stimer_expired(const struct stimer* t);
// Seconds left; wraps to a large number after expiry.
uint32_t stimer_remaining(const struct stimer* t);
uint32_t stimer_elapsed(const struct stimer* t);

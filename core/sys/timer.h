// Passive timers in clock ticks; every comparison survives a wrap of the clock.
#pragma once

#include "core/sys/clock.h"

struct timer {
  clock_time_t start;
  clock_time_t interval;
};

void timer_set(struct timer* t, clock_time_t interval);
void timer_reset(struct timer* t);   // next period follows the previous one
void timer_restart(struct timer* t); // next period starts now
int timer_expired(const struct timer* t);
clock_time_t timer_remaining(const struct timer* t);

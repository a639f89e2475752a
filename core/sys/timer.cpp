#include "core/sys/timer.h"

void timer_set(struct timer* t, clock_time_t interval) {
  t->interval = interval;
  t->start = clock_time();
}

void timer_reset(struct timer* t) {
  t->start += t->interval;
}

void timer_restart(struct timer* t) {
  t->start = clock_time();
}

int timer_expired(const struct timer* t) {
  // At least interval ticks have passed; the +1 makes interval 0 expire at once.
  const clock_time_t diff = (clock_time() - t->start) + 1;
  return t->interval < diff;
}

clock_time_t timer_remaining(const struct timer* t) {
  return t->start + t->interval - clock_time();
}

/*
 * Holds a single pending timer, which rtimer_set replaces and rtimer_run_next takes out and calls.
 */
#include "core/sys/rtimer.h"

namespace {
struct rtimer* volatile next_rtimer;
}

void rtimer_init() {
  rtimer_arch_init();
}

int rtimer_set(struct rtimer* t, rtimer_clock_t time, rtimer_clock_t, rtimer_callback_t func,
               void* ptr) {
  const bool first = next_rtimer == nullptr;
  t->func = func;
  t->time = time;
  t->ptr = ptr;
  next_rtimer = t;
  if (first) {
    rtimer_arch_schedule(time);
  }
  return RTIMER_OK;
}

void rtimer_run_next() {
  struct rtimer* const t = next_rtimer;
  if (t == nullptr) {
    return;
  }
  // Cleared first, so that a callback setting the timer again programs the
  // hardware.
  next_rtimer = nullptr;
  t->func(t, t->ptr);
  // A second rtimer_set within the callback replaces the timer without programming the hardware,
  // so the final time is scheduled here.
  if (next_rtimer != nullptr) {
    rtimer_arch_schedule(next_rtimer->time);
  }
}

// The system clock on the 100 Hz SysTick.
#include "core/sys/clock.h"

#include <cstdio>

#include "board/api/nvic.h"
#include "core/sys/etimer.h"

namespace {
// Written only by the tick interrupt.
volatile clock_time_t clock_cnt;
volatile uint32_t clock_sec;
// Ticks within the current second, back to 0 when it completes.
volatile clock_time_t clock_sec_cnt;
} // namespace

void clock_init() {
  printf("[in %s() DEBUG] ", "clock_init");
  printf("Starting systick timer at %dHz", static_cast<int>(CLOCK_TICKS_PER_SECOND));
  printf("\n");
  nvic_enable_systick(CLOCK_TICKS_PER_SECOND, clock_alarm, nullptr);
}

// Runs once per tick: after 250 ticks clock_sec is 2 and clock_sec_cnt is 50.
void clock_alarm(handler_arg_t) {
  clock_cnt = clock_cnt + 1;
  clock_sec_cnt = clock_sec_cnt + 1;
  // Tested after the increment, so a timer due at this tick is noticed now. The interrupt just
  // requests a poll.
  if (etimer_pending() && etimer_next_expiration_time() <= clock_cnt) {
    etimer_request_poll();
  }
  if (clock_sec_cnt == CLOCK_TICKS_PER_SECOND) {
    clock_sec = clock_sec + 1;
    clock_sec_cnt = 0;
  }
}

clock_time_t clock_time() {
  return clock_cnt;
}

uint32_t clock_seconds() {
  return clock_sec;
}

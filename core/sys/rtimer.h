// The real-time timer: one pending callback run in interrupt context at a
// tick of the 16-bit 32768 Hz hardware clock.
#pragma once

#include <cstdint>

typedef uint16_t rtimer_clock_t;

inline constexpr uint32_t RTIMER_ARCH_SECOND = 32768;
inline constexpr uint32_t RTIMER_SECOND = RTIMER_ARCH_SECOND;
inline constexpr uint32_t RTIMER_TICKS_PER_SECOND = RTIMER_ARCH_SECOND;

// a before b, by their signed 16-bit difference (valid within half a wrap).
constexpr bool rtimer_clock_lt(rtimer_clock_t a, rtimer_clock_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0;
}
#define RTIMER_CLOCK_LT(a, b) rtimer_clock_lt((a), (b))

#define RTIMER_NOW() rtimer_arch_now()

struct rtimer;
typedef void (*rtimer_callback_t)(struct rtimer* t, void* ptr);

struct rtimer {
  rtimer_clock_t time;
  rtimer_callback_t func;
  void* ptr;
};

enum : int {
  RTIMER_OK = 0,
  RTIMER_ERR_FULL = 1,
  RTIMER_ERR_TIME = 2,
  RTIMER_ERR_ALREADY_SCHEDULED = 3,
};

void rtimer_init();
// Makes t the pending timer. Only when none was pending is the hardware
// programmed for time; otherwise the new callback runs at the earlier time.
int rtimer_set(struct rtimer* t, rtimer_clock_t time, rtimer_clock_t duration,
               rtimer_callback_t func, void* ptr);
void rtimer_run_next(); // runs the pending timer; from the compare interrupt

// The platform's side.
void rtimer_arch_init();
rtimer_clock_t rtimer_arch_now();
void rtimer_arch_schedule(rtimer_clock_t t);

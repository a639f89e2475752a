// The real-time timer on the compare channel of the soft-timer hardware timer.
#include "board/api/nvic.h"
#include "board/api/timer.h"
#include "core/sys/energest.h"
#include "core/sys/rtimer.h"

namespace {

constexpr uint8_t lowest_priority = 255;

void rtimer_cb(handler_arg_t, uint16_t) {
  energest_on(ENERGEST_TYPE_IRQ);
  // Disarmed, so that the channel does not fire again by itself.
  timer_set_channel_compare(softtim.timer, softtim.channel, 0, nullptr, nullptr);
  rtimer_run_next();
  energest_off(ENERGEST_TYPE_IRQ);
}

} // namespace

void rtimer_arch_init() {
  nvic_set_priority(softtim.irq_line, lowest_priority);
}

rtimer_clock_t rtimer_arch_now() {
  return timer_time(softtim.timer);
}

void rtimer_arch_schedule(rtimer_clock_t t) {
  timer_set_channel_compare(softtim.timer, softtim.channel, t, rtimer_cb, nullptr);
}

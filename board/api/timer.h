// The 16-bit hardware timer that drives the soft timers and the real-time timer.
#pragma once

#include <cstdint>

#include "handler.h"
#include "nvic.h"

struct board_timer;
typedef const struct board_timer* hwtimer_t;

enum timer_channel_t : uint8_t {
    TIMER_CHANNEL_1 = 0,
    TIMER_CHANNEL_2,
    TIMER_CHANNEL_3,
    TIMER_CHANNEL_4,
};

// Called in interrupt context with the compare value that was reached.
typedef void (*timer_handler_t)(handler_arg_t arg, uint16_t value);

// The current free-running 16-bit count.
uint16_t timer_time(hwtimer_t timer);

// Arms channel to call handler(arg, value) when the count reaches value;
// a null handler disarms the channel.
void timer_set_channel_compare(hwtimer_t timer, timer_channel_t channel, uint16_t value,
                               timer_handler_t handler, handler_arg_t arg);

// Board state of the soft-timer time base. update_count is advanced by the
// firmware's soft_timer_update, which the board installs as overflow hook.
struct soft_timer_state {
    hwtimer_t timer;
    timer_channel_t channel;
    nvic_irq_line_t irq_line;
    volatile uint32_t update_count;
};
extern soft_timer_state softtim;

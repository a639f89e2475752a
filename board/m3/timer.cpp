// TIM3, the soft-timer time base: a free-running 16-bit count at about
// 32768 Hz, an overflow hook and four compare channels.
#include "board/api/timer.h"

#include "board/common/board.h"
#include "board/m3/m3.h"

// Keeps TIM3 counting freely and passes its compare matches and overflows to registered handlers.
// soft_timer_init must come first, as it clocks, sets up and starts the counter with its interrupt
// sources masked. The two registration calls then store a handler with its argument and unmask the
// source, all under an irq_guard, because the interrupt handler reads the same slots.
struct board_timer {
    uint32_t base;
};

namespace {

using namespace m3;

constexpr board_timer tim3_handle{tim3::base};
constexpr uint32_t soft_timer_hz = 32768;
constexpr unsigned channel_count = 4;

struct compare_slot {
    timer_handler_t handler;
    handler_arg_t arg;
};
compare_slot compares[channel_count];
timer_handler_t overflow_handler;
handler_arg_t overflow_arg;

} // namespace

namespace m3 {

void soft_timer_init() {
    // The peripheral clock comes first: without it the register writes below have no effect.
    mmio(rcc::apb1enr) = mmio(rcc::apb1enr) | rcc::apb1enr_tim3;
    mmio(tim3::cr1) = 0;
    mmio(tim3::dier) = 0;
    mmio(tim3::psc) = clock_math::timer_psc(clk.tim_apb1_hz, soft_timer_hz);
    mmio(tim3::arr) = 0xFFFF;
    // Loads the prescaler; with URS set this raises no update flag.
    mmio(tim3::cr1) = tim3::cr1_urs;
    mmio(tim3::egr) = tim3::egr_ug;
    mmio(tim3::sr) = 0;
    irq_line_priority(IRQ_TIM3, default_priority);
    irq_line_enable(IRQ_TIM3);
    mmio(tim3::cr1) = tim3::cr1_urs | tim3::cr1_cen;
}

} // namespace m3

hwtimer_t board_soft_timer_start(timer_handler_t overflow, handler_arg_t arg) {
    {
        irq_guard guard;
        overflow_handler = overflow;
        overflow_arg = arg;
        // Writing 1 leaves a flag as it is, so this drops an old overflow without losing a compare
        // match.
        mmio(tim3::sr) = ~tim3::uif;
        mmio(tim3::dier) = mmio(tim3::dier) | tim3::uif;
    }
    return &tim3_handle;
}

uint16_t timer_time(hwtimer_t timer) {
    return static_cast<uint16_t>(mmio(timer->base + (tim3::cnt - tim3::base)));
}

void timer_set_channel_compare(hwtimer_t timer, timer_channel_t channel, uint16_t value,
                               timer_handler_t handler, handler_arg_t arg) {
    if (timer != &tim3_handle || channel >= channel_count) {
        return;
    }
    const uint32_t flag = tim3::cc1if << channel;
    irq_guard guard;
    if (handler == nullptr) {
        mmio(tim3::dier) = mmio(tim3::dier) & ~flag;
        mmio(tim3::sr) = ~flag;
        compares[channel] = {nullptr, nullptr};
        return;
    }
    compares[channel] = {handler, arg};
    // The compare registers lie one word apart: channel 2 uses ccr1 + 8.
    mmio(tim3::ccr1 + 4 * channel) = value;
    // A match flagged before this call belongs to the previous setting.
    mmio(tim3::sr) = ~flag;
    mmio(tim3::dier) = mmio(tim3::dier) | flag;
}

extern "C" void TIM3_IRQHandler() {
    // Match flags rise even on masked channels; the enable bits, which share their positions,
    // filter those out.
    const uint32_t sr = mmio(tim3::sr) & mmio(tim3::dier);
    for (unsigned ch = 0; ch < channel_count; ++ch) {
        const uint32_t flag = tim3::cc1if << ch;
        if (sr & flag) {
            // Cleared before the handler runs, so that a match the handler arms and that comes at
            // once stays flagged.
            mmio(tim3::sr) = ~flag; // flags clear by writing 0
            const compare_slot s = compares[ch];
            if (s.handler != nullptr) {
                s.handler(s.arg, static_cast<uint16_t>(mmio(tim3::ccr1 + 4 * ch)));
            }
        }
    }
    if (sr & tim3::uif) {
        mmio(tim3::sr) = ~tim3::uif;
        if (overflow_handler != nullptr) {
            overflow_handler(overflow_arg, 0);
        }
    }
}

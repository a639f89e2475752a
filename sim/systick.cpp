/*
 * Drives a periodic interrupt from one queue timer: enable sets the period and first due time,
 * each tick re-arms the timer before raising the interrupt, and service then calls the handler.
 */
#include "sim/systick.h"

#include "sim/engine.h"

namespace sim {

void SysTick::reset() {
    handler_ = nullptr;
    period_ = 0;
}

void SysTick::cancel_event() { node_.disarm(timer_); }

void SysTick::enable(uint32_t freq_hz, handler_t handler, handler_arg_t arg) {
    node_.charge_local(Costs::kRegister * 2);
    cancel_event();
    handler_ = handler;
    arg_ = arg;
    // A rate of 0, or one above kCpuHz, gives period 0 and leaves the timer stopped.
    period_ = freq_hz > 0 ? kCpuHz / freq_hz : 0;
    if (period_ > 0) {
        next_ = node_.now() + period_;
        node_.arm(timer_, next_);
    }
}

void SysTick::tick() {
    // Steps from the last due time, not the clock, so ticks do not drift: 72000 cycles apart at
    // 1000 Hz.
    next_ += period_;
    node_.engine().arm(timer_, next_, &node_);  // (inline: ticks come often)
    node_.raise(Irq::SysTick);
}

void SysTick::service() {
    if (handler_ != nullptr) {
        handler_(arg_);
    }
}

}  // namespace sim

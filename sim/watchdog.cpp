/*
 * Resets the node once its last refresh is older than the timeout. A refresh only notes the time
 * and leaves the timer alone; when the timer fires, check reads that time and either re-arms or
 * resets.
 */
#include "sim/watchdog.h"

#include <algorithm>

#include "sim/engine.h"

namespace sim {

void Watchdog::cancel_event() { node_.disarm(timer_); }

void Watchdog::enable(uint8_t divider, uint16_t reload) {
    node_.charge_local(Costs::kRegister * 3);
    // Dividers 0 to 6 give 4 to 256, larger ones count as 6; with reload 4095 the timeout is 4096
    // * 256 * 1800 cycles, about 26.2 s.
    const Time prescaler = Time{4} << std::min<uint8_t>(divider, 6);
    timeout_ = (static_cast<Time>(reload & 0xFFF) + 1) * prescaler * kLsiCyclesPerTick;
    cpu_.wdg_last_clear = cpu_.now;
    enabled_ = true;
    node_.disarm(timer_);
    schedule();
}

void Watchdog::clear() {
    node_.charge_local(Costs::kRegister);
    cpu_.wdg_last_clear = cpu_.now;
}

void Watchdog::schedule() {
    node_.arm(timer_, cpu_.wdg_last_clear + timeout_);
}

void Watchdog::check() {
    if (node_.idle()) {
        cpu_.wdg_last_clear = node_.engine().now();
    }
    if (cpu_.wdg_last_clear + timeout_ > node_.engine().now()) {
        schedule();
        return;
    }
    node_.reset(ResetReason::Watchdog);
}

}  // namespace sim

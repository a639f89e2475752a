// The independent watchdog (IWDG), clocked by the 40 kHz LSI: once enabled
// it resets the node when not refreshed within its timeout. The time of the
// last refresh is kept in the CPU state shared with the image, whose board
// layer refreshes it itself when it can.
#pragma once

#include <cstdint>

#include "board/sim/sim-abi.h"
#include "sim/event-queue.h"
#include "sim/time.h"

namespace sim {

class Node;

// The LSI that clocks the independent watchdog: nominal 40 kHz.
constexpr Time kLsiCyclesPerTick = kCpuHz / 40'000;   // 1800

class Watchdog {
public:
    Watchdog(Node& node, rpl_sim_cpu& cpu) : node_(node), cpu_(cpu) {}

    void reset() { enabled_ = false; }
    void cancel_event();
    bool running() const { return enabled_; }
    // While the node sleeps, its main loop would have kept refreshing.
    void refresh_after_sleep() {
        if (enabled_) {
            cpu_.wdg_last_clear = cpu_.now;
        }
    }

    // Board calls.
    void enable(uint8_t divider, uint16_t reload);
    void clear();

private:
    void schedule();
    void check();

    Node& node_;
    rpl_sim_cpu& cpu_;
    bool enabled_ = false;
    Time timeout_ = 0;
    EventQueue::Timer timer_{Callback::to<&Watchdog::check>(this)};
};

}  // namespace sim

// The Cortex-M3 system tick: a periodic interrupt at the rate the firmware
// asks for, counted from the moment it is enabled.
#pragma once

#include <cstdint>

#include "board/api/handler.h"
#include "sim/event-queue.h"
#include "sim/time.h"

namespace sim {

class Node;

class SysTick {
public:
    explicit SysTick(Node& node) : node_(node) {}

    void reset();         // stopped, no handler (its event is cancelled with the node's)
    void cancel_event();
    void enable(uint32_t freq_hz, handler_t handler, handler_arg_t arg);  // board call
    void service();       // the interrupt

private:
    void tick();

    Node& node_;
    handler_t handler_ = nullptr;
    handler_arg_t arg_ = nullptr;
    Time period_ = 0;
    Time next_ = 0;
    EventQueue::Timer timer_{Callback::to<&SysTick::tick>(this)};
};

}  // namespace sim

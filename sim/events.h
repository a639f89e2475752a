// What happens to a node, as typed events: the engine reports them to its
// observers, which write events.log, count resets and let tests check them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sim {

enum class ResetReason { PowerOn, Watchdog, Reboot };
const char* to_string(ResetReason r);

namespace event {

struct Boot {};                  // power-on of a node that was off
struct Reset {                   // a running node starts over
    ResetReason reason;
};
struct PowerOff {};
struct Led {
    unsigned index;
    bool on;
};
struct FlashWritten {            // bytes set in the flash from outside
    uint32_t offset;
    uint32_t length;
};
struct LinkChanged {             // the radio link from this node to another
    uint16_t to;
    std::optional<double> loss_db;  // empty: back to the radio model
};
struct MainReturned {};
struct Fault {                   // the node stopped the run
    std::string detail;
};
struct Message {                 // a line from the image's board layer
    std::string text;
};

}  // namespace event

using NodeEvent = std::variant<event::Boot, event::Reset, event::PowerOff, event::Led, event::FlashWritten,
                               event::LinkChanged, event::MainReturned, event::Fault, event::Message>;

// The event's line in events.log, for example "reset (watchdog)".
std::string describe(const NodeEvent& e);

}  // namespace sim

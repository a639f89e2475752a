/*
 * Turns a node's events into one-line texts. describe() hands the variant to Describe, which has
 * an overload for each alternative, so an event type added to NodeEvent without one fails to
 * compile. The reset overload gets its reason's word from to_string().
 */
#include "sim/events.h"

#include <cstdio>

namespace sim {

const char* to_string(ResetReason r) {
    switch (r) {
    case ResetReason::PowerOn: return "power-on";
    case ResetReason::Watchdog: return "watchdog";
    case ResetReason::Reboot: return "reboot";
    }
    // Reached only by a value outside the enumerators; every named reason returns above.
    return "?";
}

namespace {

struct Describe {
    std::string operator()(const event::Boot&) const { return "boot"; }
    std::string operator()(const event::Reset& e) const { return std::string("reset (") + to_string(e.reason) + ")"; }
    std::string operator()(const event::PowerOff&) const { return "power off"; }
    std::string operator()(const event::Led& e) const {
        return "led " + std::to_string(e.index) + (e.on ? " on" : " off");
    }
    std::string operator()(const event::FlashWritten& e) const {
        return "flash written from outside at offset " + std::to_string(e.offset);
    }
    std::string operator()(const event::LinkChanged& e) const {
        char text[64];
        // Tests whether a loss is set, not its value: 0.0 still prints "link to 3: 0.0 dB".
        if (e.loss_db) {
            std::snprintf(text, sizeof text, "link to %u: %.1f dB", e.to, *e.loss_db);
        } else {
            std::snprintf(text, sizeof text, "link to %u: radio model", e.to);
        }
        return text;
    }
    std::string operator()(const event::MainReturned&) const { return "main returned"; }
    std::string operator()(const event::Fault& e) const { return "fault: " + e.detail; }
    std::string operator()(const event::Message& e) const { return e.text; }
};

}  // namespace

std::string describe(const NodeEvent& e) { return std::visit(Describe{}, e); }

}  // namespace sim

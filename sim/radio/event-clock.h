// What the radio models need from the simulator engine: the current virtual
// time and events that can be cancelled. Kept abstract so that the models
// run under the engine and under a plain test scheduler alike.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/radio/phy.h"

namespace sim::radio {

using EventToken = std::uint64_t;  // 0: no event
constexpr EventToken kNoEvent = 0;

class EventClock {
public:
    virtual ~EventClock() = default;
    // Inside a board call: the calling node's clock; inside an event: the event's time.
    virtual Time now() const = 0;
    // Runs handler at time at (never earlier than now()), on the scheduler.
    virtual EventToken schedule(Time at, std::function<void()> handler) = 0;
    virtual void cancel(EventToken token) = 0;
};

// A pending event that is cancelled when re-armed, cleared or destroyed.
class PendingEvent {
public:
    PendingEvent() = default;
    PendingEvent(const PendingEvent&) = delete;
    PendingEvent& operator=(const PendingEvent&) = delete;
    ~PendingEvent() { clear(); }

    void arm(EventClock& clock, Time at, std::function<void()> handler) {
        clear();
        clock_ = &clock;
        at_ = at;
        token_ = clock.schedule(at, [this, h = std::move(handler)] {
            token_ = kNoEvent;
            h();
        });
    }
    void clear() {
        if (token_ != kNoEvent) {
            clock_->cancel(token_);
            token_ = kNoEvent;
        }
    }
    bool armed() const { return token_ != kNoEvent; }
    Time at() const { return at_; }

private:
    EventClock* clock_ = nullptr;
    EventToken token_ = kNoEvent;
    Time at_ = 0;
};

}  // namespace sim::radio

// What the radio models need from the simulator engine: the current virtual
// time and events that can be cancelled. Kept abstract so that the models
// run under the engine and under a plain test scheduler alike.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/callback.h"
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
    // The same for a handler that is plain data; a clock that can keep it
    // as it is saves the allocation.
    virtual EventToken schedule_callback(Time at, Callback handler) {
        return schedule(at, [handler] { handler(); });
    }
    virtual void cancel(EventToken token) = 0;
};

// A pending event that is cancelled when re-armed, cleared or destroyed.
class PendingEvent {
public:
    PendingEvent() = default;
    PendingEvent(const PendingEvent&) = delete;
    PendingEvent& operator=(const PendingEvent&) = delete;
    ~PendingEvent() { clear(); }

    void arm(EventClock& clock, Time at, Callback handler) {
        clear();
        clock_ = &clock;
        at_ = at;
        handler_ = handler;
        token_ = clock.schedule_callback(at, Callback::to<&PendingEvent::fire>(this));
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
    void fire() {
        token_ = kNoEvent;
        handler_();
    }

    EventToken token_ = kNoEvent;  // first: armed() is what is asked most
    Time at_ = 0;
    EventClock* clock_ = nullptr;
    Callback handler_;
};

}  // namespace sim::radio

// The global event queue: handlers at virtual times, run in (time, sequence) order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/time.h"

namespace sim {

// Handle of a scheduled event; default-constructed handles refer to nothing.
struct EventId {
    uint32_t slot = UINT32_MAX;
    uint32_t generation = 0;
    explicit operator bool() const { return slot != UINT32_MAX; }
};

// A lower bound on when something may happen: an event's time and handle,
// ordered for a min-heap (std::push_heap puts the earliest first).
struct EventBound {
    Time at;
    EventId id;
    bool operator<(const EventBound& o) const { return at > o.at; }
};

class EventQueue {
public:
    using Handler = std::function<void()>;

    EventId schedule(Time at, Handler handler);
    bool cancel(EventId id);        // false when it already ran or was cancelled
    bool pending(EventId id) const;

    // Time of the earliest live event, kNever when none.
    Time next_time() {
        drop_stale_top();
        return heap_.empty() ? kNever : heap_.front().time;
    }
    bool empty() { return next_time() == kNever; }

    // Removes the earliest live event and returns its handler; sets *at.
    Handler pop(Time* at);

private:
    struct Entry {
        Time time;
        uint64_t seq;
        uint32_t slot;
        uint32_t generation;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.time != b.time ? a.time > b.time : a.seq > b.seq;
        }
    };
    struct Slot {
        Handler handler;
        uint32_t generation = 0;
        bool live = false;
    };

    void drop_stale_top();
    void release(uint32_t slot);

    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    uint64_t seq_ = 0;
};

}  // namespace sim

// The global event queue: handlers at virtual times, run in (time, sequence)
// order. Every event may belong to a group (a node, or the group of events
// for everybody), and the earliest event of each group is known too.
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

class EventQueue {
public:
    using Handler = std::function<void()>;
    static constexpr uint32_t kNoGroup = UINT32_MAX;

    EventId schedule(Time at, Handler handler, uint32_t group = kNoGroup);
    bool cancel(EventId id);        // false when it already ran or was cancelled
    // Moves a pending event to a new time, as if cancelled and scheduled
    // again with the same handler (it goes behind the events already at
    // that time); false when it already ran or was cancelled.
    bool reschedule(EventId id, Time at);
    bool pending(EventId id) const {
        return id && id.slot < slots_.size() && slots_[id.slot].live &&
               slots_[id.slot].generation == id.generation;
    }

    // Time of the earliest event (of a group), kNever when none.
    Time next_time() const { return all_.empty() ? kNever : all_.front().time; }
    Time next_time(uint32_t group) const {
        return group < groups_.size() && !groups_[group].empty() ? groups_[group].front().time : kNever;
    }
    bool empty() const { return all_.empty(); }
    size_t size() const { return all_.size(); }

    // Removes the earliest event and returns its handler; sets *at.
    Handler pop(Time* at);
    // The same, only when that event is due at or before limit.
    Handler pop_until(Time limit, Time* at) {
        return next_time() <= limit ? pop(at) : nullptr;
    }

private:
    struct Slot {
        Handler handler;
        uint64_t seq = 0;
        uint32_t generation = 0;
        uint32_t group = kNoGroup;
        bool live = false;
    };
    // Where each slot stands in the global heap and in its group's heap,
    // apart from the slots so that moving heap entries touches little memory.
    struct Positions {
        uint32_t all = 0;
        uint32_t group = 0;
    };
    struct Entry {
        Time time;
        uint64_t seq;
        uint32_t slot;
    };
    using Heap = std::vector<Entry>;  // 4-ary min-heaps
    using Pos = uint32_t Positions::*;

    static bool earlier(const Entry& a, const Entry& b) {
        return a.time != b.time ? a.time < b.time : a.seq < b.seq;
    }
    void push(Heap& h, Pos pos, const Entry& e);
    void erase(Heap& h, Pos pos, uint32_t index);
    void sift_up(Heap& h, Pos pos, uint32_t index);
    void sift_down(Heap& h, Pos pos, uint32_t index);
    void fix(Heap& h, Pos pos, uint32_t index, Time at, uint64_t seq);
    void remove(uint32_t slot);

    std::vector<Slot> slots_;
    std::vector<Positions> positions_;
    std::vector<uint32_t> free_;
    Heap all_;
    std::vector<Heap> groups_;
    uint64_t seq_ = 0;
};

}  // namespace sim

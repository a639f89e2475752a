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
    Time next_time() const { return top_.empty() ? kNever : top_.front().time; }
    Time next_time(uint32_t group) const {
        const uint32_t g = internal(group);
        return g < groups_.size() && !groups_[g].heap.empty() ? groups_[g].heap.front().time : kNever;
    }
    bool empty() const { return top_.empty(); }
    size_t size() const { return size_; }

    // Removes the earliest event and returns its handler; sets *at.
    Handler pop(Time* at);
    // The same, only when that event is due at or before limit.
    Handler pop_until(Time limit, Time* at) {
        return next_time() <= limit ? pop(at) : nullptr;
    }

private:
    // Two levels: a small heap of events per group (a node keeps a handful),
    // and a heap of the groups' earliest events, which changes only when a
    // group's earliest event does.
    struct Entry {
        Time time;
        uint64_t seq;
        uint32_t id;  // the slot (group heaps) or the group (top heap)
    };
    struct Slot {
        Handler handler;
        uint32_t generation = 0;
        uint32_t group = 0;  // internal index
        uint32_t pos = 0;    // in its group's heap
        bool live = false;
    };
    static constexpr uint32_t kNotQueued = UINT32_MAX;
    struct Group {
        std::vector<Entry> heap;    // binary min-heap of slots
        uint32_t pos = kNotQueued;  // in top_
    };

    static uint32_t internal(uint32_t group) { return group + 1; }  // kNoGroup: 0
    static bool earlier(const Entry& a, const Entry& b) {
        return a.time != b.time ? a.time < b.time : a.seq < b.seq;
    }
    // Restores a group's heap order around index; returns where it ends.
    uint32_t fix(Group& g, uint32_t index);
    // The group's earliest event changed (or the group emptied).
    void head_changed(uint32_t group);
    void fix_top(uint32_t index);
    void remove(uint32_t slot);

    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    std::vector<Group> groups_;
    std::vector<Entry> top_;  // 4-ary min-heap of the groups' earliest events
    size_t size_ = 0;
    uint64_t seq_ = 0;
};

}  // namespace sim

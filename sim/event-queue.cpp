#include "sim/event-queue.h"

#include <algorithm>
#include <cstdio>

namespace sim {

std::string format_time(Time t) {
    const long long sec = t / kCpuHz;
    const long long micro = (t % kCpuHz) / kCyclesPerUs;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", sec, micro);
    return buf;
}

EventId EventQueue::schedule(Time at, Handler handler) {
    uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.handler = std::move(handler);
    s.live = true;
    heap_.push_back(Entry{at, seq_++, slot, s.generation});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return EventId{slot, s.generation};
}

bool EventQueue::pending(EventId id) const {
    return id && id.slot < slots_.size() && slots_[id.slot].live &&
           slots_[id.slot].generation == id.generation;
}

bool EventQueue::cancel(EventId id) {
    if (!pending(id)) {
        return false;
    }
    release(id.slot);
    return true;
}

void EventQueue::release(uint32_t slot) {
    Slot& s = slots_[slot];
    s.handler = nullptr;
    s.live = false;
    ++s.generation;
    free_.push_back(slot);
}

void EventQueue::drop_stale_top() {
    while (!heap_.empty()) {
        const Entry& e = heap_.front();
        const Slot& s = slots_[e.slot];
        if (s.live && s.generation == e.generation) {
            return;
        }
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        heap_.pop_back();
    }
}

EventQueue::Handler EventQueue::pop(Time* at) {
    drop_stale_top();
    if (heap_.empty()) {
        return nullptr;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    const Entry e = heap_.back();
    heap_.pop_back();
    Handler h = std::move(slots_[e.slot].handler);
    release(e.slot);
    *at = e.time;
    return h;
}

}  // namespace sim

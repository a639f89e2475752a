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
    sift_up(heap_.size() - 1);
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
        remove_top();
    }
}

void EventQueue::sift_up(size_t i) {
    const Entry e = heap_[i];
    while (i > 0) {
        const size_t parent = (i - 1) / 4;
        if (!earlier(e, heap_[parent])) {
            break;
        }
        heap_[i] = heap_[parent];
        i = parent;
    }
    heap_[i] = e;
}

void EventQueue::sift_down(size_t i) {
    const size_t n = heap_.size();
    const Entry e = heap_[i];
    for (;;) {
        const size_t first = 4 * i + 1;
        if (first >= n) {
            break;
        }
        size_t best = first;
        const size_t last = std::min(first + 4, n);
        for (size_t c = first + 1; c < last; ++c) {
            if (earlier(heap_[c], heap_[best])) {
                best = c;
            }
        }
        if (!earlier(heap_[best], e)) {
            break;
        }
        heap_[i] = heap_[best];
        i = best;
    }
    heap_[i] = e;
}

void EventQueue::remove_top() {
    heap_.front() = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
        sift_down(0);
    }
}

EventQueue::Handler EventQueue::pop_until(Time limit, Time* at) {
    drop_stale_top();
    if (heap_.empty() || heap_.front().time > limit) {
        return nullptr;
    }
    return pop(at);
}

EventQueue::Handler EventQueue::pop(Time* at) {
    drop_stale_top();
    if (heap_.empty()) {
        return nullptr;
    }
    const Entry e = heap_.front();
    remove_top();
    Handler h = std::move(slots_[e.slot].handler);
    release(e.slot);
    *at = e.time;
    return h;
}

}  // namespace sim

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

EventId EventQueue::schedule(Time at, Handler handler, uint32_t group) {
    uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
        positions_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.handler = std::move(handler);
    s.seq = seq_++;
    s.group = group;
    s.live = true;
    const Entry e{at, s.seq, slot};
    push(all_, &Positions::all, e);
    if (group != kNoGroup) {
        if (group >= groups_.size()) {
            groups_.resize(group + 1);
        }
        push(groups_[group], &Positions::group, e);
    }
    return EventId{slot, slots_[slot].generation};
}

bool EventQueue::cancel(EventId id) {
    if (!pending(id)) {
        return false;
    }
    remove(id.slot);
    return true;
}

bool EventQueue::reschedule(EventId id, Time at) {
    if (!pending(id)) {
        return false;
    }
    Slot& s = slots_[id.slot];
    s.seq = seq_++;
    fix(all_, &Positions::all, positions_[id.slot].all, at, s.seq);
    if (s.group != kNoGroup) {
        fix(groups_[s.group], &Positions::group, positions_[id.slot].group, at, s.seq);
    }
    return true;
}

// Gives the entry at index a new key and restores the heap order.
void EventQueue::fix(Heap& h, Pos pos, uint32_t index, Time at, uint64_t seq) {
    Entry& e = h[index];
    const bool later = at != e.time ? at > e.time : seq > e.seq;
    e.time = at;
    e.seq = seq;
    if (later) {
        sift_down(h, pos, index);
    } else {
        sift_up(h, pos, index);
    }
}

void EventQueue::remove(uint32_t slot) {
    Slot& s = slots_[slot];
    erase(all_, &Positions::all, positions_[slot].all);
    if (s.group != kNoGroup) {
        erase(groups_[s.group], &Positions::group, positions_[slot].group);
    }
    s.handler = nullptr;
    s.live = false;
    ++s.generation;
    free_.push_back(slot);
}

EventQueue::Handler EventQueue::pop(Time* at) {
    if (all_.empty()) {
        return nullptr;
    }
    const uint32_t slot = all_.front().slot;
    *at = all_.front().time;
    Handler h = std::move(slots_[slot].handler);
    remove(slot);
    return h;
}

void EventQueue::push(Heap& h, Pos pos, const Entry& e) {
    h.push_back(e);
    sift_up(h, pos, static_cast<uint32_t>(h.size() - 1));
}

void EventQueue::erase(Heap& h, Pos pos, uint32_t index) {
    const Entry last = h.back();
    h.pop_back();
    if (index == h.size()) {
        return;
    }
    h[index] = last;
    positions_[last.slot].*pos = index;
    if (index > 0 && earlier(last, h[(index - 1) / 4])) {
        sift_up(h, pos, index);
    } else {
        sift_down(h, pos, index);
    }
}

void EventQueue::sift_up(Heap& h, Pos pos, uint32_t index) {
    const Entry e = h[index];
    while (index > 0) {
        const uint32_t parent = (index - 1) / 4;
        if (!earlier(e, h[parent])) {
            break;
        }
        h[index] = h[parent];
        positions_[h[index].slot].*pos = index;
        index = parent;
    }
    h[index] = e;
    positions_[e.slot].*pos = index;
}

void EventQueue::sift_down(Heap& h, Pos pos, uint32_t index) {
    const uint32_t n = static_cast<uint32_t>(h.size());
    const Entry e = h[index];
    for (;;) {
        const uint32_t first = 4 * index + 1;
        if (first >= n) {
            break;
        }
        uint32_t best = first;
        const uint32_t end = std::min(first + 4, n);
        for (uint32_t c = first + 1; c < end; ++c) {
            if (earlier(h[c], h[best])) {
                best = c;
            }
        }
        if (!earlier(h[best], e)) {
            break;
        }
        h[index] = h[best];
        positions_[h[index].slot].*pos = index;
        index = best;
    }
    h[index] = e;
    positions_[e.slot].*pos = index;
}

}  // namespace sim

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
    }
    const uint32_t g = internal(group);
    if (g >= groups_.size()) {
        groups_.resize(g + 1);
    }
    Slot& s = slots_[slot];
    s.handler = std::move(handler);
    s.group = g;
    s.live = true;
    Group& grp = groups_[g];
    grp.heap.push_back(Entry{at, seq_++, slot});
    if (fix(grp, static_cast<uint32_t>(grp.heap.size() - 1)) == 0) {
        head_changed(g);
    }
    ++size_;
    return EventId{slot, s.generation};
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
    const Slot& s = slots_[id.slot];
    Group& grp = groups_[s.group];
    const uint32_t index = s.pos;
    grp.heap[index].time = at;
    grp.heap[index].seq = seq_++;
    if (fix(grp, index) == 0 || index == 0) {
        head_changed(s.group);
    }
    return true;
}

void EventQueue::remove(uint32_t slot) {
    Slot& s = slots_[slot];
    Group& grp = groups_[s.group];
    const uint32_t index = s.pos;
    const Entry last = grp.heap.back();
    grp.heap.pop_back();
    if (index < grp.heap.size()) {
        grp.heap[index] = last;
        slots_[last.id].pos = index;
        fix(grp, index);
    }
    // Another entry than the first cannot become the first: the first is
    // earlier than all of them.
    if (index == 0) {
        head_changed(s.group);
    }
    s.handler = nullptr;
    s.live = false;
    ++s.generation;
    free_.push_back(slot);
    --size_;
}

EventQueue::Handler EventQueue::pop(Time* at) {
    if (top_.empty()) {
        return nullptr;
    }
    const Entry& first = groups_[top_.front().id].heap.front();
    *at = first.time;
    const uint32_t slot = first.id;
    Handler h = std::move(slots_[slot].handler);
    remove(slot);
    return h;
}

uint32_t EventQueue::fix(Group& g, uint32_t index) {
    const Entry e = g.heap[index];
    while (index > 0) {
        const uint32_t parent = (index - 1) / 2;
        if (!earlier(e, g.heap[parent])) {
            break;
        }
        g.heap[index] = g.heap[parent];
        slots_[g.heap[index].id].pos = index;
        index = parent;
    }
    const uint32_t n = static_cast<uint32_t>(g.heap.size());
    for (;;) {
        uint32_t best = 2 * index + 1;
        if (best >= n) {
            break;
        }
        if (best + 1 < n && earlier(g.heap[best + 1], g.heap[best])) {
            ++best;
        }
        if (!earlier(g.heap[best], e)) {
            break;
        }
        g.heap[index] = g.heap[best];
        slots_[g.heap[index].id].pos = index;
        index = best;
    }
    g.heap[index] = e;
    slots_[e.id].pos = index;
    return index;
}

void EventQueue::head_changed(uint32_t group) {
    Group& g = groups_[group];
    if (g.heap.empty()) {
        if (g.pos == kNotQueued) {
            return;
        }
        const uint32_t index = g.pos;
        g.pos = kNotQueued;
        const Entry last = top_.back();
        top_.pop_back();
        if (index < top_.size()) {
            top_[index] = last;
            groups_[last.id].pos = index;
            fix_top(index);
        }
        return;
    }
    const Entry head{g.heap.front().time, g.heap.front().seq, group};
    if (g.pos == kNotQueued) {
        g.pos = static_cast<uint32_t>(top_.size());
        top_.push_back(head);
    } else {
        top_[g.pos] = head;
    }
    fix_top(g.pos);
}

void EventQueue::fix_top(uint32_t index) {
    const Entry e = top_[index];
    while (index > 0) {
        const uint32_t parent = (index - 1) / 4;
        if (!earlier(e, top_[parent])) {
            break;
        }
        top_[index] = top_[parent];
        groups_[top_[index].id].pos = index;
        index = parent;
    }
    const uint32_t n = static_cast<uint32_t>(top_.size());
    for (;;) {
        const uint32_t first = 4 * index + 1;
        if (first >= n) {
            break;
        }
        uint32_t best = first;
        const uint32_t end = std::min(first + 4, n);
        for (uint32_t c = first + 1; c < end; ++c) {
            if (earlier(top_[c], top_[best])) {
                best = c;
            }
        }
        if (!earlier(top_[best], e)) {
            break;
        }
        top_[index] = top_[best];
        groups_[top_[index].id].pos = index;
        index = best;
    }
    top_[index] = e;
    groups_[e.id].pos = index;
}

}  // namespace sim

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

void EventQueue::arm(Timer& timer, Time at, uint32_t group) {
    const uint32_t g = internal(group);
    if (timer.armed()) {
        if (timer.group_ == g) {
            // Moved within its group.
            timer.at_ = at;
            timer.seq_ = seq_++;
            Group& grp = groups_[g];
            const uint32_t index = timer.pos_;
            if (fix(grp, index) == 0 || index == 0) {
                head_changed(g);
            }
            return;
        }
        remove(timer);
    }
    timer.at_ = at;
    timer.seq_ = seq_++;
    timer.group_ = g;
    insert(timer);
}

void EventQueue::insert(Timer& timer) {
    Group& grp = group(timer.group_);
    grp.heap.push_back(&timer);
    if (fix(grp, static_cast<uint32_t>(grp.heap.size() - 1)) == 0) {
        head_changed(timer.group_);
    }
    ++size_;
}

void EventQueue::remove(Timer& timer) {
    const uint32_t g = timer.group_;
    Group& grp = groups_[g];
    const uint32_t index = timer.pos_;
    Timer* last = grp.heap.back();
    grp.heap.pop_back();
    timer.pos_ = kNotQueued;
    if (index < grp.heap.size()) {
        grp.heap[index] = last;
        last->pos_ = index;
        fix(grp, index);
    }
    // Another entry than the first cannot become the first: the first is
    // earlier than all of them.
    if (index == 0) {
        head_changed(g);
    }
    --size_;
}

uint32_t EventQueue::take_slot() {
    if (!free_.empty()) {
        const uint32_t slot = free_.back();
        free_.pop_back();
        return slot;
    }
    pool_.emplace_back();
    const auto slot = static_cast<uint32_t>(pool_.size() - 1);
    pool_.back().timer.slot_ = slot;
    return slot;
}

void EventQueue::release_slot(uint32_t slot) {
    Pooled& p = pool_[slot];
    p.function = nullptr;
    ++p.generation;
    free_.push_back(slot);
}

EventId EventQueue::schedule(Time at, Callback handler, uint32_t group) {
    const uint32_t slot = take_slot();
    Pooled& p = pool_[slot];
    p.timer.set_handler(handler);
    arm(p.timer, at, group);
    return EventId{slot, p.generation};
}

EventId EventQueue::schedule(Time at, Handler handler, uint32_t group) {
    const uint32_t slot = take_slot();
    Pooled& p = pool_[slot];
    p.function = std::move(handler);
    p.timer.set_handler(Callback{});  // pop runs the function
    arm(p.timer, at, group);
    return EventId{slot, p.generation};
}

bool EventQueue::cancel(EventId id) {
    if (!pending(id)) {
        return false;
    }
    remove(pool_[id.slot].timer);
    release_slot(id.slot);
    return true;
}

bool EventQueue::reschedule(EventId id, Time at) {
    if (!pending(id)) {
        return false;
    }
    Timer& t = pool_[id.slot].timer;
    arm(t, at, t.group_ - 1);
    return true;
}

EventQueue::Task EventQueue::pop(Time* at) {
    Task task;
    flush();
    if (top_.empty()) {
        return task;
    }
    Timer& first = *groups_[top_.front().group].heap.front();
    *at = first.at_;
    remove(first);
    task.callback_ = first.handler_;
    if (first.slot_ != kNotPooled) {
        // A pooled event gives its slot back before it runs.
        Pooled& p = pool_[first.slot_];
        if (!task.callback_) {
            task.function_ = std::move(p.function);
        }
        release_slot(first.slot_);
    }
    return task;
}

uint32_t EventQueue::fix(Group& g, uint32_t index) {
    Timer* e = g.heap[index];
    while (index > 0) {
        const uint32_t parent = (index - 1) / 2;
        if (!earlier(e, g.heap[parent])) {
            break;
        }
        g.heap[index] = g.heap[parent];
        g.heap[index]->pos_ = index;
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
        g.heap[index]->pos_ = index;
        index = best;
    }
    g.heap[index] = e;
    e->pos_ = index;
    return index;
}

void EventQueue::update_heads() {
    for (const uint32_t g : dirty_) {
        groups_[g].dirty = false;
        update_head(g);
    }
    dirty_.clear();
}

void EventQueue::set_aside(uint32_t group) {
    const uint32_t g = internal(group);
    Group& grp = this->group(g);
    grp.aside = true;
    remove_head(grp);
}

void EventQueue::put_back(uint32_t group) {
    const uint32_t g = internal(group);
    Group& grp = groups_[g];
    grp.aside = false;
    if (!grp.dirty) {
        update_head(g);
    }
}

void EventQueue::remove_head(Group& g) {
    if (g.pos == kNotQueued) {
        return;
    }
    const uint32_t index = g.pos;
    g.pos = kNotQueued;
    const Head last = top_.back();
    top_.pop_back();
    if (index < top_.size()) {
        top_[index] = last;
        groups_[last.group].pos = index;
        fix_top(index);
    }
}

void EventQueue::update_head(uint32_t group) {
    Group& g = groups_[group];
    if (g.aside) {
        return;
    }
    if (g.heap.empty()) {
        remove_head(g);
        return;
    }
    const Head head{g.heap.front()->at_, g.heap.front()->seq_, group};
    if (g.pos == kNotQueued) {
        g.pos = static_cast<uint32_t>(top_.size());
        top_.push_back(head);
    } else {
        top_[g.pos] = head;
    }
    fix_top(g.pos);
}

void EventQueue::fix_top(uint32_t index) {
    const Head e = top_[index];
    while (index > 0) {
        const uint32_t parent = (index - 1) / 4;
        if (!earlier(e, top_[parent])) {
            break;
        }
        top_[index] = top_[parent];
        groups_[top_[index].group].pos = index;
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
        groups_[top_[index].group].pos = index;
        index = best;
    }
    top_[index] = e;
    groups_[e.group].pos = index;
}

}  // namespace sim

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

void EventQueue::arm(Timer& timer, Time at, uint32_t group) { arm_as(timer, at, seq_++, group); }

void EventQueue::arm_as(Timer& timer, Time at, uint64_t seq, uint32_t group) {
    const uint32_t g = internal(group);
    if (timer.armed()) {
        if (timer.group_ == g && g != kAsideIndex && (timer.pos_ & kInRun) == 0) {
            // Moved within its group.
            timer.at_ = at;
            timer.seq_ = seq;
            Group& grp = g == kUngroupedIndex ? ungrouped_ : groups_[g];
            if (grp.hole) {  // never for the ungrouped timers
                close_hole(grp);
            }
            const uint32_t index = timer.pos_;
            if ((fix(grp, index, Slot{at, seq, &timer}) == 0 || index == 0) && g != kUngroupedIndex) {
                head_changed(g);
            }
            if (g == kUngroupedIndex) {
                ungrouped_changed();
            }
            return;
        }
        remove(timer);
    }
    timer.at_ = at;
    timer.seq_ = seq;
    timer.group_ = g;
    insert(timer);
}

void EventQueue::insert(Timer& timer) {
    if (timer.group_ == kAsideIndex) {
        insert_aside(Slot{timer.at_, timer.seq_, &timer});
        ++size_;
        return;
    }
    const Slot e{timer.at_, timer.seq_, &timer};
    ++size_;
    if (timer.group_ == kUngroupedIndex && (run_.empty() || !earlier(e, run_.back()))) {
        timer.pos_ = kInRun | static_cast<uint32_t>(run_.size());
        run_.push_back(e);
        ungrouped_first_ = std::min(ungrouped_first_, e.at);
        return;
    }
    Group& grp = group(timer.group_);
    if (grp.hole) {
        // Into the hole at the top, and down from there.
        grp.hole = false;
        fix(grp, 0, e);
        head_changed(timer.group_);
        return;
    }
    grp.heap.push_back(e);
    if (fix(grp, static_cast<uint32_t>(grp.heap.size() - 1), e) == 0 && timer.group_ != kUngroupedIndex) {
        head_changed(timer.group_);
    }
    if (timer.group_ == kUngroupedIndex) {
        ungrouped_first_ = std::min(ungrouped_first_, e.at);
    }
}

void EventQueue::remove(Timer& timer) {
    const uint32_t g = timer.group_;
    if (g == kAsideIndex) {
        remove_aside(timer);
        --size_;
        return;
    }
    if ((timer.pos_ & kInRun) != 0) {
        remove_from_run(timer);
        ungrouped_changed();
        --size_;
        return;
    }
    Group& grp = g == kUngroupedIndex ? ungrouped_ : groups_[g];
    if (grp.hole) {
        close_hole(grp);
    }
    const uint32_t index = timer.pos_;
    const Slot last = grp.heap.back();
    grp.heap.pop_back();
    timer.pos_ = kNotQueued;
    if (index < grp.heap.size()) {
        refill(grp, index, last);
    }
    // Another entry than the first cannot become the first: the first is
    // earlier than all of them.
    if (index == 0 && g != kUngroupedIndex) {
        head_changed(g);
    }
    if (g == kUngroupedIndex) {
        ungrouped_changed();
    }
    --size_;
}

void EventQueue::remove_from_run(Timer& timer) {
    const uint32_t index = timer.pos_ & ~kInRun;
    timer.pos_ = kNotQueued;
    run_[index].timer = nullptr;
    if (index + 1 == run_.size()) {
        // The last: it goes, with the slots left before it.
        do {
            run_.pop_back();
        } while (run_.size() > run_first_ && run_.back().timer == nullptr);
    }
    while (run_first_ < run_.size() && run_[run_first_].timer == nullptr) {
        ++run_first_;
    }
    drop_front(run_, run_first_, 64, kInRun);
}

void EventQueue::drop_front(std::vector<Slot>& v, uint32_t& first, uint32_t at_least, uint32_t mark) {
    if (first == v.size()) {
        v.clear();
        first = 0;
    } else if (first >= at_least && 2 * first >= v.size()) {
        // The run part at the front goes, now and then.
        v.erase(v.begin(), v.begin() + first);
        first = 0;
        for (uint32_t i = 0; i < v.size(); ++i) {
            if (v[i].timer != nullptr) {
                v[i].timer->pos_ = mark | i;
            }
        }
    }
}

void EventQueue::insert_aside(Slot e) {
    auto i = static_cast<uint32_t>(aside_.size());
    aside_.push_back(e);
    while (i > aside_first_ && earlier(e, aside_[i - 1])) {
        aside_[i] = aside_[i - 1];
        aside_[i].timer->pos_ = i;
        --i;
    }
    aside_[i] = e;
    e.timer->pos_ = i;
}

void EventQueue::remove_aside(Timer& timer) {
    const uint32_t index = timer.pos_;
    timer.pos_ = kNotQueued;
    if (index == aside_first_) {
        ++aside_first_;
    } else {
        for (uint32_t i = index; i + 1 < aside_.size(); ++i) {
            aside_[i] = aside_[i + 1];
            aside_[i].timer->pos_ = i;
        }
        aside_.pop_back();
    }
    drop_front(aside_, aside_first_, 32, 0);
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

void EventQueue::close_hole(Group& g) {
    g.hole = false;
    const Slot last = g.heap.back();
    g.heap.pop_back();
    if (!g.heap.empty()) {
        refill(g, 0, last);
    }
}

EventQueue::Task EventQueue::pop_until(Time limit, Time* at) {
    Task task;
    flush();
    enum { kNone, kGroup, kUngrouped, kAside } from = kNone;
    Key best = entries_[1].key;
    uint32_t from_group = entries_[1].group;
    if (best != kNoKey) {
        from = kGroup;
    }
    if (heads_count_ != 0 && heads_[heads_first_].key < best) {
        best = heads_[heads_first_].key;
        from_group = heads_[heads_first_].group;
        from = kGroup;
    }
    const Slot* u = ungrouped_first_ <= time_of(best) ? ungrouped_top() : nullptr;
    if (u != nullptr && key(u->at, u->seq) < best) {
        best = key(u->at, u->seq);
        from = kUngrouped;
    }
    if (aside_first_ < aside_.size() && key(aside_[aside_first_].at, aside_[aside_first_].seq) < best) {
        best = key(aside_[aside_first_].at, aside_[aside_first_].seq);
        from = kAside;
    }
    if (from == kNone || time_of(best) > limit) {
        return task;
    }
    *at = time_of(best);
    Timer* next;
    if (from == kGroup) {
        // It leaves a hole at the top of its heap (see Group).
        const uint32_t g = from_group;
        Group& grp = groups_[g];
        if (grp.hole) {
            close_hole(grp);  // it moves to the top
        }
        next = grp.heap.front().timer;
        grp.hole = true;
        next->pos_ = kNotQueued;
        head_changed(g);
        --size_;
    } else {
        next = from == kUngrouped ? u->timer : aside_[aside_first_].timer;
        remove(*next);
    }
    Timer& first = *next;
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

void EventQueue::refill(Group& g, uint32_t index, Slot e) {
    Slot* const h = g.heap.data();
    const auto n = static_cast<uint32_t>(g.heap.size());
    for (;;) {
        uint32_t best = 2 * index + 1;
        if (best >= n) {
            break;
        }
        if (best + 1 < n && earlier(h[best + 1], h[best])) {
            ++best;
        }
        h[index] = h[best];
        h[index].timer->pos_ = index;
        index = best;
    }
    while (index > 0) {
        const uint32_t parent = (index - 1) / 2;
        if (!earlier(e, h[parent])) {
            break;
        }
        h[index] = h[parent];
        h[index].timer->pos_ = index;
        index = parent;
    }
    h[index] = e;
    e.timer->pos_ = index;
}

uint32_t EventQueue::fix(Group& g, uint32_t index, Slot e) {
    Slot* const h = g.heap.data();
    while (index > 0) {
        const uint32_t parent = (index - 1) / 2;
        if (!earlier(e, h[parent])) {
            break;
        }
        h[index] = h[parent];
        h[index].timer->pos_ = index;
        index = parent;
    }
    const auto n = static_cast<uint32_t>(g.heap.size());
    for (;;) {
        uint32_t best = 2 * index + 1;
        if (best >= n) {
            break;
        }
        if (best + 1 < n && earlier(h[best + 1], h[best])) {
            ++best;
        }
        if (!earlier(h[best], e)) {
            break;
        }
        h[index] = h[best];
        h[index].timer->pos_ = index;
        index = best;
    }
    h[index] = e;
    e.timer->pos_ = index;
    return index;
}

void EventQueue::update_heads() {
    for (uint32_t i = 0; i < dirty_count_; ++i) {
        const uint32_t g = dirty_[i];
        groups_[g].dirty = false;
        update_head(g);
    }
    dirty_count_ = 0;
}

void EventQueue::update_head(uint32_t group) {
    Group& grp = groups_[group];
    const Slot* s = top(grp);
    const Key k = s == nullptr ? kNoKey : key(s->at, s->seq);
    if (grp.in_heads != kNotQueued) {
        remove_head(grp);
    }
    const bool in_tournament = entries_[leaves_ + group].key != kNoKey;
    if (k != kNoKey && (heads_count_ == 0 || heads_[heads_at(heads_count_ - 1)].key < k)) {
        if (in_tournament) {
            set_key(group, kNoKey);
        }
        if (heads_count_ == heads_.size()) {
            // A ring twice the size, from its start.
            std::vector<Head> ring(std::max<size_t>(64, 2 * heads_.size()));
            for (uint32_t i = 0; i < heads_count_; ++i) {
                ring[i] = heads_[heads_at(i)];
                if (ring[i].group != kNotQueued) {
                    groups_[ring[i].group].in_heads = i;
                }
            }
            heads_ = std::move(ring);
            heads_first_ = 0;
        }
        grp.in_heads = heads_at(heads_count_++);
        heads_[grp.in_heads] = Head{k, group};
    } else if (k != kNoKey || in_tournament) {
        set_key(group, k);
    }
}

void EventQueue::remove_head(Group& grp) {
    heads_[grp.in_heads].group = kNotQueued;
    if (grp.in_heads == heads_at(heads_count_ - 1)) {
        // The last: it goes, with the ones gone before it.
        do {
            --heads_count_;
        } while (heads_count_ != 0 && heads_[heads_at(heads_count_ - 1)].group == kNotQueued);
    }
    grp.in_heads = kNotQueued;
    while (heads_count_ != 0 && heads_[heads_first_].group == kNotQueued) {
        heads_first_ = heads_at(1);
        --heads_count_;
    }
}

void EventQueue::set_key(uint32_t group, Key k) {
    // On the way up, the winner from below meets the winner of the other side.
    uint32_t node = leaves_ + group;
    entries_[node].key = k;
    Entry best{k, group};
    if (entries_[1].group == group) {
        // The winner of every match on its way up: each is played again.
        while (node > 1) {
            const Entry& rival = entries_[node ^ 1];
            if (rival.key < best.key) {
                best = rival;
            }
            node /= 2;
            entries_[node] = best;
        }
        return;
    }
    while (node > 1) {
        const Entry& rival = entries_[node ^ 1];
        if (rival.key < best.key) {
            best = rival;
        }
        node /= 2;
        if (best.group != group && entries_[node].group == best.group) {
            return;  // lost here before and after: the matches above stand
        }
        entries_[node] = best;
    }
}

void EventQueue::grow(uint32_t groups) {
    groups_.resize(groups);
    dirty_.resize(groups);
    if (groups <= leaves_) {
        return;
    }
    uint32_t leaves = leaves_ == 0 ? 2 : leaves_;
    while (leaves < groups) {
        leaves *= 2;
    }
    std::vector<Entry> entries(2 * leaves);
    for (uint32_t g = 0; g < leaves; ++g) {
        entries[leaves + g] = Entry{g < leaves_ ? entries_[leaves_ + g].key : kNoKey, g};
    }
    for (uint32_t i = leaves - 1; i >= 1; --i) {
        const Entry& left = entries[2 * i];
        const Entry& right = entries[2 * i + 1];
        entries[i] = left.key <= right.key ? left : right;
    }
    entries_ = std::move(entries);
    leaves_ = leaves;
}

}  // namespace sim

/*
 * Keeps armed timers in order of time and, for equal times, of sequence number, and hands out the
 * earliest. A group has a heap of its own, whose head competes in the tournament tree or waits in
 * an ordered ring of heads; ungrouped timers lie in an ordered run or a heap, and those set aside
 * in a ring. pop_until() takes the least of these places. Timers record where they lie, so they
 * are moved or removed without a search, and first_ keeps the earliest time while it is known.
 * Events made by schedule() live in a pool of reused slots.
 */
#include "sim/event-queue.h"

#include <algorithm>
#include <cstdio>

namespace sim {

// Cuts off what is short of a whole microsecond; 2 s and 45 us give 2.000045.
std::string format_time(Time t) {
    const long long sec = t / kCpuHz;
    const long long micro = (t % kCpuHz) / kCyclesPerUs;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", sec, micro);
    return buf;
}

void EventQueue::find_first() {
    flush();
    settle_first(groups_first());
}

void EventQueue::arm_as(Timer& timer, Time at, uint64_t seq, uint32_t group) {
    const uint32_t g = internal(group);
    if (timer.armed()) {
        if (timer.group_ == g && g != kAsideIndex && (timer.pos_ & kInRun) == 0) {
            // Moved within its group.
            dropped(timer.at_);
            added(at, place_of(g));
            timer.at_ = at;
            timer.seq_ = seq;
            Group& grp = g == kUngroupedIndex ? ungrouped_ : groups_[g];
            if (grp.hole) {  // never for the ungrouped timers
                close_hole(grp);
            }
            // Read after close_hole(), which may have moved this very timer.
            const uint32_t index = timer.pos_;
            // fix() stands first so that it runs for ungrouped timers as well. The head changed if
            // the timer arrived at the top or was there before.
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
    // Set after remove(), which still needs the old time and group.
    timer.at_ = at;
    timer.seq_ = seq;
    timer.group_ = g;
    insert(timer);
}

void EventQueue::insert(Timer& timer) {
    const Slot e{timer.at_, timer.seq_, &timer};
    ++size_;
    added(e.at, place_of(timer.group_));
    if (timer.group_ == kAsideIndex) {
        aside_.insert(e);
        return;
    }
    // Timers armed in rising order are simply appended: after one at 50, one at 60 joins the run,
    // while one at 40 goes to the heap.
    if (timer.group_ == kUngroupedIndex && (run_.empty() || !earlier(e, run_.back()))) {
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
    dropped(timer.at_);
    const uint32_t g = timer.group_;
    if (g == kAsideIndex) {
        aside_.remove(timer.pos_);
        timer.pos_ = kNotQueued;
        --size_;
        return;
    }
    if ((timer.pos_ & kInRun) != 0) {
        run_.remove(timer.pos_ & ~kInRun);
        timer.pos_ = kNotQueued;
        ungrouped_changed();
        --size_;
        return;
    }
    Group& grp = g == kUngroupedIndex ? ungrouped_ : groups_[g];
    if (grp.hole) {
        close_hole(grp);
    }
    const uint32_t index = timer.pos_;
    // The last entry fills the gap. If the timer was itself the last, say index 4 of 5, the heap
    // now has 4 entries and no gap.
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

// Moves later entries one place up from the back until e fits: 25 put into 10, 20, 30 moves 30
// alone, so an entry near the end is cheap. Entries already gone need not be told of the move.
template <typename E, typename Place>
void EventQueue::Ring<E, Place>::insert_before(E e) {
    if (count_ == size_) {
        make_room();
    }
    uint32_t i = count_;  // from first_
    for (; i > 0; --i) {
        const uint32_t from = (first_ + i - 1) & mask_;
        if (!Place::earlier(e, slots_[from])) {
            break;
        }
        const uint32_t to = (from + 1) & mask_;
        slots_[to] = slots_[from];
        if (!Place::gone(slots_[to])) {
            place_(slots_[to], to);
        }
    }
    const uint32_t at = (first_ + i) & mask_;
    slots_[at] = e;
    place_(e, at);
    ++count_;
}

// An entry in the middle is just marked as gone and keeps its slot, so the positions the other
// timers recorded stay right; the ends are trimmed.
template <typename E, typename Place>
void EventQueue::Ring<E, Place>::remove(uint32_t index) {
    Place::clear(slots_[index]);
    if (index == first_) {
        pop_front();
        return;
    }
    if (index == ((first_ + count_ - 1) & mask_)) {
        // The back: it goes, with the entries gone before it (not the front's).
        do {
            --count_;
        } while (Place::gone(slots_[(first_ + count_ - 1) & mask_]));
    }
}

template <typename E, typename Place>
void EventQueue::Ring<E, Place>::make_room() {
    uint32_t live = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        live += Place::gone(slots_[(first_ + i) & mask_]) ? 0 : 1;
    }
    // With 64 slots, 40 live entries give 128 slots, while 30 are packed into 64 again. Either way
    // there is room afterwards, and the size stays a power of two, as mask_ requires.
    const size_t size = slots_.empty() ? 64 : 2 * live > slots_.size() ? 2 * slots_.size() : slots_.size();
    std::vector<E> slots(size);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        const E& s = slots_[(first_ + i) & mask_];
        if (!Place::gone(s)) {
            slots[n] = s;
            place_(s, n);
            ++n;
        }
    }
    slots_ = std::move(slots);
    size_ = static_cast<uint32_t>(size);
    mask_ = size_ - 1;
    first_ = 0;
    count_ = n;
}

template class EventQueue::Ring<EventQueue::Slot, EventQueue::TimerPlace<0>>;
template class EventQueue::Ring<EventQueue::Slot, EventQueue::TimerPlace<EventQueue::kInRun>>;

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

// An id with generation 7 stops matching its slot once this makes it 8, so an id kept too long
// cannot cancel the slot's next event.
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
    p.timer.set_handler(Callback{&EventQueue::run_function, this, slot});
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
    // group_ is one above the number callers use, so it is turned back for arm().
    arm(t, at, t.group_ - 1);
    return true;
}

// The hole still counts as an entry of the heap, so the last one moves into it; a heap that is
// nothing but the hole ends up empty.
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
    // An unknown first_ is negative and passes this test.
    if (first_ > limit) {
        return task;
    }
    flush();
    enum { kNone, kGroup, kHeads, kUngrouped, kAside } from = kNone;
    uint32_t from_group = 0;
    const Slot* u = nullptr;
    if (first_ >= 0 && first_in_ != Place::Unknown) {
        // Where the earliest is is known: only its place is looked at.
        if (first_in_ == Place::Aside) {
            from = kAside;
        } else if (first_in_ == Place::Ungrouped) {
            u = ungrouped_top();
            from = kUngrouped;
        } else {
            from = kGroup;
            from_group = entries_[1].group;
            if (!heads_.empty() && heads_.front().key < entries_[1].key) {
                from = kHeads;
                from_group = heads_.front().group;
            }
        }
        *at = first_;
    } else {
        // entries_[1] is the winner of the tournament; the ring of heads, the ungrouped timers and
        // the aside ring then have to beat it in turn.
        Key best = entries_[1].key;
        from_group = entries_[1].group;
        if (best != kNoKey) {
            from = kGroup;
        }
        if (!heads_.empty() && heads_.front().key < best) {
            best = heads_.front().key;
            from_group = heads_.front().group;
            from = kHeads;
        }
        // Equal times are looked at too, since the sequence number decides: of two at 500, the one
        // numbered 7 goes before 9.
        if (ungrouped_first_ <= time_of(best)) {
            u = ungrouped_top();
            if (u != nullptr && key(u->at, u->seq) < best) {
                best = key(u->at, u->seq);
                from = kUngrouped;
            }
        }
        if (!aside_.empty() && key(aside_.front().at, aside_.front().seq) < best) {
            best = key(aside_.front().at, aside_.front().seq);
            from = kAside;
        }
        if (from == kNone || time_of(best) > limit) {
            return task;
        }
        *at = time_of(best);
    }
    Timer* next;
    if (from == kGroup || from == kHeads) {
        // It leaves a hole at the top of its heap (see Group).
        const uint32_t g = from_group;
        Group& grp = groups_[g];
        if (from == kHeads) {
            drop_first_head(grp);
        }
        if (grp.hole) {
            close_hole(grp);  // it moves to the top
        }
        next = grp.heap.front().timer;
        // An event that arms its group's next timer fills the hole with one pass down the heap,
        // where closing it first would take two.
        grp.hole = true;
        next->pos_ = kNotQueued;
        head_changed(g);
        --size_;
        if (from == kHeads) {
            // The tournament stands; the ring lost its first, the group its head.
            settle_first(std::min(groups_first(), grp.first));
        } else {
            first_ = -1;  // the tournament's next winner is not known yet
        }
    } else if (from == kAside) {
        next = aside_.front().timer;
        next->pos_ = kNotQueued;
        aside_.pop_front();
        --size_;
        settle_first(groups_first());
    } else {
        next = u->timer;
        if (!run_.empty() && u == &run_.front()) {
            next->pos_ = kNotQueued;
            run_.pop_front();
            ungrouped_changed();
            --size_;
        } else {
            remove(*next);
        }
        settle_first(groups_first());
    }
    Timer& first = *next;
    task = first.handler_;
    // An event with a std::function keeps its slot until run_function() has moved the function
    // out.
    if (first.slot_ != kNotPooled && task.fn != &EventQueue::run_function) {
        release_slot(first.slot_);  // before it runs, which may schedule into it
    }
    return task;
}

void EventQueue::run_function(void* queue, uint64_t slot) {
    auto* q = static_cast<EventQueue*>(queue);
    // The function is moved out and the slot released before the call, so that it can schedule an
    // event into this slot without overwriting itself.
    Handler f = std::move(q->pool_[slot].function);
    q->release_slot(static_cast<uint32_t>(slot));
    f();
}

// Fills the gap at index with e. The earlier child moves up at each step until the gap is at a
// leaf, without a look at e, which mostly belongs near the bottom; rise() then lifts e to its
// place. That may be above index, when e comes from another branch.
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
    index = rise(h, index, e);
    h[index] = e;
    e.timer->pos_ = index;
}

// Overwrites the entry at index with e and returns where e ends up. It goes towards the top first
// and then down while a child is earlier, as a moved timer may have become earlier or later.
uint32_t EventQueue::fix(Group& g, uint32_t index, Slot e) {
    Slot* const h = g.heap.data();
    index = rise(h, index, e);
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
    if (grp.in_heads != kNotQueued) {
        remove_head(grp);
    }
    const Slot* s = top(grp);
    if (s == nullptr) {
        if (grp.in_tournament) {
            grp.in_tournament = false;
            set_key(group, kNoKey);
        }
        return;
    }
    const Key k = key(s->at, s->seq);
    // The ring takes a head that is later than its last: with 300 at its end, 400 is appended
    // without replaying any match, and 250 has to go into the tournament.
    if (!heads_.empty() && !(heads_.back().key < k)) {
        grp.in_tournament = true;
        set_key(group, k);
        return;
    }
    // Otherwise the group would compete twice, with an old key in the tree.
    if (grp.in_tournament) {
        grp.in_tournament = false;
        set_key(group, kNoKey);
    }
    heads_.push_back(Head{k, group});
}

// With 8 leaves, group 5 sits at entry 13. It meets 12, the winner goes to 6 and meets 7, the next
// goes to 3 and meets 2, and entry 1 holds the winner of the whole tree.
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
    // Leaves double up to a power of two, so 5 groups get 8 leaves and 16 entries, of which entry
    // 0 stays unused.
    uint32_t leaves = leaves_ == 0 ? 2 : leaves_;
    while (leaves < groups) {
        leaves *= 2;
    }
    std::vector<Entry> entries(2 * leaves);
    for (uint32_t g = 0; g < leaves; ++g) {
        entries[leaves + g] = Entry{g < leaves_ ? entries_[leaves_ + g].key : kNoKey, g};
    }
    // Goes from the last inner entry to the root, so both children are final when they meet.
    for (uint32_t i = leaves - 1; i >= 1; --i) {
        const Entry& left = entries[2 * i];
        const Entry& right = entries[2 * i + 1];
        entries[i] = left.key <= right.key ? left : right;
    }
    entries_ = std::move(entries);
    leaves_ = leaves;
}

}  // namespace sim

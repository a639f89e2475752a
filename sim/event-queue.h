// The global event queue: handlers at virtual times, run in (time, sequence)
// order. Every event may belong to a group (a node, or the group of events
// for everybody), and the earliest event of each group is known too.
//
// Handlers are plain data (a function, an object and a number). The timers
// of a board's blocks live in their owners and are armed and moved in
// place; other events come from a pool and are named by an EventId.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/callback.h"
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
    // Timers kept apart from every group, in order of their own beside the
    // tournament: for events that are armed and run often and belong to no
    // group's earliest time (a node's resumption after it waited for the
    // others), so that neither costs a replay. They mostly come in the order
    // they run (nodes that wait together), so they are kept sorted: arming
    // the latest one and running the first cost next to nothing.
    // next_time(kAside) is their earliest time.
    static constexpr uint32_t kAside = UINT32_MAX - 1;
    // Timers of one owner that keeps track of them itself (a node's TIM3
    // compare matches), kept for all owners beside the tournament: they
    // count for the earliest event of all, not for their owner's group.
    // Most are armed again a period after they ran, behind all the others:
    // those go in a sorted run, arming and running them costs next to
    // nothing; the rest go in a heap.
    static constexpr uint32_t kUngrouped = UINT32_MAX - 2;

private:
    static constexpr uint32_t kNotQueued = UINT32_MAX;
    static constexpr uint32_t kNotPooled = UINT32_MAX;

public:

    // An event kept by its owner: at most one pending time, its handler
    // fixed. Destroy it only when it is not armed.
    class Timer {
    public:
        Timer() = default;
        explicit Timer(Callback handler) : handler_(handler) {}
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        void set_handler(Callback handler) { handler_ = handler; }
        bool armed() const { return pos_ != kNotQueued; }
        Time at() const { return at_; }

    private:
        friend class EventQueue;
        Time at_ = 0;
        uint64_t seq_ = 0;
        Callback handler_;
        uint32_t group_ = 0;  // internal index
        uint32_t pos_ = kNotQueued;
        uint32_t slot_ = kNotPooled;  // in the pool, for pooled events
    };

    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Schedules the timer at `at` (behind the events already there), moving
    // it if it is armed; disarm leaves it unarmed.
    void arm(Timer& timer, Time at, uint32_t group = kNoGroup) {
        const uint32_t g = internal(group);
        if (!timer.armed() && g < groups_.size() && groups_[g].hole) {
            // The common case inline: a timer armed again in the group whose
            // event just ran (SysTick) takes the hole.
            const Slot e{at, seq_++, &timer};
            came_in(timer, e, g);
            Group& grp = groups_[g];
            grp.hole = false;
            fix(grp, 0, e);
            head_changed(g);
            return;
        }
        arm_as(timer, at, seq_++, group);
    }
    // The same with the given place among the events at that time (a number
    // taken from sequence()).
    void arm_as(Timer& timer, Time at, uint64_t seq, uint32_t group = kNoGroup);
    // The same for the ungrouped timers and for those kept aside, with the
    // common case inline: a timer not armed, which goes at the end of the
    // run of matches or in the ring of those kept aside.
    void arm_ungrouped_as(Timer& timer, Time at, uint64_t seq) {
        const Slot e{at, seq, &timer};
        if (timer.armed() || (!run_.empty() && earlier(e, run_.back()))) {
            arm_as(timer, at, seq, kUngrouped);
            return;
        }
        came_in(timer, e, kUngroupedIndex);
        run_.push_back(e);
        ungrouped_first_ = std::min(ungrouped_first_, at);
    }
    void arm_aside(Timer& timer, Time at) {
        if (timer.armed()) {
            arm(timer, at, kAside);
            return;
        }
        const Slot e{at, seq_++, &timer};
        came_in(timer, e, kAsideIndex);
        aside_.insert(e);
    }
    uint64_t* sequence() { return &seq_; }
    void disarm(Timer& timer) {
        if (timer.armed()) {
            remove(timer);
        }
    }

    EventId schedule(Time at, Callback handler, uint32_t group = kNoGroup);
    EventId schedule(Time at, Handler handler, uint32_t group = kNoGroup);
    bool cancel(EventId id);        // false when it already ran or was cancelled
    // Moves a pending event to a new time, as if cancelled and scheduled
    // again with the same handler (it goes behind the events already at
    // that time); false when it already ran or was cancelled.
    bool reschedule(EventId id, Time at);
    uint32_t group_of(EventId id) const { return pool_[id.slot].timer.group_ - 1; }  // of a pending event
    bool pending(EventId id) const {
        return id && id.slot < pool_.size() && pool_[id.slot].generation == id.generation &&
               pool_[id.slot].timer.armed();
    }

    // Time of the earliest event, and of one group's; kNever when none.
    Time next_time() {
        if (first_ < 0) [[unlikely]] {
            find_first();
        }
        return first_;
    }
    Time next_time(uint32_t group) const {
        const uint32_t g = internal(group);
        if (g == kAsideIndex) {
            return aside_first();
        }
        if (g == kUngroupedIndex) {
            return ungrouped_first_;
        }
        return g < groups_.size() ? groups_[g].first : kNever;
    }
    // The earliest time if it is known without looking, else negative.
    Time known_next_time() const { return first_; }
    // Makes room for the groups below `groups`, so that next_time_in can
    // look at them without a bound check.
    void reserve_groups(uint32_t groups) {
        if (internal(groups) > groups_.size()) {
            grow(internal(groups));
        }
    }
    // The same as next_time for a group below those reserved.
    Time next_time_in(uint32_t group) const { return groups_[internal(group)].first; }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

    // What pop hands out: the earliest event's handler, to be run once (an
    // event scheduled with a std::function gives its slot back only then).
    using Task = Callback;

    // Removes the earliest event and returns its handler; sets *at.
    Task pop(Time* at) { return pop_until(kNever, at); }
    // The same, only when that event is due at or before limit.
    Task pop_until(Time limit, Time* at);

private:
    // Events named by an EventId. Those scheduled with a std::function
    // keep it beside, and their timer's handler is run_function.
    struct Pooled {
        Timer timer;
        uint32_t generation = 0;
        Handler function;
    };
    // Two levels: a small heap of timers per group (a node keeps a handful),
    // and a tournament over the groups' earliest events, in which a change
    // of one group's earliest event replays the matches on its way to the
    // top. A group whose earliest event changed is marked and replayed
    // before the top is next looked at, once however often it changed.
    // A group's heap holds each timer's time and sequence beside it, so
    // that keeping the order reads no timer (they lie in their owners).
    struct Slot {
        Time at;
        uint64_t seq;
        Timer* timer;
    };
    // Entries in order in a ring, taken from the front: count_ of them from
    // first_ on. An entry taken out before its turn stays, marked gone,
    // until the front or the back passes it; the front and the back are
    // never gone. Place says where an entry's owner keeps its index
    // (place(e, index)), whether it is gone (gone, clear) and the order
    // (earlier, for insert only).
    template <typename E, typename Place>
    class Ring {
    public:
        explicit Ring(Place place = {}) : place_(place) {}
        bool empty() const { return count_ == 0; }
        const E& front() const { return slots_[first_]; }
        const E& back() const { return slots_[(first_ + count_ - 1) & mask_]; }
        // e goes at the back: it is not earlier than the back.
        void push_back(E e) {
            if (count_ == size_) {
                make_room();
            }
            const uint32_t i = (first_ + count_) & mask_;
            slots_[i] = e;
            place_(e, i);
            ++count_;
        }
        // e goes in its place, looked for from the back. (The back case is
        // written out: through push_back the compiler no longer inlines
        // insert, which costs 1% more instructions at 100 idle nodes.)
        void insert(E e) {
            if (count_ != size_ && (count_ == 0 || !Place::earlier(e, back()))) {
                const uint32_t i = (first_ + count_) & mask_;
                slots_[i] = e;
                place_(e, i);
                ++count_;
                return;
            }
            insert_before(e);
        }
        // The front left.
        void pop_front() {
            do {
                first_ = (first_ + 1) & mask_;
                --count_;
            } while (count_ != 0 && Place::gone(slots_[first_]));
        }
        // The entry at index (as placed) left.
        void remove(uint32_t index);

    private:
        void insert_before(E e);  // insert, when e does not go at the back or there is no room
        // Room for one more: the entries not gone, in a ring twice the size
        // if they fill more than half of this one.
        void make_room();
        std::vector<E> slots_;  // a power of two of them, or none
        uint32_t size_ = 0;
        uint32_t mask_ = 0;
        uint32_t first_ = 0;
        uint32_t count_ = 0;
        [[no_unique_address]] Place place_;
    };
    // Slots of timers in a ring: a timer's pos_ is Mark | its slot's index.
    template <uint32_t Mark>
    struct TimerPlace {
        void operator()(const Slot& e, uint32_t index) const { e.timer->pos_ = Mark | index; }
        static bool gone(const Slot& e) { return e.timer == nullptr; }
        static void clear(Slot& e) { e.timer = nullptr; }
        static bool earlier(const Slot& a, const Slot& b) { return EventQueue::earlier(a, b); }
    };
    // The event a group ran last leaves its slot at the top of the heap
    // as a hole (its timer reads as not armed) until the group's heap next
    // changes: the next timer armed in the group takes the hole, with one
    // pass down the heap instead of one for taking the event out and one
    // for putting the next in, so that a timer armed again when it runs
    // (SysTick) costs the one pass. Anything else that changes the heap
    // first closes the hole. (Not for the ungrouped timers: a compare match
    // is mostly armed again only after other nodes' matches have run.)
    struct Group {
        std::vector<Slot> heap;     // binary min-heap
        Time first = kNever;        // the earliest time in it
        bool dirty = false;
        bool hole = false;          // heap[0] is a hole
        bool in_tournament = false;  // its key there is not kNoKey
        uint32_t in_heads = kNotQueued;  // its place in heads_, if there
    };
    // The earliest slot of a group's heap, nullptr when none.
    static const Slot* top(const Group& g) {
        const Slot* h = g.heap.data();
        const size_t n = g.heap.size();
        if (!g.hole) {
            return n == 0 ? nullptr : h;
        }
        return n < 2 ? nullptr : n == 2 || earlier(h[1], h[2]) ? h + 1 : h + 2;
    }
    void close_hole(Group& g);
    // A group's earliest event in the tournament: its time and sequence in
    // one number, so that one comparison orders them.
    using Key = unsigned __int128;
    static Key key(Time at, uint64_t seq) { return static_cast<Key>(static_cast<uint64_t>(at)) << 64 | seq; }
    static constexpr Key kNoKey = static_cast<Key>(static_cast<uint64_t>(kNever)) << 64 | UINT64_MAX;  // no events
    static Time time_of(Key k) { return static_cast<Time>(static_cast<uint64_t>(k >> 64)); }
    struct Entry {
        Key key = kNoKey;
        uint32_t group = 0;
    };
    // Sets a group's key and replays its matches.
    void set_key(uint32_t group, Key k);
    void grow(uint32_t groups);

    static uint32_t internal(uint32_t group) { return group + 1; }  // kNoGroup: 0
    static constexpr uint32_t kAsideIndex = kAside + 1;
    static constexpr uint32_t kUngroupedIndex = kUngrouped + 1;
    static bool earlier(const Slot& a, const Slot& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; }
    Group& group(uint32_t g) {
        if (g == kUngroupedIndex) {
            return ungrouped_;
        }
        if (g >= groups_.size()) {
            grow(g + 1);
        }
        return groups_[g];
    }
    // The earliest of the ungrouped timers, nullptr when none.
    const Slot* ungrouped_top() const {
        const Slot* run = run_.empty() ? nullptr : &run_.front();
        const Slot* heap = ungrouped_.heap.empty() ? nullptr : ungrouped_.heap.data();
        if (run == nullptr || (heap != nullptr && earlier(*heap, *run))) {
            return heap;
        }
        return run;
    }
    void ungrouped_changed() {
        const Slot* u = ungrouped_top();
        ungrouped_first_ = u != nullptr ? u->at : kNever;
    }
    static constexpr uint32_t kInRun = 1u << 31;  // in a timer's pos_: its place in run_
    void insert(Timer& timer);
    void remove(Timer& timer);
    // Restores a group's heap order around index, whose slot is e; returns
    // where e ends.
    uint32_t fix(Group& g, uint32_t index, Slot e);
    // Moves e up from the free slot at index past the later parents; returns
    // the slot where e belongs (the caller puts it there).
    static uint32_t rise(Slot* h, uint32_t index, const Slot& e) {
        while (index > 0) {
            const uint32_t parent = (index - 1) / 2;
            if (!earlier(e, h[parent])) {
                break;
            }
            h[index] = h[parent];
            h[index].timer->pos_ = index;
            index = parent;
        }
        return index;
    }
    // Fills the free slot at index with e (from the end of the heap): the
    // smaller child moves up into the free slot, down to the bottom, and e
    // goes into the last one freed and up from there. e mostly belongs near
    // the bottom, so that this compares once a level where fix compares
    // twice.
    void refill(Group& g, uint32_t index, Slot e);
    // The group's earliest event changed (or the group emptied).
    // (Never called for the ungrouped timers: they are not in the tournament.)
    void head_changed(uint32_t group) {
        Group& g = groups_[group];
        const Slot* h = g.heap.data();
        const size_t n = g.heap.size();
        if (!g.hole) {
            g.first = n == 0 ? kNever : h[0].at;
        } else {
            g.first = n < 2 ? kNever : n == 2 ? h[1].at : std::min(h[1].at, h[2].at);
        }
        if (!g.dirty) {
            g.dirty = true;
            dirty_[dirty_count_++] = group;  // room for every group
        }
    }
    void flush() {
        if (dirty_count_ != 0) {
            update_heads();
        }
    }
    // Where the earliest event of all is: in a group's heap, among the
    // ungrouped timers or among those kept aside (Unknown: look at all).
    enum class Place : uint8_t { Unknown, Groups, Ungrouped, Aside };
    static Place place_of(uint32_t g) {
        return g == kAsideIndex ? Place::Aside : g == kUngroupedIndex ? Place::Ungrouped : Place::Groups;
    }
    // The earliest of the groups' events, with every group's head in place.
    Time groups_first() const {
        const Time t = time_of(entries_[1].key);
        return heads_.empty() ? t : std::min(t, time_of(heads_.front().key));
    }
    Time aside_first() const { return aside_.empty() ? kNever : aside_.front().at; }
    // Sets the earliest time of all from the groups' and the other places'.
    void settle_first(Time groups) {
        Time t = groups;
        Place p = Place::Groups;
        if (ungrouped_first_ < t) {
            t = ungrouped_first_;
            p = Place::Ungrouped;
        } else if (ungrouped_first_ == t) {
            p = Place::Unknown;  // which comes first depends on the sequence
        }
        const Time aside = aside_first();
        if (aside < t) {
            t = aside;
            p = Place::Aside;
        } else if (aside == t) {
            p = Place::Unknown;
        }
        first_ = t;
        first_in_ = p;
    }
    // The earliest time of all, looked up (out of line: the horizons that
    // ask for the earliest time mostly find it known).
    [[gnu::noinline]] void find_first();
    // A timer at `at` came in at place p, or left (or moved away from `at`).
    void added(Time at, Place p) {  // unknown stays unknown
        if (at < first_) {
            first_ = at;
            first_in_ = p;
        } else if (at == first_ && p != first_in_) {
            first_in_ = Place::Unknown;
        }
    }
    // A timer not armed is armed as e in g (internal); the caller puts e in.
    void came_in(Timer& timer, const Slot& e, uint32_t g) {
        timer.at_ = e.at;
        timer.seq_ = e.seq;
        timer.group_ = g;
        ++size_;
        added(e.at, place_of(g));
    }
    void dropped(Time at) {
        if (at <= first_) {
            first_ = -1;
        }
    }
    void update_heads();
    void update_head(uint32_t group);
    // A group's earliest event that comes behind those of all the others in
    // heads_ (periodic events of the same period: the SysTick of nodes that
    // tick at the same rate) goes at the end of that sorted run, and leaves
    // the tournament: running it and putting the next one in costs no
    // replay. The others' are in the tournament.
    struct Head {
        Key key;
        uint32_t group;  // kNotQueued: gone before its turn
    };
    // A head's place is kept in its group.
    struct HeadPlace {
        EventQueue* queue;
        void operator()(const Head& h, uint32_t index) const { queue->groups_[h.group].in_heads = index; }
        static bool gone(const Head& h) { return h.group == kNotQueued; }
        static void clear(Head& h) { h.group = kNotQueued; }
    };
    // A group's head left heads_ before its turn.
    void remove_head(Group& grp) {
        heads_.remove(grp.in_heads);
        grp.in_heads = kNotQueued;
    }
    // The first of heads_ ran: it leaves the ring.
    void drop_first_head(Group& grp) {
        grp.in_heads = kNotQueued;
        heads_.pop_front();
    }
    uint32_t take_slot();
    void release_slot(uint32_t slot);
    // Runs the function of the event in a slot, which it first takes out and
    // gives the slot back: the function may schedule events (into that slot)
    // or run others through a nested pop.
    static void run_function(void* queue, uint64_t slot);

    std::deque<Pooled> pool_;  // stable addresses: group heaps point into it
    std::vector<uint32_t> free_;
    std::vector<Group> groups_;
    Group ungrouped_;
    Ring<Slot, TimerPlace<kInRun>> run_;  // the ungrouped timers armed behind the others
    Time ungrouped_first_ = kNever;       // the earliest time among them
    Ring<Slot, TimerPlace<0>> aside_;
    // The tournament: entries_[leaves_ + g] holds group g's key (kNoKey
    // past the last group), entries_[i] the winner of the match of
    // entries_[2i] and entries_[2i + 1] with its key, so that a replay reads
    // one entry per level; entries_[1] is the overall winner.
    std::vector<Entry> entries_ = std::vector<Entry>(2);
    uint32_t leaves_ = 0;
    Ring<Head, HeadPlace> heads_{HeadPlace{this}};
    std::vector<uint32_t> dirty_;  // the first dirty_count_ are the groups marked
    uint32_t dirty_count_ = 0;
    size_t size_ = 0;
    uint64_t seq_ = 0;
    // The earliest time of all, kept while it is cheap to know: lowered as
    // timers come in, unknown (-1) once the earliest may have left, found
    // again when next asked for. first_in_ says where that event is, if
    // first_ is known.
    Time first_ = kNever;
    Place first_in_ = Place::Unknown;
};

}  // namespace sim

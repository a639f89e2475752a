// The simulation engine: virtual time, the event queue, the nodes, and the
// run loop that interleaves their fibers deterministically.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/chips.h"
#include "sim/event-queue.h"
#include "sim/node.h"
#include "sim/sanitizer.h"
#include "sim/time.h"

namespace sim {

class Node;
using RadioFactory = std::function<std::unique_ptr<RadioChip>(Node&)>;

struct EngineOptions {
    uint64_t seed = 1;
    bool keep_console = true;          // each node keeps all its console output in memory
    double stall_timeout_seconds = 5;  // host seconds a node may run without a safe point; 0: off
    RadioFactory radio_factory;        // default: InertRadio
    // The least delay from a board call on one node to its first effect on
    // another (a transmission's energy is on the air 16 us after TX_START).
    // Nodes run local work up to this far ahead of each other.
    Time lookahead = us(16);
    // The image's board layer serves the calls that would only advance the
    // clock by itself. Off, every board call enters the engine: slower, and
    // the same run.
    bool board_shortcuts = true;
};

// What the engine reports while it runs: console lines as the testbed
// collects them, and node events (boots, resets, LEDs, faults).
class Observer {
public:
    virtual ~Observer() = default;
    virtual void console_line(const Node& node, Time at, std::string_view line) = 0;
    virtual void node_event(const Node& node, Time at, const NodeEvent& event) = 0;
};

enum class RunStatus { Reached, Condition, Failed };

struct RunResult {
    RunStatus status;
    Time time;
    std::string error;  // when Failed: what happened, on which node, when
    explicit operator bool() const { return status != RunStatus::Failed; }
};

class Engine {
public:
    explicit Engine(EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const EngineOptions& options() const { return options_; }

    // Adds a node; it powers on at config.boot_at (not before now()).
    Node& add_node(NodeConfig config);
    const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }
    // An image file read before, for nodes given its path (saves reading it
    // again for every engine of a process that makes many).
    void add_image_file(std::shared_ptr<const ImageFile> file) { images_.emplace(file->path(), std::move(file)); }
    Node* find_node(uint16_t id) const;

    Time now() const { return now_; }
    // An event for one node (its models, or an effect on it from elsewhere)
    // names it as target; events without a target bound every node.
    EventId schedule(Time at, EventQueue::Handler handler, Node* target = nullptr);
    EventId schedule(Time at, Callback handler, Node* target = nullptr);
    // A timer kept by a node's block (target) or by nobody in particular.
    void arm(EventQueue::Timer& timer, Time at, Node* target = nullptr) {
        if (at < now_) {
            at = now_;
        }
        const uint32_t group = target != nullptr ? group_of(*target) : kEverybody;
        queue_.arm(timer, at, group);
        bound_running_node(at, group);
    }
    void disarm(EventQueue::Timer& timer) { queue_.disarm(timer); }
    // Arms a node's resumption. It is armed and run about once for every
    // time the node waits for the others, so it is kept apart from the
    // node's other events (EventQueue::kAside), which spares two replays of
    // the queue's tournament; for the running node it counts as its own.
    void arm_resume(EventQueue::Timer& timer, Time at, Node& node) {
        if (at < now_) {
            at = now_;
        }
        queue_.arm_aside(timer, at);
        bound_running_node(at, group_of(node));
    }
    // Arms a timer with the time and place in order an image's board layer
    // gave it (from the same sequence count), for target's blocks.
    void arm_as(EventQueue::Timer& timer, Time at, uint64_t seq, Node* target) {
        queue_.arm_as(timer, at, seq, group_of(*target));
    }
    // The same for a timer its node keeps track of itself (TIM3's compare
    // matches, see Node::own_timers()): it stays out of the node's group
    // (EventQueue::kUngrouped), which spares the tournament's replays when
    // it is armed and when it runs.
    void arm_own(EventQueue::Timer& timer, Time at, Node& node) {
        if (at < now_) {
            at = now_;
        }
        queue_.arm(timer, at, EventQueue::kUngrouped);
        bound_running_node(at, group_of(node));
    }
    void arm_own_as(EventQueue::Timer& timer, Time at, uint64_t seq) {
        queue_.arm_ungrouped_as(timer, at, seq);
    }
    uint64_t* sequence() { return queue_.sequence(); }
    bool cancel(EventId id) { return queue_.cancel(id); }
    bool pending(EventId id) const { return queue_.pending(id); }
    // Moves a pending event (see EventQueue::reschedule); false if it is not pending.
    bool reschedule(EventId id, Time at) {
        if (at < now_) {
            at = now_;
        }
        if (!queue_.reschedule(id, at)) {
            return false;
        }
        bound_running_node(at, queue_.group_of(id));
        return true;
    }

    // Runs every event up to and including limit.
    RunResult run_until(Time limit);
    // The same, stopping early once done() holds (checked after each event).
    RunResult run_until(Time limit, const std::function<bool()>& done);
    bool failed() const { return failed_; }
    const std::string& failure() const { return failure_; }

    void add_observer(Observer* observer) { observers_.push_back(observer); }
    void remove_observer(Observer* observer);
    uint64_t events_run() const { return events_run_; }
    size_t events_queued() const { return queue_.size(); }
    uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }  // safe points passed

    // For nodes: how far a node may run. Work that only the node itself can
    // observe may run up to local_horizon(); work on shared state up to
    // shared_horizon(), by which every earlier event and every other node's
    // earlier board call has happened.
    // (The earliest event of all is never later than the running node's own.)
    Time shared_horizon() { return std::min(queue_.next_time(), stop_at_); }
    // Computes the node's horizon afresh (and keeps it in its CPU state).
    Time local_horizon(Node& node) {
        const Time top = queue_.known_next_time();
        if (top < 0) [[unlikely]] {
            return local_horizon_lookup(node);
        }
        return local_horizon(node, top);
    }
    // The next event aimed at node or at every node (the end of the run
    // included): nothing but another node's board call changes the node before.
    Time event_horizon(Node& node);
    void note_progress() { progress_.store(progress_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    // Runs node right after the current event handler returns.
    bool in_event() const { return in_event_; }
    void run_after_event(Node& node) { run_next_.push_back(&node); }
    Node* current() const { return current_.load(std::memory_order_relaxed); }
    void console_line(const Node& node, Time at, std::string_view line);
    void node_event(const Node& node, Time at, const NodeEvent& event);

    // For the signal handlers.
    void record_fault(int signal, const void* address);
    // A board call found the node's image at fault (detail says how).
    void record_error(std::string detail);
    bool stall_requested() const { return stall_requested_.load(); }

private:
    RunResult run(Time limit, const std::function<bool()>* done);
    void run_node(Node& node);  // (inline in engine.cpp: only run() calls it)
    // local_horizon with the queue's earliest time top, and when that time
    // must be looked up first (out of line: it is mostly known).
    Time local_horizon(Node& node, Time top);
    [[gnu::noinline]] Time local_horizon_lookup(Node& node);
    // Ends the run after node faulted (out of run_node's way: it is rare).
    [[gnu::noinline, gnu::cold]] void node_faulted(Node& node);
    // A new or moved event at `at` for group may bound the node that runs
    // sooner than its horizon did. The horizon a node keeps is never later
    // than the one local_horizon() gives; an earlier one only makes the
    // node look again when its clock reaches it.
    void bound_running_node(Time at, uint32_t group) {
        Node* running = current_.load(std::memory_order_relaxed);
        if (running == nullptr) {
            return;
        }
        Time bound = at;
        if (group != kEverybody && group != group_of(*running)) {
            bound = at >= kNever - options_.lookahead ? kNever : at + options_.lookahead;
        }
        running->cpu_.horizon = std::min(running->cpu_.horizon, bound);
    }
    // Event groups: events for everybody, then one per node.
    static constexpr uint32_t kEverybody = 0;
    static uint32_t group_of(const Node& node) { return static_cast<uint32_t>(node.index()) + 1; }
    void monitor_loop();
    std::shared_ptr<const ImageFile> image_file(const std::string& path);

    EngineOptions options_;
    EventQueue queue_;
    Time now_ = 0;
    std::vector<Node*> run_next_;
    bool in_event_ = false;
    Time stop_at_ = kNever;
    uint64_t events_run_ = 0;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::map<std::string, std::shared_ptr<const ImageFile>> images_;
    std::vector<Observer*> observers_;
    bool failed_ = false;
    std::string failure_;
    int fault_signal_ = 0;
    std::string fault_detail_;
    const void* fault_address_ = nullptr;

    // Safety net against a node that never reaches a safe point.
    std::atomic<Node*> current_{nullptr};
    Node* last_run_ = nullptr;  // the node run last: the one whose next_hint_ the next run sets
    static constexpr size_t kPrefetchFrom = 256;  // nodes from which run_node prefetches
    bool prefetch_ = false;                       // there are that many
    std::atomic<uint64_t> progress_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stall_requested_{false};
    std::thread monitor_;
    std::mutex monitor_mutex_;
    std::condition_variable monitor_cv_;
    bool monitor_quit_ = false;
    unsigned long engine_thread_ = 0;
};

// Inlined, with run_node, into the engine's loop, which so switches to a
// node's fiber from its own frame: fewer returns after the switch back,
// where the host's return predictions are the other side's.
[[gnu::always_inline]] inline Node::Yield Node::resume() {
    cpu_.now = std::max(cpu_.now, engine_.now());
    engine_.local_horizon(*this);
    state_ = State::Running;
    void* scheduler_save = nullptr;
    sanitizer::start_switch(&scheduler_save, static_cast<char*>(stack_) + (stack_size_ - kFiberStackSize),
                            kFiberStackSize);
    const fiber::Transfer t = fiber::jump(fiber_, this);
    sanitizer::finish_switch(scheduler_save, nullptr, nullptr);
    fiber_ = t.from;
    const auto why = static_cast<Yield>(reinterpret_cast<uintptr_t>(t.data));
    if (why == Yield::Fault) {
        state_ = State::Faulted;
        fiber_ = nullptr;
    }
    return why;
}

inline bool Node::runs_after_event() const {
    return (state_ == State::Idle || state_ == State::Waiting) && engine_.in_event() && engine_.current() == nullptr;
}

// Inlined where the fiber leaves (a charge, an idle wait): one frame fewer
// to return through after the switch back.
[[gnu::always_inline]] inline void Node::suspend(Yield why) {
    sync_image();
    if (cpu_.radio.writes != 0 && !cpu_.radio.plain) {
        // The others may look at the chip while this node waits. (While the
        // copy is plain its log holds state switches alone, which wait for
        // the chip's next access.)
        radio_->catch_up();
    }
    sanitizer::start_switch(&fiber_save_, scheduler_stack_, scheduler_stack_size_);
    const fiber::Transfer t = fiber::jump(scheduler_, reinterpret_cast<void*>(why));
    sanitizer::finish_switch(fiber_save_, &scheduler_stack_, &scheduler_stack_size_);
    scheduler_ = t.from;
}

[[gnu::always_inline]] inline void Node::wait_for_others() {
    state_ = State::Suspended;
    schedule_resume();
    suspend(Yield::Suspended);
}

// The safe points of the radio chip, inline there: their caller returns
// through one frame fewer after the wait.
[[gnu::always_inline]] inline void Node::charge(Time cycles) {
    engine_.note_progress();
    cpu_.now += cycles;
    if (cpu_.now >= engine_.shared_horizon()) {
        wait_for_others();
    }
    if (cpu_.pending != 0 && !cpu_.primask) {
        take_interrupts();
    }
}

[[gnu::always_inline]] inline void Node::charge_past_horizon(Time cycles) {
    engine_.note_progress();
    cpu_.now += cycles;
    wait_for_others();
    if (cpu_.pending != 0 && !cpu_.primask) {
        take_interrupts();
    }
}

// The safe point of almost every board call, so kept inline.
inline void Node::charge_local(Time cycles) {
    engine_.note_progress();
    cpu_.now += cycles;
    if (cpu_.now >= cpu_.horizon && cpu_.now >= engine_.local_horizon(*this)) {
        yield_at_horizon();
    }
    if (cpu_.pending != 0 && !cpu_.primask) {
        take_interrupts();
    }
}

}  // namespace sim

/*
 * Runs the nodes' fibers in virtual time, one event after another. run() takes the earliest event
 * from the queue, moves the clock to it, calls its handler and then resumes the nodes put on
 * run_next_. A resumed node runs ahead on its own clock up to a horizon worked out from the queued
 * events, and an event armed meanwhile may pull that horizon in. A second thread watches for a
 * node without progress and signals the engine's thread; a fault recorded by a signal handler or a
 * board call fails the engine for good.
 */
#include "sim/engine.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// The engine running on this thread, for the signal handlers.
thread_local Engine* t_active = nullptr;

constexpr int kStallSignal = SIGUSR2;
constexpr std::array<int, 4> kFaultSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// t_active leads from the signal to the engine and the node whose fiber was running. The fault is
// recorded before the node is abandoned, since node_faulted() builds its message from the record.
void on_fault(int sig, siginfo_t* info, void*) {
    Engine* e = t_active;
    Node* n = e != nullptr ? e->current() : nullptr;
    if (n == nullptr) {
        // Not a node's fault: let the default action happen.
        signal(sig, SIG_DFL);
        // Returning runs the faulting instruction again, this time with the default action, which
        // ends the process.
        return;
    }
    e->record_fault(sig, info->si_addr);
    n->abandon_from_signal();
}

// The node may have moved on between the monitor's decision and the signal's arrival, so the
// request is checked again. A node inside a board call is left running, as engine code could
// otherwise be cut off halfway through a change.
void on_stall(int, siginfo_t*, void*) {
    Engine* e = t_active;
    Node* n = e != nullptr ? e->current() : nullptr;
    if (n == nullptr || n->in_board_call() || !e->stall_requested()) {
        return;
    }
    e->record_fault(kStallSignal, nullptr);
    n->abandon_from_signal();
}

// Installs the handlers once per process and an alternate signal stack
// once per thread (a node that overflows its stack faults on it).
void install_signal_handlers() {
    static bool installed = false;
    thread_local std::vector<char> alt_stack;
    if (alt_stack.empty()) {
        alt_stack.resize(64 * 1024);
        stack_t ss{};
        ss.ss_sp = alt_stack.data();
        ss.ss_size = alt_stack.size();
        sigaltstack(&ss, nullptr);
    }
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction sa{};
    sa.sa_sigaction = on_fault;
    // The handlers run on the alternate stack because an overflowed fiber stack has no room for a
    // frame. SA_NODEFER keeps the signal unblocked meanwhile, so leaving a handler without
    // returning does not block later faults.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFaultSignals) {
        sigaction(sig, &sa, nullptr);
    }
    sa.sa_sigaction = on_stall;
    sigaction(kStallSignal, &sa, nullptr);
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
    }
}

}  // namespace

Engine::Engine(EngineOptions options) : options_(std::move(options)) {
    // One descriptor per loaded image copy.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

Engine::~Engine() {
    if (monitor_.joinable()) {
        {
            // monitor_loop() holds this mutex from its test of monitor_quit_ until it waits, so
            // the notification below cannot fall between the two.
            std::lock_guard<std::mutex> lock(monitor_mutex_);
            monitor_quit_ = true;
        }
        monitor_cv_.notify_all();
        monitor_.join();
    }
}

std::shared_ptr<const ImageFile> Engine::image_file(const std::string& path) {
    auto it = images_.find(path);
    if (it != images_.end()) {
        return it->second;
    }
    auto file = std::make_shared<const ImageFile>(path);
    images_.emplace(path, file);
    return file;
}

Node& Engine::add_node(NodeConfig config) {
    for (const auto& n : nodes_) {
        if (n->id() == config.id) {
            throw std::invalid_argument("two nodes with board id " + std::to_string(config.id));
        }
    }
    auto file = image_file(config.image);
    // Read before config is moved into the node; a boot time already past becomes now.
    const Time boot = std::max(config.boot_at, now_);
    nodes_.push_back(std::make_unique<Node>(*this, nodes_.size(), std::move(config), file, options_.seed));
    Node& node = *nodes_.back();
    queue_.reserve_groups(group_of(node) + 1);  // the horizons read its group's and everybody's
    prefetch_ = nodes_.size() >= kPrefetchFrom;
    // The reference stays good as nodes_ grows, since the vector holds pointers to the nodes.
    schedule(boot, [&node] { node.power_on(); });
    return node;
}

Node* Engine::find_node(uint16_t id) const {
    for (const auto& n : nodes_) {
        if (n->id() == id) {
            return n.get();
        }
    }
    return nullptr;
}

// A time already past becomes now, so the clock cannot run backwards. The running node's horizon
// was worked out without this event, so it may have to be pulled in once the event is queued.
EventId Engine::schedule(Time at, Callback handler, Node* target) {
    if (at < now_) {
        at = now_;
    }
    const uint32_t group = target != nullptr ? group_of(*target) : kEverybody;
    EventId id = queue_.schedule(at, handler, group);
    bound_running_node(at, group);
    return id;
}

EventId Engine::schedule(Time at, EventQueue::Handler handler, Node* target) {
    if (at < now_) {
        at = now_;
    }
    const uint32_t group = target != nullptr ? group_of(*target) : kEverybody;
    EventId id = queue_.schedule(at, std::move(handler), group);
    bound_running_node(at, group);
    return id;
}

Time Engine::local_horizon_lookup(Node& node) { return local_horizon(node, queue_.next_time()); }

// With a lookahead of 100, an earliest event at 1000 and the node's own next one at 1300, the node
// may run to 1100; with its own at 1050 it stops there.
Time Engine::local_horizon(Node& node, Time top) {
    // Other nodes act only after one of their events; their effects here
    // come at least a lookahead later. (The earliest event may be this
    // node's own: it bounds the horizon by itself anyway.)
    const Time others = top >= kNever - options_.lookahead ? kNever : top + options_.lookahead;
    Time h = std::min(others, stop_at_);
    h = std::min(h, queue_.next_time_in(group_of(node)));
    h = std::min(h, node.tim3().next_match_event());
    h = std::min(h, queue_.next_time_in(kEverybody));
    if (node.cpu_.unsynced) {
        h = std::min(h, node.tim3().unsynced_matches());  // a match noted before the node ran
    }
    node.cpu_.horizon = h;
    return h;
}

Time Engine::event_horizon(Node& node) {
    const Time h = std::min(stop_at_, queue_.next_time_in(group_of(node)));
    return std::min(std::min(h, node.tim3().next_match_event()), queue_.next_time_in(kEverybody));
}

void Engine::remove_observer(Observer* observer) {
    std::erase(observers_, observer);
}

void Engine::console_line(const Node& node, Time at, std::string_view line) {
    for (Observer* o : observers_) {
        o->console_line(node, at, line);
    }
}

void Engine::node_event(const Node& node, Time at, const NodeEvent& event) {
    for (Observer* o : observers_) {
        o->node_event(node, at, event);
    }
}

void Engine::record_fault(int signal, const void* address) {
    fault_signal_ = signal;
    fault_address_ = address;
    fault_detail_.clear();
}

void Engine::record_error(std::string detail) {
    fault_signal_ = 0;
    fault_address_ = nullptr;
    fault_detail_ = std::move(detail);
}

[[gnu::always_inline]] inline void Engine::run_node(Node& node) {
    // Nodes that wake in a steady order (duty cycles, ticks) run next what
    // ran next last time: in a large network, whose nodes' lines are all
    // out of the caches by their next turn, start loading the next two
    // nodes' first lines now. (With 100 nodes or fewer this measured no
    // better: their lines are still in the caches.)
    if (prefetch_) {
        // If nodes A, B and C ran in this order last time, then at B's turn A's hint is set to B
        // again, and B's own hint, still C, says what to load.
        if (last_run_ != nullptr) {
            last_run_->next_hint_ = &node;
        }
        last_run_ = &node;
        if (Node* next = node.next_hint_; next != nullptr && next != &node) {
            next->prefetch();
            if (Node* after = next->next_hint_; after != nullptr && after != &node && after != next) {
                after->prefetch();
            }
        }
    }
    // While this is set, the signal handlers blame this node, the monitor times it and newly armed
    // events can pull in its horizon.
    current_.store(&node, std::memory_order_relaxed);
    const Node::Yield why = node.resume();
    node.sync_image();  // a node that faulted left without a board call
    current_.store(nullptr, std::memory_order_relaxed);
    if (why == Node::Yield::Fault) {
        node_faulted(node);
    }
}

void Engine::node_faulted(Node& node) {
    failed_ = true;
    std::string detail = fault_detail_;  // said by the board call that stopped the node, if one did
    if (detail.empty()) {
        char text[96];
        if (fault_signal_ == kStallSignal) {
            std::snprintf(text, sizeof text, "ran for more than %g s of host time without a board call",
                          options_.stall_timeout_seconds);
        } else {
            std::snprintf(text, sizeof text, "%s at address %p%s", signal_name(fault_signal_), fault_address_,
                          node.in_board_call() ? " (inside a board call)" : "");
        }
        detail = text;
    }
    failure_ = node.name() + ": " + detail + ", at virtual time " + format_time(node.now()) + " s";
    node_event(node, node.now(), event::Fault{detail});
}

RunResult Engine::run_until(Time limit) { return run(limit, nullptr); }

RunResult Engine::run_until(Time limit, const std::function<bool()>& done) { return run(limit, &done); }

RunResult Engine::run(Time limit, const std::function<bool()>* done) {
    // A failure is final: later runs return the first one without touching the queue.
    if (failed_) {
        return RunResult{RunStatus::Failed, now_, failure_};
    }
    install_signal_handlers();
    // Kept and put back at the end, so an event handler may run another engine on this thread.
    Engine* const outer = t_active;
    t_active = this;
    engine_thread_ = pthread_self();
    if (options_.stall_timeout_seconds > 0 && !monitor_.joinable()) {
        monitor_ = std::thread([this] { monitor_loop(); });
    }
    running_.store(true);
    // A node stops once its clock reaches the horizon, so work at limit itself needs one cycle
    // more: with limit 1000 a node goes on at 1000 and stops at 1001.
    stop_at_ = limit == kNever ? kNever : limit + 1;

    RunStatus status = RunStatus::Reached;
    for (;;) {
        Time at = 0;
        EventQueue::Task h = queue_.pop_until(limit, &at);
        if (!h) {
            break;
        }
        now_ = at;
        ++events_run_;
        in_event_ = true;
        h();
        in_event_ = false;
        // Indexed, so that an entry added while a node runs is reached as well. Whether a node can
        // run is asked at its turn, since the nodes before it may have changed that.
        for (size_t i = 0; i < run_next_.size() && !failed_; ++i) {
            if (run_next_[i]->resumable_now()) {
                run_node(*run_next_[i]);
            }
        }
        run_next_.clear();
        if (failed_) {
            status = RunStatus::Failed;
            break;
        }
        if (done != nullptr && (*done)()) {
            status = RunStatus::Condition;
            break;
        }
    }
    // With the last event at 900 and limit 1000 the clock ends at 1000; without a limit it stays
    // at the last event.
    if (status == RunStatus::Reached && limit != kNever) {
        now_ = std::max(now_, limit);
    }
    running_.store(false);
    stall_requested_.store(false);
    stop_at_ = kNever;
    t_active = outer;
    return RunResult{status, now_, status == RunStatus::Failed ? failure_ : std::string()};
}

void Engine::monitor_loop() {
    using namespace std::chrono;
    const auto timeout = duration<double>(options_.stall_timeout_seconds);
    // A timeout of 5 s gives a tick of 1251 ms. The extra millisecond keeps a tiny timeout from
    // giving a wait of zero.
    const auto tick = duration_cast<milliseconds>(timeout / 4) + milliseconds(1);
    uint64_t last = progress_.load(std::memory_order_relaxed);
    Node* last_node = nullptr;
    auto same_since = steady_clock::now();
    std::unique_lock<std::mutex> lock(monitor_mutex_);
    while (!monitor_quit_) {
        monitor_cv_.wait_for(lock, tick);
        const uint64_t p = progress_.load(std::memory_order_relaxed);
        Node* n = current();
        const auto t = steady_clock::now();
        // Progress, another node or no node at all starts the count afresh and withdraws a request
        // not yet acted on.
        if (!running_.load() || n == nullptr || p != last || n != last_node) {
            last = p;
            last_node = n;
            same_since = t;
            stall_requested_.store(false);
            continue;
        }
        if (t - same_since >= timeout && !stall_requested_.load()) {
            // Set before the signal goes out, because on_stall() ignores a signal without it. It
            // also keeps one stall from being signalled again at later ticks.
            stall_requested_.store(true);
            pthread_kill(static_cast<pthread_t>(engine_thread_), kStallSignal);
        }
    }
}

}  // namespace sim

#include "sim/node.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/board-calls.h"
#include "sim/engine.h"
#include "sim/random.h"
#include "sim/sanitizer.h"

namespace sim {

namespace {

// While firmware code runs on behalf of a board call (an interrupt handler),
// the node counts as running firmware again, for the stall safety net.
class FirmwareCall {
public:
    explicit FirmwareCall(Node& n) : node_(n), calls_(n.take_board_calls()) {}
    ~FirmwareCall() { node_.give_board_calls(calls_); }
    FirmwareCall(const FirmwareCall&) = delete;
    FirmwareCall& operator=(const FirmwareCall&) = delete;

private:
    Node& node_;
    int calls_;
};

}  // namespace


Node::Node(Engine& engine, size_t index, NodeConfig config, std::shared_ptr<const ImageFile> image,
           uint64_t seed)
    : engine_(engine),
      index_(index),
      config_(std::move(config)),
      image_(acquire_image_copy(std::move(image))),
      sensors_(*this, seed ^ (0x5EED0000ULL + config_.id)) {
    cpu_.seq = engine_.sequence();
    cpu_.shortcuts = engine_.options().board_shortcuts ? 1 : 0;
    name_ = config_.name.empty() ? "m3-" + std::to_string(config_.id) : config_.name;
    if (config_.has_uid96) {
        uid96_ = config_.uid96;
    } else {
        // A unique ID as the factory would give it: fixed for a board
        // identifier, and varied with the scenario's seed.
        uint64_t x = seed * 0x100000001B3ULL + config_.id;
        const uint64_t a = random::next(x);
        const uint64_t b = random::next(x);
        for (int i = 0; i < 8; ++i) {
            uid96_[i] = static_cast<uint8_t>(a >> (8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            uid96_[8 + i] = static_cast<uint8_t>(b >> (8 * i));
        }
    }
    // The lines that hold the image's hot variables, whole.
    if (image_->hot_size() != 0) {
        const auto begin = reinterpret_cast<uintptr_t>(image_->hot_begin()) & ~uintptr_t{63};
        const auto end = reinterpret_cast<uintptr_t>(image_->hot_begin()) + image_->hot_size();
        hot_begin_ = reinterpret_cast<const uint8_t*>(begin);
        hot_size_ = end - begin;
    }
    radio_ = engine_.options().radio_factory ? engine_.options().radio_factory(*this)
                                             : std::make_unique<InertRadio>(*this);
    if (!config_.flash_file.empty()) {
        flash_.load(config_.flash_file);
    }

    const long page = sysconf(_SC_PAGESIZE);
    stack_size_ = kFiberStackSize + static_cast<size_t>(page);
    stack_ = mmap(nullptr, stack_size_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stack_ == MAP_FAILED) {
        throw std::runtime_error("cannot allocate a fiber stack");
    }
    mprotect(stack_, static_cast<size_t>(page), PROT_NONE);  // guard against overflow
}

Node::~Node() {
    if (stack_ != nullptr && stack_ != MAP_FAILED) {
        munmap(stack_, stack_size_);
    }
}

// Life cycle.

void Node::power_on() {
    if (state_ != State::Off) {
        reset(ResetReason::PowerOn);
        return;
    }
    cpu_.now = engine_.now();
    log_event(event::Boot{});
    reset_board();
    heap_.clear();
    image_->reset_globals();
    start_fiber();
}

void Node::power_off() {
    if (state_ == State::Off) {
        return;
    }
    if (state_ == State::Running) {
        throw std::logic_error("a node cannot be switched off from its own fiber");
    }
    cpu_.now = std::max(cpu_.now, engine_.now());
    log_event(event::PowerOff{});
    cancel_events();
    reset_board();
    heap_.clear();
    radio_->power_off();
    state_ = State::Off;
}

void Node::reset(ResetReason why) {
    if (state_ == State::Running) {
        throw std::logic_error("a node cannot be reset from its own fiber");
    }
    cpu_.now = std::max(cpu_.now, engine_.now());
    ++resets_;
    log_event(event::Reset{why});
    cancel_events();
    reset_board();
    heap_.clear();
    image_->reset_globals();
    start_fiber();
}

void Node::start_fiber() {
    image_->attach()(&board_calls(), this);
    image_->attach_libc()(&board_calls(), this);
    char* const bottom = static_cast<char*>(stack_) + (stack_size_ - kFiberStackSize);
    sanitizer::forget_stack(bottom, kFiberStackSize);
    // Each node's stack starts at its own place in the page (a multiple of a
    // cache line below the top): the lines a wake-up uses at the top of the
    // stack then fall in different cache sets from node to node, instead of
    // all competing for the same few.
    const size_t below_top = (index_ % 61) * 64;
    fiber_ = fiber::make(bottom + (kFiberStackSize - below_top), &Node::fiber_entry);
    board_calls_ = 0;
    state_ = State::Suspended;
    schedule_resume();
}

void Node::fiber_entry(fiber::Transfer t) {
    Node* self = static_cast<Node*>(t.data);
    sanitizer::finish_switch(nullptr, &self->scheduler_stack_, &self->scheduler_stack_size_);
    self->scheduler_ = t.from;
    self->image_->main()();
    self->log_event(event::MainReturned{});
    for (;;) {
        self->state_ = State::Halted;
        self->suspend(Yield::Halted);
    }
}

namespace {

void prefetch_lines(const void* from, size_t bytes) {
    const auto* p = static_cast<const char*>(from);
#pragma GCC unroll 1
    for (size_t i = 0; i < bytes; i += 64) {
        __builtin_prefetch(p + i);
    }
}

// The same for a size known when compiled, unrolled.
inline void prefetch_fixed_lines(const void* from, size_t bytes) {
    const auto* p = static_cast<const char*>(from);
#pragma GCC unroll 16
    for (size_t i = 0; i < bytes; i += 64) {
        __builtin_prefetch(p + i);
    }
}

}  // namespace

void Node::prefetch() const {
    // The CPU state, the engine's line and the blocks a wake-up reads first
    // (up to TIM3's first line and its first channel's match), the saved
    // context and the frames above it on the fiber's stack, the image's hot
    // variables: a few lines each, which in a large network are otherwise
    // all cache misses when the node's turn comes.
    const auto* self = reinterpret_cast<const char*>(this);
    prefetch_fixed_lines(self, static_cast<size_t>(reinterpret_cast<const char*>(&tim3_) + 64 +
                                                   sizeof(EventQueue::Timer) - self));
    if (fiber_ != nullptr) {
        prefetch_fixed_lines(fiber_, 256);
    }
    prefetch_lines(hot_begin_, hot_size_);
}

void* Node::heap_alloc(uint64_t size, uint64_t align, bool required) {
    void* p = heap_.allocate(size, align);
    if (p == nullptr && required) {
        fail("out of heap memory: " + std::to_string(size) + " bytes asked for, " + std::to_string(heap_.bytes()) +
             " in use (at most " + std::to_string(NodeHeap::kLimit >> 20) + " MiB per node)");
    }
    return p;
}

void Node::heap_free(void* block) {
    if (!heap_.release(block)) {
        char text[96];
        std::snprintf(text, sizeof text, "free of %p, which is not a heap block of this node (freed twice?)", block);
        fail(text);
    }
}

void Node::fail(std::string&& detail) {
    engine_.record_error(std::move(detail));
    abandon_from_signal();
}

void Node::abandon_from_signal() {
    state_ = State::Faulted;
    sanitizer::start_switch(nullptr, scheduler_stack_, scheduler_stack_size_);  // never back
    fiber::jump(scheduler_, reinterpret_cast<void*>(Yield::Fault));
    __builtin_unreachable();
}

void Node::schedule_resume() {
    // One way back in only.
    engine_.arm_resume(resume_, std::max(cpu_.now, engine_.now()), *this);
}

// Run from the engine's loop, not from inside the event's handler: the
// switch to the fiber is then made from the loop's own frame.
void Node::resume_event() { engine_.run_after_event(*this); }

void Node::cancel_events() {
    disarm(resume_);
    systick_.cancel_event();
    tim3_.cancel_events();
    watchdog_.cancel_event();
}

void Node::reset_board() {
    nvic_.reset();
    cpu_.primask = false;
    systick_.reset();
    tim3_.reset();
    usart_.reset();
    watchdog_.reset();
    gpio_.reset();
    exti_.reset();
    radio_->reset();
    flash_.reset_interface();
    sensors_.reset();
}

// Safe points and interrupts.

void Node::yield_at_horizon() { wait_for_others(); }

void Node::spend_local(Time cycles) {
    const Time until = cpu_.now + cycles;
    charge_local(0);
    while (cpu_.now < until) {
        // The horizon kept is never later than a fresh one: short of it, no
        // need to ask.
        const Time h = until < cpu_.horizon ? until : engine_.local_horizon(*this);
        charge_local(std::min(until, std::max(h, cpu_.now + 1)) - cpu_.now);
    }
}

void Node::advance_to(Time target) {
    const uint64_t irqs = nvic_.taken();
    while (cpu_.now < target && nvic_.taken() == irqs) {
        const Time h = target < cpu_.horizon ? target : engine_.local_horizon(*this);
        charge_local(std::min(target, std::max(h, cpu_.now + 1)) - cpu_.now);
    }
}

void Node::busy_wait(Time cycles) {
    // A polling loop that only lets time pass: the node sleeps until the
    // end of the wait, waking for each interrupt on the way. Unlike
    // cpu_idle_hint it does not count as refreshing the watchdog.
    const Time until = cpu_.now + cycles;
    charge_local(0);
    while (cpu_.now < until) {
        arm(busy_wait_end_, until);
        state_ = State::Waiting;
        suspend(Yield::Idle);
        disarm(busy_wait_end_);
        if (cpu_.pending != 0 && !cpu_.primask) {
            take_interrupts();
        }
    }
}

void Node::take_interrupts() {
    while (cpu_.pending != 0 && !cpu_.primask) {
        const int best = nvic_.preempting();
        if (best < 0) {
            return;
        }
        const unsigned saved = nvic_.enter(static_cast<unsigned>(best));
        charge_local(Costs::kIrqEntry + Costs::kIrqExit);
        service(static_cast<Irq>(best));
        nvic_.leave(saved);
    }
}

void Node::service(Irq line) {
    FirmwareCall firmware(*this);
    switch (line) {
    case Irq::SysTick:
        systick_.service();
        break;
    case Irq::Tim3:
        tim3_.service();
        break;
    case Irq::Usart1:
        usart_.service();
        break;
    case Irq::Exti4:
    case Irq::Exti9_5:
        exti_.service(line);
        break;
    case Irq::Dma1:
    case Irq::I2c1:
        nvic_.run_completions(line);
        break;
    case Irq::Count:
        break;
    }
    sync_image();
}

void Node::raise(Irq line) {
    nvic_.set_pending(line);
    if (state_ == State::Idle || state_ == State::Waiting) {
        state_ = State::Suspended;
        if (engine_.current() == nullptr && engine_.in_event()) {
            engine_.run_after_event(*this);  // from an event: straight after it
        } else {
            schedule_resume();
        }
    }
}

void Node::post_completion(Irq line, handler_t handler, handler_arg_t arg) {
    if (handler == nullptr) {
        return;
    }
    nvic_.post(line, handler, arg);
    raise(line);
}

void Node::busy_wait_over() {
    if (state_ == State::Waiting) {
        state_ = State::Suspended;
        schedule_resume();
    }
}

EventId Node::schedule(Time at, EventQueue::Handler handler) {
    return engine_.schedule(at, std::move(handler), this);
}

EventId Node::schedule(Time at, Callback handler) { return engine_.schedule(at, handler, this); }

void Node::arm(EventQueue::Timer& timer, Time at) { engine_.arm(timer, at, this); }

void Node::disarm(EventQueue::Timer& timer) { engine_.disarm(timer); }

void Node::log_event(NodeEvent event) {
    engine_.node_event(*this, std::max(cpu_.now, engine_.now()), event);
}

// Processor.

void Node::bringup() {
    charge_local(Costs::kRegister * 8);
    nvic_.set_all_priorities(kKitDefaultPriority);
    tim3_.start();
}

void Node::irq_disable() {
    charge_local(Costs::kIrqMaskToggle);
    cpu_.primask = true;
}

void Node::irq_enable() {
    cpu_.primask = false;
    charge_local(Costs::kIrqMaskToggle);
}

void Node::wait_for_interrupt() {
    if (cpu_.pending != 0) {
        // Something is pending already (perhaps masked): no sleep.
        charge_local(Costs::kRegister);
        return;
    }
    state_ = State::Idle;
    suspend(Yield::Idle);
    // Woken by an interrupt; while asleep the main loop would have kept the
    // watchdog refreshed.
    watchdog_.refresh_after_sleep();
    if (!cpu_.primask) {
        take_interrupts();
    }
}

// The radio's interrupt line.

void Node::rf_irq_configure(handler_t handler, handler_arg_t arg) {
    charge_local(Costs::kRegister * 2);
    exti_.configure(Pin::RadioIrq, handler, arg, exti_.enabled(Pin::RadioIrq));
}

void Node::rf_irq_enable(bool enable) {
    charge_local(Costs::kRegister);
    exti_.set_enabled(Pin::RadioIrq, enable);
}

}  // namespace sim

#include "sim/node.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/engine.h"
#include "sim/random.h"
#include "sim/sanitizer.h"

namespace ctx = boost::context::detail;

namespace sim {

namespace {

constexpr unsigned bit(Irq line) { return 1u << static_cast<unsigned>(line); }

// LED pins: LED 0 on B5, LED 1 on D2, LED 2 on C10 (ports A=0 .. D=3).
struct LedPin {
    uint8_t port;
    uint8_t pin;
};
constexpr std::array<LedPin, 3> kLedPins{{{1, 5}, {3, 2}, {2, 10}}};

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

// Marks the span of a board call.
class BoardCall {
public:
    explicit BoardCall(void* n) : node_(*static_cast<Node*>(n)) { node_.enter_board_call(); }
    ~BoardCall() { node_.leave_board_call(); }
    Node* operator->() { return &node_; }
    BoardCall(const BoardCall&) = delete;
    BoardCall& operator=(const BoardCall&) = delete;

private:
    Node& node_;
};

const rpl_sim_host kHost = {
    RPL_SIM_ABI_VERSION,
    [](void* n) { BoardCall(n)->bringup(); },
    [](void* n, int64_t cycles) { BoardCall(n)->busy_wait(cycles); },
    [](void* n) { BoardCall c(n); c->charge_local(Costs::kRegister); return c->id(); },
    [](void* n, uint8_t out[12]) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister * 3);
        std::memcpy(out, c->uid96().data(), 12);
    },
    [](void* n) { BoardCall(n)->irq_disable(); },
    [](void* n) { BoardCall(n)->irq_enable(); },
    [](void* n) { BoardCall(n)->wait_for_interrupt(); },
    [](void* n, const char* text) { BoardCall(n)->log_event(event::Message{text}); },
    [](void* n, uint32_t f, handler_t h, handler_arg_t a) { BoardCall(n)->systick_enable(f, h, a); },
    [](void* n, uint8_t line, uint8_t p) { BoardCall(n)->set_priority(line, p); },
    [](void* n) { return BoardCall(n)->timer_time(); },
    [](void* n, uint8_t ch, uint16_t v, timer_handler_t h, handler_arg_t a) {
        BoardCall(n)->timer_set_compare(ch, v, h, a);
    },
    [](void* n, timer_handler_t h, handler_arg_t a) { BoardCall(n)->timer_set_overflow(h, a); },
    [](void* n, uart_handler_t h, handler_arg_t a) { BoardCall(n)->uart_set_rx_handler(h, a); },
    [](void* n, uint8_t p) { BoardCall(n)->uart_set_irq_priority(p); },
    [](void* n, const uint8_t* d, uint32_t len) { BoardCall(n)->uart_transfer(d, len); },
    [](void* n, uint8_t div, uint16_t reload) { BoardCall(n)->watchdog_enable(div, reload); },
    [](void* n) { BoardCall(n)->watchdog_clear(); },
    [](void* n, uint8_t port) { BoardCall(n)->gpio_enable(port); },
    [](void* n, uint8_t port, uint8_t pin) { BoardCall(n)->gpio_set_output(port, pin); },
    [](void* n, uint8_t port, uint8_t pin, int level) { BoardCall(n)->gpio_write(port, pin, level != 0); },
    // Radio.
    [](void* n) { BoardCall(n)->radio().chip_reset(); },
    [](void* n, uint8_t addr) { return BoardCall(n)->radio().reg_read(addr); },
    [](void* n, uint8_t addr, uint8_t v) { BoardCall(n)->radio().reg_write(addr, v); },
    [](void* n) { return BoardCall(n)->radio().fifo_read_first(); },
    [](void* n, uint8_t* b, uint16_t len) { BoardCall(n)->radio().fifo_read_remaining(b, len); },
    [](void* n, uint8_t first) { BoardCall(n)->radio().fifo_write_first(first); },
    [](void* n, const uint8_t* b, uint16_t len, handler_t h, handler_arg_t a) {
        BoardCall(n)->radio().fifo_write_remaining_async(b, len, h, a);
    },
    [](void* n) { BoardCall(n)->radio().fifo_access_cancel(); },
    [](void* n, handler_t h, handler_arg_t a) { BoardCall(n)->rf_irq_configure(h, a); },
    [](void* n, int enable) { BoardCall(n)->rf_irq_enable(enable != 0); },
    [](void* n, int level) { BoardCall(n)->radio().slp_tr(level != 0); },
    [](void* n) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        return c->radio().has_pa() ? 1 : 0;
    },
    [](void* n, int enable) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        c->radio().pa_enable(enable != 0);
    },
    [](void* n) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        return c->radio().has_dig2() ? 1 : 0;
    },
    [](void* n) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        c->radio().dig2_disable();
    },
    // Flash.
    [](void* n, int selected) {
        BoardCall c(n);
        c->charge_local(Costs::kRegister);
        c->flash().select(selected != 0, c->now());
    },
    [](void* n, uint8_t byte) {
        BoardCall c(n);
        c->charge_local(Flash::kByteCycles);
        return c->flash().exchange(byte, c->now());
    },
    // Sensors.
    [](void* n, uint8_t s, uint32_t config) { BoardCall(n)->sensors().config(s, config); },
    [](void* n, uint8_t s) { BoardCall(n)->sensors().powerdown(s); },
    [](void* n, uint8_t s, handler_t h, handler_arg_t a) { BoardCall(n)->sensors().set_drdy(s, h, a); },
    [](void* n, uint8_t s) { return BoardCall(n)->sensors().drdy(s) ? 1 : 0; },
    [](void* n, uint8_t s, int16_t* xyz, handler_t h, handler_arg_t a) {
        return BoardCall(n)->sensors().read_async(s, xyz, h, a);
    },
    [](void* n, uint8_t s) { return BoardCall(n)->sensors().read(s); },
    [](void* n) { return static_cast<Node*>(n)->shared_cpu(); },
    // Heap.
    [](void* n, uint64_t size, uint64_t align, int required) -> void* {
        return BoardCall(n)->heap_alloc(size, align, required != 0);
    },
    [](void* n, void* block) { BoardCall(n)->heap_free(block); },
    [](void* n, const void* block) -> uint64_t { return BoardCall(n)->heap().size_of(block); },
};

}  // namespace

Node::Node(Engine& engine, size_t index, NodeConfig config, std::shared_ptr<const ImageFile> image,
           uint64_t seed)
    : engine_(engine),
      index_(index),
      config_(std::move(config)),
      image_(acquire_image_copy(std::move(image))),
      sensors_(*this, seed ^ (0x5EED0000ULL + config_.id)) {
    cpu_.engine_version = engine_.horizon_version();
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
    image_->attach()(&kHost, this);
    image_->attach_libc()(&kHost, this);
    char* top = static_cast<char*>(stack_) + stack_size_;
    sanitizer::forget_stack(top - kFiberStackSize, kFiberStackSize);
    fiber_ = ctx::make_fcontext(top, kFiberStackSize, &Node::fiber_entry);
    board_calls_ = 0;
    state_ = State::Suspended;
    schedule_resume();
}

void Node::fiber_entry(ctx::transfer_t t) {
    Node* self = static_cast<Node*>(t.data);
    sanitizer::finish_switch(nullptr, &self->scheduler_stack_, &self->scheduler_stack_size_);
    self->scheduler_ = t.fctx;
    self->image_->main()();
    self->log_event(event::MainReturned{});
    for (;;) {
        self->state_ = State::Halted;
        self->suspend(Yield::Halted);
    }
}

Node::Yield Node::resume() {
    cpu_.now = std::max(cpu_.now, engine_.now());
    state_ = State::Running;
    void* scheduler_save = nullptr;
    sanitizer::start_switch(&scheduler_save, static_cast<char*>(stack_) + (stack_size_ - kFiberStackSize),
                            kFiberStackSize);
    ctx::transfer_t t = ctx::jump_fcontext(fiber_, this);
    sanitizer::finish_switch(scheduler_save, nullptr, nullptr);
    fiber_ = t.fctx;
    const auto why = static_cast<Yield>(reinterpret_cast<uintptr_t>(t.data));
    if (why == Yield::Fault) {
        state_ = State::Faulted;
        fiber_ = nullptr;
    }
    return why;
}

void Node::suspend(Yield why) {
    sanitizer::start_switch(&fiber_save_, scheduler_stack_, scheduler_stack_size_);
    ctx::transfer_t t = ctx::jump_fcontext(scheduler_, reinterpret_cast<void*>(why));
    sanitizer::finish_switch(fiber_save_, &scheduler_stack_, &scheduler_stack_size_);
    scheduler_ = t.fctx;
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
    ctx::jump_fcontext(scheduler_, reinterpret_cast<void*>(Yield::Fault));
    __builtin_unreachable();
}

void Node::schedule_resume() {
    // One way back in only.
    const Time at = std::max(cpu_.now, engine_.now());
    if (engine_.reschedule(resume_event_, at)) {
        return;
    }
    resume_event_ = schedule(at, [this] {
        resume_event_ = {};
        engine_.run_node(*this);
    });
}

void Node::cancel_events() {
    for (EventId* id : {&resume_event_, &systick_event_, &overflow_event_, &wdg_event_}) {
        engine_.cancel(*id);
        *id = {};
    }
    for (Channel& ch : channels_) {
        engine_.cancel(ch.event);
        ch.event = {};
    }
}

void Node::reset_board() {
    priority_.fill(0);
    cpu_.pending = 0;
    cpu_.primask = false;
    active_group_ = 0x100;
    for (auto& q : completions_) {
        q.clear();
    }
    systick_handler_ = nullptr;
    systick_period_ = 0;
    cpu_.tim3_running = false;
    overflow_handler_ = nullptr;
    overflow_flag_ = false;
    for (Channel& ch : channels_) {
        ch = Channel{};
    }
    rx_handler_ = nullptr;
    rxne_ = false;
    wdg_enabled_ = false;
    gpio_clock_.fill(false);
    gpio_output_.fill(0);
    gpio_level_.fill(0);
    update_leds();
    exti_.fill(ExtiInput{});
    radio_->reset();
    flash_.reset_interface();
    sensors_.reset();
}

// Safe points and interrupts.

void Node::yield_at_horizon() {
    state_ = State::Suspended;
    schedule_resume();
    suspend(Yield::Suspended);
}

void Node::charge(Time cycles) {
    engine_.note_progress();
    cpu_.now += cycles;
    if (cpu_.now >= engine_.shared_horizon()) {
        state_ = State::Suspended;
        schedule_resume();
        suspend(Yield::Suspended);
    }
    if (cpu_.pending != 0 && !cpu_.primask) {
        take_interrupts();
    }
}

void Node::busy_wait(Time cycles) {
    // A polling loop that only lets time pass: the node sleeps until the
    // end of the wait, waking for each interrupt on the way. Unlike
    // cpu_idle_hint it does not count as refreshing the watchdog.
    const Time until = cpu_.now + cycles;
    charge_local(0);
    while (cpu_.now < until) {
        EventId wake = schedule(until, [this] {
            if (state_ == State::Waiting) {
                state_ = State::Suspended;
                schedule_resume();
            }
        });
        state_ = State::Waiting;
        suspend(Yield::Idle);
        engine_.cancel(wake);
        if (cpu_.pending != 0 && !cpu_.primask) {
            take_interrupts();
        }
    }
}

void Node::take_interrupts() {
    while (cpu_.pending != 0 && !cpu_.primask) {
        int best = -1;
        unsigned best_group = active_group_;
        for (unsigned i = 0; i < kIrqCount; ++i) {
            if ((cpu_.pending & (1u << i)) && (priority_[i] & 0xF0u) < best_group) {
                best = static_cast<int>(i);
                best_group = priority_[i] & 0xF0u;
            }
        }
        if (best < 0) {
            return;
        }
        cpu_.pending &= ~(1u << best);
        ++irqs_taken_;
        const unsigned saved = active_group_;
        active_group_ = best_group;
        charge_local(Costs::kIrqEntry + Costs::kIrqExit);
        service(static_cast<Irq>(best));
        active_group_ = saved;
    }
}

void Node::service(Irq line) {
    FirmwareCall firmware(*this);
    switch (line) {
    case Irq::SysTick:
        if (systick_handler_ != nullptr) {
            systick_handler_(systick_arg_);
        }
        break;
    case Irq::Tim3:
        if (overflow_flag_) {
            overflow_flag_ = false;
            if (overflow_handler_ != nullptr) {
                overflow_handler_(overflow_arg_, 0);
            }
        }
        for (Channel& ch : channels_) {
            if (ch.flag) {
                ch.flag = false;
                if (ch.handler != nullptr) {
                    ch.handler(ch.arg, ch.value);
                }
            }
        }
        break;
    case Irq::Usart1:
        if (rxne_) {
            rxne_ = false;
            if (rx_handler_ != nullptr) {
                rx_handler_(rx_arg_, rdr_);
            }
        }
        break;
    case Irq::Exti4:
    case Irq::Exti9_5:
        for (size_t i = 0; i < kPinCount; ++i) {
            ExtiInput& in = exti_[i];
            if (line_of(static_cast<Pin>(i)) == line && in.pending) {
                in.pending = false;
                if (in.handler != nullptr) {
                    in.handler(in.arg);
                }
            }
        }
        break;
    case Irq::Dma1:
    case Irq::I2c1: {
        auto& q = completions_[static_cast<size_t>(line)];
        while (!q.empty()) {
            const Completion c = q.front();
            q.pop_front();
            c.handler(c.arg);
        }
        break;
    }
    case Irq::Count:
        break;
    }
}

void Node::raise(Irq line) {
    cpu_.pending |= bit(line);
    if (state_ == State::Idle || state_ == State::Waiting) {
        state_ = State::Suspended;
        if (engine_.current() == nullptr && engine_.in_event()) {
            engine_.run_after_event(*this);  // from an event: straight after it
        } else {
            schedule_resume();
        }
    }
}

void Node::set_pin(Pin pin, bool level) {
    ExtiInput& in = exti_[static_cast<size_t>(pin)];
    const bool rising = level && !in.level;
    in.level = level;
    if (rising && in.enabled) {
        in.pending = true;
        raise(line_of(pin));
    }
}

void Node::post_completion(Irq line, handler_t handler, handler_arg_t arg) {
    if (handler == nullptr) {
        return;
    }
    completions_[static_cast<size_t>(line)].push_back(Completion{handler, arg});
    raise(line);
}

EventId Node::schedule(Time at, EventQueue::Handler handler) {
    return engine_.schedule(at, std::move(handler), this);
}

void Node::exti_configure(Pin pin, handler_t handler, handler_arg_t arg, bool enabled) {
    ExtiInput& in = exti_[static_cast<size_t>(pin)];
    in.handler = handler;
    in.arg = arg;
    in.enabled = enabled;
    if (!enabled) {
        in.pending = false;
    }
}

void Node::log_event(NodeEvent event) {
    engine_.node_event(*this, std::max(cpu_.now, engine_.now()), event);
}

// Processor.

void Node::bringup() {
    charge_local(Costs::kRegister * 8);
    priority_.fill(kKitDefaultPriority);
    cpu_.tim3_running = true;
    cpu_.tim3_start = cpu_.now;
    schedule_overflow();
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
    if (wdg_enabled_) {
        cpu_.wdg_last_clear = cpu_.now;
    }
    if (!cpu_.primask) {
        take_interrupts();
    }
}

// SysTick.

void Node::systick_enable(uint32_t freq_hz, handler_t handler, handler_arg_t arg) {
    charge_local(Costs::kRegister * 2);
    engine_.cancel(systick_event_);
    systick_event_ = {};
    systick_handler_ = handler;
    systick_arg_ = arg;
    systick_period_ = freq_hz > 0 ? kCpuHz / freq_hz : 0;
    if (systick_period_ > 0) {
        systick_next_ = cpu_.now + systick_period_;
        schedule_systick();
    }
}

void Node::schedule_systick() {
    systick_event_ = schedule(systick_next_, [this] {
        systick_next_ += systick_period_;
        schedule_systick();
        raise(Irq::SysTick);
    });
}

void Node::set_priority(uint8_t line, uint8_t priority) {
    charge_local(Costs::kRegister);
    if (line < kIrqCount) {
        priority_[line] = priority;
    }
}

// TIM3.

uint16_t Node::timer_count() const {
    if (!cpu_.tim3_running) {
        return 0;
    }
    return static_cast<uint16_t>(((cpu_.now - cpu_.tim3_start) / kTim3CyclesPerTick) & 0xFFFF);
}

uint16_t Node::timer_time() {
    if (polling_timer_ && cpu_.tim3_running) {
        // Read after read with nothing in between: a polling loop. The count
        // cannot change before the next tick, so the loop's next useful read
        // is there (or right after an interrupt on the way).
        const Time next_tick =
            cpu_.tim3_start + ((cpu_.now - cpu_.tim3_start) / kTim3CyclesPerTick + 1) * kTim3CyclesPerTick;
        advance_to(std::max(cpu_.now + Costs::kRegister, next_tick));
    } else {
        charge_local(Costs::kRegister);
    }
    cpu_.last_was_timer = true;
    return timer_count();
}

void Node::spend_local(Time cycles) {
    const Time until = cpu_.now + cycles;
    charge_local(0);
    while (cpu_.now < until) {
        const Time h = engine_.local_horizon(*this);
        charge_local(std::min(until, std::max(h, cpu_.now + 1)) - cpu_.now);
    }
}

void Node::advance_to(Time target) {
    const uint64_t irqs = irqs_taken_;
    while (cpu_.now < target && irqs_taken_ == irqs) {
        const Time h = engine_.local_horizon(*this);
        charge_local(std::min(target, std::max(h, cpu_.now + 1)) - cpu_.now);
    }
}

void Node::schedule_overflow() {
    const Time elapsed = std::max<Time>(0, std::max(cpu_.now, engine_.now()) - cpu_.tim3_start);
    const Time at = cpu_.tim3_start + (elapsed / kTim3Period + 1) * kTim3Period;
    overflow_event_ = schedule(at, [this] {
        schedule_overflow();
        if (overflow_handler_ != nullptr) {
            overflow_flag_ = true;
            raise(Irq::Tim3);
        }
    });
}

void Node::timer_set_overflow(timer_handler_t handler, handler_arg_t arg) {
    charge_local(Costs::kRegister);
    overflow_handler_ = handler;
    overflow_arg_ = arg;
}

void Node::timer_set_compare(uint8_t channel, uint16_t value, timer_handler_t handler,
                             handler_arg_t arg) {
    charge_local(Costs::kRegister * 2);
    Channel& ch = channels_[channel & 3];
    ch.flag = false;  // a new compare value clears the channel's old match
    ch.handler = handler;
    ch.arg = arg;
    ch.value = value;
    if (handler != nullptr && cpu_.tim3_running) {
        schedule_compare(channel & 3);  // moves the pending match, if any
    } else {
        engine_.cancel(ch.event);
        ch.event = {};
    }
}

void Node::schedule_compare(uint8_t channel) {
    Channel& ch = channels_[channel];
    // The match happens when the count next steps onto the value.
    const Time base = std::max(cpu_.now, engine_.now());
    const Time ticks = (base - cpu_.tim3_start) / kTim3CyclesPerTick;
    Time ahead = (static_cast<Time>(ch.value) - ticks) & 0xFFFF;
    if (ahead == 0) {
        ahead = 0x10000;
    }
    const Time at = cpu_.tim3_start + (ticks + ahead) * kTim3CyclesPerTick;
    if (engine_.reschedule(ch.event, at)) {
        return;
    }
    ch.event = schedule(at, [this, channel] {
        Channel& c = channels_[channel];
        c.flag = true;
        schedule_compare(channel);  // stays armed: matches again after a full turn
        raise(Irq::Tim3);
    });
}

// USART1.

void Node::uart_set_rx_handler(uart_handler_t handler, handler_arg_t arg) {
    charge_local(Costs::kRegister);
    rx_handler_ = handler;
    rx_arg_ = arg;
    if (handler != nullptr && rxne_) {
        raise(Irq::Usart1);
    }
}

void Node::uart_set_irq_priority(uint8_t priority) {
    charge_local(Costs::kRegister);
    priority_[static_cast<size_t>(Irq::Usart1)] = priority;
}

void Node::uart_transfer(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = data[i];
        spend_local(Costs::kUartByte);
        console_byte(c);
    }
}

void Node::console_byte(uint8_t c) {
    if (engine_.options().keep_console) {
        console_.push_back(static_cast<char>(c));
    }
    if (c == '\n') {
        engine_.console_line(*this, cpu_.now, line_);
        line_.clear();
    } else {
        line_.push_back(static_cast<char>(c));
    }
}

void Node::inject_console(std::string_view bytes) {
    const bool idle_line = rx_queue_.empty() && !engine_.pending(rx_event_);
    rx_queue_.insert(rx_queue_.end(), bytes.begin(), bytes.end());
    if (idle_line && !rx_queue_.empty()) {
        // From the node's point of view: it may have run ahead of the engine.
        rx_next_ = std::max(engine_.now(), cpu_.now) + Costs::kUartByte;
        rx_event_ = schedule(rx_next_, [this] { rx_byte_arrives(); });
    }
}

void Node::rx_byte_arrives() {
    rx_event_ = {};
    const uint8_t b = rx_queue_.front();
    rx_queue_.pop_front();
    if (state_ != State::Off && !rxne_) {
        rdr_ = b;
        rxne_ = true;
        if (rx_handler_ != nullptr) {
            raise(Irq::Usart1);
        }
    } else if (state_ != State::Off) {
        ++rx_overruns_;
    }
    // Otherwise an overrun: the UART keeps the unread byte, the new one is lost.
    if (!rx_queue_.empty()) {
        rx_next_ += Costs::kUartByte;
        rx_event_ = schedule(rx_next_, [this] { rx_byte_arrives(); });
    }
}

// Watchdog.

void Node::watchdog_enable(uint8_t divider, uint16_t reload) {
    charge_local(Costs::kRegister * 3);
    const Time prescaler = Time{4} << std::min<uint8_t>(divider, 6);
    wdg_timeout_ = (static_cast<Time>(reload & 0xFFF) + 1) * prescaler * kLsiCyclesPerTick;
    cpu_.wdg_last_clear = cpu_.now;
    wdg_enabled_ = true;
    engine_.cancel(wdg_event_);
    schedule_watchdog();
}

void Node::watchdog_clear() {
    charge_local(Costs::kRegister);
    cpu_.wdg_last_clear = cpu_.now;
}

void Node::schedule_watchdog() {
    wdg_event_ = schedule(cpu_.wdg_last_clear + wdg_timeout_, [this] { watchdog_check(); });
}

void Node::watchdog_check() {
    wdg_event_ = {};
    if (state_ == State::Idle) {
        cpu_.wdg_last_clear = engine_.now();
    }
    if (cpu_.wdg_last_clear + wdg_timeout_ > engine_.now()) {
        schedule_watchdog();
        return;
    }
    reset(ResetReason::Watchdog);
}

// GPIO.

void Node::gpio_enable(uint8_t port) {
    charge_local(Costs::kRegister);
    if (port < 4) {
        gpio_clock_[port] = true;
    }
}

void Node::gpio_set_output(uint8_t port, uint8_t pin) {
    charge_local(Costs::kRegister * 2);
    if (port < 4 && pin < 16 && gpio_clock_[port]) {
        gpio_output_[port] |= static_cast<uint16_t>(1u << pin);
        update_leds();
    }
}

void Node::gpio_write(uint8_t port, uint8_t pin, bool level) {
    charge_local(Costs::kRegister);
    if (port < 4 && pin < 16 && gpio_clock_[port]) {
        if (level) {
            gpio_level_[port] |= static_cast<uint16_t>(1u << pin);
        } else {
            gpio_level_[port] &= static_cast<uint16_t>(~(1u << pin));
        }
        update_leds();
    }
}

void Node::update_leds() {
    uint8_t lit = 0;
    for (size_t i = 0; i < kLedPins.size(); ++i) {
        const LedPin& p = kLedPins[i];
        const uint16_t mask = static_cast<uint16_t>(1u << p.pin);
        if ((gpio_output_[p.port] & mask) && !(gpio_level_[p.port] & mask)) {
            lit |= static_cast<uint8_t>(1u << i);  // active low
        }
    }
    const uint8_t changed = lit ^ leds_;
    leds_ = lit;
    for (size_t i = 0; i < kLedPins.size(); ++i) {
        if (changed & (1u << i)) {
            log_event(event::Led{static_cast<unsigned>(i), (lit & (1u << i)) != 0});
        }
    }
}

// Radio interrupt line.

void Node::rf_irq_configure(handler_t handler, handler_arg_t arg) {
    charge_local(Costs::kRegister * 2);
    ExtiInput& in = exti_[static_cast<size_t>(Pin::RadioIrq)];
    exti_configure(Pin::RadioIrq, handler, arg, in.enabled);
}

void Node::rf_irq_enable(bool enable) {
    charge_local(Costs::kRegister);
    ExtiInput& in = exti_[static_cast<size_t>(Pin::RadioIrq)];
    in.enabled = enable;
    if (!enable) {
        in.pending = false;
    }
}

}  // namespace sim

// One simulated M3 board: the CPU (a fiber running the image's main), the
// NVIC, SysTick, TIM3, USART1, the independent watchdog, GPIO, the unique
// ID, and the chip models. Board calls of the node's image land here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <deque>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "board/api/handler.h"
#include "board/api/timer.h"
#include "board/api/uart.h"
#include "sim/chips.h"
#include "sim/event-queue.h"
#include "sim/events.h"
#include "sim/flash.h"
#include "sim/heap.h"
#include "sim/image.h"
#include "sim/sensors.h"
#include "sim/time.h"

namespace sim {

class Engine;

// NVIC lines of the board, in exception-number order (ties in priority go
// to the lower one). The first four follow nvic_irq_line_t of board/api.
enum class Irq : uint8_t { Tim3, Usart1, Exti4, Exti9_5, Dma1, I2c1, SysTick, Count };
constexpr size_t kIrqCount = static_cast<size_t>(Irq::Count);

// External interrupt inputs driven by chip models.
enum class Pin : uint8_t { RadioIrq, AccDrdy, MagDrdy, GyrDrdy, Count };
constexpr size_t kPinCount = static_cast<size_t>(Pin::Count);

// Modelled durations of board calls and of the blocks behind them.
struct Costs {
    static constexpr Time kRegister = RPL_SIM_REGISTER_CYCLES;      // a peripheral register access through the kit
    static constexpr Time kIrqMaskToggle = RPL_SIM_IRQ_MASK_CYCLES; // cpsid/cpsie and the call
    static constexpr Time kIrqEntry = 12;        // exception entry (stacking)
    static constexpr Time kIrqExit = 10;         // exception return (unstacking)
    static constexpr Time kUartByte = 10 * kCpuHz / 500'000;  // 8N1 at 500000 baud: 20 us
    static constexpr Time kSystickDefault = kCpuHz / 100;
};

// TIM3: the bus clock divided by (72 MHz / 32768) rounded down.
constexpr Time kTim3CyclesPerTick = kCpuHz / 32768;   // 2197
static_assert(kTim3CyclesPerTick == RPL_SIM_TIM3_CYCLES_PER_TICK);
constexpr Time kTim3Period = kTim3CyclesPerTick * 65536;
// The LSI that clocks the independent watchdog: nominal 40 kHz.
constexpr Time kLsiCyclesPerTick = kCpuHz / 40'000;   // 1800
// Priority the board kit gives to the lines it sets up; firmware may change it.
constexpr uint8_t kKitDefaultPriority = 0x80;
// Stack of one node's fiber (the real part has 64 KiB of RAM in all).
constexpr size_t kFiberStackSize = 256 * 1024;

struct NodeConfig {
    std::string image;             // path of the image's shared object
    uint16_t id = 1;               // the board's 16-bit identifier
    std::string name;              // "m3-<id>" when empty
    std::array<double, 3> position{0, 0, 0};
    Time boot_at = 0;
    bool has_uid96 = false;        // otherwise derived from id and the seed
    std::array<uint8_t, 12> uid96{};
    std::string flash_file;        // loaded at creation, saved by the scenario runner
};

class Node {
public:
    Node(Engine& engine, size_t index, NodeConfig config, std::shared_ptr<const ImageFile> image,
         uint64_t seed);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Identity.
    size_t index() const { return index_; }
    uint16_t id() const { return config_.id; }
    const std::string& name() const { return name_; }
    const NodeConfig& config() const { return config_; }
    const std::array<uint8_t, 12>& uid96() const { return uid96_; }
    Engine& engine() { return engine_; }

    // The node's local clock: ahead of engine().now() while it runs.
    Time now() const { return cpu_.now; }

    // Life cycle (from the scheduler or between runs, never from a board call).
    void power_on();               // boots; a running node is reset
    void power_off();              // stops it; only the flash keeps its contents
    void reset(ResetReason why);
    bool powered() const { return state_ != State::Off; }
    bool halted() const { return state_ == State::Halted; }
    bool idle() const { return state_ == State::Idle; }
    unsigned resets() const { return resets_; }

    // Observation and input for tests and scenarios.
    const std::string& console() const { return console_; }
    void clear_console() { console_.clear(); }
    void inject_console(std::string_view bytes);
    unsigned uart_overruns() const { return rx_overruns_; }  // received bytes lost unread
    uint8_t leds() const { return leds_; }       // bit i set: LED i lit
    bool watchdog_running() const { return wdg_enabled_; }
    Flash& flash() { return flash_; }
    RadioChip& radio() { return *radio_; }
    Sensors& sensors() { return sensors_; }
    uint16_t timer_count() const;                 // TIM3 at now()

    // For chip models.
    EventId schedule(Time at, EventQueue::Handler handler);  // an event aimed at this node
    // Safe points. charge() before work that others may observe or that
    // depends on them (the radio medium): every earlier event and every other
    // node's earlier board call has happened by then. charge_local() before
    // work only this node can see (its timers, UART, GPIO): it may run up to
    // the engine's lookahead ahead of the other nodes.
    void charge(Time cycles);
    void charge_local(Time cycles);  // inline, in engine.h
    // A longer node-private wait (a byte on a slow bus): like charge_local,
    // but interrupts that fall due on the way are taken when they do, while
    // the wait goes on in the hardware.
    void spend_local(Time cycles);
    void busy_wait(Time cycles);                  // spin, taking interrupts as they come
    void raise(Irq line);
    void set_pin(Pin pin, bool level);
    void post_completion(Irq line, handler_t handler, handler_arg_t arg);
    // Installs the firmware handler of an external interrupt input.
    void exti_configure(Pin pin, handler_t handler, handler_arg_t arg, bool enabled);
    bool pin_level(Pin pin) const { return exti_[static_cast<size_t>(pin)].level; }
    void log_event(NodeEvent event);

    // Board calls (through the host table).
    void bringup();
    void irq_disable();
    void irq_enable();
    void wait_for_interrupt();
    void systick_enable(uint32_t freq_hz, handler_t handler, handler_arg_t arg);
    void set_priority(uint8_t line, uint8_t priority);
    uint16_t timer_time();
    void timer_set_compare(uint8_t channel, uint16_t value, timer_handler_t handler, handler_arg_t arg);
    void timer_set_overflow(timer_handler_t handler, handler_arg_t arg);
    void uart_set_rx_handler(uart_handler_t handler, handler_arg_t arg);
    void uart_set_irq_priority(uint8_t priority);
    void uart_transfer(const uint8_t* data, uint32_t length);
    void watchdog_enable(uint8_t divider, uint16_t reload);
    void watchdog_clear();
    void gpio_enable(uint8_t port);
    void gpio_set_output(uint8_t port, uint8_t pin);
    void gpio_write(uint8_t port, uint8_t pin, bool level);
    void rf_irq_configure(handler_t handler, handler_arg_t arg);
    void rf_irq_enable(bool enable);

    rpl_sim_cpu* shared_cpu() { return &cpu_; }
    NodeHeap& heap() { return heap_; }
    void* heap_alloc(uint64_t size, uint64_t align, bool required);
    void heap_free(void* block);

    // Scheduler side.
    enum class Yield : uintptr_t { Suspended = 1, Idle, Halted, Fault };
    Yield resume();                                // runs the fiber until it yields
    // Waiting to be resumed straight after an event, with no resume queued.
    bool resumable_now() const { return state_ == State::Suspended && !resume_event_; }
    bool in_board_call() const { return board_calls_ > 0; }
    void enter_board_call() {
        ++board_calls_;
        polling_timer_ = cpu_.last_was_timer;
        cpu_.last_was_timer = false;
    }
    void leave_board_call() { --board_calls_; }
    int take_board_calls() { return std::exchange(board_calls_, 0); }
    void give_board_calls(int calls) { board_calls_ = calls; }
    // From the fault handler, on this node's fiber: leaves it for good.
    [[noreturn]] void abandon_from_signal();
    // From a board call: stops the run with this reason and leaves the fiber.
    // Nothing on the fiber's stack is destroyed after that, so the text is
    // moved out (a moved-from string owns no memory).
    [[noreturn]] void fail(std::string&& detail);

private:
    friend class Engine;
    enum class State { Off, Suspended, Running, Idle, Waiting, Halted, Faulted };

    struct Channel {
        timer_handler_t handler = nullptr;
        handler_arg_t arg = nullptr;
        uint16_t value = 0;
        bool flag = false;
        EventId event;
    };
    struct ExtiInput {
        handler_t handler = nullptr;
        handler_arg_t arg = nullptr;
        bool enabled = false;
        bool level = false;
        bool pending = false;
    };
    struct Completion {
        handler_t handler;
        handler_arg_t arg;
    };

    static void fiber_entry(boost::context::detail::transfer_t t);
    void suspend(Yield why);
    void yield_at_horizon();
    void advance_to(Time target);
    void take_interrupts();
    void service(Irq line);
    void schedule_resume();
    void cancel_events();
    void reset_board();
    void start_fiber();
    void schedule_systick();
    void schedule_overflow();
    void schedule_compare(uint8_t channel);
    void schedule_watchdog();
    void watchdog_check();
    void rx_byte_arrives();
    void console_byte(uint8_t c);
    void update_leds();
    bool pending(Irq line) const { return cpu_.pending & (1u << static_cast<unsigned>(line)); }
    Irq line_of(Pin pin) const { return pin == Pin::RadioIrq ? Irq::Exti4 : Irq::Exti9_5; }

    Engine& engine_;
    size_t index_;
    NodeConfig config_;
    std::string name_;
    std::array<uint8_t, 12> uid96_{};
    ImageCopyHandle image_;

    // CPU and fiber. The clock, the horizon, the NVIC's pending lines and
    // PRIMASK, TIM3's start and the watchdog's last refresh are shared with
    // the image's board layer, which does the cheapest board calls itself.
    rpl_sim_cpu cpu_{0, 0, UINT64_MAX, nullptr, 0, 0, 0, 0, 0, 0};
    State state_ = State::Off;
    void* stack_ = nullptr;
    size_t stack_size_ = 0;
    boost::context::detail::fcontext_t fiber_ = nullptr;      // the node's saved context
    boost::context::detail::fcontext_t scheduler_ = nullptr;  // where to yield to
    EventId resume_event_;
    int board_calls_ = 0;
    bool polling_timer_ = false;    // the one before this call did too
    uint64_t irqs_taken_ = 0;
    unsigned resets_ = 0;

    // NVIC.
    std::array<uint8_t, kIrqCount> priority_{};
    unsigned active_group_ = 0x100; // thread mode: below every priority

    // SysTick.
    handler_t systick_handler_ = nullptr;
    handler_arg_t systick_arg_ = nullptr;
    Time systick_period_ = 0;
    Time systick_next_ = 0;
    EventId systick_event_;

    // TIM3.
    timer_handler_t overflow_handler_ = nullptr;
    handler_arg_t overflow_arg_ = nullptr;
    bool overflow_flag_ = false;
    EventId overflow_event_;
    std::array<Channel, 4> channels_{};

    // Watchdog.
    bool wdg_enabled_ = false;
    Time wdg_timeout_ = 0;
    EventId wdg_event_;

    // GPIO: clock enable, output mode and output level per port.
    std::array<bool, 4> gpio_clock_{};
    std::array<uint16_t, 4> gpio_output_{};
    std::array<uint16_t, 4> gpio_level_{};
    uint8_t leds_ = 0;

    // External interrupt inputs and chips.
    std::array<ExtiInput, kPinCount> exti_{};
    std::unique_ptr<RadioChip> radio_;

    // Less used state, behind what every wake-up touches.
    std::deque<Completion> completions_[kIrqCount];

    // USART1.
    uart_handler_t rx_handler_ = nullptr;
    handler_arg_t rx_arg_ = nullptr;
    bool rxne_ = false;
    uint8_t rdr_ = 0;
    std::deque<uint8_t> rx_queue_;   // bytes still on their way (survive a reset of the node)
    unsigned rx_overruns_ = 0;
    Time rx_next_ = 0;
    EventId rx_event_;
    std::string line_;                // console line being received by the testbed
    std::string console_;

    Flash flash_;
    Sensors sensors_;
    NodeHeap heap_;

    // The scheduler's stack and the fiber's saved state, for AddressSanitizer.
    const void* scheduler_stack_ = nullptr;
    size_t scheduler_stack_size_ = 0;
    void* fiber_save_ = nullptr;
};

}  // namespace sim

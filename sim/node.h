// One simulated M3 board: the CPU (a fiber running the image's main) with
// its safe points and interrupt entry, and the board's blocks, each a model
// of its own (NVIC, SysTick, TIM3, USART1, the watchdog, GPIO and EXTI) with
// the chip models. Board calls of the node's image land here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/api/handler.h"
#include "board/sim/sim-abi.h"
#include "sim/chips.h"
#include "sim/event-queue.h"
#include "sim/events.h"
#include "sim/fiber.h"
#include "sim/flash.h"
#include "sim/gpio.h"
#include "sim/heap.h"
#include "sim/image.h"
#include "sim/nvic.h"
#include "sim/sensors.h"
#include "sim/systick.h"
#include "sim/tim3.h"
#include "sim/time.h"
#include "sim/usart.h"
#include "sim/watchdog.h"

namespace sim {

class Engine;

// Modelled durations of board calls and of the blocks behind them.
struct Costs {
    static constexpr Time kRegister = RPL_SIM_REGISTER_CYCLES;      // a peripheral register access through the kit
    static constexpr Time kIrqMaskToggle = RPL_SIM_IRQ_MASK_CYCLES; // cpsid/cpsie and the call
    static constexpr Time kIrqEntry = 12;        // exception entry (stacking)
    static constexpr Time kIrqExit = 10;         // exception return (unstacking)
    static constexpr Time kUartByte = Usart1::kByteTime;  // 8N1 at 500000 baud: 20 us
};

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

// On a cache line of its own: the layout below counts lines from the start.
class alignas(64) Node {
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
    const std::string& console() const { return usart_.console(); }
    void clear_console() { usart_.clear_console(); }
    void inject_console(std::string_view bytes) { usart_.inject(bytes); }
    unsigned uart_overruns() const { return usart_.overruns(); }  // received bytes lost unread
    uint8_t leds() const { return gpio_.leds(); }  // bit i set: LED i lit
    bool watchdog_running() const { return watchdog_.running(); }
    Flash& flash() { return flash_; }
    RadioChip& radio() { return *radio_; }
    Sensors& sensors() { return sensors_; }
    uint16_t timer_count() const { return tim3_.count(); }  // TIM3 at now()

    // The board's blocks, for the board calls.
    Nvic& nvic() { return nvic_; }
    SysTick& systick() { return systick_; }
    Tim3& tim3() { return tim3_; }
    Usart1& usart() { return usart_; }
    Watchdog& watchdog() { return watchdog_; }
    Gpio& gpio() { return gpio_; }
    Exti& exti() { return exti_; }

    // For chip models.
    EventId schedule(Time at, EventQueue::Handler handler);  // an event aimed at this node
    EventId schedule(Time at, Callback handler);
    void arm(EventQueue::Timer& timer, Time at);             // a timer of one of its blocks
    void disarm(EventQueue::Timer& timer);
    // Safe points. charge() before work that others may observe or that
    // depends on them (the radio medium): every earlier event and every other
    // node's earlier board call has happened by then. charge_local() before
    // work only this node can see (its timers, UART, GPIO): it may run up to
    // the engine's lookahead ahead of the other nodes.
    inline void charge(Time cycles);  // (engine.h)
    // charge() for a caller that knows the clock passes the shared horizon
    // (Engine::shared_horizon()) by it: the node waits for the others.
    inline void charge_past_horizon(Time cycles);  // (engine.h)
    void charge_local(Time cycles);  // inline, in engine.h
    // A longer node-private wait (a byte on a slow bus): like charge_local,
    // but interrupts that fall due on the way are taken when they do, while
    // the wait goes on in the hardware.
    void spend_local(Time cycles);
    // Runs the clock on to target, stopping early when an interrupt is taken.
    void advance_to(Time target);
    void busy_wait(Time cycles);                  // spin, taking interrupts as they come
    void raise(Irq line);
    // An interrupt raised now would have the node run straight after the
    // event being run (it sleeps, and no node runs).
    bool runs_after_event() const;  // inline, in engine.h
    void set_pin(Pin pin, bool level) { exti_.set_level(pin, level); }
    void post_completion(Irq line, handler_t handler, handler_arg_t arg);
    // Installs the firmware handler of an external interrupt input.
    void exti_configure(Pin pin, handler_t handler, handler_arg_t arg, bool enabled) {
        exti_.configure(pin, handler, arg, enabled);
    }
    bool pin_level(Pin pin) const { return exti_.level(pin); }
    void log_event(NodeEvent event);

    // Board calls of the processor.
    void bringup();
    void irq_disable();
    void irq_enable();
    void wait_for_interrupt();
    uint16_t timer_time() { return tim3_.read(polling_timer_); }
    void rf_irq_configure(handler_t handler, handler_arg_t arg);
    void rf_irq_enable(bool enable);

    rpl_sim_cpu* shared_cpu() { return &cpu_; }

    // Starts loading what this node's next wake-up touches first into the
    // cache (its CPU state and blocks, the top of its fiber's stack, its
    // image's hot variables), while another node runs. Changes nothing.
    // Never analysed across files: it changes nothing but the caches, and
    // link-time optimisation would drop its calls as having no effect.
#if __has_cpp_attribute(gnu::noipa)
    [[gnu::noipa]]
#endif
    void prefetch() const;
    NodeHeap& heap() { return heap_; }
    void* heap_alloc(uint64_t size, uint64_t align, bool required);
    void heap_free(void* block);

    // Scheduler side.
    enum class Yield : uintptr_t { Suspended = 1, Idle, Halted, Fault };
    inline Yield resume();                         // runs the fiber until it yields (engine.h)
    // Waiting to be resumed straight after an event, with no resume queued.
    bool resumable_now() const { return state_ == State::Suspended && !resume_.armed(); }
    bool in_board_call() const { return board_calls_ > 0; }
    void enter_board_call() {
        ++board_calls_;
        polling_timer_ = cpu_.last_was_timer;
        cpu_.last_was_timer = false;
        sync_image();
    }
    // Takes what the image's board layer changed by itself into the engine.
    void sync_image() {
        if (cpu_.unsynced) {
            tim3_.sync();
        }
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

    static void fiber_entry(fiber::Transfer t);
    inline void suspend(Yield why);  // (engine.h)
    // The node waits until the engine resumes it after the others' earlier
    // work; inline (engine.h), and out of line for the rare waits of
    // charge_local.
    inline void wait_for_others();
    void yield_at_horizon();
    void take_interrupts();
    void service(Irq line);
    void schedule_resume();
    void cancel_events();
    void reset_board();
    void start_fiber();
    void resume_event();
    void busy_wait_over();

    // What a wake-up touches comes first, in as few cache lines as it can:
    // the CPU state shared with the image (the clock, the horizon, the
    // NVIC's pending lines and PRIMASK, TIM3's start, the watchdog's last
    // refresh, the radio's copy), then one line of what the engine reads to
    // run or prefetch the node, then the blocks behind its interrupts.
    rpl_sim_cpu cpu_{};
    Engine& engine_;
    size_t index_;
    State state_ = State::Off;
    int board_calls_ = 0;
    bool polling_timer_ = false;    // the one before this call did too
    // The node that ran after this one last time (the engine's guess at
    // the next one, whose lines it prefetches).
    Node* next_hint_ = nullptr;
    fiber::Context fiber_ = nullptr;      // the node's saved context
    fiber::Context scheduler_ = nullptr;  // where to yield to
    // The image copy's hot variables, kept here so that a prefetch reads no
    // other line of the node's.
    const uint8_t* hot_begin_ = nullptr;
    size_t hot_size_ = 0;
    EventQueue::Timer resume_{Callback::to<&Node::resume_event>(this)};
    Nvic nvic_{cpu_};
    SysTick systick_{*this};
    Watchdog watchdog_{*this, cpu_};
    Tim3 tim3_{*this, cpu_};
    Exti exti_{*this, cpu_};
    std::unique_ptr<RadioChip> radio_;

    // Less used state.
    NodeConfig config_;
    std::string name_;
    std::array<uint8_t, 12> uid96_{};
    ImageCopyHandle image_;
    void* stack_ = nullptr;
    size_t stack_size_ = 0;
    EventQueue::Timer busy_wait_end_{Callback::to<&Node::busy_wait_over>(this)};
    unsigned resets_ = 0;
    Gpio gpio_{*this};
    Usart1 usart_{*this};
    Flash flash_;
    Sensors sensors_;
    NodeHeap heap_;

    // The scheduler's stack and the fiber's saved state, for AddressSanitizer.
    const void* scheduler_stack_ = nullptr;
    size_t scheduler_stack_size_ = 0;
    void* fiber_save_ = nullptr;
};

}  // namespace sim

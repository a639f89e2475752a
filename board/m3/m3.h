// What the blocks of the real M3 board share inside board/m3: the running
// clocks, busy waiting, interrupt masking, pins, NVIC lines and external
// interrupt lines.
#pragma once

#include <cstdint>

#include "board/api/handler.h"
#include "board/m3/clock-math.h"
#include "board/m3/registers.h"

namespace m3 {

// The clocks the board runs on, set by clock_init.
extern clock_math::clocks clk;

// Starts the crystal, the PLL and the bus clocks; falls back to the internal
// oscillator when the crystal does not start. Returns whether it started.
bool clock_init();

// Core cycle counter (DWT), running from clock_init on. Where it does not
// run (an emulator that lacks it), time is counted in passes of the caller's
// loop instead, so that waits still end.
inline uint32_t cycles() { return mmio(dwt::cyccnt); }
extern bool cycle_counter_runs;

// A time limit of up to about 59 s from its construction.
class deadline {
public:
    explicit deadline(uint32_t us)
        : start_(cycles()), limit_(us * (clk.hclk_hz / 1'000'000)) {
        if (!cycle_counter_runs) {
            limit_ /= passes_cycles;
        }
    }
    bool passed() {
        if (cycle_counter_runs) {
            return cycles() - start_ > limit_;
        }
        return limit_-- == 0;
    }

private:
    static constexpr uint32_t passes_cycles = 8; // about one polling pass
    uint32_t start_;
    uint32_t limit_;
};

void spin_us(uint32_t us);

// Waits until done() holds or timeout_us has passed; returns done().
template <typename F> bool wait_for(F done, uint32_t timeout_us) {
    deadline limit(timeout_us);
    while (!done()) {
        if (limit.passed()) {
            return done();
        }
    }
    return true;
}

// Masks interrupts for a scope and restores the mask as it was, so that it
// nests inside the firmware's critical sections and interrupt handlers.
class irq_guard {
public:
    irq_guard() {
        asm volatile("mrs %0, primask" : "=r"(saved_));
        asm volatile("cpsid i" ::: "memory");
    }
    ~irq_guard() { asm volatile("msr primask, %0" ::"r"(saved_) : "memory"); }
    irq_guard(const irq_guard&) = delete;
    irq_guard& operator=(const irq_guard&) = delete;

private:
    uint32_t saved_;
};

// Pins.
enum port_id : uint8_t { PORT_A, PORT_B, PORT_C, PORT_D };
struct pin {
    port_id port;
    uint8_t number;
};

constexpr uint32_t port_base(port_id p) { return gpio_regs::base_a + gpio_regs::port_stride * p; }
void port_clock_on(port_id p);
void pin_configure(pin p, uint32_t config); // a gpio_regs configuration nibble
inline void pin_high(pin p) { mmio(port_base(p.port) + gpio_regs::bsrr) = bit(p.number); }
inline void pin_low(pin p) { mmio(port_base(p.port) + gpio_regs::brr) = bit(p.number); }
inline bool pin_read(pin p) { return (mmio(port_base(p.port) + gpio_regs::idr) & bit(p.number)) != 0; }

// The board's wiring.
namespace pins {
constexpr pin usart1_tx{PORT_A, 9};
constexpr pin usart1_rx{PORT_A, 10};
constexpr pin radio_sck{PORT_A, 5};
constexpr pin radio_miso{PORT_A, 6};
constexpr pin radio_mosi{PORT_A, 7};
constexpr pin radio_cs{PORT_A, 4};
constexpr pin radio_irq{PORT_C, 4};
constexpr pin radio_slp_tr{PORT_A, 2};
constexpr pin radio_reset{PORT_C, 1};
constexpr pin radio_dig2{PORT_B, 0};
constexpr pin flash_sck{PORT_B, 13};
constexpr pin flash_miso{PORT_B, 14};
constexpr pin flash_mosi{PORT_B, 15};
constexpr pin flash_cs{PORT_A, 11};
constexpr pin flash_wp{PORT_C, 6};
constexpr pin flash_hold{PORT_C, 9};
constexpr pin i2c1_scl{PORT_B, 6};
constexpr pin i2c1_sda{PORT_B, 7};
constexpr pin acc_int1{PORT_B, 12};
constexpr pin mag_drdy{PORT_B, 2};
constexpr pin gyr_drdy{PORT_C, 0};
} // namespace pins

// NVIC lines. Priorities are 0 (highest) to 255; the part keeps the top four bits.
void irq_line_enable(irqn line);
void irq_line_disable(irqn line);
void irq_line_priority(irqn line, uint8_t priority);
// The priority the board gives every line it sets up; the firmware may change it.
constexpr uint8_t default_priority = 0x80;

// External interrupt lines: once attached and unmasked, the pin's rising edge
// calls handler(arg). Masking drops an edge that is pending.
void exti_attach(pin p, handler_t handler, handler_arg_t arg);
void exti_unmask(pin p, bool on);

// Bring-up of the blocks, in the order board_bringup calls them.
void uart_init();
void soft_timer_init();
void spi_init();
void flash_init();
void i2c_init();

// The console, written directly for reports that must not depend on the
// interrupt handlers (faults).
void uart_put_polled(uint8_t c);

} // namespace m3

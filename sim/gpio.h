// GPIO ports A to D with the three LEDs (B5, D2, C10, lit when low), and the
// external interrupt inputs the chips drive: the radio's IRQ line on EXTI4,
// the sensors' data-ready lines on EXTI9_5. An input latches a rising edge
// while its line is enabled; which are enabled and latched is kept in the
// CPU state shared with the image, whose board layer enables and disables
// the radio's line itself when it can.
#pragma once

#include <array>
#include <cstdint>

#include "board/api/handler.h"
#include "board/sim/sim-abi.h"
#include "sim/nvic.h"

namespace sim {

class Node;

// External interrupt inputs driven by chip models.
enum class Pin : uint8_t { RadioIrq, AccDrdy, MagDrdy, GyrDrdy, Count };
constexpr size_t kPinCount = static_cast<size_t>(Pin::Count);
static_assert(RPL_SIM_EXTI_RADIO == 1u << static_cast<unsigned>(Pin::RadioIrq));

class Gpio {
public:
    explicit Gpio(Node& node) : node_(node) {}

    void reset();        // clocks off, every pin an input; LEDs go dark
    uint8_t leds() const { return leds_; }  // bit i set: LED i lit

    // Board calls.
    void enable(uint8_t port);
    void set_output(uint8_t port, uint8_t pin);
    void write(uint8_t port, uint8_t pin, bool level);

private:
    void update_leds();

    Node& node_;
    std::array<bool, 4> clock_{};
    std::array<uint16_t, 4> output_{};
    std::array<uint16_t, 4> level_{};
    uint8_t leds_ = 0;
};

class Exti {
public:
    Exti(Node& node, rpl_sim_cpu& cpu) : node_(node), cpu_(cpu) {}

    void reset() {
        inputs_.fill(Input{});
        cpu_.exti_enabled = 0;
        cpu_.exti_pending = 0;
    }
    static Irq line_of(Pin pin) { return pin == Pin::RadioIrq ? Irq::Exti4 : Irq::Exti9_5; }

    void set_level(Pin pin, bool level);
    bool level(Pin pin) const { return inputs_[static_cast<size_t>(pin)].level; }
    void configure(Pin pin, handler_t handler, handler_arg_t arg, bool enabled);
    void set_enabled(Pin pin, bool enabled);
    bool enabled(Pin pin) const { return (cpu_.exti_enabled & bit(pin)) != 0; }

    void service(Irq line);  // the handlers of the inputs on line that latched an edge

private:
    struct Input {
        handler_t handler = nullptr;
        handler_arg_t arg = nullptr;
        bool level = false;
    };
    static constexpr uint8_t bit(Pin pin) { return static_cast<uint8_t>(1u << static_cast<unsigned>(pin)); }

    Node& node_;
    rpl_sim_cpu& cpu_;
    std::array<Input, kPinCount> inputs_{};
};

}  // namespace sim

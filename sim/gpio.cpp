/*
 * Models the port registers and the external interrupt inputs. An accepted pin change recomputes
 * the LEDs from the output and level bits, and only differences are logged. For interrupts,
 * set_level() latches a rising edge as a pending bit and raises the line; service() later clears
 * the bit and calls the handler.
 */
#include "sim/gpio.h"

#include "sim/engine.h"

namespace sim {

namespace {

// LED pins: LED 0 on B5, LED 1 on D2, LED 2 on C10 (ports A=0 .. D=3).
struct LedPin {
    uint8_t port;
    uint8_t pin;
};
constexpr std::array<LedPin, 3> kLedPins{{{1, 5}, {3, 2}, {2, 10}}};

}  // namespace

void Gpio::reset() {
    clock_.fill(false);
    output_.fill(0);
    // leds_ is left alone here, so that update_leds() sees the old state and logs lit LEDs as off.
    level_.fill(0);
    update_leds();
}

void Gpio::enable(uint8_t port) {
    node_.charge_local(Costs::kRegister);
    if (port < 4) {
        clock_[port] = true;
    }
}

void Gpio::set_output(uint8_t port, uint8_t pin) {
    node_.charge_local(Costs::kRegister * 2);
    // Without its clock a port ignores the call, though the time is charged. Levels are 0 after a
    // reset, so making B5 an output lights LED 0 at once.
    if (port < 4 && pin < 16 && clock_[port]) {
        output_[port] |= static_cast<uint16_t>(1u << pin);
        update_leds();
    }
}

void Gpio::write(uint8_t port, uint8_t pin, bool level) {
    node_.charge_local(Costs::kRegister);
    if (port < 4 && pin < 16 && clock_[port]) {
        if (level) {
            level_[port] |= static_cast<uint16_t>(1u << pin);
        } else {
            level_[port] &= static_cast<uint16_t>(~(1u << pin));
        }
        update_leds();
    }
}

void Gpio::update_leds() {
    uint8_t lit = 0;
    for (size_t i = 0; i < kLedPins.size(); ++i) {
        const LedPin& p = kLedPins[i];
        const uint16_t mask = static_cast<uint16_t>(1u << p.pin);
        if ((output_[p.port] & mask) && !(level_[p.port] & mask)) {
            lit |= static_cast<uint8_t>(1u << i);  // active low
        }
    }
    // If LED 0 was lit (001) and now 0 and 1 are (011), the XOR is 010: one event, for LED 1.
    const uint8_t changed = lit ^ leds_;
    leds_ = lit;
    for (size_t i = 0; i < kLedPins.size(); ++i) {
        if (changed & (1u << i)) {
            node_.log_event(event::Led{static_cast<unsigned>(i), (lit & (1u << i)) != 0});
        }
    }
}

void Exti::set_level(Pin pin, bool level) {
    Input& in = inputs_[static_cast<size_t>(pin)];
    const bool rising = level && !in.level;
    // Tracked even while disabled, so enabling an input that is already high latches nothing until
    // it falls and rises again.
    in.level = level;
    if (rising && enabled(pin)) {
        cpu_.exti_pending |= bit(pin);
        node_.raise(line_of(pin));
    }
}

void Exti::configure(Pin pin, handler_t handler, handler_arg_t arg, bool enabled) {
    Input& in = inputs_[static_cast<size_t>(pin)];
    in.handler = handler;
    in.arg = arg;
    set_enabled(pin, enabled);
}

void Exti::set_enabled(Pin pin, bool enabled) {
    if (enabled) {
        cpu_.exti_enabled |= bit(pin);
    } else {
        cpu_.exti_enabled &= static_cast<uint8_t>(~bit(pin));
        cpu_.exti_pending &= static_cast<uint8_t>(~bit(pin));
    }
}

void Exti::service(Irq line) {
    for (size_t i = 0; i < kPinCount; ++i) {
        const Pin pin = static_cast<Pin>(i);
        if (line_of(pin) == line && (cpu_.exti_pending & bit(pin))) {
            // Cleared before the handler runs, so that a new edge during it stays latched.
            cpu_.exti_pending &= static_cast<uint8_t>(~bit(pin));
            const Input& in = inputs_[i];
            if (in.handler != nullptr) {
                in.handler(in.arg);
            }
        }
    }
}

}  // namespace sim

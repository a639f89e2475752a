// GPIO ports: the board/api pin operations and the board's own pin set-up.
#include "board/api/gpio.h"

#include "board/m3/m3.h"

struct board_gpio {
    m3::port_id port;
};

namespace {
constexpr board_gpio ports[] = {{m3::PORT_A}, {m3::PORT_B}, {m3::PORT_C}, {m3::PORT_D}};
} // namespace

const gpio_t GPIO_A = &ports[0];
const gpio_t GPIO_B = &ports[1];
const gpio_t GPIO_C = &ports[2];
const gpio_t GPIO_D = &ports[3];

namespace m3 {

void port_clock_on(port_id p) {
    mmio(rcc::apb2enr) = mmio(rcc::apb2enr) | (rcc::apb2enr_iopa << p);
}

void pin_configure(pin p, uint32_t config) {
    const uint32_t reg = port_base(p.port) + (p.number < 8 ? gpio_regs::crl : gpio_regs::crh);
    const unsigned shift = 4 * (p.number % 8);
    // CRL/CRH are shared by eight pins; the read-modify-write must not be
    // interleaved with another one from an interrupt.
    irq_guard guard;
    mmio(reg) = (mmio(reg) & ~(0xFu << shift)) | (config << shift);
}

} // namespace m3

void gpio_enable(gpio_t port) { m3::port_clock_on(port->port); }
void gpio_set_output(gpio_t port, gpio_pin_t pin) {
    m3::pin_configure({port->port, pin}, m3::gpio_regs::output_push_pull);
}
void gpio_pin_set(gpio_t port, gpio_pin_t pin) { m3::pin_high({port->port, pin}); }
void gpio_pin_clear(gpio_t port, gpio_pin_t pin) { m3::pin_low({port->port, pin}); }

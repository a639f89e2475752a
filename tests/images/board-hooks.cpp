// The firmware hooks of the board-only test images (no kernel): LEDs set up
// and off, the C library's generator seeded, console output byte by byte,
// a nesting critical section.
#include <cstdint>
#include <cstdlib>

#include "board/api/firmware-hooks.h"
#include "board/api/gpio.h"
#include "board/api/platform.h"
#include "board/api/timer.h"
#include "board/api/uart.h"

namespace {

int critical_count;

}  // namespace

void platform_leds_setup() {
    gpio_enable(GPIO_B);
    gpio_enable(GPIO_C);
    gpio_enable(GPIO_D);
    gpio_set_output(GPIO_B, GPIO_PIN_5);
    gpio_set_output(GPIO_D, GPIO_PIN_2);
    gpio_set_output(GPIO_C, GPIO_PIN_10);
    gpio_pin_set(GPIO_B, GPIO_PIN_5);
    gpio_pin_set(GPIO_D, GPIO_PIN_2);
    gpio_pin_set(GPIO_C, GPIO_PIN_10);
}
void platform_net_setup() {}
void random_init(uint16_t seed) { srand(seed); }
void soft_timer_update(handler_arg_t, uint16_t) { softtim.update_count = softtim.update_count + 1; }
void xputc(char c) { uart_transfer(uart_print, reinterpret_cast<const uint8_t*>(&c), 1); }
void platform_enter_critical() {
    cpu_irq_disable();
    ++critical_count;
}
void platform_exit_critical() {
    if (--critical_count == 0) {
        cpu_irq_enable();
    }
}

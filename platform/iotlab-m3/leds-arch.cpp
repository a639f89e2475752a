/*
 * Drives the LEDs from a bit mask through one table that pairs each mask bit with its pin.
 */
#include "platform/iotlab-m3/leds-arch.h"

#include "board/api/firmware-hooks.h"
#include "board/api/gpio.h"

namespace {
struct led_pin {
  const gpio_t* port; // the port handles are not constants at compile time
  gpio_pin_t pin;
  uint8_t bit;
};
constexpr led_pin led_pins[] = {
    {&GPIO_B, GPIO_PIN_5, LED_0},
    {&GPIO_D, GPIO_PIN_2, LED_1},
    {&GPIO_C, GPIO_PIN_10, LED_2},
};
} // namespace

// The ports are enabled before their pins are configured; the last call then turns the LEDs off.
void platform_leds_setup() {
  gpio_enable(GPIO_B);
  gpio_enable(GPIO_C);
  gpio_enable(GPIO_D);
  for (const led_pin& led : led_pins) {
    gpio_set_output(*led.port, led.pin);
  }
  leds_arch_set(0);
}

// Mask 5 pulls B5 and C10 low and D2 high.
void leds_arch_set(unsigned char leds) {
  for (const led_pin& led : led_pins) {
    if (leds & led.bit) {
      gpio_pin_clear(*led.port, led.pin);
    } else {
      gpio_pin_set(*led.port, led.pin);
    }
  }
}

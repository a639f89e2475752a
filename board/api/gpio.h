// General-purpose I/O pins (the LEDs).
#pragma once

#include <cstdint>

struct board_gpio;
typedef const struct board_gpio* gpio_t;

extern const gpio_t GPIO_A;
extern const gpio_t GPIO_B;
extern const gpio_t GPIO_C;
extern const gpio_t GPIO_D;

enum gpio_pin_t : uint8_t {
    GPIO_PIN_0 = 0, GPIO_PIN_1, GPIO_PIN_2, GPIO_PIN_3, GPIO_PIN_4, GPIO_PIN_5,
    GPIO_PIN_6, GPIO_PIN_7, GPIO_PIN_8, GPIO_PIN_9, GPIO_PIN_10, GPIO_PIN_11,
    GPIO_PIN_12, GPIO_PIN_13, GPIO_PIN_14, GPIO_PIN_15,
};

void gpio_enable(gpio_t port);                     // enables the port's clock
void gpio_set_output(gpio_t port, gpio_pin_t pin); // push-pull output
void gpio_pin_set(gpio_t port, gpio_pin_t pin);    // drive high
void gpio_pin_clear(gpio_t port, gpio_pin_t pin);  // drive low

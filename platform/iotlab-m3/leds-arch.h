// The board's three LEDs (B5, D2, C10), lit when their pin is low.
#pragma once

#include <cstdint>

inline constexpr uint8_t LED_0 = 1; // pin B5
inline constexpr uint8_t LED_1 = 2; // pin D2
inline constexpr uint8_t LED_2 = 4; // pin C10

// A set bit switches its LED on, a clear bit switches it off.
void leds_arch_set(unsigned char leds);

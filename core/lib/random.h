// 16-bit pseudo-random numbers from the C library's generator, seeded once by
// the board bring-up.
#pragma once

#include <cstdint>

inline constexpr uint16_t RANDOM_RAND_MAX = 65535;

void random_init(uint16_t seed);
uint16_t random_rand(); // 0 to 65535

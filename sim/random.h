// Random numbers from the run's seed. Each draw is a pure function of what
// it is for (a link, a frame's start, a period), never of how many draws
// came before it, so no result depends on the order in which the engine
// happens to run the nodes.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>

namespace sim::random {

// SplitMix64's output function: every bit of x affects every bit of the result.
constexpr uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The next number of a SplitMix64 sequence kept in state.
constexpr uint64_t next(uint64_t& state) {
    const uint64_t z = mix(state);
    state += 0x9E3779B97F4A7C15ull;
    return z;
}

// One key from the seed and the parts that name a draw.
constexpr uint64_t key(uint64_t seed, std::initializer_list<uint64_t> parts) {
    uint64_t k = mix(seed);
    for (uint64_t p : parts) {
        k = mix(k ^ p);
    }
    return k;
}

// Uniform in (0, 1].
inline double unit(uint64_t bits) { return (static_cast<double>(bits >> 11) + 1.0) / 9007199254740992.0; }

// Standard normal (Box-Muller over two draws derived from k).
inline double gaussian(uint64_t k) {
    const double u1 = unit(mix(k)), u2 = unit(mix(k + 1));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace sim::random

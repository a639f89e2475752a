// Virtual time: a count of CPU cycles of the node's 72 MHz core.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace sim {

using Time = int64_t;

constexpr Time kCpuHz = 72'000'000;
constexpr Time kCyclesPerUs = kCpuHz / 1'000'000;
constexpr Time kNever = std::numeric_limits<Time>::max();

constexpr Time us(int64_t n) { return n * kCyclesPerUs; }
constexpr Time ms(int64_t n) { return n * (kCpuHz / 1000); }
constexpr Time seconds(int64_t n) { return n * kCpuHz; }
inline Time from_seconds(double s) { return static_cast<Time>(s * static_cast<double>(kCpuHz) + 0.5); }
inline double to_seconds(Time t) { return static_cast<double>(t) / static_cast<double>(kCpuHz); }

// "<seconds>.<microseconds>", as the testbed's aggregated logs write it.
std::string format_time(Time t);

}  // namespace sim

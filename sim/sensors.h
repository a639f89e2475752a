// The sensor chips on I2C1, as far as the board calls use them: data rates,
// data-ready lines, asynchronous reads of plausible samples.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <random>

#include "board/api/handler.h"
#include "board/sim/sim-abi.h"
#include "sim/event-queue.h"
#include "sim/time.h"

namespace sim {

class Node;

class Sensors {
public:
    // One I2C1 byte at 400 kHz (9 bit times).
    static constexpr Time kI2cByteCycles = kCpuHz / 400'000 * 9;
    static constexpr Time kConfigCycles = 3 * kI2cByteCycles;   // address, register, value
    static constexpr Time kReadAxesTime = 8 * kI2cByteCycles;   // address, register, six bytes

    Sensors(Node& node, uint64_t seed);

    void reset();
    void config(uint8_t sensor, uint32_t config);
    void powerdown(uint8_t sensor);
    void set_drdy(uint8_t sensor, handler_t handler, handler_arg_t arg);
    bool drdy(uint8_t sensor) const;
    int read_async(uint8_t sensor, int16_t* xyz, handler_t done, handler_arg_t arg);
    int32_t read(uint8_t sensor);
    Time period(uint8_t sensor) const { return chips_[sensor].period; }

private:
    struct Chip {
        Time period = 0; // 0: no periodic samples
        bool drdy = false;
        uint32_t config = 0;
        EventQueue::Timer sample;
    };
    void arm(uint8_t sensor);
    void sample_ready(uint64_t sensor);
    void read_done();
    std::array<int16_t, 3> sample_axes(uint8_t sensor);

    Node& node_;
    // The generator is 2.5 KiB of state, and most nodes never read a sensor:
    // it is made at the first draw, from the same seed.
    std::mt19937_64& rng() {
        if (!rng_) {
            rng_ = std::make_unique<std::mt19937_64>(seed_);
        }
        return *rng_;
    }
    uint64_t seed_;
    std::unique_ptr<std::mt19937_64> rng_;
    std::array<Chip, RPL_SIM_SENSOR_COUNT> chips_{};
    // The asynchronous read under way.
    EventQueue::Timer read_{Callback::to<&Sensors::read_done>(this)};
    int16_t* read_to_ = nullptr;
    std::array<int16_t, 3> read_sample_{};
    handler_t read_handler_ = nullptr;
    handler_arg_t read_arg_ = nullptr;
};

}  // namespace sim

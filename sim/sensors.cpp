/*
 * Simulates a node's sensor chips: sample timers, data-ready pins and made-up readings of a board
 * at rest. Configuring a chip derives a sample period and arms its timer; sample_ready then
 * re-arms itself and raises the pin that firmware may have a handler on. read_async lowers the
 * pin, draws the values and arms the one transfer timer that the sensors share, and read_done
 * delivers them. Values are drawn when read, not when a sample falls due.
 */
#include "sim/sensors.h"

#include <cmath>

#include "board/common/sensor-config.h"

#include "sim/engine.h"
#include "sim/node.h"

namespace sim {

namespace {

// Anything unknown maps to the gyroscope's pin, so callers ask has_drdy_line first.
Pin drdy_pin(uint8_t sensor) {
    switch (sensor) {
    case RPL_SIM_SENSOR_ACC: return Pin::AccDrdy;
    case RPL_SIM_SENSOR_MAG: return Pin::MagDrdy;
    default: return Pin::GyrDrdy;
    }
}

bool has_drdy_line(uint8_t sensor) {
    return sensor == RPL_SIM_SENSOR_ACC || sensor == RPL_SIM_SENSOR_MAG || sensor == RPL_SIM_SENSOR_GYR;
}

// Output data rates by the configuration word's rate field, in milli-hertz.
constexpr int64_t kAccRates[8] = {0, 1000, 10000, 25000, 50000, 100000, 200000, 400000};
constexpr int64_t kMagRates[8] = {750, 1500, 3000, 7500, 15000, 30000, 75000, 220000};
// Neither this table nor the magnetometer's has a zero rate, so those two chips are stopped by
// their axes and mode fields instead.
constexpr int64_t kGyrRates[4] = {100000, 200000, 400000, 800000};
constexpr int64_t kPresRates[8] = {0, 1000, 7000, 12500, 25000, 7000, 12500, 25000};

// The period in CPU cycles, rounded down: 12500 mHz gives kCpuHz * 0.08, or 80 ms. Zero means no
// sampling, which arm relies on.
Time period_of(int64_t millihertz) { return millihertz > 0 ? kCpuHz * 1000 / millihertz : 0; }

}  // namespace

Sensors::Sensors(Node& node, uint64_t seed) : node_(node), seed_(seed) {
    // Each timer carries its chip's index, which comes back as the argument of sample_ready.
    for (size_t i = 0; i < chips_.size(); ++i) {
        chips_[i].sample.set_handler(Callback::to<&Sensors::sample_ready>(this, i));
    }
}

void Sensors::reset() {
    for (Chip& c : chips_) {
        node_.disarm(c.sample);
        c.period = 0;
        c.drdy = false;
        c.config = 0;
    }
    // Without this, a transfer begun before the reset would still write to the old buffer and post
    // its completion.
    node_.disarm(read_);
    for (Pin p : {Pin::AccDrdy, Pin::MagDrdy, Pin::GyrDrdy}) {
        node_.set_pin(p, false);
    }
}

void Sensors::config(uint8_t sensor, uint32_t config) {
    node_.spend_local(kConfigCycles);
    if (sensor >= RPL_SIM_SENSOR_COUNT) {
        return;
    }
    Chip& c = chips_[sensor];
    c.config = config;
    switch (sensor) {
    case RPL_SIM_SENSOR_ACC:
        // Three bits of the rate field pick the table entry: 0x50 gives index 5, 100000 mHz, so a
        // sample each 10 ms.
        c.period = period_of(kAccRates[(lsm303dlhc_acc_word::unpack(config).rate >> 4) & 7]);
        break;
    case RPL_SIM_SENSOR_MAG: {
        // Samples only in continuous mode (0); single (1) and off give none.
        const lsm303dlhc_mag_word w = lsm303dlhc_mag_word::unpack(config);
        c.period = (w.mode & 3) == 0 ? period_of(kMagRates[(w.rate >> 2) & 7]) : 0;
        break;
    }
    case RPL_SIM_SENSOR_GYR: {
        const l3g4200d_word w = l3g4200d_word::unpack(config);
        // Two bits here, matching the four entries of the table.
        c.period = w.axes_enabled ? period_of(kGyrRates[(w.rate >> 6) & 3]) : 0;
        break;
    }
    case RPL_SIM_SENSOR_PRES:
        c.period = period_of(kPresRates[(lps331ap_word::unpack(config).rate >> 4) & 7]);
        break;
    case RPL_SIM_SENSOR_LIGHT:
        c.period = isl29020_word::unpack(config).continuous ? ms(100) : 0;
        break;
    default:
        break;
    }
    // Configuring restarts the timer even when the rate is unchanged, so the next sample comes a
    // full period from now. A data-ready flag already set stays set.
    arm(sensor);
}

void Sensors::powerdown(uint8_t sensor) {
    node_.spend_local(kConfigCycles);
    if (sensor >= RPL_SIM_SENSOR_COUNT) {
        return;
    }
    // The configuration word and the data-ready flag are kept; only the sampling stops.
    chips_[sensor].period = 0;
    arm(sensor);
}

void Sensors::arm(uint8_t sensor) {
    Chip& c = chips_[sensor];
    node_.disarm(c.sample);
    if (c.period > 0) {
        node_.arm(c.sample, node_.now() + c.period);
    }
}

void Sensors::sample_ready(uint64_t sensor) {
    Chip& c = chips_[sensor];
    // Re-arms whether or not the last sample was read. Unread samples do not queue: the flag and
    // pin just stay high until read_async or a reset lowers the pin, so firmware that stops
    // reading sees no further rising edge.
    node_.arm(c.sample, node_.engine().now() + c.period);
    c.drdy = true;
    if (has_drdy_line(static_cast<uint8_t>(sensor))) {
        node_.set_pin(drdy_pin(static_cast<uint8_t>(sensor)), true);
    }
}

void Sensors::set_drdy(uint8_t sensor, handler_t handler, handler_arg_t arg) {
    node_.charge_local(kConfigCycles);
    if (!has_drdy_line(sensor)) {
        return;
    }
    node_.exti_configure(drdy_pin(sensor), handler, arg, handler != nullptr);
}

bool Sensors::drdy(uint8_t sensor) const {
    return sensor < RPL_SIM_SENSOR_COUNT && chips_[sensor].drdy;
}

std::array<int16_t, 3> Sensors::sample_axes(uint8_t sensor) {
    std::normal_distribution<double> noise(0.0, 1.0);
    // The order of the draws is part of a run's repeatability. Braced lists evaluate left to
    // right, so x, y and z take their noise in that order, and an extra draw would shift later
    // values.
    std::mt19937_64& g = rng();
    std::array<double, 3> v{};
    switch (sensor) {
    case RPL_SIM_SENSOR_ACC: {
        // At rest: 1 g on z. 12-bit samples, left-aligned; 1 mg per digit at +-2 g.
        const double mg_per_digit[4] = {1, 2, 4, 12};
        const uint8_t scale = lsm303dlhc_acc_word::unpack(chips_[sensor].config).scale;
        // The factor 16 shifts a 12-bit digit to the top of the word. On z, 1000 mg gives 16000
        // with scale bits 0, and about 1333 with scale bits 3 (12 mg per digit).
        const double k = 16.0 / mg_per_digit[(scale >> 4) & 3];
        v = {(5 + 8 * noise(g)) * k, (-3 + 8 * noise(g)) * k, (1000 + 8 * noise(g)) * k};
        break;
    }
    case RPL_SIM_SENSOR_MAG: {
        // About half a gauss, mostly horizontal.
        const double lsb_per_gauss[7] = {1100, 855, 670, 450, 400, 330, 230};
        const unsigned scale = lsm303dlhc_mag_word::unpack(chips_[sensor].config).scale;
        // Scale codes 1 to 7 map to entries 0 to 6, and code 0 is treated as 1. A field of 0x20
        // gives entry 0, so 0.22 gauss on x reads about 242.
        const unsigned idx = std::min(6u, std::max(1u, scale >> 5) - 1);
        const double k = lsb_per_gauss[idx];
        v = {(0.22 + 0.005 * noise(g)) * k, (0.02 + 0.005 * noise(g)) * k,
             (-0.40 + 0.005 * noise(g)) * k};
        break;
    }
    // The configured scale is not consulted, so the digits are alike at any range.
    default:
        // Gyroscope at rest: a small offset and noise, in digits.
        v = {12 + 4 * noise(g), -7 + 4 * noise(g), 3 + 4 * noise(g)};
        break;
    }
    std::array<int16_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
        // Clamping before the cast makes large values saturate instead of wrapping. The bounds are
        // long to match what lround returns.
        out[i] = static_cast<int16_t>(std::clamp(std::lround(v[i]), -32768L, 32767L));
    }
    return out;
}

// Returns 0 once a transfer has started, and 1 for a sensor without a data-ready line or while
// another transfer runs; the time is charged either way. It does not require a sample to be ready.
int Sensors::read_async(uint8_t sensor, int16_t* xyz, handler_t done, handler_arg_t arg) {
    node_.charge_local(2 * kI2cByteCycles);
    if (!has_drdy_line(sensor) || read_.armed()) {
        return 1;  // the bus is busy with another transfer
    }
    Chip& c = chips_[sensor];
    // Lowered at the start, so a sample falling due during the transfer raises them again and is
    // not lost.
    c.drdy = false;
    node_.set_pin(drdy_pin(sensor), false);
    const std::array<int16_t, 3> sample = sample_axes(sensor);
    // The caller's buffer is filled only in read_done, so it must stay valid until the completion.
    read_to_ = xyz;
    read_sample_ = sample;
    read_handler_ = done;
    read_arg_ = arg;
    node_.arm(read_, node_.now() + kReadAxesTime);
    return 0;
}

void Sensors::read_done() {
    // A null buffer skips the copy but still completes. The copy comes before the post, so the
    // handler finds the new values.
    if (read_to_ != nullptr) {
        for (int i = 0; i < 3; ++i) {
            read_to_[i] = read_sample_[i];
        }
    }
    node_.post_completion(Irq::I2c1, read_handler_, read_arg_);
}

// The blocking counterpart of read_async: the caller spends the whole transfer time here, even for
// a sensor that is not served and gets -1.
int32_t Sensors::read(uint8_t sensor) {
    node_.spend_local(kReadAxesTime);
    std::normal_distribution<double> noise(0.0, 1.0);
    if (sensor == RPL_SIM_SENSOR_PRES) {
        // 1013.25 hPa, 4096 digits per hPa, 24 bits.
        chips_[sensor].drdy = false;
        return static_cast<int32_t>(std::lround((1013.25 + 0.05 * noise(rng())) * 4096.0));
    }
    if (sensor == RPL_SIM_SENSOR_LIGHT) {
        // An office: about 320 lux, in milli-lux.
        return static_cast<int32_t>(std::lround((320.0 + 2.0 * noise(rng())) * 1000.0));
    }
    return -1;
}

}  // namespace sim

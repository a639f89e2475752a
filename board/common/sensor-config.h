// The sensor chips and their configuration words. A word carries the settings
// of one chip as the board API receives them, each field holding the value of
// the chip's own register field, one byte per field from the least significant.
#pragma once

#include <cstdint>

enum board_sensor : uint8_t {
    BOARD_SENSOR_ACC,   // LSM303DLHC accelerometer
    BOARD_SENSOR_MAG,   // LSM303DLHC magnetometer
    BOARD_SENSOR_GYR,   // L3G4200D
    BOARD_SENSOR_PRES,  // LPS331AP
    BOARD_SENSOR_LIGHT, // ISL29020
    BOARD_SENSOR_COUNT,
};

namespace sensor_word {

constexpr uint8_t field(uint32_t word, unsigned index) {
    return static_cast<uint8_t>(word >> (8 * index));
}
constexpr uint32_t pack(uint8_t f0, uint8_t f1 = 0, uint8_t f2 = 0, uint8_t f3 = 0) {
    return f0 | (uint32_t{f1} << 8) | (uint32_t{f2} << 16) | (uint32_t{f3} << 24);
}

} // namespace sensor_word

// LSM303DLHC accelerometer: CTRL_REG1_A data rate, CTRL_REG4_A full scale and
// block-update mode.
struct lsm303dlhc_acc_word {
    uint8_t rate;
    uint8_t scale;
    uint8_t update;

    constexpr uint32_t pack() const { return sensor_word::pack(rate, scale, update); }
    static constexpr lsm303dlhc_acc_word unpack(uint32_t w) {
        return {sensor_word::field(w, 0), sensor_word::field(w, 1), sensor_word::field(w, 2)};
    }
};

// LSM303DLHC magnetometer: CRA_REG_M data rate and temperature sensor,
// CRB_REG_M gain, MR_REG_M operating mode.
struct lsm303dlhc_mag_word {
    uint8_t rate;
    uint8_t scale;
    uint8_t mode;
    uint8_t temp;

    constexpr uint32_t pack() const { return sensor_word::pack(rate, scale, mode, temp); }
    static constexpr lsm303dlhc_mag_word unpack(uint32_t w) {
        return {sensor_word::field(w, 0), sensor_word::field(w, 1), sensor_word::field(w, 2),
                sensor_word::field(w, 3)};
    }
};

// L3G4200D: CTRL_REG1 data rate and axes, CTRL_REG4 full scale.
struct l3g4200d_word {
    uint8_t rate;
    uint8_t scale;
    bool axes_enabled;

    constexpr uint32_t pack() const {
        return sensor_word::pack(rate, scale, axes_enabled ? 1 : 0);
    }
    static constexpr l3g4200d_word unpack(uint32_t w) {
        return {sensor_word::field(w, 0), sensor_word::field(w, 1), (sensor_word::field(w, 2) & 1) != 0};
    }
};

// LPS331AP: CTRL_REG1 output data rate.
struct lps331ap_word {
    uint8_t rate;

    constexpr uint32_t pack() const { return sensor_word::pack(rate); }
    static constexpr lps331ap_word unpack(uint32_t w) { return {sensor_word::field(w, 0)}; }
};

// ISL29020 command register: light source, ADC resolution, range, and
// whether it samples continuously.
struct isl29020_word {
    uint8_t light;
    uint8_t resolution;
    uint8_t range;
    bool continuous;

    constexpr uint32_t pack() const {
        return sensor_word::pack(light, resolution, range, continuous ? 1 : 0);
    }
    static constexpr isl29020_word unpack(uint32_t w) {
        return {sensor_word::field(w, 0), sensor_word::field(w, 1), sensor_word::field(w, 2),
                (sensor_word::field(w, 3) & 1) != 0};
    }
};

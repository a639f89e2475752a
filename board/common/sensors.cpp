// The sensor chips' operations of the board API: each call becomes a
// configuration word or a request to the board's sensor primitives.
#include "board/api/isl29020.h"
#include "board/api/l3g4200d.h"
#include "board/api/lps331ap.h"
#include "board/api/lsm303dlhc.h"
#include "board/common/board.h"

namespace {

// A float, so that the division keeps the fraction: 1500 milli-lux become 1.5 lux.
constexpr float millilux_per_lux = 1000.0f;

// The light sensor's settings between prepare and the start of sampling.
isl29020_word light_settings;

} // namespace

void lsm303dlhc_powerdown() {
    // The board layer handles the two halves of the chip as separate sensors, so each needs its
    // own power-down.
    board_sensor_powerdown(BOARD_SENSOR_ACC);
    board_sensor_powerdown(BOARD_SENSOR_MAG);
}
void lsm303dlhc_acc_config(lsm303dlhc_acc_datarate_t rate, lsm303dlhc_acc_scale_t scale,
                           lsm303dlhc_acc_update_t update) {
    // One byte per setting, rate lowest: 100HZ, 8G and UPDATE_ON_READ (0x50, 0x20, 0x80) pack to
    // 0x00802050.
    board_sensor_config(BOARD_SENSOR_ACC, lsm303dlhc_acc_word{rate, scale, update}.pack());
}
void lsm303dlhc_mag_config(lsm303dlhc_mag_datarate_t rate, lsm303dlhc_mag_scale_t scale,
                           lsm303dlhc_mag_mode_t mode, lsm303dlhc_temp_mode_t temp) {
    // The argument order must match the field order of the word, as the enums convert silently to
    // uint8_t. 15HZ, 1_9GAUSS, continuous and temperature on pack to 0x80004010.
    board_sensor_config(BOARD_SENSOR_MAG, lsm303dlhc_mag_word{rate, scale, mode, temp}.pack());
}
void lsm303dlhc_acc_set_drdy_int1(handler_t handler, handler_arg_t arg) {
    board_sensor_set_drdy(BOARD_SENSOR_ACC, handler, arg);
}
void lsm303dlhc_mag_set_drdy_int(handler_t handler, handler_arg_t arg) {
    board_sensor_set_drdy(BOARD_SENSOR_MAG, handler, arg);
}
int lsm303dlhc_acc_get_drdy_int1_pin_value() { return board_sensor_drdy(BOARD_SENSOR_ACC); }
int lsm303dlhc_read_acc_async(int16_t* xyz, handler_t done, handler_arg_t arg) {
    return board_sensor_read_async(BOARD_SENSOR_ACC, xyz, done, arg);
}
int lsm303dlhc_read_mag_async(int16_t* xyz, handler_t done, handler_arg_t arg) {
    return board_sensor_read_async(BOARD_SENSOR_MAG, xyz, done, arg);
}

void l3g4200d_gyr_config(l3g4200d_datarate_t rate, l3g4200d_scale_t scale, int enable_axes) {
    // The comparison reduces any nonzero enable_axes to true, so 2 works like 1; 200HZ and 500DPS
    // with axes on pack to 0x00011040.
    board_sensor_config(BOARD_SENSOR_GYR, l3g4200d_word{rate, scale, enable_axes != 0}.pack());
}
void l3g4200d_set_drdy_int(handler_t handler, handler_arg_t arg) {
    board_sensor_set_drdy(BOARD_SENSOR_GYR, handler, arg);
}
int l3g4200d_read_drdy() { return board_sensor_drdy(BOARD_SENSOR_GYR); }
int l3g4200d_read_rot_speed_async(int16_t* xyz, handler_t done, handler_arg_t arg) {
    return board_sensor_read_async(BOARD_SENSOR_GYR, xyz, done, arg);
}
void l3g4200d_powerdown() { board_sensor_powerdown(BOARD_SENSOR_GYR); }

void lps331ap_set_datarate(lps331ap_datarate_t rate) {
    board_sensor_config(BOARD_SENSOR_PRES, lps331ap_word{rate}.pack());
}
int lps331ap_read_pres(uint32_t* pres) {
    const int32_t raw = board_sensor_read(BOARD_SENSOR_PRES);
    // A 24-bit reading is at most 0xFFFFFF and never negative as an int32_t, which leaves the sign
    // free to signal failure. On failure *pres is left unwritten.
    if (raw < 0) {
        return 1;
    }
    *pres = static_cast<uint32_t>(raw);
    return 0;
}
void lps331ap_powerdown() { board_sensor_powerdown(BOARD_SENSOR_PRES); }

void isl29020_prepare(isl29020_light_t light, isl29020_resolution_t resolution,
                      isl29020_range_t range) {
    // Nothing is sent to the chip yet; a later prepare simply replaces these settings.
    light_settings = {light, resolution, range, false};
}
void isl29020_sample_continuous() {
    // Works on a copy, so the stored settings survive and sampling can be restarted after a
    // power-down without another prepare. Before any prepare they are zero: ambient light, 16bit,
    // 1000lux.
    isl29020_word w = light_settings;
    w.continuous = true;
    board_sensor_config(BOARD_SENSOR_LIGHT, w.pack());
}
float isl29020_read_sample() {
    // A failed read is negative and stays negative after the division, so callers can tell it from
    // a real light level.
    return static_cast<float>(board_sensor_read(BOARD_SENSOR_LIGHT)) / millilux_per_lux;
}
void isl29020_powerdown() { board_sensor_powerdown(BOARD_SENSOR_LIGHT); }

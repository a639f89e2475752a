// LSM303DLHC accelerometer and magnetometer on I2C.
#pragma once

#include <cstdint>

#include "handler.h"

// Treats the accelerometer and magnetometer as two devices with separate configuration, data-ready
// handlers and asynchronous reads; only powerdown acts on both. The enumerators hold the chip's
// register bits already in position, so they are passed on without shifting.
enum lsm303dlhc_acc_datarate_t : uint8_t {
    LSM303DLHC_ACC_RATE_POWERDOWN = 0x00,
    LSM303DLHC_ACC_RATE_1HZ = 0x10,
    LSM303DLHC_ACC_RATE_10HZ = 0x20,
    LSM303DLHC_ACC_RATE_25HZ = 0x30,
    LSM303DLHC_ACC_RATE_50HZ = 0x40,
    LSM303DLHC_ACC_RATE_100HZ = 0x50,
    LSM303DLHC_ACC_RATE_200HZ = 0x60,
    LSM303DLHC_ACC_RATE_400HZ = 0x70,
};
// Uses bits 4 and 5 and leaves bit 7 to the update mode, which belongs to the same register: 8G
// with UPDATE_ON_READ gives 0x20 | 0x80 = 0xA0.
enum lsm303dlhc_acc_scale_t : uint8_t {
    LSM303DLHC_ACC_SCALE_2G = 0x00,
    LSM303DLHC_ACC_SCALE_4G = 0x10,
    LSM303DLHC_ACC_SCALE_8G = 0x20,
    LSM303DLHC_ACC_SCALE_16G = 0x30,
};
enum lsm303dlhc_acc_update_t : uint8_t {
    LSM303DLHC_ACC_UPDATE_CONTINUOUS = 0x00,
    LSM303DLHC_ACC_UPDATE_ON_READ = 0x80,
};
enum lsm303dlhc_mag_datarate_t : uint8_t {
    LSM303DLHC_MAG_RATE_0_75HZ = 0x00,
    LSM303DLHC_MAG_RATE_1_5HZ = 0x04,
    LSM303DLHC_MAG_RATE_3HZ = 0x08,
    LSM303DLHC_MAG_RATE_7_5HZ = 0x0C,
    LSM303DLHC_MAG_RATE_15HZ = 0x10,
    LSM303DLHC_MAG_RATE_30HZ = 0x14,
    LSM303DLHC_MAG_RATE_75HZ = 0x18,
    LSM303DLHC_MAG_RATE_220HZ = 0x1C,
};
// No enumerator is 0, so a zeroed settings word names no valid scale.
enum lsm303dlhc_mag_scale_t : uint8_t {
    LSM303DLHC_MAG_SCALE_1_3GAUSS = 0x20,
    LSM303DLHC_MAG_SCALE_1_9GAUSS = 0x40,
    LSM303DLHC_MAG_SCALE_2_5GAUSS = 0x60,
    LSM303DLHC_MAG_SCALE_4_0GAUSS = 0x80,
    LSM303DLHC_MAG_SCALE_4_7GAUSS = 0xA0,
    LSM303DLHC_MAG_SCALE_5_6GAUSS = 0xC0,
    LSM303DLHC_MAG_SCALE_8_1GAUSS = 0xE0,
};
// Zero means running here, unlike the accelerometer rate, where zero is power-down.
enum lsm303dlhc_mag_mode_t : uint8_t {
    LSM303DLHC_MAG_MODE_CONTINUOUS = 0x00,
    LSM303DLHC_MAG_MODE_SINGLE = 0x01,
    LSM303DLHC_MAG_MODE_OFF = 0x03,
};
// Bit 7 stays clear of the magnetometer rates, which end at 0x1C, because both settings go into
// one register.
enum lsm303dlhc_temp_mode_t : uint8_t {
    LSM303DLHC_TEMP_MODE_OFF = 0x00,
    LSM303DLHC_TEMP_MODE_ON = 0x80,
};

void lsm303dlhc_powerdown();
void lsm303dlhc_acc_config(lsm303dlhc_acc_datarate_t rate, lsm303dlhc_acc_scale_t scale,
                           lsm303dlhc_acc_update_t update);
void lsm303dlhc_mag_config(lsm303dlhc_mag_datarate_t rate, lsm303dlhc_mag_scale_t scale,
                           lsm303dlhc_mag_mode_t mode, lsm303dlhc_temp_mode_t temp);
// Data-ready interrupts; a null handler removes it. handler runs in interrupt context.
void lsm303dlhc_acc_set_drdy_int1(handler_t handler, handler_arg_t arg);
void lsm303dlhc_mag_set_drdy_int(handler_t handler, handler_arg_t arg);
int lsm303dlhc_acc_get_drdy_int1_pin_value();
// Reads three signed 16-bit samples into xyz; done(arg) (may be null) runs when
// they are there. Returns 0 when the read was started.
int lsm303dlhc_read_acc_async(int16_t* xyz, handler_t done, handler_arg_t arg);
// xyz must stay valid until done runs, since the samples arrive after this call has returned.
int lsm303dlhc_read_mag_async(int16_t* xyz, handler_t done, handler_arg_t arg);

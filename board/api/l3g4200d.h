// L3G4200D gyroscope on I2C.
#pragma once

#include <cstdint>

#include "handler.h"

// Configures the gyroscope, then delivers rotation samples either by data-ready interrupt or by
// polling, with the read itself completing through a callback.
enum l3g4200d_datarate_t : uint8_t {
    L3G4200D_100HZ = 0x00,
    L3G4200D_200HZ = 0x40,
    L3G4200D_400HZ = 0x80,
    L3G4200D_800HZ = 0xC0,
};
enum l3g4200d_scale_t : uint8_t {
    L3G4200D_250DPS = 0x00,
    L3G4200D_500DPS = 0x10,
    L3G4200D_2000DPS = 0x30,
};

// enable_axes is a flag, not a per-axis mask: any nonzero value switches the axes on together.
void l3g4200d_gyr_config(l3g4200d_datarate_t rate, l3g4200d_scale_t scale, int enable_axes);
void l3g4200d_set_drdy_int(handler_t handler, handler_arg_t arg); // null removes it
int l3g4200d_read_drdy();                                         // 1 when new data
int l3g4200d_read_rot_speed_async(int16_t* xyz, handler_t done, handler_arg_t arg);
void l3g4200d_powerdown();

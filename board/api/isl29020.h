// ISL29020 light sensor on I2C.
#pragma once

#include <cstdint>

// Settings and calls for one light measurement cycle: prepare only records the settings,
// sample_continuous sends them to the chip, and read_sample then fetches values until powerdown.
// The three enums occupy separate bits, so infrared, 12bit and 4000lux combine to 0x25.
enum isl29020_light_t : uint8_t {
    ISL29020_LIGHT__AMBIENT = 0x00,
    ISL29020_LIGHT__INFRARED = 0x20,
};
enum isl29020_resolution_t : uint8_t {
    ISL29020_RESOLUTION__16bit = 0x00,
    ISL29020_RESOLUTION__12bit = 0x04,
    ISL29020_RESOLUTION__8bit = 0x08,
    ISL29020_RESOLUTION__4bit = 0x0C,
};
enum isl29020_range_t : uint8_t {
    ISL29020_RANGE__1000lux = 0x00,
    ISL29020_RANGE__4000lux = 0x01,
    ISL29020_RANGE__16000lux = 0x02,
    ISL29020_RANGE__64000lux = 0x03,
};

void isl29020_prepare(isl29020_light_t light, isl29020_resolution_t resolution,
                      isl29020_range_t range);
void isl29020_sample_continuous();
float isl29020_read_sample(); // lux
void isl29020_powerdown();

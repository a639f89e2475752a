// Light sensor (ISL29020); values are lux scaled by LIGHT_SENSOR_VALUE_SCALE.
#pragma once

#include "core/lib/sensors.h"

enum : int {
  LIGHT_SENSOR_SOURCE = 0,
  LIGHT_SENSOR_RESOLUTION = 1,
  LIGHT_SENSOR_RANGE = 2,
};

inline constexpr int LIGHT_SENSOR_VALUE_SCALE = 32768;

extern const struct sensors_sensor light_sensor;

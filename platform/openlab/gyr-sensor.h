// Gyroscope (L3G4200D).
#pragma once

#include "core/lib/sensors.h"
#include "core/sys/process.h"

// Keys for configure; stored values wait for activation.
enum : int {
  GYR_SENSOR_DATARATE = 0,
  GYR_SENSOR_SCALE = 1,
};
// Axis types, also indexes into the sample.
enum : int {
  GYR_SENSOR_X = 0,
  GYR_SENSOR_Y = 1,
  GYR_SENSOR_Z = 2,
};

extern const struct sensors_sensor gyr_sensor;
PROCESS_NAME(gyr_update);

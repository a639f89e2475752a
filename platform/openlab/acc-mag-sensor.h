// Accelerometer and magnetometer of the shared LSM303DLHC chip.
#pragma once

#include "core/lib/sensors.h"
#include "core/sys/process.h"

enum : int {
  ACC_MAG_SENSOR_DATARATE = 0,
  ACC_MAG_SENSOR_SCALE = 1,
  ACC_MAG_SENSOR_MODE = 2,
};
enum : int {
  ACC_MAG_SENSOR_X = 0,
  ACC_MAG_SENSOR_Y = 1,
  ACC_MAG_SENSOR_Z = 2,
};

extern const struct sensors_sensor acc_sensor;
extern const struct sensors_sensor mag_sensor;
PROCESS_NAME(acc_mag_update);

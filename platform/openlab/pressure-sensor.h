// Pressure sensor (LPS331AP).
#pragma once

#include "core/lib/sensors.h"

// Key for configure; the rate is applied at activation.
enum : int {
  PRESSURE_SENSOR_DATARATE = 0,
};

extern const struct sensors_sensor pressure_sensor;

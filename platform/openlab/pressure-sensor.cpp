/*
 * Reads the pressure chip on request, without a process or interrupt. Setting the data rate at
 * activation starts it; deactivation and defaults power it down.
 */
#include "platform/openlab/pressure-sensor.h"

#include "board/api/lps331ap.h"

namespace {

bool active;
uint8_t datarate = LPS331AP_P_1HZ_T_1HZ;

int value(int) {
  uint32_t pres = 0;
  if (lps331ap_read_pres(&pres) != 0) {
    // A failed read yields 0, with no separate error for the caller.
    return 0;
  }
  return static_cast<int>(pres);
}

int configure(int type, int v) {
  switch (type) {
  case SENSOR_KEY_DEFAULTS:
    datarate = LPS331AP_P_1HZ_T_1HZ;
    active = false;
    lps331ap_powerdown();
    return 0;
  case SENSOR_KEY_ACTIVE:
    active = v != 0;
    if (active) {
      lps331ap_set_datarate(static_cast<lps331ap_datarate_t>(datarate));
    } else {
      lps331ap_powerdown();
    }
    return 0;
  case SENSOR_KEY_READY:
    return active;
  case PRESSURE_SENSOR_DATARATE:
    // Kept for the next activation; a running chip retains its rate.
    datarate = static_cast<uint8_t>(v);
    return 0;
  default:
    return 1;
  }
}

int status(int) {
  return active;
}

} // namespace

SENSORS_SENSOR(pressure_sensor, "Pressure sensor", value, configure, status);

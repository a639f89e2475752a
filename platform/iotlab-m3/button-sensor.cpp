/*
 * Stands in for a button that reads 0 and is never active.
 */
#include "platform/iotlab-m3/button-sensor.h"

namespace {
int value(int) {
  return 0;
}
// Reports success without doing anything.
int configure(int type, int) {
  return (type == SENSOR_KEY_DEFAULTS || type == SENSOR_KEY_ACTIVE) ? 0 : 1;
}
int status(int) {
  return 0;
}
} // namespace

SENSORS_SENSOR(button_sensor, "Button", value, configure, status);

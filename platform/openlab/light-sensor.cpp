/*
 * Reads the light chip on request, with no process or interrupt. Activation applies the stored
 * source, resolution and range and starts continuous sampling, from which value takes a reading.
 * Settings changed while active wait for the next activation.
 */
#include "platform/openlab/light-sensor.h"

#include <cmath>
#include <limits>

#include "board/api/isl29020.h"

namespace {

bool active;
uint8_t source = ISL29020_LIGHT__AMBIENT;
uint8_t resolution = ISL29020_RESOLUTION__16bit;
uint8_t range = ISL29020_RANGE__1000lux;

// Scaling keeps fractions of a lux in an integer: 0.5 lux becomes 16384.
int value(int) {
  const float scaled = isl29020_read_sample() * LIGHT_SENSOR_VALUE_SCALE;
  // A reading beyond the int range, or not a number, is clamped, not undefined.
  if (std::isnan(scaled)) {
    return 0;
  }
  // As a float the largest int rounds up to 2^31, which no int holds, hence >= and not >. Readings
  // from 65536 lux upwards end here.
  if (scaled >= static_cast<float>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (scaled <= static_cast<float>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(scaled);
}

int configure(int type, int v) {
  switch (type) {
  case SENSOR_KEY_DEFAULTS:
    source = ISL29020_LIGHT__AMBIENT;
    resolution = ISL29020_RESOLUTION__16bit;
    range = ISL29020_RANGE__1000lux;
    // Defaults also switch the sensor off.
    active = false;
    isl29020_powerdown();
    return 0;
  case SENSOR_KEY_ACTIVE:
    active = v != 0;
    if (active) {
      isl29020_prepare(static_cast<isl29020_light_t>(source),
                       static_cast<isl29020_resolution_t>(resolution),
                       static_cast<isl29020_range_t>(range));
      isl29020_sample_continuous();
    } else {
      isl29020_powerdown();
    }
    return 0;
  case SENSOR_KEY_READY:
    return active;
  case LIGHT_SENSOR_SOURCE:
    source = static_cast<uint8_t>(v);
    return 0;
  case LIGHT_SENSOR_RESOLUTION:
    resolution = static_cast<uint8_t>(v);
    return 0;
  case LIGHT_SENSOR_RANGE:
    range = static_cast<uint8_t>(v);
    return 0;
  default:
    return 1;
  }
}

int status(int) {
  return active;
}

} // namespace

SENSORS_SENSOR(light_sensor, "Light", value, configure, status);

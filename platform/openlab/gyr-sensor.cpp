/*
 * Runs the gyroscope through interrupts and a process. Activation configures the chip and requests
 * a first sample; each data-ready interrupt then polls gyr_update, which requests the next one and
 * announces the change. Scale and data rate are stored by configure and reach the chip at the next
 * activation.
 */
#include "platform/openlab/gyr-sensor.h"

#include "board/api/l3g4200d.h"

PROCESS(gyr_update, "gyr_update");

namespace {

struct gyr_state {
  bool active = false;
  uint8_t datarate = L3G4200D_100HZ;
  uint8_t scale = L3G4200D_250DPS;
  int32_t sensitivity = 8750; // millidegrees per second per digit, times 1000
  int16_t xyz[3] = {};
};
gyr_state gyr;

// Index scale / 16; the setting 0x20 does not exist on the chip.
constexpr int32_t gyr_sensitivity[] = {8750, 17500, 0, 70000};

// Keeps 0x20 out, whose table entry of 0 would turn every reading into 0.
bool valid_scale(int value) {
  return value == L3G4200D_250DPS || value == L3G4200D_500DPS || value == L3G4200D_2000DPS;
}

void drdy_handler(handler_arg_t) {
  process_poll(&gyr_update);
}

void deactivate() {
  gyr.active = false;
  l3g4200d_set_drdy_int(nullptr, nullptr);
  l3g4200d_powerdown();
  process_exit(&gyr_update);
}

void activate() {
  // Taken at activation, so the conversion follows the scale the chip is given below.
  gyr.sensitivity = gyr_sensitivity[gyr.scale / 16];
  process_start(&gyr_update, nullptr);
  l3g4200d_set_drdy_int(drdy_handler, nullptr);
  l3g4200d_gyr_config(static_cast<l3g4200d_datarate_t>(gyr.datarate),
                      static_cast<l3g4200d_scale_t>(gyr.scale), 1);
  gyr.active = true;
  l3g4200d_read_rot_speed_async(gyr.xyz, nullptr, nullptr);
}

int value(int type) {
  if (type < GYR_SENSOR_X || type > GYR_SENSOR_Z) {
    return 0;
  }
  // The product needs 64 bits: 32767 * 70000 exceeds the 32-bit range, while the quotient fits. A
  // raw 1000 at 8750 gives 8750 millidegrees per second.
  return static_cast<int>(int64_t{gyr.xyz[type]} * gyr.sensitivity / 1000);
}

int configure(int type, int v) {
  switch (type) {
  case SENSOR_KEY_DEFAULTS:
    gyr.datarate = L3G4200D_100HZ;
    gyr.scale = L3G4200D_250DPS;
    deactivate();
    return 0;
  case SENSOR_KEY_ACTIVE:
    if (v) {
      activate();
    } else {
      deactivate();
    }
    return 0;
  case SENSOR_KEY_READY:
    return gyr.active;
  case GYR_SENSOR_DATARATE:
    gyr.datarate = static_cast<uint8_t>(v);
    return 0;
  case GYR_SENSOR_SCALE:
    if (!valid_scale(v)) {
      return 1;
    }
    gyr.scale = static_cast<uint8_t>(v);
    return 0;
  default:
    return 1;
  }
}

int status(int) {
  return gyr.active;
}

} // namespace

SENSORS_SENSOR(gyr_sensor, "Gyroscope", value, configure, status);

PROCESS_THREAD(gyr_update, ev, data) {
  PROCESS_BEGIN();
  while (true) {
    PROCESS_WAIT_EVENT();
    // The line is checked again because other events also wake the process.
    if (l3g4200d_read_drdy()) {
      l3g4200d_read_rot_speed_async(gyr.xyz, nullptr, nullptr);
      sensors_changed(&gyr_sensor);
    }
  }
  PROCESS_END();
}

/*
 * Offers one chip as two independent sensors that share its power and one update process.
 * Activation loads the stored settings into the chip, hooks up the data-ready interrupt and
 * requests a first sample. From then on the interrupt handlers set a flag and poll acc_mag_update,
 * which requests the next sample outside the interrupt and announces the change. The value
 * functions convert the latest stored sample without touching the chip. Whichever sensor is
 * deactivated last powers the chip down and ends the process.
 */
#include "platform/openlab/acc-mag-sensor.h"

#include "board/api/lsm303dlhc.h"

PROCESS(acc_mag_update, "acc_mag_update");

namespace {

// Reads per accelerometer interrupt while its data-ready line stays high; a
// line stuck high must not hold the main loop.
constexpr int max_acc_reads = 16;

// Settings are kept apart from sensitivity, which is refreshed at activation. A scale changed
// while the sensor runs thus leaves the conversion matched to the scale the chip was given.
struct acc_state {
  bool active = false;
  uint8_t datarate = LSM303DLHC_ACC_RATE_100HZ;
  uint8_t scale = LSM303DLHC_ACC_SCALE_2G;
  uint8_t mode = LSM303DLHC_ACC_UPDATE_ON_READ;
  int sensitivity = 1;
  int16_t xyz[3] = {};
  volatile uint8_t drdy = 0;
};

struct mag_state {
  bool active = false;
  uint8_t datarate = LSM303DLHC_MAG_RATE_0_75HZ;
  uint8_t scale = LSM303DLHC_MAG_SCALE_1_3GAUSS;
  uint8_t mode = LSM303DLHC_MAG_MODE_CONTINUOUS;
  int sensitivity = 1100;
  int16_t xyz[3] = {};
  volatile uint8_t drdy = 0;
};

acc_state acc;
mag_state mag;

// Sensitivity per scale setting, from the chip's datasheet.
constexpr int acc_sensitivity[] = {1, 2, 4, 12};                      // index scale / 16
constexpr int mag_sensitivity[] = {1100, 855, 670, 450, 400, 330, 230}; // scale / 32 - 1

// Accepts 0, 16, 32 and 48, the settings that have an entry in acc_sensitivity: 48 / 16 is index
// 3, factor 12.
bool valid_acc_scale(int value) {
  return value >= 0 && value % 16 == 0 && value / 16 < 4;
}
// Accepts multiples of 32 from 32 to 224, which map to indexes 0 to 6. The lower bound matters: 0
// would give index -1.
bool valid_mag_scale(int value) {
  return value >= 32 && value % 32 == 0 && value / 32 - 1 < 7;
}

// A poll does not tell which sensor caused it, so the flag carries that to the process.
void acc_drdy_handler(handler_arg_t) {
  acc.drdy = 1;
  process_poll(&acc_mag_update);
}

void mag_drdy_handler(handler_arg_t) {
  mag.drdy = 1;
  process_poll(&acc_mag_update);
}

// The chip and its update process stop once neither sensor is active.
void release_chip_if_unused() {
  if (!acc.active && !mag.active) {
    lsm303dlhc_powerdown();
    process_exit(&acc_mag_update);
  }
}

void acc_deactivate() {
  // Cleared before release_chip_if_unused, which tests both flags and would otherwise keep the
  // chip powered.
  acc.active = false;
  lsm303dlhc_acc_set_drdy_int1(nullptr, nullptr);
  release_chip_if_unused();
}

void acc_activate() {
  acc.sensitivity = acc_sensitivity[acc.scale / 16];
  // The process is started before the interrupt is hooked up, so that a poll from the handler
  // finds it running.
  process_start(&acc_mag_update, nullptr);
  lsm303dlhc_acc_config(static_cast<lsm303dlhc_acc_datarate_t>(acc.datarate),
                        static_cast<lsm303dlhc_acc_scale_t>(acc.scale),
                        static_cast<lsm303dlhc_acc_update_t>(acc.mode));
  lsm303dlhc_acc_set_drdy_int1(acc_drdy_handler, nullptr);
  acc.active = true;
  lsm303dlhc_read_acc_async(acc.xyz, nullptr, nullptr);
}

void mag_deactivate() {
  mag.active = false;
  lsm303dlhc_mag_set_drdy_int(nullptr, nullptr);
  // The magnetometer is switched off by itself, since the chip stays powered while the
  // accelerometer is active.
  lsm303dlhc_mag_config(static_cast<lsm303dlhc_mag_datarate_t>(mag.datarate),
                        static_cast<lsm303dlhc_mag_scale_t>(mag.scale), LSM303DLHC_MAG_MODE_OFF,
                        LSM303DLHC_TEMP_MODE_OFF);
  release_chip_if_unused();
}

void mag_activate() {
  mag.sensitivity = mag_sensitivity[mag.scale / 32 - 1];
  process_start(&acc_mag_update, nullptr);
  lsm303dlhc_mag_config(static_cast<lsm303dlhc_mag_datarate_t>(mag.datarate),
                        static_cast<lsm303dlhc_mag_scale_t>(mag.scale),
                        static_cast<lsm303dlhc_mag_mode_t>(mag.mode), LSM303DLHC_TEMP_MODE_OFF);
  lsm303dlhc_mag_set_drdy_int(mag_drdy_handler, nullptr);
  mag.active = true;
  lsm303dlhc_read_mag_async(mag.xyz, nullptr, nullptr);
}

int axis_value(const int16_t xyz[3], int type) {
  // The range check guards the array index; a type that is no axis reads as 0.
  return (type >= ACC_MAG_SENSOR_X && type <= ACC_MAG_SENSOR_Z) ? xyz[type] : 0;
}

int acc_value(int type) {
  // Integer division drops the fraction: a raw 1000 at scale setting 48 gives 1000 / 12 = 83.
  return axis_value(acc.xyz, type) / acc.sensitivity;
}

int mag_value(int type) {
  // Multiplying first keeps the precision: a raw 550 at sensitivity 1100 gives 500, where dividing
  // first would give 0.
  return 1000 * axis_value(mag.xyz, type) / mag.sensitivity;
}

int acc_configure(int type, int value) {
  switch (type) {
  case SENSOR_KEY_DEFAULTS:
    acc.datarate = LSM303DLHC_ACC_RATE_100HZ;
    acc.scale = LSM303DLHC_ACC_SCALE_2G;
    acc.mode = LSM303DLHC_ACC_UPDATE_ON_READ;
    acc_deactivate();
    return 0;
  case SENSOR_KEY_ACTIVE:
    if (value) {
      acc_activate();
    } else {
      acc_deactivate();
    }
    return 0;
  case SENSOR_KEY_READY:
    return acc.active;
  case ACC_MAG_SENSOR_DATARATE:
    // Just stored, like scale and mode; acc_activate passes them to the chip.
    acc.datarate = static_cast<uint8_t>(value);
    return 0;
  case ACC_MAG_SENSOR_SCALE:
    if (!valid_acc_scale(value)) {
      return 1;
    }
    acc.scale = static_cast<uint8_t>(value);
    return 0;
  case ACC_MAG_SENSOR_MODE:
    acc.mode = static_cast<uint8_t>(value);
    return 0;
  default:
    return 1;
  }
}

int mag_configure(int type, int value) {
  switch (type) {
  case SENSOR_KEY_DEFAULTS:
    // Settings are reset before mag_deactivate, because it writes the data rate and scale to the
    // chip.
    mag.datarate = LSM303DLHC_MAG_RATE_0_75HZ;
    mag.scale = LSM303DLHC_MAG_SCALE_1_3GAUSS;
    mag.mode = LSM303DLHC_MAG_MODE_CONTINUOUS;
    mag_deactivate();
    return 0;
  case SENSOR_KEY_ACTIVE:
    if (value) {
      mag_activate();
    } else {
      mag_deactivate();
    }
    return 0;
  case SENSOR_KEY_READY:
    return mag.active;
  case ACC_MAG_SENSOR_DATARATE:
    mag.datarate = static_cast<uint8_t>(value);
    return 0;
  case ACC_MAG_SENSOR_SCALE:
    if (!valid_mag_scale(value)) {
      return 1;
    }
    mag.scale = static_cast<uint8_t>(value);
    return 0;
  case ACC_MAG_SENSOR_MODE:
    mag.mode = static_cast<uint8_t>(value);
    return 0;
  default:
    return 1;
  }
}

int acc_status(int) {
  return acc.active;
}

int mag_status(int) {
  return mag.active;
}

} // namespace

SENSORS_SENSOR(acc_sensor, "Accelerometer", acc_value, acc_configure, acc_status);
SENSORS_SENSOR(mag_sensor, "Magnetometer", mag_value, mag_configure, mag_status);

PROCESS_THREAD(acc_mag_update, ev, data) {
  static int reads;
  PROCESS_BEGIN();
  while (true) {
    PROCESS_WAIT_EVENT();
    if (mag.drdy) {
      // Cleared before the read, so that an interrupt arriving during it sets the flag again and
      // is not lost.
      mag.drdy = 0;
      lsm303dlhc_read_mag_async(mag.xyz, nullptr, nullptr);
      sensors_changed(&mag_sensor);
    }
    if (acc.drdy) {
      acc.drdy = 0;
      reads = 0;
      do {
        lsm303dlhc_read_acc_async(acc.xyz, nullptr, nullptr);
        ++reads;
      } while (lsm303dlhc_acc_get_drdy_int1_pin_value() && reads < max_acc_reads);
      // One announcement covers the whole batch of up to 16 reads.
      sensors_changed(&acc_sensor);
    }
  }
  PROCESS_END();
}

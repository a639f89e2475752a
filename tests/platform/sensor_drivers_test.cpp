/*
 * Runs the sensor drivers against the fake board, from configuration and activation to the values
 * they report. Tests put raw samples into the fake's state, switch a sensor on and compare the
 * scaled result. For the motion sensors they also call the data-ready handlers by hand and let the
 * processes run, after which a listener process shows which sensors announced new data. The
 * fixture resets board, processes and announcements, so counts of reads and power-downs start
 * afresh in each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "board/api/isl29020.h"
#include "board/api/lps331ap.h"
#include "board_fake.h"
#include "core/lib/sensors.h"
#include "platform/iotlab-m3/button-sensor.h"
#include "platform/openlab/acc-mag-sensor.h"
#include "platform/openlab/gyr-sensor.h"
#include "platform/openlab/light-sensor.h"
#include "platform/openlab/pressure-sensor.h"

namespace {

std::vector<std::string> announced;

PROCESS(listener, "listener");
PROCESS_THREAD(listener, ev, data) {
  PROCESS_BEGIN();
  while (true) {
    PROCESS_WAIT_EVENT();
    // Other events reach this process as well; only for sensors_event is data known to point to a
    // sensor.
    if (ev == sensors_event) {
      announced.emplace_back(static_cast<const struct sensors_sensor*>(data)->type);
    }
  }
  PROCESS_END();
}

// process_init() must come before the two starts, since it empties the process list. Tests that
// need the listener or an update process to act have to call run_all().
class SensorDrivers : public ::testing::Test {
protected:
  void SetUp() override {
    board_fake::reset();
    process_init();
    announced.clear();
    process_start(&sensors_process, nullptr); // every sensor to its defaults
    process_start(&listener, nullptr);
  }
  static void run_all() {
    while (process_run() > 0) {
    }
  }
};

// One row for the three motion sensors: the scale setting, the raw sample and the value the driver
// must report for it.
struct ScaleCase {
  int scale;
  int16_t sample;
  int expected;
};

class AccScale : public SensorDrivers, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(AccScale, ValueIsSampleOverSensitivity) {
  // The sample goes in before activation, because activating the sensor already performs the first
  // read.
  board_fake::state().acc.sample = {GetParam().sample, 0, 0};
  ASSERT_EQ(acc_sensor.configure(ACC_MAG_SENSOR_SCALE, GetParam().scale), 0);
  SENSORS_ACTIVATE(acc_sensor);
  EXPECT_EQ(acc_sensor.value(ACC_MAG_SENSOR_X), GetParam().expected);
  EXPECT_EQ(acc_sensor.value(ACC_MAG_SENSOR_Y), 0);
  EXPECT_EQ(acc_sensor.value(7), 0); // not an axis
}

// The settings divide by 1, 2, 4 and 12, so 1200 at 0x30 gives 100, and the sign is kept.
INSTANTIATE_TEST_SUITE_P(Scales, AccScale,
                         ::testing::Values(ScaleCase{0x00, 1200, 1200}, ScaleCase{0x10, 1200, 600},
                                           ScaleCase{0x20, 1200, 300}, ScaleCase{0x30, 1200, 100},
                                           ScaleCase{0x30, -1200, -100}));

class MagScale : public SensorDrivers, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(MagScale, ValueIsMilligaussFromSensitivity) {
  board_fake::state().mag.sample = {0, 0, GetParam().sample};
  ASSERT_EQ(mag_sensor.configure(ACC_MAG_SENSOR_SCALE, GetParam().scale), 0);
  SENSORS_ACTIVATE(mag_sensor);
  EXPECT_EQ(mag_sensor.value(ACC_MAG_SENSOR_Z), GetParam().expected);
}

// Each sample equals the counts per gauss of its setting, so each row must give 1000 milligauss:
// 855 * 1000 / 855 at 0x40.
INSTANTIATE_TEST_SUITE_P(Scales, MagScale,
                         ::testing::Values(ScaleCase{0x20, 1100, 1000}, ScaleCase{0x40, 855, 1000},
                                           ScaleCase{0x60, 670, 1000}, ScaleCase{0x80, 450, 1000},
                                           ScaleCase{0xA0, 400, 1000}, ScaleCase{0xC0, 330, 1000},
                                           ScaleCase{0xE0, 230, 1000}));

class GyrScale : public SensorDrivers, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(GyrScale, ValueIsComputedIn64Bits) {
  board_fake::state().gyr.sample = {0, GetParam().sample, 0};
  ASSERT_EQ(gyr_sensor.configure(GYR_SENSOR_SCALE, GetParam().scale), 0);
  SENSORS_ACTIVATE(gyr_sensor);
  EXPECT_EQ(gyr_sensor.value(GYR_SENSOR_Y), GetParam().expected);
}

// The factors are 8.75, 17.5 and 70 per count. The extreme samples guard against overflow: with
// the factor in thousandths, 32767 * 70000 is 2293690000, which does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Scales, GyrScale,
                         ::testing::Values(ScaleCase{0x00, 1000, 8750},
                                           ScaleCase{0x10, 1000, 17500},
                                           ScaleCase{0x30, 32767, 2293690},
                                           ScaleCase{0x30, -32768, -2293760}));

TEST_F(SensorDrivers, ScaleSettingsOutsideTheTablesAreRefused) {
  EXPECT_EQ(acc_sensor.configure(ACC_MAG_SENSOR_SCALE, 0x40), 1);
  EXPECT_EQ(mag_sensor.configure(ACC_MAG_SENSOR_SCALE, 0x00), 1);
  // 0x100 needs more than eight bits; cut to a byte it would turn into 0x00.
  EXPECT_EQ(mag_sensor.configure(ACC_MAG_SENSOR_SCALE, 0x100), 1);
  EXPECT_EQ(gyr_sensor.configure(GYR_SENSOR_SCALE, 0x20), 1);
  // The defaults stay in force.
  board_fake::state().acc.sample = {50, 0, 0};
  SENSORS_ACTIVATE(acc_sensor);
  // 50 comes back undivided, so the refused 0x40 left the divisor at 1.
  EXPECT_EQ(acc_sensor.value(ACC_MAG_SENSOR_X), 50);
}

TEST_F(SensorDrivers, ActivationStartsUpdateProcessInterruptAndFirstRead) {
  SENSORS_ACTIVATE(acc_sensor);
  const board_fake::State& board = board_fake::state();
  EXPECT_TRUE(process_is_running(&acc_mag_update));
  EXPECT_NE(board.acc.drdy, nullptr);
  // No process has run yet, so this read was made by the activation itself.
  EXPECT_EQ(board.acc.reads, 1);
  EXPECT_EQ(acc_sensor.status(SENSOR_KEY_ACTIVE), 1);
  EXPECT_EQ(acc_sensor.configure(SENSOR_KEY_READY, 0), 1);

  SENSORS_ACTIVATE(gyr_sensor);
  EXPECT_TRUE(process_is_running(&gyr_update));
  EXPECT_NE(board.gyr.drdy, nullptr);
  EXPECT_EQ(board.gyr.reads, 1);
}

TEST_F(SensorDrivers, SharedChipStaysOnWhileEitherSensorIsActive) {
  SENSORS_ACTIVATE(acc_sensor);
  SENSORS_ACTIVATE(mag_sensor);
  // The count is taken after both activations, so only power-downs caused by switching off are
  // compared.
  const int powerdowns = board_fake::state().acc.powerdowns;
  SENSORS_DEACTIVATE(acc_sensor);
  EXPECT_EQ(board_fake::state().acc.powerdowns, powerdowns);
  EXPECT_TRUE(process_is_running(&acc_mag_update));
  // The accelerometer gives up its own interrupt at once, although the chip and the shared update
  // process carry on for the magnetometer.
  EXPECT_EQ(board_fake::state().acc.drdy, nullptr);
  SENSORS_DEACTIVATE(mag_sensor);
  EXPECT_EQ(board_fake::state().acc.powerdowns, powerdowns + 1);
  EXPECT_FALSE(process_is_running(&acc_mag_update));
}

TEST_F(SensorDrivers, DataReadyInterruptsLeadToReadsAndAnnouncements) {
  SENSORS_ACTIVATE(acc_sensor);
  SENSORS_ACTIVATE(mag_sensor);
  SENSORS_ACTIVATE(gyr_sensor);
  board_fake::State& board = board_fake::state();
  board.gyr_drdy = 1;
  board.acc_drdy_pin = 1;
  // The handlers are called directly in place of real interrupts; the reads and announcements
  // follow in run_all().
  board.acc.drdy(board.acc.drdy_arg);
  board.mag.drdy(board.mag.drdy_arg);
  board.gyr.drdy(board.gyr.drdy_arg);
  run_all();
  // Two reads each: one from activation and one for the interrupt.
  EXPECT_EQ(board.acc.reads, 2);
  EXPECT_EQ(board.mag.reads, 2);
  EXPECT_EQ(board.gyr.reads, 2);
  EXPECT_EQ(announced, (std::vector<std::string>{"Accelerometer", "Magnetometer", "Gyroscope"}));
}

TEST_F(SensorDrivers, AccelerometerRereadsWhileDataReadyStaysHighButNotForever) {
  SENSORS_ACTIVATE(acc_sensor);
  board_fake::State& board = board_fake::state();
  board.acc_drdy_stuck = true;
  board.acc.drdy(board.acc.drdy_arg);
  run_all();
  // One read from activation, then 16 before the driver stops although data-ready is still high.
  // The whole burst is announced once.
  EXPECT_EQ(board.acc.reads, 1 + 16);
  EXPECT_EQ(announced, (std::vector<std::string>{"Accelerometer"}));
}

TEST_F(SensorDrivers, PressureReportsTheChipReading) {
  board_fake::state().lps_pressure = 0x3f5a12;
  ASSERT_EQ(pressure_sensor.configure(PRESSURE_SENSOR_DATARATE, LPS331AP_P_7HZ_T_7HZ), 0);
  SENSORS_ACTIVATE(pressure_sensor);
  EXPECT_EQ(board_fake::state().lps_rate, LPS331AP_P_7HZ_T_7HZ);
  EXPECT_EQ(pressure_sensor.value(0), 0x3f5a12);
  SENSORS_DEACTIVATE(pressure_sensor);
  // The total counts from the board reset in SetUp, so it covers more than the deactivation just
  // above.
  EXPECT_EQ(board_fake::state().lps_powerdowns, 2);
}

struct LuxCase {
  float lux;
  int expected;
};

class LightValue : public SensorDrivers, public ::testing::WithParamInterface<LuxCase> {};

TEST_P(LightValue, IsLuxScaledAndClamped) {
  SENSORS_ACTIVATE(light_sensor);
  // Set after activation, which shows that value() asks the chip when it is called and does not
  // return an earlier reading.
  board_fake::state().light_lux = GetParam().lux;
  EXPECT_EQ(light_sensor.value(0), GetParam().expected);
}

// Lux is scaled by 32768, so 1.5 gives 49152. 1e9 would exceed an int and is held at 2147483647,
// and NaN becomes 0; converting either to int unchecked is undefined in C++.
INSTANTIATE_TEST_SUITE_P(Cases, LightValue,
                         ::testing::Values(LuxCase{0.0f, 0}, LuxCase{1.5f, 49152},
                                           LuxCase{1000.25f, 32776192},
                                           LuxCase{1e9f, 2147483647}, LuxCase{NAN, 0}));

TEST_F(SensorDrivers, LightActivationPreparesTheChip) {
  // The settings are made while the sensor is off, and activation must leave them on the chip
  // together with continuous mode.
  light_sensor.configure(LIGHT_SENSOR_SOURCE, ISL29020_LIGHT__INFRARED);
  light_sensor.configure(LIGHT_SENSOR_RESOLUTION, ISL29020_RESOLUTION__8bit);
  light_sensor.configure(LIGHT_SENSOR_RANGE, ISL29020_RANGE__16000lux);
  SENSORS_ACTIVATE(light_sensor);
  const board_fake::State& board = board_fake::state();
  EXPECT_EQ(board.light_source, ISL29020_LIGHT__INFRARED);
  EXPECT_EQ(board.light_resolution, ISL29020_RESOLUTION__8bit);
  EXPECT_EQ(board.light_range, ISL29020_RANGE__16000lux);
  EXPECT_TRUE(board.light_continuous);
}

TEST_F(SensorDrivers, UnknownKeysAreRefused) {
  for (const struct sensors_sensor* s :
       {&button_sensor, &acc_sensor, &mag_sensor, &gyr_sensor, &pressure_sensor, &light_sensor}) {
    EXPECT_EQ(s->configure(99, 0), 1) << s->type;
  }
  // The button accepts being activated, yet its value and its active status both stay 0.
  EXPECT_EQ(button_sensor.configure(SENSOR_KEY_ACTIVE, 1), 0);
  EXPECT_EQ(button_sensor.value(0), 0);
  EXPECT_EQ(button_sensor.status(SENSOR_KEY_ACTIVE), 0);
}

} // namespace

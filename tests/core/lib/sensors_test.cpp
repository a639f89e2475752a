/*
 * Checks how sensor changes become announcements. sensors_changed() marks a sensor, the sensors
 * process posts sensors_event for each marked one, and a listener process records the type names
 * in the order they arrive. The listener can also mark a sensor again during an announcement,
 * which shows when a flag is cleared. The board is a fake that counts power-downs and holds the
 * registered data-ready handlers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_fake.h"
#include "core/lib/sensors.h"

namespace {

std::vector<std::string> announced;
// Run by the listener on each announcement: may mark a sensor changed again.
const struct sensors_sensor* rechange_on = nullptr;
// The sensor to mark when rechange_on is announced. It is read only after that match, so the two
// are set together.
const struct sensors_sensor* rechange_what = nullptr;

PROCESS(listener, "listener");
PROCESS_THREAD(listener, ev, data) {
  PROCESS_BEGIN();
  while (true) {
    PROCESS_WAIT_EVENT();
    if (ev == sensors_event) {
      const auto* s = static_cast<const struct sensors_sensor*>(data);
      announced.emplace_back(s->type);
      if (s == rechange_on) {
        // Disarmed before the change is made, so a later announcement of the same sensor does not
        // trigger another one.
        rechange_on = nullptr;
        sensors_changed(rechange_what);
      }
    }
  }
  PROCESS_END();
}

// A missing sensor is reported by name and the null is still returned, as a fatal assertion cannot
// be used in a function that returns a value.
const struct sensors_sensor* find(const char* type) {
  const struct sensors_sensor* s = sensors_find(type);
  EXPECT_NE(s, nullptr) << type;
  return s;
}

class SensorsTest : public ::testing::Test {
protected:
  // The fake is reset before the sensors process starts, because that start powers the sensors
  // down and the counts have to begin at zero.
  void SetUp() override {
    board_fake::reset();
    process_init();
    announced.clear();
    process_start(&sensors_process, nullptr);
    process_start(&listener, nullptr); // newer: receives broadcasts first
  }
  static void run_all() {
    while (process_run() > 0) {
    }
  }
};

TEST_F(SensorsTest, StartConfiguresEverySensorInactiveAndPoweredDown) {
  EXPECT_EQ(sensors_event, 0x8a);
  const char* expected[] = {"Button", "Accelerometer", "Magnetometer", "Gyroscope",
                            "Pressure sensor", "Light"};
  // n is declared outside the loop so that it can be checked afterwards; a list that ends too
  // early would otherwise pass.
  unsigned n = 0;
  for (; sensors[n] != nullptr; ++n) {
    ASSERT_LT(n, std::size(expected));
    EXPECT_STREQ(sensors[n]->type, expected[n]);
    EXPECT_EQ(sensors[n]->status(SENSOR_KEY_ACTIVE), 0) << sensors[n]->type;
    EXPECT_EQ(sensors_flags[n], 0);
  }
  EXPECT_EQ(n, 6u);
  const board_fake::State& board = board_fake::state();
  EXPECT_GE(board.acc.powerdowns, 1);
  EXPECT_EQ(board.gyr.powerdowns, 1);
  EXPECT_EQ(board.lps_powerdowns, 1);
  EXPECT_EQ(board.light_powerdowns, 1);
  EXPECT_EQ(board.acc.drdy, nullptr);
  EXPECT_EQ(board.mag.drdy, nullptr);
  EXPECT_EQ(board.gyr.drdy, nullptr);
}

// Light is marked first but announced last: the order comes from the sensors list, not from the
// calls.
TEST_F(SensorsTest, ChangesAreAnnouncedInListOrder) {
  sensors_changed(find("Light"));
  sensors_changed(find("Accelerometer"));
  run_all();
  EXPECT_EQ(announced, (std::vector<std::string>{"Accelerometer", "Light"}));
  for (unsigned i = 0; sensors[i] != nullptr; ++i) {
    EXPECT_EQ(sensors_flags[i], 0);
  }
}

struct RechangeCase {
  const char* name;
  const char* seen;     // the announcement during which...
  const char* changed;  // ...this sensor changes again
  std::vector<std::string> expected;
};

class SensorsRechange : public SensorsTest,
                        public ::testing::WithParamInterface<RechangeCase> {};

// Both sensors are marked before any process runs, so one pass announces them together and the
// listener's own change falls in the middle of that pass.
TEST_P(SensorsRechange, ChangeCountsOnlyAfterTheFlagWasCleared) {
  rechange_on = find(GetParam().seen);
  rechange_what = find(GetParam().changed);
  sensors_changed(find("Accelerometer"));
  sensors_changed(find("Light"));
  run_all();
  EXPECT_EQ(announced, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SensorsRechange,
    ::testing::Values(
        // Still pending: the flag is cleared after the announcement, the
        // change is absorbed.
        RechangeCase{"DuringOwnAnnouncement", "Accelerometer", "Accelerometer",
                     {"Accelerometer", "Light"}},
        // Already cleared: a further pass announces it again.
        RechangeCase{"AfterItsFlagWasCleared", "Light", "Accelerometer",
                     {"Accelerometer", "Light", "Accelerometer"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The stray record is not in the list, so no flag belongs to it. Its handlers are null, so they
// must not be called either.
TEST_F(SensorsTest, UnknownSensorChangeIsIgnored) {
  const struct sensors_sensor stray = {"stray", nullptr, nullptr, nullptr};
  sensors_changed(&stray);
  run_all();
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(sensors_find("nothing"), nullptr);
}

} // namespace

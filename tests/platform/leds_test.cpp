/*
 * Checks the LED code on the fake board: setup must leave PB5, PD2 and PC10 as outputs at high
 * level, and each low mask bit given to leds_arch_set must pull its own pin low.
 */
#include <gtest/gtest.h>

#include "board/api/firmware-hooks.h"
#include "board_fake.h"
#include "platform/iotlab-m3/leds-arch.h"

namespace {

struct Pin {
  const gpio_t* port;
  unsigned pin;
};
const Pin b5{&GPIO_B, 5}, d2{&GPIO_D, 2}, c10{&GPIO_C, 10};

TEST(Leds, SetupMakesThePinsOutputsWithEveryLedOff) {
  board_fake::reset();
  platform_leds_setup();
  const board_fake::State& board = board_fake::state();
  EXPECT_TRUE(board.gpio_clock[1] && board.gpio_clock[2] && board.gpio_clock[3]);
  // The fake keeps ports by number: GPIO_B is 1, GPIO_C is 2, and whatever else is taken as 3 for
  // GPIO_D, so a pin on a fourth port needs another branch.
  for (const Pin& p : {b5, d2, c10}) {
    EXPECT_TRUE(board.gpio_output.at((*p.port == GPIO_B) ? 1 : (*p.port == GPIO_C) ? 2 : 3)
                    .at(p.pin));
    EXPECT_EQ(board_fake::gpio_level(*p.port, p.pin), 1); // high: off
  }
}

struct LedCase {
  unsigned char mask;
  int b5, d2, c10; // pin levels; low lights the LED
};

class LedLevels : public ::testing::TestWithParam<LedCase> {};

TEST_P(LedLevels, SetBitsDriveTheirPinLow) {
  board_fake::reset();
  leds_arch_set(GetParam().mask);
  EXPECT_EQ(board_fake::gpio_level(*b5.port, b5.pin), GetParam().b5);
  EXPECT_EQ(board_fake::gpio_level(*d2.port, d2.pin), GetParam().d2);
  EXPECT_EQ(board_fake::gpio_level(*c10.port, c10.pin), GetParam().c10);
}

// Mask 0xf8 holds only bits above the three LEDs, so it must leave the pins high just as mask 0
// does.
INSTANTIATE_TEST_SUITE_P(Masks, LedLevels,
                         ::testing::Values(LedCase{0, 1, 1, 1}, LedCase{7, 0, 0, 0},
                                           LedCase{LED_0, 0, 1, 1}, LedCase{LED_1, 1, 0, 1},
                                           LedCase{LED_2, 1, 1, 0}, LedCase{0xf8, 1, 1, 1}));

} // namespace

/*
 * Arms one timer for tick 10, moves the fake board's counter there and expects exactly one
 * callback.
 */
#include <gtest/gtest.h>

#include "board_fake.h"
#include "core/sys/rtimer.h"

namespace {

int fired;
void count(struct rtimer*, void*) {
  ++fired;
}

TEST(RtimerLegacy, FiresWithoutEnergyAccounting) {
  rtimer_init();
  struct rtimer t;
  rtimer_set(&t, 10, 0, count, nullptr);
  board_fake::advance_timer(10);
  EXPECT_EQ(fired, 1);
}

} // namespace

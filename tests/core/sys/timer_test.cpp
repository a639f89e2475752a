/*
 * Steps the kernel clock by calling its tick handler directly and checks timers in ticks and in
 * seconds against it. Nothing here resets the clock between tests, so those that expect absolute
 * values, such as a start of 35, need to begin with the clock at 0.
 */
#include <gtest/gtest.h>

#include "core/sys/clock.h"
#include "core/sys/stimer.h"
#include "core/sys/timer.h"

namespace {

void tick(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    clock_alarm(nullptr);
  }
}

class TimerExpiry : public ::testing::TestWithParam<clock_time_t> {};

TEST_P(TimerExpiry, ExpiresExactlyAfterIntervalTicks) {
  const clock_time_t interval = GetParam();
  tick(7); // any starting point
  struct timer t;
  timer_set(&t, interval);
  for (clock_time_t elapsed = 0; elapsed <= interval + 2; ++elapsed) {
    EXPECT_EQ(timer_expired(&t) != 0, elapsed >= interval) << "after " << elapsed;
    tick(1);
  }
}
INSTANTIATE_TEST_SUITE_P(Intervals, TimerExpiry, ::testing::Values(0u, 1u, 2u, 50u, 100u));

// The end is 0xfffffff0 + 20, which wraps to 4, so 4 ticks remain at clock 0.
TEST(Timer, ComparisonsSurviveAClockWrap) {
  // Set 16 ticks before the counter wrapped to 0.
  struct timer t = {0xfffffff0u, 20};
  EXPECT_FALSE(timer_expired(&t));
  EXPECT_EQ(timer_remaining(&t), 4u);
  tick(3);
  EXPECT_FALSE(timer_expired(&t));
  tick(1);
  EXPECT_TRUE(timer_expired(&t));
}

TEST(Timer, ResetMovesByOneIntervalOnlyAndRestartFromNow) {
  struct timer t;
  timer_set(&t, 10);
  tick(35);
  // Moves the start from 0 to 10, so the timer ends at 20, still behind the current 35.
  timer_reset(&t);
  EXPECT_EQ(t.start, 10u);
  EXPECT_TRUE(timer_expired(&t)); // the next period also lies in the past
  timer_restart(&t);
  EXPECT_EQ(t.start, 35u);
  EXPECT_FALSE(timer_expired(&t));
}

TEST(Clock, SecondsAdvanceOnceEveryHundredTicks) {
  for (unsigned i = 1; i <= 1000; ++i) {
    tick(1);
    ASSERT_EQ(clock_time(), i);
    ASSERT_EQ(clock_seconds(), clock_time() / CLOCK_SECOND) << "tick " << i;
  }
}

void seconds(unsigned n) {
  tick(n * CLOCK_SECOND);
}

TEST(Stimer, ExpiresAfterIntervalSecondsAndRemainingWrapsAfterwards) {
  struct stimer t;
  stimer_set(&t, 5);
  seconds(4);
  EXPECT_FALSE(stimer_expired(&t));
  EXPECT_EQ(stimer_remaining(&t), 1u);
  seconds(1);
  EXPECT_TRUE(stimer_expired(&t));
  EXPECT_EQ(stimer_remaining(&t), 0u);
  // Remaining is now 5 - 6, which wraps in unsigned arithmetic.
  seconds(1);
  EXPECT_EQ(stimer_remaining(&t), 0xffffffffu); // printed as is by the logs
  EXPECT_EQ(stimer_elapsed(&t), 6u);
}

TEST(Stimer, ComparisonsSurviveASecondsWrap) {
  struct stimer t = {0xfffffffeu, 3}; // ends at second 1 after the wrap
  EXPECT_FALSE(stimer_expired(&t));
  EXPECT_EQ(stimer_remaining(&t), 1u);
  seconds(1);
  EXPECT_TRUE(stimer_expired(&t));
}

// At clock 0 the first end lies 0x7fffffff seconds back and counts as future; the second,
// 0x7ffffffe back, is expired.
TEST(Stimer, EndFarInThePastCountsAsFuture) {
  // Only ends up to about 2^31 seconds back count as expired.
  struct stimer t = {0x80000001u, 0};
  EXPECT_FALSE(stimer_expired(&t));
  t.start = 0x80000002u;
  EXPECT_TRUE(stimer_expired(&t));
}

} // namespace

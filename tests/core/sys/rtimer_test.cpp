/*
 * Runs the real-time timer against a fake board whose 16-bit counter the tests set or advance. The
 * recording callbacks log the counter value and their argument in runs; before each RtimerTest the
 * fixture resets the board and the log, then calls rtimer_init.
 */
#include <gtest/gtest.h>

#include <vector>

#include "board_fake.h"
#include "core/sys/energest.h"
#include "core/sys/rtimer.h"

namespace {

struct Firing {
  rtimer_clock_t now;
  void* ptr;
  bool operator==(const Firing&) const = default;
};
std::vector<Firing> runs;

void record(struct rtimer*, void* ptr) {
  runs.push_back({RTIMER_NOW(), ptr});
}

class RtimerTest : public ::testing::Test {
protected:
  void SetUp() override {
    board_fake::reset();
    runs.clear();
    rtimer_init();
  }
};

TEST_F(RtimerTest, InitGivesTheTimerInterruptTheLowestPriority) {
  EXPECT_EQ(board_fake::state().irq_priority[NVIC_IRQ_LINE_TIM3], 255);
}

TEST_F(RtimerTest, RunsTheCallbackAtItsTimeAndDisarms) {
  struct rtimer t;
  int arg = 0;
  board_fake::state().timer_count = 1000;
  EXPECT_EQ(rtimer_set(&t, 1100, 0, record, &arg), RTIMER_OK);
  EXPECT_EQ(board_fake::state().compare_value, 1100);
  board_fake::advance_timer(99);
  EXPECT_TRUE(runs.empty());
  board_fake::advance_timer(1);
  EXPECT_EQ(runs, (std::vector<Firing>{{1100, &arg}}));
  EXPECT_EQ(board_fake::state().compare_handler, nullptr);
  // More than a full turn of 65536 ticks, so a compare left armed at 1100 would fire again.
  board_fake::advance_timer(70000);
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(RtimerTest, SecondSetReplacesTheCallbackButKeepsTheFirstTime) {
  struct rtimer first, second;
  int a = 0, b = 0;
  rtimer_set(&first, 100, 0, record, &a);
  const int sets = board_fake::state().compare_sets;
  // Only one timer can be pending: the new callback takes over, but the compare at 100 stays and
  // the requested 50 is ignored.
  rtimer_set(&second, 50, 0, record, &b);
  EXPECT_EQ(board_fake::state().compare_sets, sets); // hardware not reprogrammed
  board_fake::advance_timer(200);
  EXPECT_EQ(runs, (std::vector<Firing>{{100, &b}}));
}

struct rtimer periodic;
int periodic_left;
void periodic_cb(struct rtimer* t, void* ptr) {
  record(t, ptr);
  if (--periodic_left > 0) {
    // Counts from the scheduled time, not the current one, so delays do not add up. The cast
    // wraps: 65400 + 300 = 65700 becomes 164.
    rtimer_set(t, static_cast<rtimer_clock_t>(t->time + 300), 0, periodic_cb, ptr);
  }
}

TEST_F(RtimerTest, CallbackCanRearmItselfAcrossTheWrap) {
  periodic_left = 3;
  board_fake::state().timer_count = 65000;
  rtimer_set(&periodic, 65400, 0, periodic_cb, nullptr);
  board_fake::advance_timer(2000);
  EXPECT_EQ(runs, (std::vector<Firing>{{65400, nullptr}, {164, nullptr}, {464, nullptr}}));
}

TEST_F(RtimerTest, TimeInThePastFiresOnlyAfterTheCounterWraps) {
  struct rtimer t;
  board_fake::state().timer_count = 5000;
  rtimer_set(&t, 4990, 0, record, nullptr);
  // Brings the counter to 4989: 5000 + 65525 = 70525, less 65536. The next tick is the first
  // match.
  board_fake::advance_timer(65535 - 10);
  EXPECT_TRUE(runs.empty());
  board_fake::advance_timer(1);
  EXPECT_EQ(runs, (std::vector<Firing>{{4990, nullptr}}));
}

TEST_F(RtimerTest, RunNextWithoutPendingTimerDoesNothing) {
  rtimer_run_next();
  EXPECT_TRUE(runs.empty());
}

void slow_callback(struct rtimer*, void*) {
  // Makes the handler seem to last 7 ticks; from 65535 the cast wraps the counter to 6, and 6 -
  // 65535 in 16 bits is still 7.
  board_fake::state().timer_count = static_cast<uint16_t>(board_fake::state().timer_count + 7);
}

TEST_F(RtimerTest, InterruptTimeIsAccounted) {
  struct rtimer t;
  board_fake::state().timer_count = 65530; // the callback's 7 ticks wrap the counter
  rtimer_set(&t, 65535, 0, slow_callback, nullptr);
  board_fake::advance_timer(5);
  EXPECT_EQ(energest_total_time[ENERGEST_TYPE_IRQ].current, 7u);
  EXPECT_EQ(energest_current_mode[ENERGEST_TYPE_IRQ], 0);
}

struct LtCase {
  rtimer_clock_t a, b;
  bool less;
};

class RtimerClockLt : public ::testing::TestWithParam<LtCase> {};

// The 16-bit difference is read as signed: 0xffff - 0 is -1, so less; 0 - 0x8001 is 0x7fff, so not
// less.
TEST_P(RtimerClockLt, ComparesBySignedDifference) {
  EXPECT_EQ(RTIMER_CLOCK_LT(GetParam().a, GetParam().b), GetParam().less);
}

INSTANTIATE_TEST_SUITE_P(Cases, RtimerClockLt,
                         ::testing::Values(LtCase{1, 2, true}, LtCase{2, 1, false},
                                           LtCase{5, 5, false}, LtCase{0xffff, 0, true},
                                           LtCase{0, 0xffff, false}, LtCase{0, 0x7fff, true},
                                           LtCase{0, 0x8001, false}));

} // namespace

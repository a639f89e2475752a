/*
 * Checks event timers, which post PROCESS_EV_TIMER_EXPIRED to the process that set them. The
 * process owner records the time and the timer pointer of each such event in expiries, while sink
 * takes events and ignores them. Tests set timers inside the context of a process, tick the clock
 * and compare the recorded list. The fixture restarts the process system for each test with
 * etimer_process running, and expected times count from a clock at 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/sys/clock.h"
#include "core/sys/etimer.h"

namespace {

struct Expiry {
  clock_time_t at;
  void* timer;
  bool operator==(const Expiry&) const = default;
};
std::vector<Expiry> expiries;

// The records live outside the thread because a protothread does not keep its local variables
// across PROCESS_WAIT_EVENT.
PROCESS(owner, "owner");
PROCESS_THREAD(owner, ev, data) {
  PROCESS_BEGIN();
  while (true) {
    PROCESS_WAIT_EVENT();
    if (ev == PROCESS_EV_TIMER_EXPIRED) {
      expiries.push_back({clock_time(), data});
    }
  }
  PROCESS_END();
}

PROCESS(sink, "sink");
PROCESS_THREAD(sink, ev, data) {
  PROCESS_BEGIN();
  while (true) {
    PROCESS_WAIT_EVENT();
  }
  PROCESS_END();
}

class EtimerTest : public ::testing::Test {
protected:
  void SetUp() override {
    process_init();
    process_start(&etimer_process, nullptr);
    process_start(&owner, nullptr);
    // Cleared last, so the list starts empty whatever happened during startup.
    expiries.clear();
  }
  static void run_all() {
    while (process_run() > 0) {
    }
  }
  // Ticks the clock, running every process after each tick.
  static void advance(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      clock_alarm(nullptr);
      run_all();
    }
  }
  static void set_for_owner(struct etimer* et, clock_time_t interval) {
    PROCESS_CONTEXT_BEGIN(&owner);
    etimer_set(et, interval);
    PROCESS_CONTEXT_END(&owner);
  }
  // Resetting or restarting happens with owner current, as in set_for_owner, so the next event
  // goes to owner as well.
  static void in_owner(void (*op)(struct etimer*), struct etimer* et) {
    PROCESS_CONTEXT_BEGIN(&owner);
    op(et);
    PROCESS_CONTEXT_END(&owner);
  }
};

TEST_F(EtimerTest, FiresOnceAtExpiryThenCountsAsExpired) {
  struct etimer et;
  set_for_owner(&et, 10);
  EXPECT_FALSE(etimer_expired(&et));
  EXPECT_EQ(et.p, &owner);
  advance(9);
  EXPECT_TRUE(expiries.empty());
  advance(1);
  EXPECT_EQ(expiries, (std::vector<Expiry>{{10, &et}}));
  EXPECT_TRUE(etimer_expired(&et));
  advance(30);
  // Thirty more ticks without a second entry show that a timer does not repeat unless it is
  // re-armed.
  EXPECT_EQ(expiries.size(), 1u);
  EXPECT_FALSE(etimer_pending());
}

struct RearmCase {
  const char* name;
  void (*op)(struct etimer*);
  clock_time_t next_expiry; // set at 0 for 10 ticks, fired at 10, re-armed at 13
};

class EtimerRearm : public EtimerTest, public ::testing::WithParamInterface<RearmCase> {};

TEST_P(EtimerRearm, NextPeriodStartsWhereTheOperationSays) {
  struct etimer et;
  set_for_owner(&et, 10);
  advance(13);
  // At tick 13 the timer has already fired at 10. A reset adds the interval to that expiry, 10 +
  // 10 = 20, and a restart adds it to the current time, 13 + 10 = 23.
  in_owner(GetParam().op, &et);
  advance(30);
  ASSERT_EQ(expiries.size(), 2u);
  EXPECT_EQ(expiries[1].at, GetParam().next_expiry);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, EtimerRearm,
    ::testing::Values(RearmCase{"ResetFollowsThePreviousExpiry", etimer_reset, 20},
                      RearmCase{"RestartCountsFromNow", etimer_restart, 23}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EtimerTest, SettingAnActiveTimerRearmsItWithoutDuplicates) {
  struct etimer et;
  set_for_owner(&et, 10);
  // The second call replaces the first, so there is one event at tick 5 and none at tick 10.
  set_for_owner(&et, 5);
  advance(20);
  EXPECT_EQ(expiries, (std::vector<Expiry>{{5, &et}}));
}

TEST_F(EtimerTest, RearmingATimerSetOutsideAnyProcessKeepsOneListEntry) {
  struct etimer et;
  etimer_set(&et, 10); // no current process: the owner is null
  etimer_set(&et, 5);
  // One stop has to empty the list. If the second set had added another entry, that entry would
  // remain and show as pending.
  etimer_stop(&et);
  EXPECT_FALSE(etimer_pending());
  advance(20);
  EXPECT_FALSE(etimer_pending());
}

TEST_F(EtimerTest, StopPreventsTheEventAndCountsAsExpired) {
  struct etimer a, b;
  set_for_owner(&a, 10);
  set_for_owner(&b, 20);
  // New timers go to the head of the list, so this removes the head and the next stop removes the
  // only entry left.
  etimer_stop(&b); // head of the list
  etimer_stop(&a);
  EXPECT_TRUE(etimer_expired(&a));
  EXPECT_TRUE(etimer_expired(&b));
  EXPECT_FALSE(etimer_pending());
  advance(30);
  EXPECT_TRUE(expiries.empty());

  struct etimer never_set = {};
  never_set.p = &owner; // stale owner, not in the list
  // The timer is in no list, yet stopping it must still make it count as expired despite the owner
  // it names.
  etimer_stop(&never_set);
  EXPECT_TRUE(etimer_expired(&never_set));
}

TEST_F(EtimerTest, NextExpirationIsTheEarliestActiveTimer) {
  struct etimer a, b;
  // Zero stands for no active timer, so it cannot be told apart from a real expiry at tick 0;
  // etimer_pending gives the clear answer.
  EXPECT_EQ(etimer_next_expiration_time(), 0u);
  set_for_owner(&a, 30);
  set_for_owner(&b, 10);
  // The earliest expiry counts, not the position in the list or the order of setting.
  EXPECT_EQ(etimer_next_expiration_time(), 10u);
  advance(10);
  EXPECT_EQ(etimer_next_expiration_time(), 30u);
  advance(20);
  EXPECT_FALSE(etimer_pending());
  EXPECT_EQ(etimer_next_expiration_time(), 0u);
  EXPECT_EQ(expiries, (std::vector<Expiry>{{10, &b}, {30, &a}}));
}

TEST_F(EtimerTest, ExitingProcessLosesItsTimers) {
  struct etimer mine, other;
  set_for_owner(&mine, 10);
  process_start(&sink, nullptr);
  PROCESS_CONTEXT_BEGIN(&sink);
  etimer_set(&other, 10);
  PROCESS_CONTEXT_END(&sink);
  // The exit drops the timer of owner only. The one set by sink keeps the list non-empty and still
  // runs out, but leaves no record because sink stores nothing.
  process_exit(&owner);
  ASSERT_TRUE(etimer_pending());
  advance(10);
  EXPECT_TRUE(expiries.empty());
  EXPECT_TRUE(etimer_expired(&other));
  EXPECT_FALSE(etimer_pending());
}

TEST_F(EtimerTest, FullQueueDelaysTheEventWithoutLosingIt) {
  process_start(&sink, nullptr);
  struct etimer et;
  set_for_owner(&et, 1);
  // Fills the event queue to its last place; the assertion makes sure that each post was accepted.
  for (unsigned i = 0; i < PROCESS_NUMEVENTS; ++i) {
    ASSERT_EQ(process_post(&sink, PROCESS_EV_RESUME, nullptr), POST_OK);
  }
  clock_alarm(nullptr);
  process_run(); // the expiry does not fit; one sink event leaves the queue
  // The timer must stay active when its event cannot be posted, or the expiry would be lost.
  EXPECT_FALSE(etimer_expired(&et));
  run_all();
  // The clock has not moved since the first attempt, so the delayed event is still recorded at
  // tick 1.
  EXPECT_EQ(expiries, (std::vector<Expiry>{{1, &et}}));
  EXPECT_TRUE(etimer_expired(&et));
}

TEST_F(EtimerTest, TimerAlreadyDueWhenSetFiresAtTheNextRun) {
  struct etimer et;
  set_for_owner(&et, 0);
  // No tick happens here: setting the timer must itself be enough to make the service look at the
  // list.
  run_all();
  EXPECT_EQ(expiries, (std::vector<Expiry>{{0, &et}}));
}

} // namespace

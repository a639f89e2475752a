/*
 * Checks callback timers, which run a function in the context of a chosen process once a delay has
 * passed. A ctimer wraps an event timer whose expiry goes to ctimer_process, and that service then
 * makes the call. The callbacks append name, time and current process to calls, which the tests
 * compare as a whole. The fixture starts the event timer service and app but not the callback
 * timer service, so a test either calls ctimer_init first or starts ctimer_process later on
 * purpose. Expected times count from a clock at 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sys/clock.h"
#include "core/sys/ctimer.h"

namespace {

struct Call {
  std::string name;
  clock_time_t at;
  struct process* context;
  bool operator==(const Call&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.name << "@" << c.at << "/" << (c.context ? c.context->name : "null");
}
std::vector<Call> calls;

// The name doubles as the timer's context pointer, so it must stay valid until the callback runs;
// the tests pass string literals.
void record(void* name) {
  calls.push_back({static_cast<const char*>(name), clock_time(), process_current});
}

PROCESS(app, "app");
PROCESS_THREAD(app, ev, data) {
  PROCESS_BEGIN();
  while (true) {
    PROCESS_WAIT_EVENT();
  }
  PROCESS_END();
}

// One process_run call may leave events behind, and an expiry passes through two services before
// the callback, so this repeats until nothing is left.
void run_all() {
  while (process_run() > 0) {
  }
}

// Running the processes after each single tick makes the recorded time the exact tick of the
// expiry.
void advance(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    clock_alarm(nullptr);
    run_all();
  }
}

// The timer remembers the process that is current when it is set, so the call has to be wrapped in
// the context of app.
void set_in_app(struct ctimer* c, clock_time_t t, const char* name) {
  PROCESS_CONTEXT_BEGIN(&app);
  ctimer_set(c, t, record, const_cast<char*>(name));
  PROCESS_CONTEXT_END(&app);
}

class CtimerTest : public ::testing::Test {
protected:
  void SetUp() override {
    process_init();
    calls.clear();
    process_start(&etimer_process, nullptr);
    process_start(&app, nullptr);
  }
};

TEST_F(CtimerTest, CallbackRunsAfterTheDelayInTheSettingProcess) {
  ctimer_init();
  struct ctimer c;
  set_in_app(&c, 15, "c");
  EXPECT_EQ(c.etimer.p, &ctimer_process); // the timer event goes to the service
  EXPECT_FALSE(ctimer_expired(&c));
  advance(20);
  EXPECT_EQ(calls, (std::vector<Call>{{"c", 15, &app}}));
  EXPECT_TRUE(ctimer_expired(&c));
}

struct OrderCase {
  const char* name;
  const char* sets;     // timers set (all for 10 ticks), in this order
  const char* expected; // callbacks in firing order
};

class CtimerOrder : public CtimerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(CtimerOrder, SameTickFollowsTheEventTimerList) {
  ctimer_init();
  struct ctimer timers[2];
  static const char* names[] = {"A", "B"};
  for (const char* s = GetParam().sets; *s != '\0'; ++s) {
    // The letters A and B become the indices 0 and 1. For "ABA" the list is B, A after two sets,
    // and the third set leaves A in place, hence "BA".
    const int i = *s - 'A';
    set_in_app(&timers[i], 10, names[i]);
  }
  advance(10);
  std::string order;
  for (const Call& c : calls) {
    EXPECT_EQ(c.at, 10u);
    order += c.name;
  }
  EXPECT_EQ(order, GetParam().expected);
}

// A newly armed timer goes to the head of the list; re-arming one that is
// still there keeps its place.
INSTANTIATE_TEST_SUITE_P(Cases, CtimerOrder,
                         ::testing::Values(OrderCase{"NewestFirst", "AB", "BA"},
                                           OrderCase{"NewestFirstOtherWay", "BA", "AB"},
                                           OrderCase{"RearmKeepsPlace", "ABA", "BA"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CtimerTest, SettingAPendingTimerRearmsIt) {
  ctimer_init();
  struct ctimer c;
  set_in_app(&c, 30, "c");
  advance(5);
  // Re-arming at tick 5 for 10 ticks gives 15; a leftover of the first setting would add a second
  // call at 30.
  set_in_app(&c, 10, "c");
  advance(40);
  EXPECT_EQ(calls, (std::vector<Call>{{"c", 15, &app}}));
}

struct ctimer periodic;
int periodic_left;
void periodic_cb(void*) {
  calls.push_back({"p", clock_time(), process_current});
  // The counter goes 3, 2, 1, 0 and re-arms only while it is above zero, so there is no fourth
  // call at tick 40.
  if (--periodic_left > 0) {
    ctimer_reset(&periodic); // from inside its own callback
  }
}

TEST_F(CtimerTest, CallbackMayRearmItsOwnTimerWithoutDrift) {
  ctimer_init();
  periodic_left = 3;
  PROCESS_CONTEXT_BEGIN(&app);
  ctimer_set(&periodic, 10, periodic_cb, nullptr);
  PROCESS_CONTEXT_END(&app);
  advance(50);
  EXPECT_EQ(calls, (std::vector<Call>{{"p", 10, &app}, {"p", 20, &app}, {"p", 30, &app}}));
}

TEST_F(CtimerTest, StopPreventsTheCallback) {
  ctimer_init();
  struct ctimer a, b;
  set_in_app(&a, 10, "a");
  set_in_app(&b, 10, "b");
  ctimer_stop(&a);
  EXPECT_TRUE(ctimer_expired(&a));
  advance(20);
  EXPECT_EQ(calls, (std::vector<Call>{{"b", 10, &app}}));
}

TEST_F(CtimerTest, SetWithProcessRunsInThatProcess) {
  ctimer_init();
  struct ctimer c;
  // No process context is entered here, so the context seen by the callback can come only from the
  // last argument.
  ctimer_set_with_process(&c, 5, record, const_cast<char*>("c"), &app);
  advance(5);
  EXPECT_EQ(calls, (std::vector<Call>{{"c", 5, &app}}));
}

TEST_F(CtimerTest, TimersSetBeforeTheServiceStartsAreArmedWhenItStarts) {
  // ctimer_process not started yet: only the interval is kept.
  struct ctimer early, stopped;
  set_in_app(&early, 20, "early");
  set_in_app(&stopped, 5, "stopped");
  EXPECT_FALSE(ctimer_expired(&early));
  ctimer_stop(&stopped);
  EXPECT_TRUE(ctimer_expired(&stopped));
  advance(30);
  EXPECT_TRUE(calls.empty());

  // The kept interval starts to run now, at tick 30, so early fires at 30 + 20 = 50 and not at 20.
  // The stopped timer must not be armed; otherwise it would fire at 35.
  process_start(&ctimer_process, nullptr);
  EXPECT_EQ(early.etimer.p, &ctimer_process);
  advance(19);
  EXPECT_TRUE(calls.empty());
  advance(1);
  EXPECT_EQ(calls, (std::vector<Call>{{"early", 50, &app}}));
}

} // namespace

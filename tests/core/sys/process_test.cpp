/*
 * Drives the process scheduler with small protothreads that log what they receive into one shared
 * vector, which the tests compare with an exact expected sequence. A test starts the processes it
 * needs, often clears the log to drop the start events, then posts or polls and lets process_run
 * deliver. The fixture resets the scheduler, the log and the hook before each test, because they
 * are globals shared by the whole program. Where a test needs a caller's context, it sets
 * process_current by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sys/process.h"

namespace {

struct Delivery {
  std::string who;
  process_event_t ev;
  process_data_t data;
  bool operator==(const Delivery&) const = default;
};
// Lets GoogleTest print a readable entry when a comparison fails. The event goes through int so
// that a byte-sized type is not printed as a character, and std::dec undoes the hex mode for later
// output.
std::ostream& operator<<(std::ostream& os, const Delivery& d) {
  return os << d.who << ":0x" << std::hex << int{d.ev} << std::dec << ":" << d.data;
}

// Data pointers are compared by address, not by what they point to, so tests tell events apart by
// passing distinct addresses.
std::vector<Delivery> deliveries;
// Runs inside the receiving process, after the entry is logged and before the yield, so what it
// posts or polls happens in the middle of a delivery. As a plain function pointer it takes only
// lambdas without captures.
void (*on_event)(const char* who, process_event_t ev) = nullptr;

// Records every event it receives, then runs the test's hook.
#define RECORDING_PROCESS(name)                  \
  PROCESS(name, #name);                          \
  PROCESS_THREAD(name, ev, data) {               \
    PROCESS_BEGIN();                             \
    while (true) {                               \
      deliveries.push_back({#name, ev, data});   \
      if (on_event != nullptr) {                 \
        on_event(#name, ev);                     \
      }                                          \
      PROCESS_YIELD();                           \
    }                                            \
    PROCESS_END();                               \
  }

// The start event is logged too, since the loop records before its first yield. An expansion
// counts as one source line and the resume point is that line number, so the macro has room for
// just one wait point.
RECORDING_PROCESS(alpha)
RECORDING_PROCESS(beta)
RECORDING_PROCESS(gamma)

constexpr process_event_t EV_A = 0x40;
constexpr process_event_t EV_B = 0x41;

// Ends by itself on EV_A.
PROCESS(finisher, "finisher");
PROCESS_THREAD(finisher, ev, data) {
  PROCESS_BEGIN();
  deliveries.push_back({"finisher", ev, data});
  PROCESS_WAIT_EVENT_UNTIL(ev == EV_A);
  deliveries.push_back({"finisher", ev, data});
  PROCESS_END();
}

// Waits for EV_A, having received EV_A already when it starts waiting.
PROCESS(waiter, "waiter");
PROCESS_THREAD(waiter, ev, data) {
  PROCESS_BEGIN();
  PROCESS_WAIT_EVENT_UNTIL(ev == EV_A);
  deliveries.push_back({"waiter-got-first", ev, data});
  // ev still holds the EV_A that ended the wait above. The macro yields before it tests the
  // condition, so a second EV_A has to arrive.
  PROCESS_WAIT_EVENT_UNTIL(ev == EV_A);
  deliveries.push_back({"waiter-got-second", ev, data});
  PROCESS_END();
}

// On EV_A: posts synchronously and asynchronously to itself.
PROCESS(selfposter, "selfposter");
PROCESS_THREAD(selfposter, ev, data) {
  PROCESS_BEGIN();
  while (true) {
    PROCESS_YIELD();
    deliveries.push_back({"selfposter", ev, data});
    if (ev == EV_A) {
      // The thread is still running here, so the synchronous post is dropped, not postponed; the
      // queued one arrives once the thread has yielded. The log therefore gets a single EV_B,
      // after the second entry.
      process_post_synch(&selfposter, EV_B, nullptr);
      process_post(&selfposter, EV_B, nullptr);
      deliveries.push_back({"selfposter-after-posts", ev, data});
    }
  }
  PROCESS_END();
}

// On EV_A: exits itself through process_exit but keeps yielding.
PROCESS(selfexit, "selfexit");
PROCESS_THREAD(selfexit, ev, data) {
  PROCESS_BEGIN();
  while (true) {
    PROCESS_YIELD();
    deliveries.push_back({"selfexit", ev, data});
    if (ev == EV_A) {
      // Takes the process off the list while its own thread is still executing. The thread then
      // loops back to a normal yield, and that return must not mark it as running again.
      process_exit(&selfexit);
    }
  }
  PROCESS_END();
}

class ProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    process_init();
    deliveries.clear();
    on_event = nullptr;
  }
  // One process_run call serves pending polls and at most one queued event, then returns how much
  // is left, so draining takes a loop. It would not end if a process kept posting to itself.
  static void run_all() {
    while (process_run() > 0) {
    }
  }
  static bool listed(const struct process* p) {
    for (const struct process* q = process_list; q != nullptr; q = q->next) {
      if (q == p) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(ProcessTest, StartDeliversStartSynchronouslyAndOnlyOnce) {
  int token = 0;
  // Logged before process_run is ever called: the start event bypasses the queue. Starting a
  // listed process again, or null, adds no entry.
  process_start(&alpha, &token);
  process_start(&alpha, nullptr);
  process_start(nullptr, nullptr);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"alpha", PROCESS_EV_START, &token}}));
  EXPECT_EQ(process_run(), 0);
  EXPECT_EQ(process_current, nullptr);
}

TEST_F(ProcessTest, QueueHoldsThirtyTwoEventsInPostingOrder) {
  process_start(&alpha, nullptr);
  deliveries.clear();
  static int data[PROCESS_NUMEVENTS + 1];
  for (unsigned i = 0; i < PROCESS_NUMEVENTS; ++i) {
    ASSERT_EQ(process_post(&alpha, EV_A, &data[i]), POST_OK) << i;
  }
  EXPECT_EQ(process_post(&alpha, EV_B, &data[PROCESS_NUMEVENTS]), POST_QUEUE_FULL);
  EXPECT_EQ(process_nevents(), 32);

  // One call delivers one event: 32 queued leaves 31, and the freed slot takes the EV_B refused
  // above. The refused post left no trace, so 33 entries follow in all.
  EXPECT_EQ(process_run(), 31);
  EXPECT_EQ(process_post(&alpha, EV_B, &data[PROCESS_NUMEVENTS]), POST_OK);
  run_all();

  ASSERT_EQ(deliveries.size(), PROCESS_NUMEVENTS + 1);
  for (unsigned i = 0; i < PROCESS_NUMEVENTS; ++i) {
    EXPECT_EQ(deliveries[i], (Delivery{"alpha", EV_A, &data[i]})) << i;
  }
  EXPECT_EQ(deliveries.back(), (Delivery{"alpha", EV_B, &data[PROCESS_NUMEVENTS]}));
}

TEST_F(ProcessTest, BroadcastReachesEveryProcessNewestFirst) {
  process_start(&alpha, nullptr);
  process_start(&beta, nullptr);
  process_start(&gamma, nullptr);
  deliveries.clear();
  // A broadcast takes one queue slot whatever the number of receivers, so a single run empties the
  // queue. Starting puts a process at the head of the list, hence gamma, beta, alpha.
  process_post(BROADCAST_TARGET, EV_A, nullptr);
  EXPECT_EQ(process_run(), 0);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{
                            {"gamma", EV_A, nullptr},
                            {"beta", EV_A, nullptr},
                            {"alpha", EV_A, nullptr},
                        }));
}

TEST_F(ProcessTest, PollsOvertakeQueuedEvents) {
  process_start(&alpha, nullptr);
  process_start(&beta, nullptr);
  deliveries.clear();
  process_post(&alpha, EV_A, nullptr);
  process_poll(&beta);
  // A pending poll counts as well: one queued event plus the poll gives 2. The run serves the poll
  // first and then the event, leaving 0.
  EXPECT_EQ(process_nevents(), 2);
  EXPECT_EQ(process_run(), 0);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{
                            {"beta", PROCESS_EV_POLLED, nullptr},
                            {"alpha", EV_A, nullptr},
                        }));
}

TEST_F(ProcessTest, PollDuringBroadcastIsServicedBeforeNextReceiver) {
  process_start(&alpha, nullptr);
  process_start(&beta, nullptr);
  process_start(&gamma, nullptr);
  deliveries.clear();
  // gamma receives the broadcast first; an "interrupt" then polls alpha.
  on_event = [](const char* who, process_event_t ev) {
    // std::string is needed because comparing two char pointers would compare addresses. The check
    // for gamma keeps the hook from polling again when beta and alpha get the same broadcast.
    if (std::string(who) == "gamma" && ev == EV_A) {
      process_poll(&alpha);
    }
  };
  process_post(BROADCAST_TARGET, EV_A, nullptr);
  EXPECT_EQ(process_run(), 0);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{
                            {"gamma", EV_A, nullptr},
                            {"alpha", PROCESS_EV_POLLED, nullptr},
                            {"beta", EV_A, nullptr},
                            {"alpha", EV_A, nullptr},
                        }));
}

TEST_F(ProcessTest, PollOfStoppedOrNullProcessIsIgnored) {
  process_poll(nullptr);
  process_poll(&alpha);
  EXPECT_EQ(process_run(), 0);
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(ProcessTest, ExitByAnotherTellsTheOthersThenStopsTheProcess) {
  process_start(&alpha, nullptr);
  process_start(&beta, nullptr);
  process_start(&gamma, nullptr);
  deliveries.clear();
  // Makes the exit look as if gamma had asked for it. A process that exits itself gets no
  // PROCESS_EV_STOP, so the caller must differ from beta for the last entry to appear.
  process_current = &gamma;
  process_exit(&beta);
  EXPECT_EQ(process_current, &gamma);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{
                            {"gamma", PROCESS_EV_STOPPED, &beta},
                            {"alpha", PROCESS_EV_STOPPED, &beta},
                            {"beta", PROCESS_EV_STOP, nullptr},
                        }));
  EXPECT_FALSE(listed(&beta));
  EXPECT_FALSE(process_is_running(&beta));

  // A stopped process misses events that were queued for it.
  deliveries.clear();
  process_post(&beta, EV_A, nullptr);
  process_exit(&beta); // not in the list any more: nothing happens
  EXPECT_EQ(process_run(), 0);
  EXPECT_TRUE(deliveries.empty());
}

TEST_F(ProcessTest, ProcessEndingByItselfGetsNoStopEvent) {
  process_start(&alpha, nullptr);
  process_start(&finisher, nullptr);
  deliveries.clear();
  process_post(&finisher, EV_A, nullptr);
  run_all();
  EXPECT_EQ(deliveries, (std::vector<Delivery>{
                            {"finisher", EV_A, nullptr},
                            {"alpha", PROCESS_EV_STOPPED, &finisher},
                        }));
  EXPECT_FALSE(listed(&finisher));
}

TEST_F(ProcessTest, RestartAfterEndStartsFromTheTop) {
  process_start(&finisher, nullptr);
  process_post(&finisher, EV_A, nullptr);
  run_all();
  deliveries.clear();
  // The start event is logged only if the thread runs from its beginning; resuming at the old wait
  // would swallow it without an entry.
  process_start(&finisher, nullptr);
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"finisher", PROCESS_EV_START, nullptr}}));
  EXPECT_TRUE(listed(&finisher));
}

TEST_F(ProcessTest, SelfExitThenYieldLeavesProcessStopped) {
  process_start(&alpha, nullptr);
  process_start(&selfexit, nullptr);
  deliveries.clear();
  process_post(&selfexit, EV_A, nullptr);
  run_all();
  EXPECT_FALSE(listed(&selfexit));
  EXPECT_FALSE(process_is_running(&selfexit));
  // Neither events nor polls reach it afterwards.
  process_post(&selfexit, EV_B, nullptr);
  process_poll(&selfexit);
  run_all();
  EXPECT_EQ(deliveries, (std::vector<Delivery>{
                            {"selfexit", EV_A, nullptr},
                            {"alpha", PROCESS_EV_STOPPED, &selfexit},
                        }));
}

TEST_F(ProcessTest, PostToSelfArrivesAfterReturningAndSynchToSelfDoesNothing) {
  process_start(&selfposter, nullptr);
  process_post(&selfposter, EV_A, nullptr);
  run_all();
  EXPECT_EQ(deliveries, (std::vector<Delivery>{
                            {"selfposter", EV_A, nullptr},
                            {"selfposter-after-posts", EV_A, nullptr},
                            {"selfposter", EV_B, nullptr},
                        }));
}

TEST_F(ProcessTest, SynchPostRestoresCurrentProcess) {
  process_start(&alpha, nullptr);
  process_start(&beta, nullptr);
  // Stands for a call made from beta; the synchronous delivery to alpha must put this value back
  // when it returns.
  process_current = &beta;
  process_post_synch(&alpha, EV_A, nullptr);
  EXPECT_EQ(process_current, &beta);
  EXPECT_EQ(deliveries.back(), (Delivery{"alpha", EV_A, nullptr}));
}

TEST_F(ProcessTest, WaitDoesNotConsumeTheEventBeingHandled) {
  process_start(&waiter, nullptr);
  process_post(&waiter, EV_A, nullptr);
  run_all();
  EXPECT_EQ(deliveries, (std::vector<Delivery>{{"waiter-got-first", EV_A, nullptr}}));
  process_post(&waiter, EV_B, nullptr);
  process_post(&waiter, EV_A, nullptr);
  run_all();
  EXPECT_EQ(deliveries.back(), (Delivery{"waiter-got-second", EV_A, nullptr}));
  EXPECT_FALSE(listed(&waiter));
}

TEST_F(ProcessTest, UnknownResumePointEndsTheProcess) {
  process_start(&alpha, nullptr);
  // A value that matches no case skips the whole body and lands at the end of the thread, which
  // resets lc to 0, the value for starting from the top.
  alpha.pt.lc = 1; // no wait point on line 1
  process_post(&alpha, EV_A, nullptr);
  run_all();
  EXPECT_FALSE(listed(&alpha));
  EXPECT_EQ(alpha.pt.lc, 0);
}

TEST_F(ProcessTest, AllocEventCountsUpFromFirstFree) {
  EXPECT_EQ(process_alloc_event(), 0x8a);
  EXPECT_EQ(process_alloc_event(), 0x8b);
  EXPECT_EQ(process_alloc_event(), 0x8c);
  process_init();
  EXPECT_EQ(process_alloc_event(), 0x8a);
}

TEST_F(ProcessTest, RunReturnsZeroOnlyWhenNothingIsPending) {
  process_start(&alpha, nullptr);
  EXPECT_EQ(process_run(), 0);
  process_poll(&alpha);
  EXPECT_EQ(process_nevents(), 1);
  process_post(&alpha, EV_A, nullptr);
  process_post(&alpha, EV_B, nullptr);
  EXPECT_EQ(process_run(), 1); // poll done, EV_A delivered, EV_B left
  EXPECT_EQ(process_run(), 0);
}

} // namespace

#include "sim/event-queue.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

std::string drain(EventQueue& q) {
    std::string order;
    Time at = 0;
    while (auto h = q.pop(&at)) {
        h();
    }
    (void)at;
    return order;
}

TEST(EventQueue, RunsByTimeThenByOrderOfScheduling) {
    EventQueue q;
    std::string order;
    q.schedule(20, [&] { order += 'c'; });
    q.schedule(10, [&] { order += 'a'; });
    q.schedule(20, [&] { order += 'd'; });
    q.schedule(10, [&] { order += 'b'; });
    Time at = 0;
    std::vector<Time> times;
    while (auto h = q.pop(&at)) {
        times.push_back(at);
        h();
    }
    EXPECT_EQ(order, "abcd");
    EXPECT_EQ(times, (std::vector<Time>{10, 10, 20, 20}));
}

TEST(EventQueue, CancelledEventsDoNotRunAndStaleHandlesStayDead) {
    EventQueue q;
    std::string order;
    EventId a = q.schedule(5, [&] { order += 'a'; });
    q.schedule(6, [&] { order += 'b'; });
    EXPECT_TRUE(q.pending(a));
    EXPECT_TRUE(q.cancel(a));
    EXPECT_FALSE(q.cancel(a));
    EXPECT_FALSE(q.pending(a));
    EXPECT_EQ(q.next_time(), 6);
    // The slot is reused; the old handle must not reach the new event.
    EventId c = q.schedule(7, [&] { order += 'c'; });
    EXPECT_EQ(c.slot, a.slot);
    EXPECT_FALSE(q.cancel(a));
    EXPECT_TRUE(q.pending(c));
    drain(q);
    EXPECT_EQ(order, "bc");
    EXPECT_FALSE(q.pending(c));
    EXPECT_EQ(q.next_time(), kNever);
}

TEST(EventQueue, HandlerMayScheduleAtItsOwnTime) {
    EventQueue q;
    std::string order;
    q.schedule(1, [&] {
        order += 'a';
        q.schedule(1, [&] { order += 'c'; });
    });
    q.schedule(1, [&] { order += 'b'; });
    drain(q);
    EXPECT_EQ(order, "abc");
}

TEST(EventQueue, RescheduledEventsMoveBehindThoseAlreadyAtTheirNewTime) {
    EventQueue q;
    std::string order;
    EventId a = q.schedule(5, [&] { order += 'a'; }, 1);
    q.schedule(8, [&] { order += 'b'; }, 1);
    EventId c = q.schedule(9, [&] { order += 'c'; }, 2);
    EXPECT_TRUE(q.reschedule(a, 8));   // later: behind b
    EXPECT_TRUE(q.reschedule(c, 2));   // earlier
    EXPECT_EQ(q.next_time(), 2);
    EXPECT_EQ(q.next_time(1), 8);
    EXPECT_EQ(q.next_time(2), 2);
    Time at = 0;
    std::vector<Time> times;
    while (auto h = q.pop(&at)) {
        times.push_back(at);
        h();
    }
    EXPECT_EQ(order, "cba");
    EXPECT_EQ(times, (std::vector<Time>{2, 8, 8}));
    EXPECT_FALSE(q.reschedule(a, 20));  // already ran
    EXPECT_TRUE(q.empty());
}

TEST(Time, FormatsSecondsAndMicroseconds) {
    EXPECT_EQ(format_time(0), "0.000000");
    EXPECT_EQ(format_time(seconds(12) + us(345678) + 71), "12.345678");
    EXPECT_EQ(format_time(seconds(3600)), "3600.000000");
}

}  // namespace
}  // namespace sim

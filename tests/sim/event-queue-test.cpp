#include "sim/event-queue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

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

// Random arms, moves, disarms, schedules, cancels and pops over a few groups,
// with many events at the same times, against a plain ordered set: the
// queue must hand out the same events in the same order, and know each
// group's earliest time. Several groups change between the looks at the top,
// and a timer that ran is often armed again in its group straight away.
TEST(EventQueue, AgreesWithAnOrderedSetUnderRandomChanges) {
    struct Ref {
        Time at;
        uint64_t seq;
        int id;
        bool operator<(const Ref& o) const { return at != o.at ? at < o.at : seq < o.seq; }
    };
    constexpr int kGroups = 5;  // group kGroups stands for kNoGroup, + 1 for kAside, + 2 for kUngrouped
    constexpr int kTimers = 24;
    EventQueue q;
    std::set<Ref> ref;
    std::map<int, Ref> live;      // id -> its entry in ref
    std::map<int, int> group_of;  // id -> group index
    std::vector<EventQueue::Timer> timers(kTimers);
    std::vector<EventId> pooled(64);
    int ran = -1;
    for (int i = 0; i < kTimers; ++i) {
        timers[i].set_handler(Callback{[](void* r, uint64_t id) { *static_cast<int*>(r) = static_cast<int>(id); }, &ran,
                                       static_cast<uint64_t>(i)});
    }
    const auto qgroup = [](int g) {
        return g == kGroups       ? EventQueue::kNoGroup
               : g == kGroups + 1 ? EventQueue::kAside
               : g == kGroups + 2 ? EventQueue::kUngrouped
                                  : static_cast<uint32_t>(g);
    };
    const auto forget = [&](int id) {
        ref.erase(live.at(id));
        live.erase(id);
        group_of.erase(id);
    };
    const auto add = [&](int id, Time at, uint64_t seq, int g) {
        if (live.count(id) != 0) {
            forget(id);
        }
        live[id] = Ref{at, seq, id};
        ref.insert(live[id]);
        group_of[id] = g;
    };
    uint64_t x = 12345;
    const auto draw = [&x](uint64_t n) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return (x >> 33) % n;
    };
    Time now = 0;
    for (int step = 0; step < 20000; ++step) {
        const uint64_t op = draw(10);
        const Time at = now + static_cast<Time>(draw(6));  // few distinct times: many ties
        const int g = static_cast<int>(draw(kGroups + 3));
        if (op < 3) {  // arm a timer, or move it (to another group too)
            const int t = static_cast<int>(draw(kTimers));
            add(t, at, *q.sequence(), g);
            if (qgroup(g) == EventQueue::kAside && draw(2) == 0) {
                q.arm_aside(timers[t], at);
            } else {
                q.arm(timers[t], at, qgroup(g));
            }
        } else if (op == 3) {  // arm with a place taken before
            const int t = static_cast<int>(draw(kTimers));
            const uint64_t seq = (*q.sequence())++;
            add(t, at, seq, g);
            if (qgroup(g) == EventQueue::kUngrouped && draw(2) == 0) {
                q.arm_ungrouped_as(timers[t], at, seq);
            } else {
                q.arm_as(timers[t], at, seq, qgroup(g));
            }
        } else if (op == 4) {
            const int t = static_cast<int>(draw(kTimers));
            if (live.count(t) != 0) {
                forget(t);
            }
            q.disarm(timers[t]);
        } else if (op == 5) {  // a pooled event, or a pooled event moved
            const auto p = static_cast<int>(draw(pooled.size()));
            const int id = 1000 + p;
            if (q.pending(pooled[p])) {
                add(id, at, *q.sequence(), group_of.at(id));
                EXPECT_TRUE(q.reschedule(pooled[p], at));
            } else {
                add(id, at, *q.sequence(), g);
                pooled[p] = q.schedule(at, Callback{[](void* r, uint64_t v) { *static_cast<int*>(r) = static_cast<int>(v); },
                                                    &ran, static_cast<uint64_t>(id)},
                                       qgroup(g));
            }
        } else if (op == 6) {
            const auto p = static_cast<int>(draw(pooled.size()));
            const bool was = live.count(1000 + p) != 0;
            EXPECT_EQ(q.cancel(pooled[p]), was);
            if (was) {
                forget(1000 + p);
            }
        } else {  // pop
            Time when = 0;
            auto task = q.pop(&when);
            ASSERT_EQ(static_cast<bool>(task), !ref.empty());
            if (!task) {
                continue;
            }
            const Ref first = *ref.begin();
            task();
            ASSERT_EQ(ran, first.id) << "step " << step;
            ASSERT_EQ(when, first.at);
            const int ran_in = group_of.at(first.id);
            forget(first.id);
            now = when;
            if (first.id < kTimers && draw(2) == 0) {
                // Armed again where it ran, as a periodic timer is.
                const Time next = now + static_cast<Time>(draw(6));
                add(first.id, next, *q.sequence(), ran_in);
                q.arm(timers[first.id], next, qgroup(ran_in));
            }
        }
        ASSERT_EQ(q.size(), ref.size());
        const auto earliest = [&](auto in) {
            Time first = kNever;
            for (const auto& [id, grp] : group_of) {
                if (in(grp)) {
                    first = std::min(first, live.at(id).at);
                }
            }
            return first;
        };
        for (int k = 0; k <= kGroups + 2; ++k) {
            ASSERT_EQ(q.next_time(qgroup(k)), earliest([k](int grp) { return grp == k; }))
                << "group " << k << ", step " << step;
        }
        if (draw(4) == 0) {
            ASSERT_EQ(q.next_time(), ref.empty() ? kNever : ref.begin()->at) << "step " << step;
        }
    }
}

// Timers kept aside: many armed at once (nodes waiting together), most of
// them run, the rest moved or disarmed, and the order still holds.
TEST(EventQueue, AsideTimersKeepTheirOrderWhileTheFrontRuns) {
    constexpr int kCount = 100;
    EventQueue q;
    std::vector<EventQueue::Timer> timers(kCount);
    int ran = -1;
    std::set<std::pair<Time, uint64_t>> ref;  // (time, id) in arming order per time
    std::map<int, std::pair<Time, uint64_t>> of;
    uint64_t arming = 0;
    const auto arm = [&](int i, Time at) {
        if (of.count(i) != 0) {
            ref.erase(of[i]);
        }
        of[i] = {at, arming++ * kCount + static_cast<uint64_t>(i)};
        ref.insert(of[i]);
        q.arm(timers[i], at, EventQueue::kAside);
    };
    for (int i = 0; i < kCount; ++i) {
        timers[i].set_handler(
            Callback{[](void* r, uint64_t id) { *static_cast<int*>(r) = static_cast<int>(id); }, &ran, uint64_t(i)});
        arm(i, 10 + (i * 7) % 5);  // out of order, with ties
    }
    q.arm(timers[0], 50, 3);  // into a group, and back aside below
    ref.erase(of[0]);
    of.erase(0);
    const auto pop_expecting_next = [&] {
        Time at = 0;
        auto task = q.pop(&at);
        ASSERT_TRUE(task);
        task();
        const int expected = static_cast<int>(ref.begin()->second % kCount);
        EXPECT_EQ(ran, expected);
        EXPECT_EQ(at, ref.begin()->first);
        ref.erase(ref.begin());
        of.erase(expected);
    };
    for (int n = 0; n < 70; ++n) {
        pop_expecting_next();
    }
    for (const int i : {71, 83, 97}) {
        if (of.count(i) != 0) {
            ref.erase(of[i]);
            of.erase(i);
        }
        q.disarm(timers[i]);
    }
    arm(0, 14);
    arm(90, 12);
    while (!ref.empty()) {
        pop_expecting_next();
    }
    EXPECT_TRUE(q.empty());  // timer 0 went from group 3 back aside
}

// Timers armed again a period after they run (compare matches of nodes
// that check the channel at the same rate, ungrouped; the SysTick of nodes
// that tick at the same rate, each in its own group; resumptions of nodes
// that wait together, aside), with some armed off the period, moved or
// disarmed before their turn: the order holds, and the earliest time is
// known at every step.
enum class Kept { Ungrouped, EachInItsGroup, Aside };
class PeriodicTimers : public testing::TestWithParam<Kept> {};

TEST_P(PeriodicTimers, KeepTheirOrder) {
    constexpr int kCount = 150;
    constexpr Time kPeriod = 1000;
    const Kept kept = GetParam();
    const auto group = [kept](int i) {
        return kept == Kept::Ungrouped ? EventQueue::kUngrouped
               : kept == Kept::Aside   ? EventQueue::kAside
                                       : static_cast<uint32_t>(1 + i);
    };
    EventQueue q;
    std::vector<EventQueue::Timer> timers(kCount);
    int ran = -1;
    std::set<std::tuple<Time, uint64_t, int>> ref;
    std::map<int, std::tuple<Time, uint64_t, int>> of;
    const auto arm = [&](int i, Time at) {
        if (of.count(i) != 0) {
            ref.erase(of[i]);
        }
        of[i] = {at, *q.sequence(), i};
        ref.insert(of[i]);
        if (kept == Kept::Ungrouped) {
            q.arm_ungrouped_as(timers[i], at, (*q.sequence())++);
        } else if (kept == Kept::Aside) {
            q.arm_aside(timers[i], at);
        } else {
            q.arm(timers[i], at, group(i));
        }
    };
    uint64_t x = 777;
    const auto draw = [&x](uint64_t n) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        return (x >> 33) % n;
    };
    for (int i = 0; i < kCount; ++i) {
        timers[i].set_handler(
            Callback{[](void* r, uint64_t id) { *static_cast<int*>(r) = static_cast<int>(id); }, &ran, uint64_t(i)});
        arm(i, static_cast<Time>(draw(kPeriod)));
    }
    Time beside = kPeriod / 2;
    q.schedule(beside, [] {}, 0);  // an event in a group beside them
    Time now = 0;
    for (int step = 0; step < 20000 && !ref.empty(); ++step) {
        const uint64_t op = draw(20);
        const int other = static_cast<int>(draw(kCount));
        if (op == 0 && of.count(other) != 0) {
            arm(other, now + static_cast<Time>(draw(2 * kPeriod)));  // moved before its turn
        } else if (op == 1 && of.count(other) != 0) {
            ref.erase(of[other]);
            of.erase(other);
            q.disarm(timers[other]);
        }
        const Time first = std::get<0>(*ref.begin());
        if (kept != Kept::EachInItsGroup) {
            ASSERT_EQ(q.next_time(group(0)), first) << "step " << step;
        }
        ASSERT_EQ(q.next_time(), std::min(first, beside)) << "step " << step;
        Time at = 0;
        auto task = q.pop(&at);
        ASSERT_TRUE(task);
        ran = -1;
        task();
        if (ran < 0) {
            beside = kNever;  // the event beside them
            continue;
        }
        const auto [when, seq, id] = *ref.begin();
        ASSERT_EQ(ran, id) << "step " << step;
        ASSERT_EQ(at, when);
        ref.erase(ref.begin());
        of.erase(id);
        now = at;
        if (op == 2) {
            arm(id, now + static_cast<Time>(draw(kPeriod)));  // off the period: mostly before others
        } else if (op != 3) {
            arm(id, now + kPeriod);
        }
        if (of.size() < kCount / 2) {
            arm(static_cast<int>(draw(kCount)), now + kPeriod);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EventQueue, PeriodicTimers, testing::Values(Kept::Ungrouped, Kept::EachInItsGroup, Kept::Aside),
                         [](const testing::TestParamInfo<Kept>& p) {
                             return p.param == Kept::Ungrouped ? "Ungrouped"
                                    : p.param == Kept::Aside   ? "Aside"
                                                               : "EachInItsGroup";
                         });

TEST(Time, FormatsSecondsAndMicroseconds) {
    EXPECT_EQ(format_time(0), "0.000000");
    EXPECT_EQ(format_time(seconds(12) + us(345678) + 71), "12.345678");
    EXPECT_EQ(format_time(seconds(3600)), "3600.000000");
}

}  // namespace
}  // namespace sim

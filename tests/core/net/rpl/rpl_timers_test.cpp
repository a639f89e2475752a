// RPL's timers: trickle intervals and their reset, redundancy, DIS while no
// DAG is joined, DAO scheduling and refresh, probing.
#include <gtest/gtest.h>

#include "doubles/link/kernel_clock.h"
#include "rpl_fixture.h"

namespace {

using namespace rpltest;
using qiptest::lladdr_ip;

class Timers : public RplTest {
 protected:
  // Runs `seconds` tick by tick and returns when (in ticks since the start of
  // the test) the node sent RPL messages of `code`.
  std::vector<clock_time_t> sends(uint8_t code, double seconds) {
    std::vector<clock_time_t> at;
    const auto ticks = static_cast<clock_time_t>(seconds * CLOCK_SECOND);
    for(clock_time_t i = 0; i < ticks; i++) {
      kernel_clock::advance(1);
      for(size_t n = take_rpl(code).size(); n > 0; n--) {
        at.push_back(clock_time() - start_);
      }
    }
    return at;
  }
  void mark_start() {
    take();
    start_ = clock_time();
  }
  // Joins with the given redundancy, then hears `consistent` DIOs of the same
  // rank in the first interval; returns the DIOs sent in that interval.
  size_t dios_in_first_interval(uint8_t redundancy, int consistent) {
    rpl_dio_t dio = root_dio(128);
    dio.dag_redund = redundancy;
    set_link(2, 128, true);
    hear_dio(2, dio);
    mark_start();
    for(int i = 0; i < consistent; i++) {
      hear_dio(2, dio);
    }
    EXPECT_EQ(instance()->dio_counter, consistent);
    return sends(RPL_CODE_DIO, 4.1).size();
  }
  clock_time_t start_ = 0;
};

TEST_F(Timers, TrickleIntervalsDoubleToTheMaximumAndStayThere) {
  become_root();
  mark_start();
  // Interval k lasts 2^k ms, in ticks truncated: 409 for 12 ... 104857 for 20.
  std::vector<clock_time_t> interval_end;
  std::vector<uint8_t> exponents{instance()->dio_intcurrent};
  std::vector<clock_time_t> dios;
  const clock_time_t total = 2300 * CLOCK_SECOND;
  for(clock_time_t i = 0; i < total; i++) {
    kernel_clock::advance(1);
    if(!take_rpl(RPL_CODE_DIO).empty()) {
      dios.push_back(clock_time() - start_);
    }
    if(instance()->dio_intcurrent != exponents.back()) {
      exponents.push_back(instance()->dio_intcurrent);
      interval_end.push_back(clock_time() - start_);
    }
  }
  EXPECT_EQ(exponents, (std::vector<uint8_t>{12, 13, 14, 15, 16, 17, 18, 19, 20}));
  clock_time_t end = 0;
  for(unsigned k = 12, i = 0; k < 20; k++, i++) {
    end += (100u << k) / 1000;
    ASSERT_LT(i, interval_end.size());
    EXPECT_EQ(interval_end[i], end) << "end of the interval of exponent " << k;
  }
  // One DIO in the second half of each interval: 12 to 19, then the first
  // interval of 20 (the second one, from 2093 s, has not reached its send point).
  ASSERT_EQ(dios.size(), 9u);
  clock_time_t begin = 0;
  for(unsigned k = 12, i = 0; k <= 20; k++, i++) {
    const clock_time_t interval = (100u << k) / 1000;
    EXPECT_GE(dios[i], begin + interval / 2) << "exponent " << k;
    EXPECT_LE(dios[i], begin + interval) << "exponent " << k;
    begin += interval;
  }
  EXPECT_EQ(instance()->dio_intcurrent, 20);
}

TEST_F(Timers, IntervalsShorterThanTheClockCanTimeStillLetTimePass) {
  // 2^0 to 2^2 ms: intervals of no tick at all would fire without end.
  rpl_dio_t dio = root_dio(128);
  dio.dag_intmin = 0;
  dio.dag_intdoubl = 2;
  dio.dag_redund = 0;
  set_link(2, 128, true);
  hear_dio(2, dio);
  mark_start();
  const auto dios = sends(RPL_CODE_DIO, 1.0);
  EXPECT_GE(dios.size(), 40u);
  EXPECT_LE(dios.size(), 50u) << "one per interval of two ticks";
}

TEST_F(Timers, ADagWhoseIntervalNeverDoublesStillHasItsDios) {
  rpl_dio_t dio = root_dio(128);
  dio.dag_intdoubl = 0;
  set_link(2, 128, true);
  hear_dio(2, dio);
  mark_start();
  // One DIO in every interval of 2^12 ms.
  EXPECT_EQ(sends(RPL_CODE_DIO, 4.1 * 3).size(), 3u);
  EXPECT_EQ(instance()->dio_intcurrent, 12);
}

TEST_F(Timers, ResetAtTheMinimumChangesNothingButIsCounted) {
  become_root();
  const uint16_t resets = rpl_stats.resets;
  const struct etimer before = instance()->dio_timer.etimer;
  instance()->dio_counter = 3;
  advance(0.5);
  rpl_reset_dio_timer(instance());
  EXPECT_EQ(rpl_stats.resets, resets + 1);
  EXPECT_EQ(instance()->dio_counter, 3);
  EXPECT_EQ(instance()->dio_timer.etimer.timer.start, before.timer.start);
  EXPECT_EQ(instance()->dio_timer.etimer.timer.interval, before.timer.interval);
}

TEST_F(Timers, EnoughConsistentDiosSuppressTheSendPoint) {
  EXPECT_EQ(dios_in_first_interval(10, 10), 0u);
}

TEST_F(Timers, FewerConsistentDiosThanTheRedundancyDoNot) {
  EXPECT_EQ(dios_in_first_interval(10, 9), 1u);
}

TEST_F(Timers, ARedundancyOfZeroNeverSuppresses) {
  EXPECT_EQ(dios_in_first_interval(0, 20), 1u);
}

TEST_F(Timers, WithoutADagADisGoesOutEverySixtySeconds) {
  mark_start();
  std::vector<clock_time_t> dis;
  const auto lines = printed([&] { dis = sends(RPL_CODE_DIS, 160); });
  ASSERT_GE(dis.size(), 2u);
  // The count starts at 25 to 85 and a DIS is due at 60: the first one 1 to
  // 35 s after the start, at a whole second.
  EXPECT_GE(dis[0], 1u * CLOCK_SECOND);
  EXPECT_LE(dis[0], 35u * CLOCK_SECOND);
  EXPECT_EQ(dis[0] % CLOCK_SECOND, 0u);
  for(size_t i = 1; i < dis.size(); i++) {
    EXPECT_EQ(dis[i] - dis[i - 1], 60u * CLOCK_SECOND);
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DIS"),
            eval_legacy_log ? 0 : static_cast<long>(dis.size()));
}

TEST_F(Timers, TheDisIsTwoZeroBytesToAllRplNodesAndStopsOnceADagIsJoined) {
  advance(36);
  std::vector<Sent> dis = take_rpl(RPL_CODE_DIS);
  ASSERT_EQ(dis.size(), 1u);
  EXPECT_TRUE(dis[0].broadcast);
  const qip_ipaddr_t to_addr = dst(dis[0]), all = qiptest::addr("ff02::1a");
  EXPECT_TRUE(qip_ipaddr_cmp(&to_addr, &all));
  EXPECT_EQ(body(dis[0]), (Bytes{0, 0}));

  set_link(2, 128, true);
  hear_dio(2, root_dio(128));
  mark_start();
  EXPECT_TRUE(sends(RPL_CODE_DIS, 130).empty());
}

TEST_F(Timers, DaosScheduledWithinTheLatencyGoOutOnce) {
  set_link(2, 128, true);
  hear_dio(2, root_dio(128));  // schedules one
  rpl_schedule_dao(instance());
  advance(1.0);
  rpl_schedule_dao(instance());
  mark_start();
  const auto daos = sends(RPL_CODE_DAO, 6);
  EXPECT_EQ(daos.size(), 1u);
}

TEST_F(Timers, TheDaoIsRefreshedWithinHalfToThreeQuartersOfTheRouteLifetime) {
  set_link(2, 128, true);
  hear_dio(2, root_dio(128));
  mark_start();
  const auto daos = sends(RPL_CODE_DAO, 1400);
  ASSERT_EQ(daos.size(), 2u);
  EXPECT_LE(daos[0], 6u * CLOCK_SECOND);
  EXPECT_GE(daos[1], 900u * CLOCK_SECOND);
  EXPECT_LE(daos[1], 1350u * CLOCK_SECOND);
}

TEST_F(Timers, AnInfiniteLifetimeNeedsNoRefresh) {
  set_link(2, 128, true);
  rpl_dio_t dio = root_dio(128);
  dio.default_lifetime = RPL_INFINITE_LIFETIME;
  hear_dio(2, dio);
  EXPECT_TRUE(ctimer_expired(&instance()->dao_lifetime_timer));
  mark_start();
  EXPECT_EQ(sends(RPL_CODE_DAO, 1400).size(), 1u);
}

TEST_F(Timers, AFreshPreferredParentIsProbedEveryOneToThreeMinutes) {
  set_link(2, 128, true);
  hear_dio(2, root_dio(128));
  mark_start();
  std::vector<clock_time_t> probes;
  const qip_ipaddr_t parent_addr = lladdr_ip(2);
  for(clock_time_t i = 0; i < 400 * CLOCK_SECOND; i++) {
    kernel_clock::advance(1);
    set_link(2, 128, true);  // keep it fresh, as traffic would
    for(const Sent &s : take_rpl(RPL_CODE_DIO)) {
      const qip_ipaddr_t to_addr = dst(s);
      if(qip_ipaddr_cmp(&to_addr, &parent_addr)) {
        probes.push_back(clock_time() - start_);
      }
    }
  }
  ASSERT_GE(probes.size(), 2u);
  EXPECT_GE(probes[0], 60u * CLOCK_SECOND);
  EXPECT_LT(probes[0], 180u * CLOCK_SECOND);
  for(size_t i = 1; i < probes.size(); i++) {
    EXPECT_GE(probes[i] - probes[i - 1], 60u * CLOCK_SECOND);
    EXPECT_LT(probes[i] - probes[i - 1], 180u * CLOCK_SECOND);
  }
}

}  // namespace

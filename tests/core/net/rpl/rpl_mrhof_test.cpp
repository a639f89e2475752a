// Lollipop counters and the objective function: path costs, ranks through a
// parent, acceptability limits, hysteresis and the choice between DAGs.
#include <gtest/gtest.h>

#include "core/net/rpl/rpl-codec.h"
#include "rpl_fixture.h"

namespace {

using namespace rpltest;

struct LollipopCase {
  uint8_t a, b;
  bool greater;
};

TEST(Lollipop, ComparisonAcrossTheStartAndCircularRegions) {
  const LollipopCase cases[] = {
      {240, 127, true},   // 256 + 127 - 240 = 143 > 16
      {250, 5, false},    // 256 + 5 - 250 = 11
      {5, 250, true},     // 250 - 5 = 245 > 112
      {250, 245, true},   {10, 5, true},     {5, 10, false},  {7, 7, false},
      {127, 0, false},    // 127 apart inside the circle: too far to be newer
      {0, 127, true},     {20, 3, false},    // 17 ahead is beyond the window
      {18, 3, true},      {241, 240, true},  {240, 241, false},
  };
  for(const auto &c : cases) {
    EXPECT_EQ(lollipop_greater_than(c.a, c.b), c.greater) << int{c.a} << " > " << int{c.b};
  }
}

TEST(Lollipop, IncrementWrapsEachRegionOnItself) {
  const std::pair<uint8_t, uint8_t> cases[] = {{240, 241}, {255, 0}, {127, 0}, {0, 1}, {128, 129}};
  for(const auto &[from, to] : cases) {
    uint8_t v = from;
    rpl_lollipop_increment(v);
    EXPECT_EQ(v, to) << int{from};
  }
}

class Mrhof : public RplTest {
 protected:
  // Node 2 as a parent that advertised `rank`, with a link of `etx` (no
  // link statistics when etx is 0).
  rpl_parent_t *parent_with(uint16_t id, rpl_rank_t rank, uint16_t etx) {
    if(etx != 0) {
      set_link(id, etx, true);
    }
    hear_dio(id, root_dio(rank));
    rpl_parent_t *p = parent(id);
    EXPECT_NE(p, nullptr);
    return p;
  }
};

struct CostCase {
  rpl_rank_t rank;
  uint16_t etx;  // 0: no link statistics
  uint16_t path_cost;
  rpl_rank_t rank_via;
};

TEST_F(Mrhof, PathCostIsRankPlusEtxAndARankThroughAParentCostsAtLeastOneHop) {
  const CostCase cases[] = {
      {256, 128, 384, 384},
      {256, 300, 556, 556},
      {256, 64, 320, 384},        // a link better than perfect still costs one hop
      {65400, 200, 0xFFFF, 0xFFFF},  // capped
      {256, 0, 0xFFFF, 0xFFFF},   // no statistics: unusable
  };
  uint16_t id = 2;
  for(const auto &c : cases) {
    rpl_parent_t *p = parent_with(id++, c.rank, c.etx);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rpl_mrhof.parent_path_cost(p), c.path_cost) << c.rank << "+" << c.etx;
    EXPECT_EQ(rpl_mrhof.rank_via_parent(p), c.rank_via) << c.rank << "+" << c.etx;
    EXPECT_EQ(rpl_mrhof.parent_link_metric(p), c.etx == 0 ? 0xFFFF : c.etx);
  }
  EXPECT_EQ(rpl_mrhof.parent_path_cost(nullptr), 0xFFFF);
  EXPECT_EQ(rpl_mrhof.rank_via_parent(nullptr), RPL_INFINITE_RANK);
}

TEST_F(Mrhof, LinkAndPathLimitsAreInclusive) {
  struct Case {
    rpl_rank_t rank;
    uint16_t etx;
    bool acceptable;
  };
  const Case cases[] = {
      {256, 1024, true}, {256, 1025, false}, {31744, 1024, true}, {31745, 1024, false},
  };
  uint16_t id = 2;
  for(const auto &c : cases) {
    rpl_parent_t *p = parent_with(id++, c.rank, c.etx);
    EXPECT_EQ(rpl_mrhof.best_parent(nullptr, p) == p, c.acceptable) << c.rank << "+" << c.etx;
    EXPECT_EQ(rpl_mrhof.parent_has_usable_link(p), c.etx <= 1024 ? 1 : 0);
  }
}

TEST_F(Mrhof, PreferredParentStaysUntilAnotherIsCheaperByTheSwitchThreshold) {
  rpl_parent_t *preferred = parent_with(2, 372, 128);  // cost 500
  rpl_parent_t *candidate = parent_with(3, 277, 128);  // cost 405
  rpl_set_preferred_parent(preferred->dag, preferred);
  ASSERT_EQ(candidate->dag, preferred->dag);
  EXPECT_EQ(rpl_mrhof.best_parent(preferred, candidate), preferred);
  EXPECT_EQ(rpl_mrhof.best_parent(candidate, preferred), preferred);

  candidate->rank = 276;  // cost 404
  EXPECT_EQ(rpl_mrhof.best_parent(preferred, candidate), candidate);
  EXPECT_EQ(rpl_mrhof.best_parent(candidate, preferred), candidate);

  // Between two that are not preferred, equal costs go to the second.
  rpl_set_preferred_parent(preferred->dag, nullptr);
  candidate->rank = 372;
  EXPECT_EQ(rpl_mrhof.best_parent(preferred, candidate), candidate);
  // An unusable one never wins.
  EXPECT_EQ(rpl_mrhof.best_parent(preferred, nullptr), preferred);
}

TEST(MrhofDag, GroundedThenPreferenceThenRank) {
  rpl_dag_t a{}, b{};
  a.rank = 500;
  b.rank = 300;
  EXPECT_EQ(rpl_mrhof.best_dag(&a, &b), &b);
  a.grounded = RPL_DIO_GROUNDED;
  EXPECT_EQ(rpl_mrhof.best_dag(&a, &b), &a);
  b.grounded = RPL_DIO_GROUNDED;
  b.preference = 1;
  EXPECT_EQ(rpl_mrhof.best_dag(&a, &b), &b);
  a.preference = 1;
  b.rank = 500;
  EXPECT_EQ(rpl_mrhof.best_dag(&a, &b), &b);  // all equal: the second
}

TEST(MrhofDag, NoMetricContainerIsCarried) {
  rpl_instance_t instance{};
  instance.mc.type = RPL_DAG_MC_ETX;
  rpl_mrhof.update_metric_container(&instance);
  EXPECT_EQ(instance.mc.type, RPL_DAG_MC_NONE);
  EXPECT_EQ(rpl_find_of(1), &rpl_mrhof);
  EXPECT_EQ(rpl_find_of(0), nullptr);
}

}  // namespace

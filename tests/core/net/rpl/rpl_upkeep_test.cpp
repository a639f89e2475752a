// Route ageing and purging, the neighbour and link events, and the policy
// that picks which neighbour leaves a full neighbour table.
#include <gtest/gtest.h>

#include "core/net/ipv6/qip-ds6-route.h"
#include "rpl_fixture.h"

namespace {

using namespace rpltest;
using qiptest::lladdr_ip;

class Upkeep : public RplTest {
 protected:
  // Leaves node 1 in the DAG below node 2, with nothing pending in the record of sent frames. The
  // link is made known before the DIO arrives. Advancing 7 s and then calling take() keeps the
  // traffic of the join itself out of what a test collects later.
  void join() {
    set_link(2, 128, true);
    hear_dio(2, root_dio(128));
    ASSERT_NE(rpl_get_any_dag(), nullptr);
    advance(7);
    take();
  }
  static void add_neighbour(uint16_t id) {
    const qip_ipaddr_t ip = lladdr_ip(id);
    const qip_lladdr_t ll = qiptest::qll(id);
    ASSERT_NE(qip_ds6_nbr_add(&ip, &ll, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr),
              nullptr);
  }
  // A route to fd00::target through neighbour via, with this lifetime.
  static qip_ds6_route_t *route(uint16_t target, uint16_t via, uint32_t lifetime) {
    // Needs a DAG, so join() or become_root() has to come first. The lifetime is set directly on
    // the returned route, which lets a test count purges exactly.
    const qip_ipaddr_t dest = global(target), nexthop = lladdr_ip(via);
    qip_ds6_route_t *r = rpl_add_route(rpl_get_any_dag(), &dest, 128, &nexthop);
    EXPECT_NE(r, nullptr);
    if(r != nullptr) {
      r->state.lifetime = lifetime;
    }
    return r;
  }
  static bool has_route(uint16_t target) {
    const qip_ipaddr_t dest = global(target);
    return qip_ds6_route_lookup(&dest) != nullptr;
  }
  // The No-Path DAOs sent, by target.
  std::vector<uint16_t> no_paths() {
    std::vector<uint16_t> out;
    for(const Sent &s : take_rpl(RPL_CODE_DAO)) {
      // Byte 45 is the path lifetime of the DAO's transit option, and zero there is what makes it
      // a No-Path. Bytes 38 and 39 are the last two of the target address, so 0x00 0x06 is read
      // back as target 6.
      const Bytes b = body(s);
      EXPECT_EQ(b[45], 0);
      out.push_back(static_cast<uint16_t>(b[38] << 8 | b[39]));
    }
    return out;
  }
};

TEST_F(Upkeep, RoutesAgeOncePerPurgeAndInfiniteOnesNever) {
  join();
  add_neighbour(3);
  route(5, 3, RPL_ROUTE_INFINITE_LIFETIME);
  qip_ds6_route_t *r = route(6, 3, 3);
  // Lifetime 3 goes to 2, then 1; the third purge takes it to 0 and removes the route in the same
  // call.
  rpl_purge_routes();
  EXPECT_EQ(r->state.lifetime, 2u);
  rpl_purge_routes();
  EXPECT_TRUE(has_route(6));
  rpl_purge_routes();  // the third purge removes it
  EXPECT_FALSE(has_route(6));
  EXPECT_EQ(no_paths(), std::vector<uint16_t>{6});
  for(int i = 0; i < 5; i++) {
    rpl_purge_routes();
  }
  ASSERT_TRUE(has_route(5));
  const qip_ipaddr_t five = global(5);
  EXPECT_EQ(qip_ds6_route_lookup(&five)->state.lifetime, RPL_ROUTE_INFINITE_LIFETIME);
}

TEST_F(Upkeep, BelowTheRootExpiredRoutesGoOnePerSecondEachWithItsNoPath) {
  join();
  add_neighbour(3);
  route(5, 3, 1);
  route(6, 3, 1);
  // Both lifetimes reach 0 in this first purge, yet one route goes. The other waits, already
  // expired, for the next call.
  rpl_purge_routes();
  EXPECT_EQ(qip_ds6_route_num_routes(), 1);
  auto first = no_paths();
  rpl_purge_routes();
  EXPECT_EQ(qip_ds6_route_num_routes(), 0);
  auto second = no_paths();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // Which of the two goes first is left open; the test only asks that each is announced once.
  EXPECT_NE(first[0], second[0]);
}

TEST_F(Upkeep, TheRootRemovesAllExpiredRoutesAtOnceAndTellsNobody) {
  become_root();
  add_neighbour(3);
  route(5, 3, 1);
  route(6, 3, 1);
  route(7, 3, 9);
  take();
  rpl_purge_routes();
  EXPECT_EQ(qip_ds6_route_num_routes(), 1);
  EXPECT_TRUE(has_route(7));
  EXPECT_TRUE(take_rpl(RPL_CODE_DAO).empty());
}

TEST_F(Upkeep, AParentWhoseNextHopStatusChangesIsReconsidered) {
  join();
  const linkaddr_t two = qiptest::ll(2);
  rpl_link_neighbor_callback(&two, 0, 1);
  EXPECT_TRUE(parent(2)->flags & RPL_PARENT_FLAG_UPDATED);
  // The callback only marks the parent; the flag comes down later, when the timers run.
  advance(1.1);
  EXPECT_FALSE(parent(2)->flags & RPL_PARENT_FLAG_UPDATED) << "taken up by the recalculation";

  // The neighbour cache dropping a parent makes it useless at once.
  qip_ds6_nbr_t *nbr = qip_ds6_nbr_ll_lookup(&two);
  ASSERT_NE(nbr, nullptr);
  rpl_ipv6_neighbor_callback(nbr);
  EXPECT_EQ(parent(2)->rank, RPL_INFINITE_RANK);
}

// The neighbour table full of the given kinds of neighbours; what the policy
// offers for eviction.
class Policy : public Upkeep {
 protected:
  // Node 1 joined below node 2; neighbours 3.. fill the rest of the table.
  void fill(unsigned children, const std::vector<rpl_rank_t> &parent_ranks, unsigned others) {
    // Ids are handed out in order: node 2 from join(), then parents, children and others. With one
    // parent, one child and two others these are 3, 4, 5 and 6, so tests can compute who sits
    // where. A child is a neighbour that is the next hop of a route.
    join();
    uint16_t id = 3;
    for(rpl_rank_t rank : parent_ranks) {
      set_link(id, 128, true);
      hear_dio(id++, root_dio(rank));
    }
    for(unsigned i = 0; i < children; i++) {
      add_neighbour(id);
      route(static_cast<uint16_t>(100 + id), id, 1800);
      id++;
    }
    for(unsigned i = 0; i < others; i++) {
      add_neighbour(id++);
    }
    ASSERT_EQ(static_cast<unsigned>(qip_ds6_nbr_num()), NBR_TABLE_MAX_NEIGHBORS) << "table full";
  }
  // Zero stands for no neighbour offered, which is unambiguous because the ids in use start above
  // it.
  static uint16_t id_of(const linkaddr_t *l) {
    return l == nullptr ? 0 : static_cast<uint16_t>(l->u8[6] << 8 | l->u8[7]);
  }
  static uint16_t removable(nbr_table_reason_t reason, rpl_rank_t dio_rank = 256) {
    rpl_dio_t dio = root_dio(dio_rank);
    // The type behind the void pointer depends on the reason: the received DIO for RPL_DIO, the
    // instance otherwise.
    return id_of(rpl_nbr_policy_find_removable(
        reason, reason == NBR_TABLE_REASON_RPL_DIO ? static_cast<void *>(&dio)
                                                   : static_cast<void *>(instance())));
  }
};

const unsigned kRest = NBR_TABLE_MAX_NEIGHBORS - 1;  // beside the preferred parent

TEST_F(Policy, ANeighbourThatIsNeitherParentNorChildGoesFirst) {
  fill(1, std::vector<rpl_rank_t>(kRest - 3, 384), 2);
  // The last such neighbour in the table: 2 preferred, then parents, the child, the others.
  const uint16_t last = static_cast<uint16_t>(2 + kRest);
  // Rank 1000 is worse than that of the parents here, but no rank has to be beaten while an idle
  // neighbour can go.
  EXPECT_EQ(removable(NBR_TABLE_REASON_RPL_DIO, 1000), last);
  EXPECT_EQ(removable(NBR_TABLE_REASON_RPL_DIS), last);
  EXPECT_EQ(removable(NBR_TABLE_REASON_RPL_DAO), last);
  EXPECT_EQ(removable(NBR_TABLE_REASON_ROUTE), 0) << "only RPL's reasons";
}

TEST_F(Policy, ANewParentMustBeClearlyBetterThanTheWorstOne) {
  // Parents of rank 320 (448 through them) and one of 321 (449).
  std::vector<rpl_rank_t> ranks(kRest, 320);
  ranks.back() = 321;
  fill(0, ranks, 0);
  // The link cost of 128 set by fill() is part of the comparison: 321 + 128 = 449 exceeds 256 +
  // 192 = 448, so the last parent is offered. Equality is not enough.
  EXPECT_EQ(removable(NBR_TABLE_REASON_RPL_DIO, 256), static_cast<uint16_t>(2 + kRest));
  parent(static_cast<uint16_t>(2 + kRest))->rank = 320;
  EXPECT_EQ(removable(NBR_TABLE_REASON_RPL_DIO, 256), 0) << "448 is not worse than 256 + 192";
}

TEST_F(Policy, ThePreferredParentAndChildrenAreNeverOffered) {
  fill(kRest, {}, 0);
  EXPECT_EQ(removable(NBR_TABLE_REASON_RPL_DIO, 128), 0);
  EXPECT_EQ(removable(NBR_TABLE_REASON_RPL_DIS), 0);
}

TEST_F(Policy, ChildrenAreLimitedBelowTheRoot) {
  fill(RPL_MAX_CHILDREN, {}, kRest - RPL_MAX_CHILDREN);
  // Idle neighbours fill the rest of the table, and with a single child they would be offered. At
  // RPL_MAX_CHILDREN a DIS or DAO, which could bring a further child, gets no slot.
  EXPECT_EQ(removable(NBR_TABLE_REASON_RPL_DIS), 0);
  EXPECT_EQ(removable(NBR_TABLE_REASON_RPL_DAO), 0);
}

TEST_F(Policy, AUnicastDisFromANewNeighbourIsNotAnsweredWhenChildrenFillTheTable) {
  fill(RPL_MAX_CHILDREN, {}, kRest - RPL_MAX_CHILDREN);
  // Drops what building the table sent, so a DIO found below could only be the answer to node 50.
  take();
  receive_rpl(50, lladdr_ip(1), RPL_CODE_DIS, {0, 0});
  EXPECT_TRUE(take_rpl(RPL_CODE_DIO).empty());
  const qip_ipaddr_t fifty = lladdr_ip(50);
  EXPECT_EQ(qip_ds6_nbr_lookup(&fifty), nullptr);
}

}  // namespace

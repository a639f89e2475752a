// The route table on the neighbour table, and the default routers.
#include "core/net/ipv6/qip-ds6-route.h"

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "doubles/rpl/rpl_double.h"
#include "qip_test_support.h"

using namespace qiptest;

namespace {

const qip_ipaddr_t kA = lladdr_ip(2);
const qip_ipaddr_t kB = lladdr_ip(3);

// Routes need a next hop that is already in the neighbour cache, so both kA and kB are entered
// before any test adds one.
class RouteTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    add_neighbor(2);
    add_neighbor(3);
  }
  static qip_ds6_route_t *add(const char *prefix, uint8_t len, const qip_ipaddr_t &via) {
    const qip_ipaddr_t p = addr(prefix);
    return qip_ds6_route_add(&p, len, &via);
  }
  static qip_ds6_route_t *lookup(const char *dst) {
    const qip_ipaddr_t d = addr(dst);
    return qip_ds6_route_lookup(&d);
  }
};

TEST_F(RouteTest, LongestPrefixWins) {
  // In this order: adding the /128 via another hop would replace the /64.
  qip_ds6_route_t *host = add("2001:db8::5", 128, kB);
  qip_ds6_route_t *net = add("2001:db8::", 64, kA);
  ASSERT_NE(net, nullptr);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(lookup("2001:db8::5"), host);
  // ::6 is covered by the /64 only, and the address in 2001:db9 by neither route.
  EXPECT_EQ(lookup("2001:db8::6"), net);
  EXPECT_EQ(lookup("2001:db9::6"), nullptr);
  EXPECT_TRUE(qip_ipaddr_cmp(qip_ds6_route_nexthop(host), &kB));
  EXPECT_EQ(qip_ds6_route_nexthop(nullptr), nullptr);
}

// New routes go to the head of the list, and a successful lookup moves its route there too.
// Anything that walks the list with qip_ds6_route_next() must therefore not look up routes on the
// way.
TEST_F(RouteTest, LookupMovesTheRouteToTheHead) {
  qip_ds6_route_t *first = add("2001:db8::1", 128, kA);
  qip_ds6_route_t *second = add("2001:db8::2", 128, kA);
  EXPECT_EQ(qip_ds6_route_head(), second);
  EXPECT_EQ(qip_ds6_route_next(second), first);
  EXPECT_EQ(lookup("2001:db8::1"), first);
  EXPECT_EQ(qip_ds6_route_head(), first);
  EXPECT_EQ(qip_ds6_route_next(first), second);
  EXPECT_EQ(qip_ds6_route_next(second), nullptr);
  EXPECT_EQ(qip_ds6_route_next(nullptr), nullptr);
}

TEST_F(RouteTest, AddingTheSameRouteKeepsItAndAnotherHopReplacesIt) {
  qip_ds6_route_t *r = add("2001:db8::5", 128, kA);
  ASSERT_NE(r, nullptr);
  // A marker value: it survives when the same route is added again, which shows that the record
  // was kept and not rebuilt.
  r->state.lifetime = 77;
  EXPECT_EQ(add("2001:db8::5", 128, kA), r);
  EXPECT_EQ(r->state.lifetime, 77u);
  qip_ds6_route_t *via_b = add("2001:db8::5", 128, kB);
  ASSERT_NE(via_b, nullptr);
  // The route through the other hop starts from a fresh state, without the marker.
  EXPECT_EQ(via_b->state.lifetime, 0u);
  EXPECT_EQ(qip_ds6_route_num_routes(), 1);
  EXPECT_TRUE(qip_ipaddr_cmp(qip_ds6_route_nexthop(via_b), &kB));
  // Neighbour A carries no route any more.
  EXPECT_FALSE(qip_ds6_route_is_nexthop(&kA));
  EXPECT_TRUE(qip_ds6_route_is_nexthop(&kB));
}

// The new host address is already covered by the /64 through B. Since the next hops differ, the
// covering route is removed, and ::8, which only the /64 matched, no longer has a route.
TEST_F(RouteTest, AHostRouteUnderAnotherHopsPrefixReplacesThePrefix) {
  ASSERT_NE(add("2001:db8::", 64, kB), nullptr);
  ASSERT_NE(add("2001:db8::7", 128, kA), nullptr);
  EXPECT_EQ(qip_ds6_route_num_routes(), 1);
  EXPECT_EQ(lookup("2001:db8::8"), nullptr);
}

TEST_F(RouteTest, NextHopMustBeACachedNeighbour) {
  EXPECT_EQ(add("2001:db8::5", 128, lladdr_ip(9)), nullptr);
  EXPECT_EQ(qip_ds6_route_num_routes(), 0);
}

TEST_F(RouteTest, TableIsBounded) {
  // Host routes alternate between the two neighbours, so the limit that is reached is that of the
  // whole table.
  for(int i = 0; i < QIP_DS6_ROUTE_NB; i++) {
    qip_ipaddr_t p = addr("2001:db8::");
    p.u8[15] = static_cast<uint8_t>(i + 1);
    ASSERT_NE(qip_ds6_route_add(&p, 128, i % 2 ? &kA : &kB), nullptr) << i;
  }
  EXPECT_EQ(add("2001:db8::ff", 128, kA), nullptr);
  EXPECT_EQ(qip_ds6_route_num_routes(), QIP_DS6_ROUTE_NB);
}

// A next hop stays locked in the neighbour table while any route uses it. Two routes share A, so
// removing the first must leave it in use and only removing the second may free it for eviction.
TEST_F(RouteTest, RouteLocksItsNextHopUntilTheLastRouteGoes) {
  qip_ds6_route_t *r1 = add("2001:db8::1", 128, kA);
  qip_ds6_route_t *r2 = add("2001:db8::2", 128, kA);
  // Fill the neighbour table; the policy names an unknown address, so the
  // least-used unlocked neighbour makes room.
  for(uint16_t id = 4; id < 2 + NBR_TABLE_MAX_NEIGHBORS; id++) {
    add_neighbor(id);
  }
  static const linkaddr_t unknown = ll(250);
  rpl_double::state().removable = &unknown;
  const qip_lladdr_t extra = qll(200);
  const qip_ipaddr_t extra_ip = lladdr_ip(200);
  // r2 still goes through A, which therefore remains a next hop.
  qip_ds6_route_rm(r1);
  EXPECT_TRUE(qip_ds6_route_is_nexthop(&kA));
  qip_ds6_route_rm(r2);
  EXPECT_FALSE(qip_ds6_route_is_nexthop(&kA));
  EXPECT_EQ(qip_ds6_route_num_routes(), 0);
  // Removing a null route is accepted and does nothing.
  qip_ds6_route_rm(nullptr);
  // Now A, the oldest neighbour, is unlocked and is the one evicted.
  EXPECT_NE(qip_ds6_nbr_add(&extra_ip, &extra, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr),
            nullptr);
  // A was evicted to make room while B, equally free of routes but added later, stayed.
  EXPECT_EQ(qip_ds6_nbr_lookup(&kA), nullptr);
  EXPECT_NE(qip_ds6_nbr_lookup(&kB), nullptr);
}

TEST_F(RouteTest, LockedNextHopIsNotEvictedByTheLeastUsedRule) {
  // Every neighbour carries a route: all are locked.
  for(uint16_t id = 4; id < 2 + NBR_TABLE_MAX_NEIGHBORS; id++) {
    // Together with 2 and 3 from SetUp, ids up to NBR_TABLE_MAX_NEIGHBORS + 1 fill the table
    // exactly.
    add_neighbor(id);
  }
  for(uint16_t id = 2; id < 2 + NBR_TABLE_MAX_NEIGHBORS; id++) {
    qip_ipaddr_t p = addr("2001:db8::");
    p.u8[15] = static_cast<uint8_t>(id);
    const qip_ipaddr_t via = lladdr_ip(id);
    ASSERT_NE(qip_ds6_route_add(&p, 128, &via), nullptr);
  }
  static linkaddr_t unknown = ll(250);  // a policy answer with no key
  rpl_double::state().removable = &unknown;
  const qip_lladdr_t extra = qll(200);
  const qip_ipaddr_t extra_ip = lladdr_ip(200);
  // With every entry locked and no usable answer from the policy, the new neighbour is refused.
  EXPECT_EQ(qip_ds6_nbr_add(&extra_ip, &extra, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr),
            nullptr);
}

// An address named by the policy is evicted even when locked, so its routes have to go with it;
// otherwise they would refer to a neighbour that no longer exists. Of the four routes only the one
// through B is left.
TEST_F(RouteTest, EvictingANextHopRemovesAllItsRoutes) {
  add("2001:db8::1", 128, kA);
  add("2001:db8::2", 128, kA);
  add("2001:db8::3", 128, kA);
  add("2001:db8::4", 128, kB);
  for(uint16_t id = 4; id < 2 + NBR_TABLE_MAX_NEIGHBORS; id++) {
    add_neighbor(id);
  }
  // The policy names neighbour A even though it is locked.
  static const linkaddr_t a = ll(2);
  rpl_double::state().removable = &a;
  const qip_lladdr_t extra = qll(200);
  const qip_ipaddr_t extra_ip = lladdr_ip(200);
  ASSERT_NE(qip_ds6_nbr_add(&extra_ip, &extra, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr),
            nullptr);
  EXPECT_EQ(qip_ds6_route_num_routes(), 1);
  EXPECT_EQ(lookup("2001:db8::1"), nullptr);
  EXPECT_NE(lookup("2001:db8::4"), nullptr);
}

class DefrtTest : public RouteTest {};

TEST_F(DefrtTest, ChoiceFavoursTheNewestCachedRouter) {
  const qip_ipaddr_t uncached = lladdr_ip(9);
  ASSERT_NE(qip_ds6_defrt_add(&kA, 0), nullptr);      // older, cached
  ASSERT_NE(qip_ds6_defrt_add(&uncached, 0), nullptr);  // newer, not cached
  // Being in the neighbour cache counts for more than being newer.
  EXPECT_TRUE(qip_ipaddr_cmp(qip_ds6_defrt_choose(), &kA));
  // Drops only the neighbour entry; A remains in the router list.
  qip_ds6_nbr_rm(qip_ds6_nbr_lookup(&kA));
  // Neither cached: the oldest one.
  EXPECT_TRUE(qip_ipaddr_cmp(qip_ds6_defrt_choose(), &kA));
  // B is cached and would be preferred, but the list already holds its two entries.
  EXPECT_EQ(qip_ds6_defrt_add(&kB, 0), nullptr);  // a third is refused
  qip_ds6_defrt_rm(qip_ds6_defrt_lookup(&kA));
  qip_ds6_defrt_rm(qip_ds6_defrt_lookup(&uncached));
  qip_ds6_defrt_rm(nullptr);
  EXPECT_EQ(qip_ds6_defrt_choose(), nullptr);
}

// A lifetime of 0 stands for one that never ends. Adding a known router again changes its lifetime
// in the same entry, so the pointer and its place in the list stay as they were.
TEST_F(DefrtTest, ReAddingRestartsTheLifetimeInPlaceAndAgeingRemoves) {
  qip_ds6_defrt_t *a = qip_ds6_defrt_add(&kA, 0);
  qip_ds6_defrt_t *b = qip_ds6_defrt_add(&kB, 5);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(a->isinfinite);
  EXPECT_FALSE(b->isinfinite);
  EXPECT_EQ(qip_ds6_defrt_add(&kA, 10), a);
  EXPECT_FALSE(a->isinfinite);
  // The list is newest first: b, then a, whatever was re-added.
  EXPECT_TRUE(qip_ipaddr_cmp(qip_ds6_defrt_choose(), &kB));
  // No lifetime has run out yet, so this pass must keep the routers.
  qip_ds6_defrt_periodic();
  EXPECT_EQ(qip_ds6_defrt_lookup(&kB), b);
  // Expire both timers.
  a->lifetime.start -= 20;
  // Moving the start back by 20 exceeds both lifetimes, 10 and 5, without waiting; a single pass
  // then has to remove both entries.
  b->lifetime.start -= 20;
  qip_ds6_defrt_periodic();
  EXPECT_EQ(qip_ds6_defrt_lookup(&kA), nullptr);
  EXPECT_EQ(qip_ds6_defrt_lookup(&kB), nullptr);
}

}  // namespace

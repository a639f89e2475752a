// The records of the evaluation applications for a table of node states, in
// the style of the build: this file is built once in the current style and
// once with EVAL_LEGACY_LOG, and each case names the lines of both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/sys/build-options.h"
#include "examples/ipv6/rpl-print-topo/rpl-eval.h"
#include "rpl_fixture.h"

namespace {

using namespace rpltest;
using qiptest::addr;
using qiptest::lladdr_ip;
using Lines = std::vector<std::string>;

class Records;

// One row of the table: setup brings the node into a state, print writes the records, and the
// lines are compared with the list for the build's style. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct Case {
  const char *name;
  void (*setup)(Records &node);
  void (*print)();
  Lines current;
  Lines legacy;
};

// The setup functions stand outside the class, so the helpers they call are public. A failed
// ASSERT in a helper ends that helper only; the rest of the setup and the test still run.
class Records : public RplTest, public testing::WithParamInterface<Case> {
 public:
  void neighbor(uint16_t id, uint8_t isrouter = 0) {
    const qip_ipaddr_t ip = lladdr_ip(id);
    const qip_lladdr_t ll = qiptest::qll(id);
    qip_ds6_nbr_t *nbr =
        qip_ds6_nbr_add(&ip, &ll, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr);
    ASSERT_NE(nbr, nullptr);
    // The cache never sets the flag itself.
    nbr->isrouter = isrouter;
  }
  static void forget_neighbor(uint16_t id) {
    const qip_ipaddr_t ip = lladdr_ip(id);
    ASSERT_EQ(qip_ds6_nbr_rm(qip_ds6_nbr_lookup(&ip)), 1);
  }
  // Returns the entry so that a case can change its lifetime afterwards.
  static qip_ds6_defrt_t *default_router(uint16_t id, unsigned long lifetime) {
    const qip_ipaddr_t ip = lladdr_ip(id);
    return qip_ds6_defrt_add(&ip, lifetime);
  }
  // Adds a host route (128 bits) and writes its state fields directly, so no routing message is
  // needed to get a given lifetime and sequence numbers. The records print them in the order
  // lifetime, out, in.
  static void route(const char *dest, uint16_t via, uint32_t lifetime, uint8_t out, uint8_t in) {
    const qip_ipaddr_t d = addr(dest);
    const qip_ipaddr_t nexthop = lladdr_ip(via);
    qip_ds6_route_t *r = qip_ds6_route_add(&d, 128, &nexthop);
    ASSERT_NE(r, nullptr);
    r->state.lifetime = lifetime;
    r->state.dao_seqno_out = out;
    r->state.dao_seqno_in = in;
  }
  // Joins node 2's DAG (rank 128) over a fresh link of ETX 1.0; node 3
  // (rank 512) is a second parent without link statistics, so with no
  // known link metric (0xFFFF) nor rank through it.
  void join_with_two_parents() {
    // The link is set before the DIO is heard, so node 2 has its metric when it becomes a parent.
    // Its rank of 128 plus the metric of 128 gives the 256 seen in the DAG line and as the rank
    // through node 2.
    set_link(2, 128, true);
    hear_dio(2, root_dio(128));
    hear_dio(3, root_dio(512));
  }
  void root() { become_root(); }
  void clock(double seconds) { advance(seconds); }
};

// For cases that need no state: the test calls setup without a null check, so each row must name a
// function.
void nothing(Records &) {}

// Filled in by the application's own function during static initialization, before any fixture is
// set up; the expected lines spell it fd00::ff:fe00:1.
const qip_ipaddr_t server = [] {
  qip_ipaddr_t a;
  rpl_eval_set_server_address(&a);
  return a;
}();
const qip_ipaddr_t source = addr("fd00::2");

// Neither array ends in a NUL, so the cases pass the length by sizeof: 2 here, 5 for the next one,
// whose text record stops at the NUL in the middle.
const uint8_t seventeen[] = {'1', '7'};
const uint8_t with_nul[] = {'a', 'b', 0, 'c', 'd'};

// The lambdas capture nothing, as they must to convert to the plain function pointers of Case. The
// current style writes whole addresses between semicolons, the legacy style short decimal node
// numbers between commas.
const Case cases[] = {
    {"NoNeighboursRoutesOrDag", nothing, rpl_eval_print_status, {"DEFAULT;0;0;0"},
     {"ROUTE,default,0"}},
    {"Neighbours",
     [](Records &n) {
       n.neighbor(2, 1);
       // 300 is 0x12c: the current line shows fe80::12c, the legacy line only the low byte, 0x2c =
       // 44.
       n.neighbor(300);
     },
     rpl_eval_print_neighbors, {"NEIGHBOR;fe80::2;1;1", "NEIGHBOR;fe80::12c;0;1"},
     {"NEIGHBOR,2,1,1", "NEIGHBOR,44,0,1"}},
    {"DefaultRouterWithItsLifetime",
     [](Records &n) {
       n.neighbor(2);
       Records::default_router(2, 600);
     },
     rpl_eval_print_routes, {"DEFAULT;fe80::2;600;0"}, {"ROUTE,default,2,600,0"}},
    {"DefaultRouterPastItsLifetimeShowsTheWrappedTime",
     [](Records &n) {
       // The expected 4294967293 is 2^32 - 3: a lifetime of 600 s less the 603 s gone by, shown as
       // an unsigned 32-bit number.
       n.neighbor(2);
       n.clock(20);
       // Ran out 3 s ago; the route table's own check has not removed it yet.
       Records::default_router(2, 600)->lifetime.start -= 603;
     },
     rpl_eval_print_routes, {"DEFAULT;fe80::2;4294967293;0"},
     {"ROUTE,default,2,4294967293,0"}},
    {"Routes",
     [](Records &n) {
       // Node 3 is the next hop of both routes, so it enters the neighbour cache first.
       n.neighbor(3);
       Records::route("fd00::5", 3, 1800, 241, 240);
       // The largest lifetime prints as the plain number 4294967295, and the legacy line gives the
       // destination's last byte, 0x10, as 16.
       Records::route("fd00::10", 3, 0xFFFFFFFF, 7, 0);
     },
     rpl_eval_print_routes,
     // The table lists the newest route first.
     {"DEFAULT;0;0;0", "ROUTE;fd00::10;fe80::3;4294967295;7;0",
      "ROUTE;fd00::5;fe80::3;1800;241;240"},
     {"ROUTE,default,0", "ROUTE,16,03,4294967295,7,0", "ROUTE,05,03,1800,241,240"}},
    {"RouteWhoseNextHopLeftTheNeighbourCache",
     [](Records &n) {
       n.neighbor(3);
       Records::route("fd00::5", 3, 60, 1, 2);
       // Removed only after the route is in place: the route stays in the table, and its next hop
       // prints as a null address, or 00 in the legacy line.
       Records::forget_neighbor(3);
     },
     rpl_eval_print_routes, {"DEFAULT;0;0;0", "ROUTE;fd00::5;(NULL IP addr);60;1;2"},
     {"ROUTE,default,0", "ROUTE,05,00,60,1,2"}},
    {"RootHasADagAndNoParents", [](Records &n) { n.root(); }, rpl_eval_rpl_print_neighbor_list,
     {"DAG;2;1;128;12;0"}, {"RPL,dag,2,1,128,12,0"}},
    {"OneParentOfTheDagIsPreferred", [](Records &n) { n.join_with_two_parents(); },
     rpl_eval_rpl_print_neighbor_list,
     // rank, link metric, rank through it, freshness, fresh, preferred,
     // last transmission.
     {"DAG;2;1;256;12;2", "PARENT;fe80::2;128;128;256;16;1;1;0",
      "PARENT;fe80::3;512;65535;65535;0;0;0;0"},
     {"RPL,dag,2,1,256,12,2", "RPL,parent,2,128,128,256,16,f,p,0",
      "RPL,parent,3,512,65535,65535,0, , ,0"}},
    {"ParentWhoseNeighbourEntryIsGone",
     [](Records &n) {
       n.join_with_two_parents();
       // The parent keeps its line but loses its address, and its rank reads 65535 where it was
       // 512; the last field of the DAG line drops from 2 to 1.
       Records::forget_neighbor(3);
     },
     rpl_eval_rpl_print_neighbor_list,
     {"DAG;2;1;256;12;1", "PARENT;fe80::2;128;128;256;16;1;1;0",
      "PARENT;(NULL IP addr);65535;65535;65535;0;0;0;0"},
     {"RPL,dag,2,1,256,12,1", "RPL,parent,2,128,128,256,16,f,p,0",
      "RPL,parent,0,65535,65535,65535,0, , ,0"}},
    {"StatusIsNeighboursThenRoutesThenDagAndParents",
     [](Records &n) { n.join_with_two_parents(); }, rpl_eval_print_status,
     // The default route of an infinite lifetime has no timer running.
     {"NEIGHBOR;fe80::2;0;1", "NEIGHBOR;fe80::3;0;1", "DEFAULT;fe80::2;0;1", "DAG;2;1;256;12;2",
      "PARENT;fe80::2;128;128;256;16;1;1;0", "PARENT;fe80::3;512;65535;65535;0;0;0;0"},
     {"NEIGHBOR,2,0,1", "NEIGHBOR,3,0,1", "ROUTE,default,2,0,1", "RPL,dag,2,1,256,12,2",
      "RPL,parent,2,128,128,256,16,f,p,0", "RPL,parent,3,512,65535,65535,0, , ,0"}},
    {"OwnAddressesInSlotOrder",
     [](Records &) {
       rpl_eval_set_global_address();
       qip_ipaddr_t a;
       rpl_eval_set_server_address(&a);
       // Added last yet expected first: the list follows the slots, not the order of adding.
       qip_ds6_addr_add(&a, 0, ADDR_MANUAL);
     },
     rpl_eval_print_local_addresses, {"ADDR;fd00::ff:fe00:1", "ADDR;fd00::1", "ADDR;fe80::1"},
     {"ADDR,", "ADDR,", "ADDR,"}},
    {"DeprecatedAddressIsLeftOut",
     [](Records &) {
       // Must come first: it creates fd00::1, which the lookup below uses without a null check.
       rpl_eval_set_global_address();
       const qip_ipaddr_t a = addr("fd00::1");
       qip_ds6_addr_lookup(&a)->state = ADDR_DEPRECATED;
     },
     rpl_eval_print_local_addresses, {"ADDR;fe80::1"}, {"ADDR,"}},
    {"DatagramSent", nothing, [] { rpl_eval_print_datagram_sent(&server, 1); },
     {"DATA;send;fd00::ff:fe00:1;1"}, {"DATA,send,1,1'"}},
    {"DatagramSentAfterTheSequenceWrapped", nothing,
     [] { rpl_eval_print_datagram_sent(&server, 0); }, {"DATA;send;fd00::ff:fe00:1;0"},
     {"DATA,send,1,0'"}},
    {"DatagramReceived", nothing,
     [] { rpl_eval_print_datagram_received(&source, seventeen, sizeof seventeen, 3); },
     {"DATA;recv;fd00::2;17"}, {"DATA,recv,3"}},
    {"DatagramWithANulByteShowsTheTextBeforeIt", nothing,
     [] { rpl_eval_print_datagram_received(&source, with_nul, sizeof with_nul, 1); },
     {"DATA;recv;fd00::2;ab"}, {"DATA,recv,1"}},
    {"EmptyDatagram", nothing, [] { rpl_eval_print_datagram_received(&source, nullptr, 0, 9); },
     {"DATA;recv;fd00::2;"}, {"DATA,recv,9"}},
};

// Setup runs outside printed(), so only the lines of the print function are compared. A build
// checks one of the two lists, so a changed record needs a run in both styles.
TEST_P(Records, PrintsTheLinesOfItsStyle) {
  GetParam().setup(*this);
  const Lines lines = printed(GetParam().print);
  EXPECT_EQ(lines, eval_legacy_log ? GetParam().legacy : GetParam().current);
}

INSTANTIATE_TEST_SUITE_P(NodeStates, Records, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// Kept out of the table because it also checks the address entry after printing. A TEST_F has no
// parameter, so GetParam must not be called here.
TEST_F(Records, TentativeAddressIsPrintedAndBecomesPreferred) {
  rpl_eval_set_global_address();
  const qip_ipaddr_t a = addr("fd00::1");
  qip_ds6_addr_t *entry = qip_ds6_addr_lookup(&a);
  // Forced by hand, so that the state is known to be tentative just before the print.
  entry->state = ADDR_TENTATIVE;
  const Lines lines = printed(rpl_eval_print_local_addresses);
  const Lines expected =
      eval_legacy_log ? Lines{"ADDR,", "ADDR,"} : Lines{"ADDR;fd00::1", "ADDR;fe80::1"};
  EXPECT_EQ(lines, expected);
  // Printing has a side effect: nothing else runs between the two states, so the print function
  // itself made the address preferred.
  EXPECT_EQ(entry->state, ADDR_PREFERRED);
}

}  // namespace

// DAG management driven by DIOs: joining, parent choice, second DAGs,
// versions and repairs, prefixes and the root.
#include <gtest/gtest.h>

#include <functional>

#include "core/net/ipv6/qip-ds6.h"
#include "core/net/rpl/rpl-codec.h"
#include "rpl_fixture.h"

namespace {

using namespace rpltest;
using qiptest::lladdr_ip;

// Decodes with the real codec. A message that does not decode is recorded with EXPECT, because
// ASSERT needs a void function; the caller then goes on with whatever the decoder left in the
// zeroed struct.
rpl_dao_t dao_of(const Sent &s) {
  // The span refers to this buffer, so the bytes need a named local that outlives the decode call.
  const Bytes b = body(s);
  rpl_dao_t dao{};
  EXPECT_EQ(rpl_dao_decode(std::span<const uint8_t>(b.data(), b.size()), &dao),
            rpl_decode_result::ok);
  return dao;
}

class Dag : public RplTest {
 protected:
  // Joins the DAG of node 2's DIO over a perfect, fresh link.
  void join() {
    // The link estimate has to be in place before the DIO, because the parent is chosen while
    // hear_dio runs.
    set_link(2, 128, true);
    hear_dio(2, root_dio(128));
    ASSERT_NE(rpl_get_any_dag(), nullptr);
  }
  // Joined, and a second DAG (fd00::3) heard from node 3 at rank 512.
  rpl_dag_t *join_with_second_dag() {
    // The first DAG takes slot 0, so the second lands in slot 1. Through node 3 it would give rank
    // 512 + 128 = 640 against 256 in the first, so the node does not move to it.
    join();
    rpl_dio_t other = root_dio(512);
    other.dag_id = global(3);
    set_link(3, 128, true);
    hear_dio(3, other);
    return &instance()->dag_table[1];
  }
};

TEST_F(Dag, JoiningTakesTheSenderAsPreferredParentAddressAndDefaultRoute) {
  join();
  rpl_dag_t *dag = rpl_get_any_dag();
  EXPECT_EQ(rpl_get_default_instance(), dag->instance);
  EXPECT_EQ(dag->preferred_parent, parent(2));
  EXPECT_EQ(dag->rank, 256);  // 128 + ETX 1.0
  EXPECT_EQ(dag->version, 240);
  EXPECT_EQ(dag->instance->dio_intcurrent, 12);  // trickle started at the minimum
  EXPECT_EQ(dag->instance->dtsn_out, 240);
  const qip_ipaddr_t me = global(1);
  EXPECT_NE(qip_ds6_addr_lookup(&me), nullptr) << "address from the prefix";
  const qip_ipaddr_t router = lladdr_ip(2);
  ASSERT_NE(dag->instance->def_route, nullptr);
  EXPECT_EQ(qip_ds6_defrt_lookup(&router), dag->instance->def_route);

  // A DAO for our address goes to the parent 2 to 6 s later.
  advance(1.9);
  EXPECT_TRUE(take_rpl(RPL_CODE_DAO).empty());
  advance(4.2);
  const auto daos = take_rpl(RPL_CODE_DAO);
  ASSERT_EQ(daos.size(), 1u);
  const linkaddr_t two = qiptest::ll(2);
  EXPECT_TRUE(linkaddr_cmp(&daos[0].to, &two));
  const qip_ipaddr_t to_addr = dst(daos[0]);
  EXPECT_TRUE(qip_ipaddr_cmp(&to_addr, &router));
  const rpl_dao_t dao = dao_of(daos[0]);
  EXPECT_TRUE(qip_ipaddr_cmp(&dao.prefix, &me));
  // Counted in the lifetime units announced by the DIO, not in seconds.
  EXPECT_EQ(dao.lifetime, 30);
  EXPECT_TRUE(qip_ipaddr_cmp(&dao.dag_id, &dag->dag_id));
}

TEST_F(Dag, ADioOfAnotherModeOfOperationChangesNothing) {
  rpl_dio_t dio = root_dio(128);
  dio.mop = RPL_MOP_NON_STORING;
  hear_dio(2, dio);
  EXPECT_EQ(instance(), nullptr);
  EXPECT_EQ(parent(2), nullptr);
}

TEST_F(Dag, ARankBelowTheRootsIsIgnoredAndNeverChosen) {
  join();
  set_link(3, 128, true);
  // The root rank is 128, so 64 claims to be above the root, which no node in the DAG can be.
  hear_dio(3, root_dio(64));
  EXPECT_EQ(parent(3), nullptr) << "DIO below the root rank";

  // A parent that later claims less than the root rank is passed over.
  hear_dio(3, root_dio(384));
  ASSERT_NE(parent(3), nullptr);
  // Written straight into the entry, since a DIO with this rank is refused as shown above. 64 +
  // 128 = 192 would beat the 256 through node 2, so the root rank check alone keeps node 2
  // preferred.
  parent(3)->rank = 64;
  // The flag marks the entry for the periodic recalculation, which the 1.1 s step below lets run.
  parent(3)->flags |= RPL_PARENT_FLAG_UPDATED;
  advance(1.1);
  EXPECT_EQ(rpl_get_any_dag()->preferred_parent, parent(2));
}

TEST_F(Dag, ACheaperParentBeyondTheThresholdTakesOver) {
  set_link(2, 256, true);
  hear_dio(2, root_dio(128));  // rank 384 through 2
  rpl_dag_t *dag = rpl_get_any_dag();
  ASSERT_EQ(dag->rank, 384);
  // Lets the DAO scheduled on joining go out, so that the counts below see just the messages
  // caused by the switch.
  advance(7);
  take();
  const uint8_t dtsn = dag->instance->dtsn_out;

  set_link(3, 128, true);
  hear_dio(3, root_dio(128));  // cost 256: 128 better
  EXPECT_EQ(dag->preferred_parent, parent(3));
  EXPECT_EQ(dag->rank, 256);
  EXPECT_EQ(rpl_stats.parent_switch, 1);
  // The sum is an int, so the cast makes the expected value wrap from 255 to 0 as the 8-bit
  // counter does.
  EXPECT_EQ(dag->instance->dtsn_out, static_cast<uint8_t>(dtsn + 1)) << "children refresh";
  const qip_ipaddr_t router = lladdr_ip(3);
  EXPECT_EQ(qip_ds6_defrt_lookup(&router), dag->instance->def_route);
  // The old parent hears a No-Path DAO at once; the new one a DAO soon.
  auto daos = take_rpl(RPL_CODE_DAO);
  ASSERT_EQ(daos.size(), 1u);
  const qip_ipaddr_t old_parent = lladdr_ip(2);
  const qip_ipaddr_t to = dst(daos[0]);
  EXPECT_TRUE(qip_ipaddr_cmp(&to, &old_parent));
  EXPECT_EQ(dao_of(daos[0]).lifetime, 0);
  advance(6.1);
  daos = take_rpl(RPL_CODE_DAO);
  ASSERT_EQ(daos.size(), 1u);
  const qip_ipaddr_t to_new = dst(daos[0]);
  EXPECT_TRUE(qip_ipaddr_cmp(&to_new, &router));

  // A path 90 cheaper is within the threshold: no switch back; 96 cheaper is not.
  set_link(2, 38, true);
  hear_dio(2, root_dio(128));
  EXPECT_EQ(dag->preferred_parent, parent(3));
  set_link(2, 32, true);
  hear_dio(2, root_dio(128));
  EXPECT_EQ(dag->preferred_parent, parent(2));
}

TEST_F(Dag, AStaleBestParentIsProbedWhileAFreshOneIsPreferred) {
  set_link(3, 128, true);
  // Heard first, so that a fresh parent is already there to keep: it costs 256 + 128 = 384, while
  // node 2 would cost 128 + 128 = 256.
  hear_dio(3, root_dio(256));
  set_link(2, 128, false);  // better, but its estimate is stale
  hear_dio(2, root_dio(128));
  rpl_dag_t *dag = rpl_get_any_dag();
  EXPECT_EQ(dag->preferred_parent, parent(3));
  EXPECT_EQ(dag->instance->urgent_probing_target, parent(2));
  take();
  // Within 10 s of the last choice (the recalculation a second later is one).
  advance(11.1);
  const auto dios = take_rpl(RPL_CODE_DIO);
  const qip_ipaddr_t stale = lladdr_ip(2);
  bool probed = false;
  for(const auto &d : dios) {
    const qip_ipaddr_t to_addr = dst(d);
    // Accumulated over the whole list, because multicast DIOs from the trickle timer may sit among
    // the probes.
    probed = probed || qip_ipaddr_cmp(&to_addr, &stale);
  }
  EXPECT_TRUE(probed) << "a unicast DIO to the stale parent";
  EXPECT_EQ(dag->instance->urgent_probing_target, nullptr);
}

TEST_F(Dag, LosingTheLastUsableParentRepairsLocally) {
  join();
  rpl_dag_t *dag = rpl_get_any_dag();
  advance(7);
  take();
  set_link(2, 1100, true);  // beyond the usable link metric
  const linkaddr_t two = qiptest::ll(2);
  // Reports a transmission to node 2, so that RPL looks at the changed metric; the parent is then
  // dropped in the recalculation within the next second.
  rpl_link_neighbor_callback(&two, 0, 1);
  advance(1.1);
  EXPECT_EQ(rpl_stats.local_repairs, 1);
  EXPECT_EQ(dag->rank, RPL_INFINITE_RANK);
  EXPECT_EQ(dag->preferred_parent, nullptr);
  EXPECT_EQ(dag->instance->def_route, nullptr);
  // A local repair detaches the node but does not leave the DAG: the rank is infinite and the
  // parent and default route are gone, yet the DAG stays joined.
  EXPECT_TRUE(dag->joined);
  // The sub-DAG is told at the next trickle send point.
  advance(4.2);
  const auto dios = take_rpl(RPL_CODE_DIO);
  ASSERT_FALSE(dios.empty());
  EXPECT_EQ(qiptest::get16(body(dios.back()), 2), RPL_INFINITE_RANK);
}

TEST_F(Dag, ANewerVersionFromAParentIsAGlobalRepair) {
  join();
  set_link(3, 128, true);
  hear_dio(3, root_dio(256));
  rpl_dag_t *dag = rpl_get_any_dag();
  ASSERT_NE(parent(3), nullptr);
  rpl_dio_t newer = root_dio(256, 241);
  // Differs from the 12 of the first version, to show that the repair also takes over the
  // configuration in the new DIO.
  newer.dag_intmin = 10;
  hear_dio(3, newer);
  EXPECT_EQ(dag->version, 241);
  EXPECT_EQ(rpl_stats.global_repairs, 1);
  EXPECT_EQ(parent(2), nullptr) << "parents of the old version are gone";
  EXPECT_EQ(dag->preferred_parent, parent(3));
  EXPECT_EQ(dag->instance->dio_intmin, 10);
  // An older version from a parent is only answered with a DIO soon.
  hear_dio(2, root_dio(128, 240));
  EXPECT_EQ(parent(2), nullptr);
  EXPECT_EQ(dag->version, 241);
}

TEST_F(Dag, AGlobalRepairThroughTheOtherDagsParentTakesItOverCleanly) {
  rpl_dag_t *second = join_with_second_dag();
  ASSERT_EQ(second->preferred_parent, parent(3));
  // Node 3 announces a newer version of the first DAG.
  hear_dio(3, root_dio(256, 241));
  rpl_dag_t *first = &instance()->dag_table[0];
  ASSERT_NE(parent(3), nullptr);
  EXPECT_EQ(parent(3)->dag, first);
  EXPECT_EQ(first->preferred_parent, parent(3));
  EXPECT_EQ(second->preferred_parent, nullptr) << "no DAG names a parent of another";
}

TEST_F(Dag, ASecondDagMustShareTheInstancesConfiguration) {
  // Each entry changes one field and leaves the rest matching, so a refusal can be put down to
  // that field.
  const std::pair<const char *, std::function<void(rpl_dio_t &)>> changes[] = {
      {"objective", [](rpl_dio_t &d) { d.ocp = 0; }},
      {"max rank increase", [](rpl_dio_t &d) { d.dag_max_rankinc = 512; }},
      {"min hop rank increase", [](rpl_dio_t &d) { d.dag_min_hoprankinc = 256; }},
      {"doublings", [](rpl_dio_t &d) { d.dag_intdoubl = 4; }},
      {"interval minimum", [](rpl_dio_t &d) { d.dag_intmin = 10; }},
      {"redundancy", [](rpl_dio_t &d) { d.dag_redund = 0; }},
      {"lifetime", [](rpl_dio_t &d) { d.default_lifetime = 10; }},
      {"lifetime unit", [](rpl_dio_t &d) { d.lifetime_unit = 10; }},
  };
  join();
  uint16_t id = 3;
  // The eight cases use nodes 3 to 7 and then 3 to 5 again. Reuse works because a refused DIO
  // leaves no parent entry and slot 1 stays free.
  for(const auto &[what, change] : changes) {
    rpl_dio_t other = root_dio(256);
    other.dag_id = global(id);
    change(other);
    set_link(id, 128, true);
    hear_dio(id, other);
    EXPECT_EQ(parent(id), nullptr) << what;
    EXPECT_FALSE(instance()->dag_table[1].used) << what;
    id++;
    if(id == 8) {
      id = 3;
    }
  }
  // The control case: with the configuration untouched, the same kind of DIO is accepted. Node 3
  // has had its link since the first case. Its rank of 512 + 128 = 640 loses to 256, so the
  // current DAG does not change.
  rpl_dio_t same = root_dio(512);
  same.dag_id = global(3);
  hear_dio(3, same);
  EXPECT_TRUE(instance()->dag_table[1].used);
  ASSERT_NE(parent(3), nullptr);
  EXPECT_EQ(parent(3)->dag, &instance()->dag_table[1]);
  EXPECT_EQ(instance()->current_dag, &instance()->dag_table[0]) << "the better DAG stays";
}

TEST_F(Dag, AnUnjoinedDagThatExpiresTakesItsParentsWithIt) {
  rpl_dag_t *second = join_with_second_dag();
  ASSERT_TRUE(second->used);
  ASSERT_FALSE(second->joined);
  // Three times the longest trickle interval, in whole seconds: 2^(12 + 8) ms is 1048.576 s, and
  // three of those are 3145.7 s.
  EXPECT_EQ(second->lifetime, 3145u);
  // Cut short so that the countdown ends within the next two seconds. The joined DAG and its
  // parent, node 2, must survive the same timer.
  second->lifetime = 1;
  advance(2.1);
  EXPECT_FALSE(second->used);
  EXPECT_EQ(parent(3), nullptr);
  EXPECT_NE(parent(2), nullptr);
}

TEST_F(Dag, TheRootMovesPastANewerVersionOfItsOwnDag) {
  rpl_dag_t *dag = become_root();
  // Without this the interval would still be at 12, and the check for a trickle reset below would
  // prove nothing.
  advance(30);  // trickle above its minimum
  ASSERT_GT(dag->instance->dio_intcurrent, 12);
  rpl_dio_t dio = root_dio(256, 241);
  // root_dio names node 2's DAG; the message has to name our own to reach the root's handling.
  dio.dag_id = global(1);
  hear_dio(2, dio);
  // One past the version heard, not one past our own 240, so that the root's version is again the
  // newest.
  EXPECT_EQ(dag->version, 242);
  EXPECT_EQ(dag->instance->dio_intcurrent, 12);
  EXPECT_EQ(rpl_stats.global_repairs, 0);
  EXPECT_EQ(dag->rank, 128);
}

TEST_F(Dag, SettingTheRootAgainStartsANewVersion) {
  rpl_dag_t *dag = become_root();
  EXPECT_EQ(dag->version, 240);
  EXPECT_EQ(dag->rank, 128);
  EXPECT_EQ(dag->instance->dtsn_out, 240);
  const qip_ipaddr_t id = global(1);
  dag = rpl_set_root(RPL_DEFAULT_INSTANCE, &id);
  ASSERT_NE(dag, nullptr);
  EXPECT_EQ(dag->version, 241);
  // The counter is a lollipop: it starts at 240, and its circular part runs from 0 to 127, so the
  // version after 127 is 0.
  dag->version = 127;
  dag = rpl_set_root(RPL_DEFAULT_INSTANCE, &id);
  EXPECT_EQ(dag->version, 0);
  const qip_ipaddr_t other = global(9);
  // A different DAG ID is a new DAG, so its version starts from the initial value instead of
  // continuing.
  EXPECT_EQ(rpl_set_root(RPL_DEFAULT_INSTANCE, &other)->version, 240);
}

TEST_F(Dag, RootRepairStartsANewVersionOnlyAtTheRoot) {
  // Called before any instance exists, which must give 0 just like the call from a joined node
  // that is not the root.
  EXPECT_EQ(rpl_repair_root(RPL_DEFAULT_INSTANCE), 0);
  join();
  EXPECT_EQ(rpl_repair_root(RPL_DEFAULT_INSTANCE), 0) << "not the root";
  EXPECT_EQ(rpl_get_any_dag()->version, 240);
}

TEST_F(Dag, RootRepairIncrementsVersionAndDtsn) {
  rpl_dag_t *dag = become_root();
  const uint8_t dtsn = dag->instance->dtsn_out;
  EXPECT_EQ(rpl_repair_root(RPL_DEFAULT_INSTANCE), 1);
  EXPECT_EQ(dag->version, 241);
  EXPECT_EQ(dag->instance->dtsn_out, static_cast<uint8_t>(dtsn + 1));
  EXPECT_EQ(rpl_stats.root_repairs, 1);
}

TEST_F(Dag, PrefixesConfigureTheAddressAndLongOnesAreRefused) {
  rpl_dag_t *dag = become_root();
  const qip_ipaddr_t other = qiptest::addr("fd01::");
  ASSERT_EQ(rpl_set_prefix(dag, &other, 64), 1);
  const qip_ipaddr_t old_addr = global(1);
  qip_ipaddr_t new_addr = global(1);
  // Turns fd00:: into fd01:: and keeps the interface identifier, which is how the address under
  // the new prefix is formed.
  new_addr.u8[1] = 0x01;
  EXPECT_NE(qip_ds6_addr_lookup(&new_addr), nullptr);
  EXPECT_EQ(qip_ds6_addr_lookup(&old_addr), nullptr) << "the address of the old prefix goes";

  // An IPv6 prefix has at most 128 bits. The refusal must leave both the stored prefix and the
  // address made from it as they were.
  EXPECT_EQ(rpl_set_prefix(dag, &other, 129), 0);
  EXPECT_EQ(dag->prefix_info.length, 64);
  EXPECT_NE(qip_ds6_addr_lookup(&new_addr), nullptr);
}

}  // namespace

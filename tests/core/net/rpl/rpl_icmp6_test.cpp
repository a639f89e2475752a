// RPL control messages through the IPv6 stack: what a node sends, and what
// received DIS, DIO and DAO messages change.
#include <gtest/gtest.h>

#include "core/net/rpl/rpl-codec.h"
#include "rpl_fixture.h"

namespace {

using namespace rpltest;
using qiptest::addr;
using qiptest::get16;
using qiptest::get32;
using qiptest::lladdr_ip;

const qip_ipaddr_t kAllRplNodes = addr("ff02::1a");
const qip_ipaddr_t kMe = lladdr_ip(1);

// Made by the real encoder, so tests can spoil single bytes of an otherwise valid message. The
// restore flag decides whether the two extra bytes are appended.
Bytes dio_bytes(const rpl_dio_t &dio) {
  uint8_t buf[128];
  const uint16_t len = rpl_dio_encode(&dio, rpl_restore_enabled, buf);
  return Bytes(buf, buf + len);
}

// The default DAG ID is node 2's; when our node is the root, global(1) has to be passed or the DAO
// names a foreign DAG.
Bytes dao_bytes(uint16_t target, uint8_t sequence, uint8_t lifetime,
                const qip_ipaddr_t &dag_id = global(2)) {
  uint8_t buf[RPL_DAO_LEN];
  const qip_ipaddr_t t = global(target);
  rpl_dao_encode(RPL_DEFAULT_INSTANCE, sequence, &dag_id, &t, lifetime, buf);
  return Bytes(buf, buf + RPL_DAO_LEN);
}

class Messages : public RplTest {
 protected:
  // Joined through node 2 (the root, rank 128) with our DAO sent.
  void join() {
    set_link(2, 128, true);
    receive_rpl(2, kAllRplNodes, RPL_CODE_DIO, dio_bytes(root_dio(128)));
    ASSERT_NE(rpl_get_any_dag(), nullptr);
    // Joining schedules a DAO up to 6 s later; it is let out and thrown away, so that a test sees
    // just the DAOs it provokes.
    advance(7);
    take();
  }
  qip_ds6_route_t *route_to(uint16_t id) {
    const qip_ipaddr_t a = global(id);
    return qip_ds6_route_lookup(&a);
  }
  static bool sent_to(const Sent &s, const qip_ipaddr_t &a) {
    const qip_ipaddr_t d = dst(s);
    return qip_ipaddr_cmp(&d, &a);
  }
};

TEST_F(Messages, TheRootsDioCarriesItsConfigurationAndPrefix) {
  become_root();
  // The first trickle interval lasts 2^12 ms, about 4.1 s, and a DIO is sent in its second half.
  // The next interval is twice as long, so 4.2 s holds exactly one DIO.
  const auto lines = printed([this] { advance(4.2); });
  const auto dios = take_rpl(RPL_CODE_DIO);
  ASSERT_EQ(dios.size(), 1u);
  EXPECT_TRUE(dios[0].broadcast);
  EXPECT_TRUE(sent_to(dios[0], kAllRplNodes));
  const Bytes b = body(dios[0]);
  // Base object, configuration option, prefix option, and two more bytes when restore is enabled.
  ASSERT_EQ(b.size(), 24u + 16 + 32 + (rpl_restore_enabled ? 2 : 0));
  EXPECT_EQ(b[0], 30);
  EXPECT_EQ(b[1], 240);
  EXPECT_EQ(get16(b, 2), 128);
  EXPECT_EQ(b[4], 2 << 3);  // not grounded, storing, preference 0
  EXPECT_EQ(b[5], 240);     // DTSN
  qip_ipaddr_t dag_id;
  std::memcpy(dag_id.u8, &b[8], 16);
  const qip_ipaddr_t me = global(1);
  EXPECT_TRUE(qip_ipaddr_cmp(&dag_id, &me));
  const Bytes config(b.begin() + 24, b.begin() + 40);
  // Option 4 with 14 bytes: no flags, 8 doublings, minimum 2^12 ms, redundancy 10, maximum rank
  // increase 0x0380 = 896, minimum hop rank increase 128, objective 1, a reserved byte, lifetime
  // 30 in units of 60 s.
  EXPECT_EQ(config, (Bytes{4, 14, 0, 8, 12, 10, 0x03, 0x80, 0x00, 0x80, 0x00, 0x01, 0, 30, 0, 60}));
  // Option 8 with 30 bytes: a 64-bit prefix with the autonomous flag 0x40, so receivers form their
  // own address. The prefix itself starts 16 bytes into the option, at 56.
  EXPECT_EQ(b[40], 8);
  EXPECT_EQ(b[41], 30);
  EXPECT_EQ(b[42], 64);
  EXPECT_EQ(b[43], 0x40);
  EXPECT_EQ(b[56], 0xfd);
  EXPECT_EQ(b[57], 0x00);
  if(!eval_legacy_log) {
    EXPECT_EQ(lines, std::vector<std::string>{"DIO"});
  } else {
    EXPECT_TRUE(lines.empty());
  }
  // Each multicast DIO of the root asks for fresh DAOs.
  EXPECT_EQ(instance()->dtsn_out, 241);
}

TEST_F(Messages, AUnicastDisIsAnsweredWithAUnicastDioAndAMulticastOneResetsTrickle) {
  become_root();
  // Lifts the trickle interval off its minimum, so that a reset can be told apart from no change.
  advance(30);
  take();
  const uint8_t dtsn = instance()->dtsn_out;
  ASSERT_GT(instance()->dio_intcurrent, 12);
  receive_rpl(3, kMe, RPL_CODE_DIS, {0, 0});
  const auto dios = take_rpl(RPL_CODE_DIO);
  ASSERT_EQ(dios.size(), 1u);
  EXPECT_TRUE(sent_to(dios[0], lladdr_ip(3)));
  EXPECT_EQ(body(dios[0])[5], dtsn);
  EXPECT_EQ(instance()->dtsn_out, dtsn) << "a unicast DIO leaves the DTSN";
  EXPECT_GT(instance()->dio_intcurrent, 12);

  receive_rpl(4, kAllRplNodes, RPL_CODE_DIS, {0, 0});
  // The reset just begins a new short interval; its DIO is due later, not in answer to the DIS.
  EXPECT_TRUE(take_rpl(RPL_CODE_DIO).empty());
  EXPECT_EQ(instance()->dio_intcurrent, 12);
}

TEST_F(Messages, AMalformedDioIsCountedAndChangesNothing) {
  rpl_dio_t dio = root_dio(128);
  Bytes b = dio_bytes(dio);
  // The configuration option fills bytes 24 to 39. Its length goes from 14 to 13 and its last byte
  // is cut, so the options behind it still line up and the short option is the sole error.
  b[25] = 13;  // the configuration option one byte short
  b.erase(b.begin() + 39);
  receive_rpl(2, kAllRplNodes, RPL_CODE_DIO, b);
  EXPECT_EQ(rpl_stats.malformed_msgs, 1);
  EXPECT_EQ(instance(), nullptr);
  EXPECT_EQ(parent(2), nullptr);

  // An unknown metric container drops the DIO without counting it.
  dio.mc.type = RPL_DAG_MC_ETX;
  b = dio_bytes(dio);
  // With a metric set, its container comes first in the options: 24 and 25 are its type and
  // length, and 26 names the metric.
  b[26] = 5;
  receive_rpl(2, kAllRplNodes, RPL_CODE_DIO, b);
  // Still the one from the first message.
  EXPECT_EQ(rpl_stats.malformed_msgs, 1);
  EXPECT_EQ(instance(), nullptr);
}

TEST_F(Messages, ADioLongerThan255BytesIsReadWhole) {
  // Padding first, then the configuration and prefix beyond byte 255.
  Bytes b = dio_bytes(root_dio(128));
  Bytes padded(b.begin(), b.begin() + 24);
  // Three padding options of 2 + 98 bytes push the configuration from offset 24 to 324, where an
  // offset kept in 8 bits would have wrapped.
  for(int i = 0; i < 3; i++) {
    padded.insert(padded.end(), {1, 98});
    padded.insert(padded.end(), 98, 0);
  }
  padded.insert(padded.end(), b.begin() + 24, b.end());
  ASSERT_GT(padded.size(), 300u);
  set_link(2, 128, true);
  receive_rpl(2, kAllRplNodes, RPL_CODE_DIO, padded);
  ASSERT_NE(rpl_get_any_dag(), nullptr);
  EXPECT_EQ(rpl_get_any_dag()->prefix_info.length, 64);
  EXPECT_EQ(rpl_stats.malformed_msgs, 0);
}

TEST_F(Messages, ADaoInstallsARouteAndIsPassedUpWithOurSequenceNumber) {
  join();
  receive_rpl(3, kMe, RPL_CODE_DAO, dao_bytes(3, 10, 30));
  qip_ds6_route_t *r = route_to(3);
  ASSERT_NE(r, nullptr);
  // 30 lifetime units of 60 s each.
  EXPECT_EQ(r->state.lifetime, 30u * 60);
  const qip_ipaddr_t via = lladdr_ip(3);
  EXPECT_TRUE(qip_ipaddr_cmp(qip_ds6_route_nexthop(r), &via));
  auto up = take_rpl(RPL_CODE_DAO);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(sent_to(up[0], lladdr_ip(2)));
  // Our own number for the DAO passed up, kept in the route beside the child's number, so that a
  // repeat can be recognised and sent with the same one.
  const uint8_t out = r->state.dao_seqno_out;
  EXPECT_EQ(r->state.dao_seqno_in, 10);
  const Bytes forwarded = body(up[0]);
  const Bytes received = dao_bytes(3, 10, 30);
  // Sizes must agree first, since the comparison below reads as many received bytes as there are
  // forwarded ones.
  ASSERT_EQ(forwarded.size(), received.size());
  EXPECT_EQ(forwarded[3], out);
  EXPECT_TRUE(std::equal(forwarded.begin() + 4, forwarded.end(), received.begin() + 4))
      << "the rest passes unchanged";

  // The same DAO again is a retransmission: the same outgoing number.
  receive_rpl(3, kMe, RPL_CODE_DAO, dao_bytes(3, 10, 30));
  up = take_rpl(RPL_CODE_DAO);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(body(up[0])[3], out);
  // A new one gets a new number.
  receive_rpl(3, kMe, RPL_CODE_DAO, dao_bytes(3, 11, 30));
  up = take_rpl(RPL_CODE_DAO);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_NE(body(up[0])[3], out);
  EXPECT_EQ(route_to(3)->state.dao_seqno_in, 11);
}

TEST_F(Messages, ADaoFromOurPreferredParentIsALoop) {
  join();
  // A DAO travels from child to parent, so one from our preferred parent means that each takes the
  // other for its parent. The infinite rank and the flag make the next recalculation look for
  // another parent.
  receive_rpl(2, kMe, RPL_CODE_DAO, dao_bytes(2, 10, 30));
  EXPECT_EQ(route_to(2), nullptr);
  EXPECT_EQ(parent(2)->rank, RPL_INFINITE_RANK);
  EXPECT_TRUE(parent(2)->flags & RPL_PARENT_FLAG_UPDATED);
  EXPECT_TRUE(take_rpl(RPL_CODE_DAO).empty());
}

TEST_F(Messages, ANoPathDaoOnlyEndsARouteThroughItsSender) {
  join();
  receive_rpl(3, kMe, RPL_CODE_DAO, dao_bytes(5, 10, 30));
  take();
  // The route to node 5 runs through node 3, so node 4 has no say in it: the lifetime stays at
  // 1800 s and nothing is passed up.
  receive_rpl(4, kMe, RPL_CODE_DAO, dao_bytes(5, 11, 0));
  ASSERT_NE(route_to(5), nullptr);
  EXPECT_EQ(route_to(5)->state.lifetime, 1800u);
  EXPECT_TRUE(take_rpl(RPL_CODE_DAO).empty());

  receive_rpl(3, kMe, RPL_CODE_DAO, dao_bytes(5, 12, 0));
  ASSERT_NE(route_to(5), nullptr);
  // The route is not removed at once but kept for another 60 s, flagged so that it is known to be
  // ending.
  EXPECT_EQ(route_to(5)->state.lifetime, 60u);
  EXPECT_TRUE(route_to(5)->state.state_flags & RPL_ROUTE_NOPATH_RECEIVED);
  const auto up = take_rpl(RPL_CODE_DAO);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(sent_to(up[0], lladdr_ip(2)));
  EXPECT_EQ(body(up[0])[45], 0) << "passed up as a No-Path";
}

TEST_F(Messages, TheRootOnlyInstallsRoutes) {
  become_root();
  take();
  // Names our own DAG ID. The route goes in, but the root has no parent to pass the DAO to.
  receive_rpl(3, kMe, RPL_CODE_DAO, dao_bytes(3, 10, 30, global(1)));
  EXPECT_NE(route_to(3), nullptr);
  EXPECT_TRUE(take_rpl(RPL_CODE_DAO).empty());
}

TEST_F(Messages, DaosThatCannotBeTakenChangeNothing) {
  join();
  Bytes target_too_long = dao_bytes(3, 10, 30);
  // Byte 23 is the target's prefix length, and an IPv6 prefix cannot exceed 128 bits.
  target_too_long[23] = 129;
  const Bytes full = dao_bytes(3, 10, 30);
  // The first 20 bytes are the DAO header and the DAG ID, so no option is left.
  const Bytes no_target(full.begin(), full.begin() + 20);
  Bytes other_instance = dao_bytes(3, 10, 30);
  other_instance[0] = 31;
  const std::pair<const char *, Bytes> cases[] = {
      {"another DAG", dao_bytes(3, 10, 30, global(9))},
      {"another instance", other_instance},
      {"a target of 129 bits", target_too_long},
      {"no target", no_target},
      {"a DAO-ACK", {30, 0, 10, 0}},
  };
  for(const auto &[what, body] : cases) {
    // The std::string makes this compare the text and not two pointers.
    receive_rpl(3, kMe, what == std::string("a DAO-ACK") ? RPL_CODE_DAO_ACK : RPL_CODE_DAO, body);
    EXPECT_EQ(route_to(3), nullptr) << what;
    EXPECT_TRUE(take().empty()) << what;
  }
  // The 129-bit target and the missing target are format errors. The other three messages are well
  // formed and are passed over without being counted.
  EXPECT_EQ(rpl_stats.malformed_msgs, 2);
}

}  // namespace

// The RPL option in hop-by-hop headers: inserted on packets that start here,
// updated on packets passed on, checked on arrival, and removed.
#include <gtest/gtest.h>

#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "rpl_fixture.h"

namespace {

using namespace rpltest;
using qiptest::addr;
using qiptest::build;
using qiptest::hbh;
using qiptest::lladdr_ip;
using qiptest::udp;

// Lies within the DAG's prefix but has no route here, so packets for it go up to the preferred
// parent.
const qip_ipaddr_t kSink = addr("fd00::ff:fe00:1");

// Type 0x63, four data bytes, then flags, instance and the sender's rank in network order: 384
// becomes 0x01, 0x80. The flag bits are 0x80 for down, 0x40 for a rank error and 0x20 for a
// forwarding error. With the two leading bytes of the hop-by-hop header it fills exactly 8 bytes.
Bytes rpl_option(uint8_t flags, rpl_rank_t rank, uint8_t instance = 30) {
  return {0x63, 4, flags, instance, static_cast<uint8_t>(rank >> 8), static_cast<uint8_t>(rank)};
}

// Packets enter either at the output side (originate) or as received frames (forward), and the
// tests compare the bytes that come out. Setup traffic has to be drained with take() first, since
// most checks count packets.
class ExtHeader : public RplTest {
 protected:
  // Joined below node 2 (rank 128) over a link of ETX 2: our rank is 384.
  void join() {
    set_link(2, 256, true);
    hear_dio(2, root_dio(128));
    ASSERT_EQ(rpl_get_any_dag()->rank, 384);
    // The DAO that joining schedules leaves within 6 s and would otherwise turn up among the
    // packets under test.
    advance(7);
    take();
  }
  // Sends a packet from the node itself, as the UDP output would.
  void originate(const qip_ipaddr_t &src, const qip_ipaddr_t &dst, size_t payload = 10) {
    const Bytes pkt = build(src, dst, 64, {}, QIP_PROTO_UDP, udp(8765, 5678, Bytes(payload, 7)));
    std::memcpy(qip_aligned_buf.u8, pkt.data(), pkt.size());
    qip_len = static_cast<uint16_t>(pkt.size());
    // The extension header length is global state left by the previous packet; this one starts
    // without any.
    qip_ext_len = 0;
    tcpip_ipv6_output();
  }
  // A packet from node `from` passing through us, with an RPL option.
  void forward(uint16_t from, const qip_ipaddr_t &dst, Bytes option) {
    receive(build(global(from), dst, 64, {hbh(option)}, QIP_PROTO_UDP, udp(8765, 5678, Bytes(4, 1))),
            from);
  }
  void add_child(uint16_t id) {
    const qip_ipaddr_t ip = lladdr_ip(id);
    const qip_lladdr_t ll = qiptest::qll(id);
    // The neighbour goes in before the route, so that the route's next hop can be resolved to a
    // link address.
    qip_ds6_nbr_add(&ip, &ll, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr);
    const qip_ipaddr_t dest = global(id);
    ASSERT_NE(rpl_add_route(rpl_get_any_dag(), &dest, 128, &ip), nullptr);
  }
};

TEST_F(ExtHeader, APacketStartingHereCarriesOurRankGoingUp) {
  join();
  originate(global(1), kSink);
  const auto out = take();
  ASSERT_EQ(out.size(), 1u);
  const Bytes &b = out[0].bytes;
  ASSERT_GE(b.size(), 48u);
  EXPECT_EQ(b[6], 0) << "hop-by-hop first";
  // Next header 17 (UDP), length 0 meaning 8 bytes, then the option with no flags, instance 30 and
  // rank 0x0180 = 384.
  EXPECT_EQ(Bytes(b.begin() + 40, b.begin() + 48), (Bytes{17, 0, 0x63, 4, 0, 30, 0x01, 0x80}));
  EXPECT_EQ(qiptest::get16(b, 4), b.size() - 40);
  // The payload length grows by the inserted 8 bytes, but the UDP checksum does not cover
  // extension headers and must still hold.
  EXPECT_TRUE(qiptest::chksum_ok(b));
}

TEST_F(ExtHeader, ForwardedUpwardsFromAHigherRankIsConsistent) {
  join();
  // Going up, ranks must fall: 512 at the sender and 384 here is consistent.
  forward(3, kSink, rpl_option(0, 512));
  const auto out = take();
  ASSERT_EQ(out.size(), 1u);
  const Bytes &b = out[0].bytes;
  EXPECT_EQ(b[7], 63);
  // The option starts at 42, after the 40-byte IPv6 header and the two leading bytes of the
  // hop-by-hop header.
  EXPECT_EQ(Bytes(b.begin() + 42, b.begin() + 48), rpl_option(0, 384)) << "our rank now";
  EXPECT_EQ(rpl_stats.loop_warnings, 0);
}

TEST_F(ExtHeader, ARankInversionIsForwardedOnceWithTheRankErrorFlagThenDropped) {
  join();
  // Going up from rank 256 to our 384 is the wrong direction. One such step is tolerated and
  // marked; a packet that arrives already marked and is inverted again is taken as a loop.
  forward(3, kSink, rpl_option(0, 256));
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  // Byte 44 holds the option's flags: 40 + 2 for the header start, then the option's type and
  // length.
  EXPECT_EQ(out[0].bytes[44], 0x40);
  EXPECT_EQ(rpl_stats.loop_warnings, 1);

  forward(3, kSink, rpl_option(0x40, 256));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(rpl_stats.loop_errors, 1);
}

TEST_F(ExtHeader, AParentSendingUpThroughUsIsToldWithAUnicastDio) {
  join();
  set_link(3, 128, true);
  // Node 3 costs 256 + 128 = 384, so it becomes a parent candidate. Its packet below, sent up to
  // us with rank 256, shows that its view of our rank is out of date.
  hear_dio(3, root_dio(256));
  take();
  forward(3, kSink, rpl_option(0, 256));
  bool told = false;
  for(const Sent &s : take_rpl(RPL_CODE_DIO)) {
    const qip_ipaddr_t to_addr = dst(s), three = lladdr_ip(3);
    told = told || qip_ipaddr_cmp(&to_addr, &three);
  }
  EXPECT_TRUE(told);
}

TEST_F(ExtHeader, GoingDownWithoutARouteSetsTheForwardingErrorAndTellsTheParent) {
  join();
  forward(2, global(7), rpl_option(0x80, 128));
  const auto out = take();
  ASSERT_EQ(out.size(), 1u) << "only the No-Path DAO";
  ASSERT_TRUE(is_rpl(out[0], RPL_CODE_DAO));
  const qip_ipaddr_t to_addr = dst(out[0]), two = lladdr_ip(2);
  EXPECT_TRUE(qip_ipaddr_cmp(&to_addr, &two));
  // Byte 45 of a DAO body is the path lifetime, zero for a No-Path; the target address starts at
  // byte 24.
  EXPECT_EQ(body(out[0])[45], 0);
  qip_ipaddr_t target;
  // The temporary from body() lives until the end of this full expression, so the copy has to
  // happen within it.
  std::memcpy(target.u8, &body(out[0])[24], 16);
  const qip_ipaddr_t seven = global(7);
  EXPECT_TRUE(qip_ipaddr_cmp(&target, &seven));
}

TEST_F(ExtHeader, AForwardingErrorRemovesOurRouteAndThePacketIsDropped) {
  join();
  add_child(3);
  // The packet comes back from the very child that our route for fd00::3 points to, flagged as
  // undeliverable there, so that route is useless and goes.
  forward(3, global(3), rpl_option(0x80 | 0x20, 512));
  EXPECT_TRUE(take().empty());
  const qip_ipaddr_t dest = global(3);
  EXPECT_EQ(qip_ds6_route_lookup(&dest), nullptr);
  EXPECT_EQ(rpl_stats.forward_errors, 1);
}

TEST_F(ExtHeader, TheRootSendsDownWithTheDownFlagAndLetsOthersLeaveBare) {
  become_root();
  add_child(3);
  take();
  originate(global(1), global(3));
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  // Down flag 0x80 and the root's own rank of 128.
  EXPECT_EQ(Bytes(out[0].bytes.begin() + 40, out[0].bytes.begin() + 48),
            (Bytes{17, 0, 0x63, 4, 0x80, 30, 0, 128}));

  // Outside the DAG's prefix: no option at all.
  const qip_ipaddr_t router = lladdr_ip(5);
  const qip_lladdr_t ll = qiptest::qll(5);
  qip_ds6_nbr_add(&router, &ll, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr);
  qip_ds6_defrt_add(&router, 0);
  originate(global(1), addr("2001:db8::1"));
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes[6], QIP_PROTO_UDP);
}

TEST_F(ExtHeader, TheRootDropsAPacketWhoseHeadersItCannotTakeOut) {
  become_root();
  add_child(3);
  take();
  // A valid hop-by-hop header (checked on input), then a second one claiming
  // more bytes than the packet has: what the root would send on is malformed.
  Bytes pkt = build(global(5), global(3), 64, {hbh(rpl_option(0, 384)), hbh(Bytes(4, 1))},
                    QIP_PROTO_UDP, udp(1, 2, {}));
  // Byte 49 is the length of the second header, which starts at 48: (9 + 1) * 8 = 80 bytes would
  // end at 128, far behind the end of the packet.
  pkt[49] = 9;
  receive(pkt, 5);
  EXPECT_TRUE(take().empty());
}

TEST_F(ExtHeader, APacketWithNoRoomForTheOptionIsDropped) {
  join();
  // 40 + 8 bytes of headers plus 1445 of payload make 1493. The option needs 8 more, giving 1501,
  // one over the limit of 1500, while 1492 just fits.
  const Bytes pkt = build(global(1), kSink, 64, {}, QIP_PROTO_UDP, udp(1, 2, Bytes(1493 - 48, 0)));
  ASSERT_EQ(pkt.size(), 1493u);
  std::memcpy(qip_aligned_buf.u8, pkt.data(), pkt.size());
  qip_len = 1493;
  qip_ext_len = 0;
  EXPECT_EQ(rpl_update_header(), 0);
  qip_len = 1492;
  EXPECT_EQ(rpl_update_header(), 1);
  EXPECT_EQ(qip_len, 1500);
}

TEST_F(ExtHeader, ArrivingOptionsThatCannotBeReadAreRefused) {
  join();
  struct Case {
    const char *what;
    Bytes option;
  };
  // Both carry rank 512, consistent for a packet going up, so the instance or the length is what
  // gets them refused.
  const Case cases[] = {
      {"unknown instance", rpl_option(0, 512, 31)},
      {"option data of 5 bytes", {0x63, 5, 0, 30, 2, 0, 0}},
  };
  for(const auto &c : cases) {
    forward(3, kSink, c.option);
    EXPECT_TRUE(take().empty()) << c.what;
  }
}

TEST(RemoveHeader, HopByHopAndRoutingHeadersGoAndADestinationHeaderStays) {
  const Bytes pkt = build(global(1), global(3), 64,
                          {hbh(rpl_option(0, 384)), qiptest::routing(0), qiptest::desto({1, 2, 0, 0})},
                          QIP_PROTO_UDP, udp(1, 2, Bytes(4, 9)));
  std::memcpy(qip_aligned_buf.u8, pkt.data(), pkt.size());
  qip_len = static_cast<uint16_t>(pkt.size());
  qip_ext_len = 0;
  rpl_remove_header();
  // The hop-by-hop and routing headers take 8 bytes each. The 8 bytes still counted in qip_ext_len
  // are the destination options header.
  EXPECT_EQ(qip_len, pkt.size() - 16);
  EXPECT_EQ(qip_aligned_buf.u8[6], QIP_PROTO_DESTO);
  EXPECT_EQ(qip_ext_len, 8);
  EXPECT_EQ(qip_read16(&qip_aligned_buf.u8[4]), qip_len - 40);
  EXPECT_EQ(qip_aligned_buf.u8[40], QIP_PROTO_UDP) << "the destination options header";
}

TEST(RemoveHeader, AHeaderLongerThanThePacketIsLeftAlone) {
  struct Case {
    const char *what;
    uint16_t len;
    uint8_t hdr_len;  // in units of 8 bytes beyond the first 8
  };
  // Length 1 means 16 bytes where 8 remain, and 255 means 2048. In the last case the first header
  // fits exactly, so taking it out can leave a bare IPv6 header that still announces another one.
  const Case cases[] = {
      {"header beyond the packet", 48, 1},
      {"header beyond the packet, longest", 48, 255},
      {"only the IPv6 header and one byte", 41, 0},
      {"nothing beyond the IPv6 header", 40, 0},
      {"a second header with nothing behind the first", 48, 0},
  };
  for(const auto &c : cases) {
    std::memset(qip_aligned_buf.u8, 0, 64);
    qip_aligned_buf.u8[0] = 0x60;
    qip_aligned_buf.u8[6] = QIP_PROTO_HBHO;
    qip_aligned_buf.u8[40] = QIP_PROTO_HBHO;  // and another one behind
    qip_aligned_buf.u8[41] = c.hdr_len;
    qip_write16(&qip_aligned_buf.u8[4], static_cast<uint16_t>(c.len - 40));
    qip_len = c.len;
    rpl_remove_header();
    // Bounds instead of exact sizes, because a fitting first header may go. In every case the
    // packet must not grow or fall below the IPv6 header, and its length field must agree with
    // qip_len.
    EXPECT_LE(qip_len, c.len) << c.what;
    EXPECT_GE(qip_len, 40) << c.what;
    EXPECT_EQ(qip_read16(&qip_aligned_buf.u8[4]), qip_len - 40) << c.what;
  }
}

}  // namespace

// The output path's next-hop choice, UDP sockets and sending, and address printing.
#include "core/net/ip/tcpip.h"

#include <cstring>

#include "core/net/ip/qip-debug.h"
#include "core/net/ip/qip-udp-packet.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-icmp6.h"
#include "doubles/rpl/rpl_double.h"
#include "qip_test_support.h"

using namespace qiptest;

namespace {

// kGlobal is the node's own address. kSink shares its first 64 bits but is not treated as on-link:
// it is reached through a route or a default router.
const qip_ipaddr_t kGlobal = addr("fd00::1");
const qip_ipaddr_t kSink = addr("fd00::ff:fe00:1");

class OutputTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    ASSERT_NE(qip_ds6_addr_add(&kGlobal, 0, ADDR_AUTOCONF), nullptr);
  }
  // An echo reply from the node to dst, handed to the output path.
  static void send_to(const qip_ipaddr_t &dst, size_t len = 48) {
    // The 44 bytes are the IPv6 header (40) and the ICMPv6 header (4), so the default of 48 leaves
    // 4 bytes of filler. len must be at least 44, or the unsigned subtraction wraps.
    const Bytes p = build(kGlobal, dst, 64, {}, QIP_PROTO_ICMP6,
                          icmp(ICMP6_ECHO_REPLY, 0, filler(len - 44)));
    // The output path takes its packet from the global buffer and the two global lengths, so all
    // three are set before the call.
    std::memcpy(qip_aligned_buf.u8, p.data(), p.size());
    qip_len = static_cast<uint16_t>(p.size());
    qip_ext_len = 0;
    quiet([] { tcpip_ipv6_output(); });
    // Both lengths must be zero whether the packet was sent, dropped or refused, so that the
    // shared buffer is free for the next one.
    EXPECT_EQ(qip_len, 0);
    EXPECT_EQ(qip_ext_len, 0);
  }
  static linkaddr_t to(size_t i = 0) { return sent().at(i).to; }
};

// Without an entry the packet is dropped and not kept for later: after the neighbour is added,
// only the second packet appears.
TEST_F(OutputTest, OnLinkDestinationNeedsANeighbourEntry) {
  send_to(lladdr_ip(2));
  EXPECT_TRUE(sent().empty());
  add_neighbor(2);
  send_to(lladdr_ip(2));
  ASSERT_EQ(sent().size(), 1u);
  const linkaddr_t two = ll(2);
  EXPECT_TRUE(linkaddr_cmp(&sent()[0].to, &two));
  EXPECT_FALSE(sent()[0].broadcast);
}

// ff02::1a is the group of all RPL nodes. It needs no neighbour entry, since it goes out as a
// link-layer broadcast.
TEST_F(OutputTest, MulticastGoesToAllNeighbours) {
  send_to(addr("ff02::1a"));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_TRUE(sent()[0].broadcast);
}

// kSink has a host route through node 3. fd00::77 matches no route and so falls back to the
// default router, node 2.
TEST_F(OutputTest, RouteWinsOverTheDefaultRouter) {
  add_neighbor(2);
  add_neighbor(3);
  const qip_ipaddr_t two = lladdr_ip(2);
  const qip_ipaddr_t three = lladdr_ip(3);
  qip_ds6_defrt_add(&two, 0);
  ASSERT_NE(qip_ds6_route_add(&kSink, 128, &three), nullptr);
  send_to(kSink);
  send_to(addr("fd00::77"));
  ASSERT_EQ(sent().size(), 2u);
  const linkaddr_t l3 = ll(3), l2 = ll(2);
  EXPECT_TRUE(linkaddr_cmp(&sent()[0].to, &l3));
  EXPECT_TRUE(linkaddr_cmp(&sent()[1].to, &l2));
}

TEST_F(OutputTest, NoRouteAndNoUsableDefaultRouterDropSilently) {
  send_to(kSink);
  const qip_ipaddr_t gone = lladdr_ip(9);
  qip_ds6_defrt_add(&gone, 0);  // not in the neighbour cache
  send_to(kSink);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(logs().empty());
}

// One packet to the stale route is enough to remove it and to request a repair for instance 30.
// The packet itself is lost.
TEST_F(OutputTest, RouteWhoseNextHopLeftIsRemovedAndRepairRequested) {
  add_neighbor(3);
  const qip_ipaddr_t three = lladdr_ip(3);
  qip_ds6_route_t *r = qip_ds6_route_add(&kSink, 128, &three);
  ASSERT_NE(r, nullptr);
  static int dag;  // stands for any DAG
  // The int only lends its address, so the pointer must not be read through as an rpl_dag_t.
  r->state.dag = reinterpret_cast<rpl_dag_t *>(&dag);
  rpl_double::state().dag_instance_id = 30;
  // The route stays locked in the neighbour table, but the cache entry goes.
  qip_ds6_nbr_rm(qip_ds6_nbr_lookup(&three));
  send_to(kSink);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(qip_ds6_route_num_routes(), 0);
  EXPECT_EQ(rpl_double::state().repairs, std::vector<uint8_t>{30});
}

// There are three refusals but two messages: an update result of 0 drops the packet silently. The
// size limit is exact, as 1281 bytes are refused and 1280 go out.
TEST_F(OutputTest, RefusalsAndTheirMessages) {
  add_neighbor(2);
  send_to(lladdr_ip(2), 1281);
  send_to(addr("::"));
  rpl_double::state().update_result = 0;
  send_to(lladdr_ip(2));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(logs(), (std::vector<std::string>{"tcpip_ipv6_output: Packet to big",
                                              "tcpip_ipv6_output: Destination address unspecified"}));
  rpl_double::state().update_result = 1;
  send_to(lladdr_ip(2), 1280);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(OutputTest, WithoutAnOutputFunctionThePacketIsLost) {
  tcpip_set_outputfunc(nullptr);
  // Starts at 1 so that the 0 checked below can only come from the call.
  uint8_t r = 1;
  quiet([&] { r = tcpip_output(nullptr); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(logs(), std::vector<std::string>{
                        "tcpip_output: Use tcpip_set_outputfunc() to set an output function"});
}

// Besides holding the payloads, its address is the state given to udp_new(), by which the process
// recognises events for its own socket.
std::vector<Bytes> received;

PROCESS(app, "app");
PROCESS_THREAD(app, ev, data) {
  PROCESS_BEGIN();
  for(;;) {
    PROCESS_YIELD();
    if(ev == tcpip_event && data == &received) {
      // The payload lies in the shared packet buffer, so it is copied during the delivery, before
      // another packet can overwrite it.
      received.emplace_back(static_cast<uint8_t *>(qip_appdata),
                            static_cast<uint8_t *>(qip_appdata) + qip_len);
    }
    // The tests use this event as the signal to exit.
    if(ev == PROCESS_EV_RESUME) {
      PROCESS_EXIT();
    }
  }
  PROCESS_END();
}

class UdpSocketTest : public OutputTest {
 protected:
  // Ports are given in host order and stored in network order. An lport of 0 keeps the port that
  // udp_new() chose.
  struct qip_udp_conn *open(const qip_ipaddr_t *remote, uint16_t rport, uint16_t lport) {
    process_start(&app, nullptr);
    struct qip_udp_conn *c;
    // udp_new() records the current process as the socket's owner, so app is made current around
    // the call; events for the socket then go to it.
    PROCESS_CONTEXT_BEGIN(&app);
    c = udp_new(remote, qip_htons(rport), &received);
    PROCESS_CONTEXT_END(&app);
    if(c != nullptr && lport != 0) {
      c->lport = qip_htons(lport);
    }
    return c;
  }
};

// The 5 bytes of payload follow 40 bytes of IPv6 header and 8 of UDP header, 53 in total. Both
// length fields read 13, because each counts the UDP header and the payload.
TEST_F(UdpSocketTest, DatagramIsBuiltWithTheSocketsPortsAndAValidChecksum) {
  add_neighbor(3);
  const qip_ipaddr_t three = lladdr_ip(3);
  qip_ds6_defrt_add(&three, 0);
  struct qip_udp_conn *c = open(&kSink, 5678, 8765);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->appstate.p, &app);
  EXPECT_EQ(c->ttl, 64);
  const char msg[] = "hello";
  quiet([&] { qip_udp_packet_send(c, msg, 5); });
  EXPECT_EQ(qip_slen, 0);
  const Bytes out = only_frame();
  ASSERT_EQ(out.size(), 53u);
  EXPECT_EQ(out[0], 0x60);
  EXPECT_EQ(get16(out, 4), 13);
  EXPECT_EQ(out[6], QIP_PROTO_UDP);
  EXPECT_EQ(out[7], 64);
  EXPECT_EQ(text(src_of(out)), "fd00::1");
  EXPECT_EQ(text(dst_of(out)), "fd00::ff:fe00:1");
  EXPECT_EQ(get16(out, 40), 8765);
  EXPECT_EQ(get16(out, 42), 5678);
  EXPECT_EQ(get16(out, 44), 13);
  // A UDP checksum of zero means that none was computed, which IPv6 does not normally allow.
  EXPECT_NE(get16(out, 46), 0);
  EXPECT_EQ(Bytes(out.begin() + 48, out.end()), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(chksum_ok(out));
}

// 1232 bytes and the 48 of headers make exactly 1280. One more byte is refused by the output path
// with a message, while the four calls after that are turned away without any.
TEST_F(UdpSocketTest, PayloadLimits) {
  add_neighbor(2);
  struct qip_udp_conn *c = open(nullptr, 0, 8765);
  const qip_ipaddr_t peer = lladdr_ip(2);
  static uint8_t data[1500];
  quiet([&] { qip_udp_packet_sendto(c, data, 1232, &peer, qip_htons(9)); });
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].bytes.size(), 1280u);
  quiet([&] { qip_udp_packet_sendto(c, data, 1233, &peer, qip_htons(9)); });
  EXPECT_EQ(logs(), std::vector<std::string>{"tcpip_ipv6_output: Packet to big"});
  quiet([&] {
    qip_udp_packet_sendto(c, data, 1453, &peer, qip_htons(9));
    qip_udp_packet_sendto(c, nullptr, 5, &peer, qip_htons(9));
    qip_udp_packet_sendto(c, data, -1, &peer, qip_htons(9));
    qip_udp_packet_sendto(c, data, 5, nullptr, qip_htons(9));
  });
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(logs().size(), 1u);
  EXPECT_TRUE(console().empty());
}

// The send goes to another address and port for this one datagram only; the socket's own remote
// end must be in place again afterwards.
TEST_F(UdpSocketTest, SendtoRestoresTheRemoteEnd) {
  add_neighbor(2);
  struct qip_udp_conn *c = open(&kSink, 5678, 8765);
  const qip_ipaddr_t peer = lladdr_ip(2);
  quiet([&] { qip_udp_packet_sendto(c, "x", 1, &peer, qip_htons(9)); });
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(text(dst_of(sent()[0].bytes)), "fe80::2");
  EXPECT_EQ(get16(sent()[0].bytes, 42), 9);
  EXPECT_EQ(text(c->ripaddr), "fd00::ff:fe00:1");
  EXPECT_EQ(qip_ntohs(c->rport), 5678);
}

// The socket names no remote end, so a datagram from any sender to port 5678 is delivered.
TEST_F(UdpSocketTest, OwnerHearsOfItsDatagramsAndItsSocketsDieWithIt) {
  struct qip_udp_conn *c = open(nullptr, 0, 5678);
  ASSERT_NE(c, nullptr);
  input(build(lladdr_ip(2), kGlobal, 64, {}, QIP_PROTO_UDP, udp(8765, 5678, {9, 8, 7})));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (Bytes{9, 8, 7}));
  EXPECT_EQ(qip_len, 0);
  // The owner exits: the record is free again.
  process_post_synch(&app, PROCESS_EV_RESUME, nullptr);
  EXPECT_EQ(c->lport, 0);
}

// Echoes every datagram back to its sender from inside the delivery.
PROCESS(echoer, "echoer");
PROCESS_THREAD(echoer, ev, data) {
  PROCESS_BEGIN();
  for(;;) {
    PROCESS_YIELD();
    if(ev == tcpip_event) {
      auto *c = static_cast<struct qip_udp_conn *>(data);
      qip_ipaddr_t from;
      // The sender's address is at offset 8 of the IPv6 header and its port is the first UDP
      // field, at offset 40. Both are read before the reply is built in the same buffer.
      std::memcpy(from.u8, &qip_aligned_buf.u8[8], 16);
      const uint16_t port = qip_read_port(&qip_aligned_buf.u8[40]);
      qip_udp_packet_sendto(c, qip_appdata, qip_len, &from, port);
    }
  }
  PROCESS_END();
}

// The reply takes over the buffer while the request is still being delivered. only_frame() shows
// that it is not sent a second time when the delivery returns.
TEST_F(OutputTest, ReplyFromInsideTheDeliveryIsSentOnce) {
  add_neighbor(2);
  process_start(&echoer, nullptr);
  struct qip_udp_conn *c;
  PROCESS_CONTEXT_BEGIN(&echoer);
  c = udp_new(nullptr, 0, nullptr);
  PROCESS_CONTEXT_END(&echoer);
  ASSERT_NE(c, nullptr);
  // The event carries this pointer as its data, which is how the echo process gets the socket to
  // answer on.
  c->appstate.state = c;
  c->lport = qip_htons(7);
  input(build(lladdr_ip(2), kGlobal, 64, {}, QIP_PROTO_UDP, udp(8765, 7, {1, 2})));
  const Bytes out = only_frame();
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(text(dst_of(out)), "fe80::2");
  // The request was addressed to kGlobal, yet the reply to a link-local peer carries the node's
  // link-local address.
  EXPECT_EQ(text(src_of(out)), "fe80::1");
  EXPECT_EQ(get16(out, 40), 7);
  EXPECT_EQ(get16(out, 42), 8765);
  EXPECT_EQ(Bytes(out.begin() + 48, out.end()), (Bytes{1, 2}));
  EXPECT_TRUE(chksum_ok(out));
}

struct PrintCase {
  const char *addr;
  const char *printed;
};

class AddressPrinting : public ::testing::TestWithParam<PrintCase> {};

// The first run counts even if a later one is longer: 2001:db8:0:1::1 loses its single zero group
// and keeps the three further on. An IPv4-mapped address ends in dotted decimal.
TEST_P(AddressPrinting, CompressesTheFirstRunOfZeros) {
  const qip_ipaddr_t a = addr(GetParam().addr);
  quiet([&] { qip_debug_ipaddr_print(&a); });
  EXPECT_EQ(console(), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressPrinting,
                         ::testing::Values(PrintCase{"fe80::1234", "fe80::1234"},
                                           PrintCase{"2001:db8:0:1::1", "2001:db8::1:0:0:0:1"},
                                           PrintCase{"fe80::", "fe80::"},
                                           PrintCase{"::", "::"},
                                           PrintCase{"::1", "::1"},
                                           PrintCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
                                           PrintCase{"fd00::ff:fe00:1", "fd00::ff:fe00:1"},
                                           PrintCase{"::ffff:192.0.2.1", "::FFFF:192.0.2.1"}));

TEST(AddressPrintingNull, PrintsAPlaceholder) {
  quiet([] { qip_debug_ipaddr_print(nullptr); });
  EXPECT_EQ(console(), "(NULL IP addr)");
}

}  // namespace

// The IPv6 engine: input checks, extension headers and options, forwarding,
// UDP delivery and TCP resets, through the started TCP/IP process.
#include <cstring>

#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-icmp6.h"
#include "doubles/rpl/rpl_double.h"
#include "qip_test_support.h"

using namespace qiptest;

namespace {

// Addresses shared by the tests. kRemote and kOther are neither neighbours nor addresses of the
// node, so traffic between them takes the forwarding path, while kPeer can both send directly and
// serve as next hop.
const qip_ipaddr_t kGlobal = addr("fd00::1");    // the node's global address
const qip_ipaddr_t kRemote = addr("fd00::2");    // a node beyond the default router
const qip_ipaddr_t kOther = addr("fd00::5");     // a destination that is not the node
const qip_ipaddr_t kPeer = lladdr_ip(2);         // link-local neighbour, also default router

// Adds a global address and a default router to the StackTest node, so each test starts with one
// way in and one way out. Packets to fd00::1 or fe80::1 are for the node; other unicast global
// destinations leave by fe80::2.
class EngineTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    ASSERT_NE(qip_ds6_addr_add(&kGlobal, 0, ADDR_AUTOCONF), nullptr);
    // The router is put in the neighbour cache as well, so its link address is known and a
    // forwarded packet can be sent at once.
    add_neighbor(2);
    ASSERT_NE(qip_ds6_defrt_add(&kPeer, 0), nullptr);
  }

  // data counts the bytes behind the four-byte ICMPv6 header, so it includes the identifier and
  // sequence number. With no extension headers the packet is 40 + 4 + data bytes, which is 52 for
  // the default of 8.
  Bytes echo(const qip_ipaddr_t &src, const qip_ipaddr_t &dst, uint8_t hlim,
             const std::vector<Ext> &exts = {}, size_t data = 8) {
    return build(src, dst, hlim, exts, QIP_PROTO_ICMP6, icmp(ICMP6_ECHO_REQUEST, 0, filler(data)));
  }
};

// What became of a packet that is not addressed to the node.
struct ForwardCase {
  const char *name;
  const char *src;
  const char *dst;
  uint8_t hlim;
  size_t data;     // echo data bytes
  // Also selects the branch of the test: code and param are compared only when this is positive.
  int type;        // ICMPv6 error expected, 0 forwarded, -1 nothing sent
  uint8_t code;
  // The 32-bit word behind the checksum of the error: the MTU in a Packet Too Big, otherwise 0 in
  // these cases.
  uint32_t param;
};

class ForwardingRules : public EngineTest, public ::testing::WithParamInterface<ForwardCase> {};

// Sends one echo request through the node and checks the single result: silence, the same packet
// with a lower hop limit, or an ICMPv6 error to the sender. The request is kept in pkt because the
// stack works in its own buffer and both later checks compare against the original.
TEST_P(ForwardingRules, DecideAsTheRulesSay) {
  const ForwardCase &c = GetParam();
  const Bytes pkt = echo(addr(c.src), addr(c.dst), c.hlim, {}, c.data);
  input(pkt);
  if(c.type < 0) {
    EXPECT_TRUE(sent().empty());
    return;
  }
  const Bytes out = only_frame();
  // 48 bytes are the IPv6 header and the eight-byte ICMPv6 error header, so the fixed offsets read
  // below are within the frame.
  ASSERT_GE(out.size(), 48u);
  if(c.type == 0) {
    EXPECT_EQ(out.size(), pkt.size());
    // Forwarding takes exactly one off the hop limit: 64 becomes 63, and 2 becomes 1 and still
    // leaves the node.
    EXPECT_EQ(out[7], c.hlim - 1);
    // The 32 bytes from offset 8 are the source and destination addresses, which must pass through
    // unchanged.
    EXPECT_EQ(std::memcmp(&out[8], &pkt[8], 32), 0);
    return;
  }
  // The error goes back to the source of the offending packet, not to the router it might have
  // come through.
  EXPECT_EQ(text(dst_of(out)), c.src);
  EXPECT_EQ(out[6], QIP_PROTO_ICMP6);
  EXPECT_EQ(out[40], c.type);
  EXPECT_EQ(out[41], c.code);
  EXPECT_EQ(get32(out, 44), c.param);
  EXPECT_TRUE(chksum_ok(out));
  // The offending packet follows, from its IPv6 header on.
  EXPECT_EQ(std::memcmp(&out[48], pkt.data(), std::min<size_t>(pkt.size(), out.size() - 48)), 0);
}

// The size cases straddle the 1280-byte limit. 1280 - 44 data bytes plus the 44 header bytes give
// exactly 1280, which is forwarded; one byte more brings Packet Too Big with 1280 as its
// parameter. The hop-limit cases do the same around 1: 0 and 1 are answered with Time Exceeded, 2
// is forwarded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardingRules,
    ::testing::Values(
        ForwardCase{"MulticastNotJoined", "fd00::2", "ff05::1", 64, 8, -1, 0, 0},
        ForwardCase{"LinkLocalOnLink", "fe80::2", "fe80::99", 64, 8, -1, 0, 0},
        ForwardCase{"LinkLocalDestOffLink", "fe80::2", "fe80:1::5", 64, 8, ICMP6_DST_UNREACH,
                    ICMP6_DST_UNREACH_BEYONDSCOPE, 0},
        ForwardCase{"GlobalSourceToLinkLocal", "fd00::2", "fe80::99", 64, 8, -1, 0, 0},
        ForwardCase{"LinkLocalSourceToGlobal", "fe80::2", "fd00::5", 64, 8, ICMP6_DST_UNREACH,
                    ICMP6_DST_UNREACH_BEYONDSCOPE, 0},
        ForwardCase{"LinkLocalSourceToLoopback", "fe80::2", "::1", 64, 8, -1, 0, 0},
        ForwardCase{"UnspecifiedSource", "::", "fd00::5", 64, 8, -1, 0, 0},
        ForwardCase{"Loopback", "fd00::2", "::1", 64, 8, -1, 0, 0},
        ForwardCase{"HopLimitOne", "fd00::2", "fd00::5", 1, 8, ICMP6_TIME_EXCEEDED, 0, 0},
        ForwardCase{"HopLimitZero", "fd00::2", "fd00::5", 0, 8, ICMP6_TIME_EXCEEDED, 0, 0},
        ForwardCase{"HopLimitTwo", "fd00::2", "fd00::5", 2, 8, 0, 0, 0},
        ForwardCase{"At1280", "fd00::2", "fd00::5", 64, 1280 - 44, 0, 0, 0},
        ForwardCase{"Over1280", "fd00::2", "fd00::5", 64, 1281 - 44, ICMP6_PACKET_TOO_BIG, 0,
                    1280}),
    [](const auto &info) { return std::string(info.param.name); });

// fd00::5 has no route and no neighbour entry, so the link destination must be that of the default
// router, board 2.
TEST_F(EngineTest, ForwardedPacketGoesToTheDefaultRouter) {
  input(echo(kRemote, kOther, 64));
  ASSERT_EQ(sent().size(), 1u);
  const linkaddr_t two = ll(2);
  EXPECT_TRUE(linkaddr_cmp(&sent()[0].to, &two));
}

// The empty output alone would not show where the packet stopped. The log line does: the message
// comes from the output step, so the input checks let the packet pass.
TEST_F(EngineTest, PacketToTheUnspecifiedAddressIsForwardedThenRefusedOnOutput) {
  input(echo(kRemote, addr("::"), 64));
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0], "tcpip_ipv6_output: Destination address unspecified");
}

TEST_F(EngineTest, ErrorAboutAnIcmpErrorIsNotSent) {
  // A Destination Unreachable being forwarded with hop limit 1, with and without
  // a hop-by-hop header in front of it.
  for(const auto &exts : {std::vector<Ext>{}, std::vector<Ext>{hbh({1, 4, 0, 0, 0, 0})}}) {
    // Hop limit 1 would bring Time Exceeded for an echo request, as in the HopLimitOne case, so
    // silence here is due to the ICMPv6 type alone. With the hop-by-hop header the type sits at
    // offset 48 instead of 40, and the engine has to look past the extension header to find it.
    input(build(kRemote, kOther, 1, exts, QIP_PROTO_ICMP6,
                icmp(ICMP6_DST_UNREACH, 4, filler(48))));
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(EngineTest, WrongVersionIsLoggedAndDropped) {
  Bytes pkt = echo(kPeer, kGlobal, 64);
  // The version is the high four bits of the first byte; this turns 6 into 4 and leaves the rest
  // of the packet valid.
  pkt[0] = 0x40;
  input(pkt);
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0], "ipv6: invalid version.");
}

TEST_F(EngineTest, PacketShorterThanItsHeaderSaysIsDropped) {
  // The header announces 4 + 92 = 96 payload bytes, 136 in all, but only 60 bytes are handed over.
  Bytes pkt = echo(kPeer, kGlobal, 64, {}, 100 - 8);
  pkt.resize(60);
  input(pkt);
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0], "ip: packet shorter than reported in IP header.");

  // logs() keeps adding to one list, so the first message has to go before the second packet is
  // judged.
  logs().clear();
  // 39 bytes are one short of the fixed IPv6 header, so even that header is incomplete.
  input(Bytes(pkt.begin(), pkt.begin() + 39));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(logs(), std::vector<std::string>{"ip: packet shorter than reported in IP header."});
}

TEST_F(EngineTest, SurplusBytesAreIgnored) {
  Bytes pkt = echo(kPeer, kGlobal, 64);
  const size_t len = pkt.size();
  // The payload length in the header still says 12, so the packet proper ends at 52 bytes and the
  // ten added bytes lie behind it.
  pkt.resize(len + 10, 0xee);
  input(pkt);
  const Bytes out = only_frame();
  // A reply built from the received byte count would be 62 bytes long. The size check and the
  // checksum, which runs to the end of the frame, would both show it.
  EXPECT_EQ(out.size(), len);
  EXPECT_EQ(out[40], ICMP6_ECHO_REPLY);
  EXPECT_TRUE(chksum_ok(out));
}

// The destination is the node itself, so without the source check this request would be answered,
// and the reply would go to a multicast group.
TEST_F(EngineTest, MulticastSourceIsDropped) {
  input(echo(addr("ff02::1"), kGlobal, 64));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(logs().empty());
}

// Options of a hop-by-hop header in a packet to the node.
struct OptionCase {
  const char *name;
  // Bytes behind the two-byte header start; hbh() adds the header start and any padding. Entry i
  // therefore sits at packet offset 42 + i.
  Bytes options;
  const char *dst;
  int outcome;  // 0 delivered (echo reply), 1 dropped silently, 2 Parameter Problem
  // Packet offset of the type byte of the reported option; read only for outcome 2.
  uint32_t param;
};

class OptionProcessing : public EngineTest, public ::testing::WithParamInterface<OptionCase> {};

// The two high bits of an option type say what to do when the type is unknown: 00 skip it, 01 drop
// the packet, 10 drop and report, 11 drop and report unless the destination is multicast. Each
// case puts one hop-by-hop header before an echo request, so a reply proves that the walk got
// through the header.
TEST_P(OptionProcessing, ActsOnTheTypeBits) {
  const OptionCase &c = GetParam();
  const Bytes pkt = echo(kPeer, addr(c.dst), 64, {hbh(c.options)});
  input(pkt);
  switch(c.outcome) {
  case 0: {
    const Bytes out = only_frame();
    ASSERT_GE(out.size(), 41u);
    EXPECT_EQ(out[40], ICMP6_ECHO_REPLY);
    break;
  }
  case 1:
    EXPECT_TRUE(sent().empty());
    break;
  case 2: {
    const Bytes out = only_frame();
    ASSERT_GE(out.size(), 48u);
    EXPECT_EQ(out[40], ICMP6_PARAM_PROB);
    EXPECT_EQ(out[41], ICMP6_PARAMPROB_OPTION);
    EXPECT_EQ(get32(out, 44), c.param);
    // From the link-local address, for a unicast and a multicast destination alike.
    EXPECT_EQ(text(src_of(out)), "fe80::1");
    EXPECT_TRUE(chksum_ok(out));
    break;
  }
  }
}

// The two high bits pick the outcome: 0x1e is 00, 0x5e is 01, 0x9e and 0x80 are 10, 0xde is 11. In
// Report10 an empty PadN fills offsets 42 and 43, so the pointer is 44; in the other reports the
// option comes first, at 42. OptionBeyondHeader claims nine data bytes in an eight-byte header and
// must end the walk without an answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionProcessing,
    ::testing::Values(
        OptionCase{"Pads", {0, 1, 2, 0, 0}, "fe80::1", 0, 0},
        OptionCase{"SkipUnknown00", {0x1e, 1, 0, 0, 0, 0}, "fe80::1", 0, 0},
        OptionCase{"Drop01", {0x5e, 1, 0, 0, 0, 0}, "fe80::1", 1, 0},
        OptionCase{"Report10", {1, 0, 0x9e, 0, 0, 0}, "fe80::1", 2, 44},
        OptionCase{"Report11Unicast", {0xde, 1, 0, 0, 0, 0}, "fe80::1", 2, 42},
        OptionCase{"Drop11Multicast", {0xde, 1, 0, 0, 0, 0}, "ff02::1", 1, 0},
        OptionCase{"Report10Multicast", {0x80, 1, 0, 0, 0, 0}, "ff02::1", 2, 42},
        OptionCase{"OptionBeyondHeader", {1, 9, 0, 0, 0, 0}, "fe80::1", 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The RPL option is handed to the routing protocol together with its place in the header. An
// unknown option of type 0x80 behind it would bring a Parameter Problem if the walk went on, so
// the echo reply shows that the walk stopped at the RPL option.
TEST_F(EngineTest, RplOptionReachesRplAndEndsTheOptionWalk) {
  // PadN (2 bytes), the RPL option, then an option that would be reported.
  const Bytes options{1, 0, 0x63, 4, 0, 30, 1, 0, 0x80, 0, 0, 0, 0, 0};
  input(echo(kPeer, kGlobal, 64, {hbh(options)}));
  // The offset counts from the start of the hop-by-hop header: two bytes of header start and two
  // of PadN give 4.
  ASSERT_EQ(rpl_double::state().verify_offsets, std::vector<int>{4});
  const Bytes out = only_frame();
  ASSERT_GE(out.size(), 41u);
  EXPECT_EQ(out[40], ICMP6_ECHO_REPLY);
}

TEST_F(EngineTest, RplOptionRefusedDropsThePacket) {
  // Makes the routing double reject the option; the next test sends the same packet with the
  // double's normal answer and sees it forwarded.
  rpl_double::state().verify_result = 0;
  input(echo(kRemote, kOther, 64, {hbh({0x63, 4, 0, 30, 1, 0})}));
  // Exactly one check shows that the drop came from the option and not from an earlier test on the
  // packet.
  EXPECT_EQ(rpl_double::state().verify_offsets.size(), 1u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(EngineTest, RplOptionIsCheckedOnForwardedPackets) {
  input(echo(kRemote, kOther, 64, {hbh({0x63, 4, 0, 30, 1, 0})}));
  // The option is first in the header here, so only the two bytes of header start precede it.
  EXPECT_EQ(rpl_double::state().verify_offsets, std::vector<int>{2});
  const Bytes out = only_frame();
  ASSERT_GE(out.size(), 8u);
  EXPECT_EQ(out[7], 63);
}

// Chains of extension headers in a packet to the node.
struct ChainCase {
  const char *name;
  std::vector<Ext> exts;
  // What the last header of the chain names as its successor. The bytes behind it are an echo
  // request whatever this says.
  uint8_t proto;
  int type;  // -1 nothing sent, ICMP6_ECHO_REPLY answered, else the error type
  uint8_t code;
  // For a Parameter Problem, the packet offset of the byte at fault; not compared when an echo
  // reply is expected.
  uint32_t param;
  // The one line expected in the log, or null when the walk must stay quiet.
  const char *log;
};

class HeaderChains : public EngineTest, public ::testing::WithParamInterface<ChainCase> {};

// Walks each chain in front of the same echo request. A reply means that the engine accepted the
// whole chain and found the ICMPv6 header behind it; otherwise the error must point at the
// offending byte.
TEST_P(HeaderChains, WalkAsTheRulesSay) {
  const ChainCase &c = GetParam();
  input(build(kPeer, kGlobal, 64, c.exts, c.proto, icmp(ICMP6_ECHO_REQUEST, 0, filler(8))));
  if(c.type < 0) {
    EXPECT_TRUE(sent().empty());
  } else {
    const Bytes out = only_frame();
    ASSERT_GE(out.size(), 48u);
    EXPECT_EQ(out[40], c.type);
    if(c.type != ICMP6_ECHO_REPLY) {
      EXPECT_EQ(out[41], c.code);
      EXPECT_EQ(get32(out, 44), c.param);
    }
    EXPECT_TRUE(chksum_ok(out));
  }
  if(c.log == nullptr) {
    EXPECT_TRUE(logs().empty());
  } else {
    // Comparing the whole list also rules out a second message for the same packet.
    EXPECT_EQ(logs(), std::vector<std::string>{c.log});
  }
}

// Every header here is eight bytes long, so they start at 40, 48 and 56. An unwelcome header is
// reported at the next-header byte that names it: 6 in the IPv6 header, 40 for the second header,
// 48 for the third. Segments left behind one options header is reported at 50, the type byte of
// the routing header at 48. Destination options may occur twice, hop-by-hop and routing headers
// once.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderChains,
    ::testing::Values(
        ChainCase{"RoutingWithoutSegmentsLeft", {routing(0)}, QIP_PROTO_ICMP6, ICMP6_ECHO_REPLY, 0, 0,
                  nullptr},
        ChainCase{"TwoRoutingHeaders", {routing(0), routing(0)}, QIP_PROTO_ICMP6, ICMP6_PARAM_PROB,
                  ICMP6_PARAMPROB_NEXTHEADER, 40, "ip6: unrecognized header"},
        ChainCase{"RoutingWithSegmentsLeft", {desto({1, 4, 0, 0, 0, 0}), routing(1)},
                  QIP_PROTO_ICMP6, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, 50,
                  "ip6: unrecognized routing type"},
        ChainCase{"LaterHopByHopOnce", {desto({1, 4, 0, 0, 0, 0}), hbh({1, 4, 0, 0, 0, 0})},
                  QIP_PROTO_ICMP6, ICMP6_ECHO_REPLY, 0, 0, nullptr},
        ChainCase{"HopByHopTwice", {hbh({1, 4, 0, 0, 0, 0}), hbh({1, 4, 0, 0, 0, 0})},
                  QIP_PROTO_ICMP6, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER, 40,
                  "ip6: unrecognized header"},
        ChainCase{"TwoDestinationOptions", {desto({1, 4, 0, 0, 0, 0}), desto({1, 4, 0, 0, 0, 0})},
                  QIP_PROTO_ICMP6, ICMP6_ECHO_REPLY, 0, 0, nullptr},
        ChainCase{"ThreeDestinationOptions",
                  {desto({1, 4, 0, 0, 0, 0}), desto({1, 4, 0, 0, 0, 0}), desto({1, 4, 0, 0, 0, 0})},
                  QIP_PROTO_ICMP6, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER, 48,
                  "ip6: unrecognized header"},
        ChainCase{"Fragment", {}, QIP_PROTO_FRAG, -1, 0, 0, "ip: fragment dropped."},
        ChainCase{"NoNextHeader", {}, QIP_PROTO_NONE, -1, 0, 0, nullptr},
        ChainCase{"UnknownNextHeader", {}, 99, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER, 6,
                  "ip6: unrecognized header"},
        ChainCase{"UnknownAfterOptions", {desto({1, 4, 0, 0, 0, 0})}, 99, ICMP6_PARAM_PROB,
                  ICMP6_PARAMPROB_NEXTHEADER, 40, "ip6: unrecognized header"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(EngineTest, TruncatedExtensionHeaderIsDroppedSilently) {
  // The hop-by-hop header says 16 bytes; only 8 follow the IPv6 header.
  Bytes pkt = build(kPeer, kGlobal, 64, {hbh({1, 4, 0, 0, 0, 0})}, QIP_PROTO_NONE, {});
  // The length byte counts units of eight bytes beyond the first, so 1 means 16. The payload
  // length stays 8, which makes the two disagree.
  pkt[41] = 1;
  input(pkt);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(logs().empty());
}

TEST_F(EngineTest, ExtensionHeadersLongerThanTheirCounterAreDropped) {
  // Two destination-options headers of 136 bytes: more than the 8-bit
  // extension-header length can count.
  Bytes options(134, 0);
  // One PadN covers the whole area: 2 + 132 = 134 bytes. With the header start that makes 136, so
  // two headers come to 272, above 255. Cut to eight bits, 272 would read as 16 and put the
  // upper-layer header in the wrong place.
  options[0] = 1;
  options[1] = 132;
  input(build(kPeer, kGlobal, 64, {desto(options), desto(options)}, QIP_PROTO_ICMP6,
              icmp(ICMP6_ECHO_REQUEST, 0, filler(8))));
  EXPECT_TRUE(sent().empty());
}

// The reset is built from the fields of the segment it answers: ports swapped, the sequence number
// taken from the incoming acknowledgement (7), and the acknowledgement set to the incoming
// sequence number plus one for the SYN (0xfffffffe becomes 0xffffffff).
TEST_F(EngineTest, TcpSynIsAnsweredWithReset) {
  const Bytes pkt =
      build(kPeer, lladdr_ip(1), 64, {hbh({1, 4, 0, 0, 0, 0})}, QIP_PROTO_TCP,
            tcp(40000, 80, 0xfffffffe, 7, 0x02));
  input(pkt);
  const Bytes out = only_frame();
  // 40 + 20 bytes: the hop-by-hop header of the request is not carried into the answer.
  ASSERT_EQ(out.size(), 60u);
  EXPECT_EQ(out[6], QIP_PROTO_TCP);
  EXPECT_EQ(get16(out, 4), 20);
  EXPECT_EQ(text(src_of(out)), "fe80::1");
  EXPECT_EQ(text(dst_of(out)), "fe80::2");
  EXPECT_EQ(get16(out, 40), 80);
  EXPECT_EQ(get16(out, 42), 40000);
  EXPECT_EQ(get32(out, 44), 7u);
  EXPECT_EQ(get32(out, 48), 0xffffffffu);
  // A data offset of five 32-bit words, that is, a 20-byte header without options.
  EXPECT_EQ(out[52], 0x50);
  // RST (0x04) together with ACK (0x10).
  EXPECT_EQ(out[53], 0x14);
  EXPECT_EQ(get16(out, 54), 0x1234);
  EXPECT_TRUE(chksum_ok(out));
}

TEST_F(EngineTest, TcpAckNumberCarriesOnWrap) {
  // Adding one to 0xffffffff has to carry through all four bytes and leave 0.
  input(build(kPeer, lladdr_ip(1), 64, {}, QIP_PROTO_TCP, tcp(1, 2, 0xffffffff, 0, 0x02)));
  const Bytes out = only_frame();
  ASSERT_EQ(out.size(), 60u);
  EXPECT_EQ(get32(out, 48), 0u);
}

// Four segments in turn: a reset, which must not be answered with another reset; source port 0, to
// which no answer can be addressed; a checksum left at 0; and 12 bytes where the TCP header needs
// 20. sent() is looked at once at the end, so any answer to any of them fails the test.
TEST_F(EngineTest, TcpResetsAndBadSegmentsGetNoAnswer) {
  input(build(kPeer, lladdr_ip(1), 64, {}, QIP_PROTO_TCP, tcp(1, 2, 5, 0, 0x04)));
  input(build(kPeer, lladdr_ip(1), 64, {}, QIP_PROTO_TCP, tcp(0, 2, 5, 0, 0x02)));
  input(build(kPeer, lladdr_ip(1), 64, {}, QIP_PROTO_TCP, tcp(1, 2, 5, 0, 0x02), false));
  Bytes shortseg = build(kPeer, lladdr_ip(1), 64, {}, QIP_PROTO_TCP, Bytes(12, 1));
  input(shortseg);
  EXPECT_TRUE(sent().empty());
}

class UdpInput : public EngineTest {
 protected:
};

PROCESS(udp_receiver, "udp receiver");
// Stores each datagram in the vector that was given to udp_new() for its socket, as 16 bytes of
// sender address followed by the payload. The references and copies are made anew in each pass,
// because local variables of a process do not survive a yield.
PROCESS_THREAD(udp_receiver, ev, data) {
  PROCESS_BEGIN();
  for(;;) {
    PROCESS_YIELD();
    if(ev == tcpip_event) {
      // data is the pointer that was passed to udp_new(), which tells the sockets apart.
      auto &s = *static_cast<std::vector<Bytes> *>(data);
      // The payload is copied now because the next input() overwrites the packet buffer.
      Bytes b(static_cast<uint8_t *>(qip_appdata), static_cast<uint8_t *>(qip_appdata) + qip_len);
      EXPECT_EQ(qip_flags & QIP_NEWDATA, QIP_NEWDATA);
      // The sender's address stays readable at byte 8.
      b.insert(b.begin(), qip_aligned_buf.u8 + 8, qip_aligned_buf.u8 + 24);
      s.push_back(b);
    }
  }
  PROCESS_END();
}

// Three sockets share local port 5678 and differ in how narrowly they name the sender. The first
// datagram fits both the first and the third socket, the second fits both the second and the
// third; each must be delivered once, to the narrower one, which was opened earlier.
TEST_F(UdpInput, DatagramReachesTheMatchingSocketOnce) {
  // Static because the sockets keep pointers to these vectors, and they stay open after the test
  // body returns.
  static std::vector<Bytes> got[3];
  process_start(&udp_receiver, nullptr);
  struct qip_udp_conn *conns[3];
  // The sockets are opened in the context of udp_receiver, so their events go to that process.
  PROCESS_CONTEXT_BEGIN(&udp_receiver);
  conns[0] = udp_new(&kRemote, qip_htons(9), &got[0]);  // only from fd00::2 port 9
  conns[1] = udp_new(nullptr, qip_htons(7), &got[1]);   // only from port 7
  conns[2] = udp_new(nullptr, 0, &got[2]);              // from anyone
  PROCESS_CONTEXT_END(&udp_receiver);
  for(auto *c : conns) {
    ASSERT_NE(c, nullptr);
    // Ports are held in network byte order; all three get the same local port so that only the
    // remote side decides.
    c->lport = qip_htons(5678);
  }
  input(build(kRemote, kGlobal, 64, {}, QIP_PROTO_UDP, udp(9, 5678, {1, 2, 3})));
  input(build(kPeer, kGlobal, 64, {}, QIP_PROTO_UDP, udp(7, 5678, {4, 5})));
  // The extension header moves the payload by eight bytes, so this also checks that the
  // application pointer accounts for it.
  input(build(kPeer, kGlobal, 64, {hbh({1, 4, 0, 0, 0, 0})}, QIP_PROTO_UDP, udp(8, 5678, {6})));
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(got[0].size(), 1u);
  ASSERT_EQ(got[1].size(), 1u);
  ASSERT_EQ(got[2].size(), 1u);
  // Skips the sender address that the receiver put in front.
  auto payload = [](const Bytes &b) { return Bytes(b.begin() + 16, b.end()); };
  EXPECT_EQ(payload(got[0][0]), (Bytes{1, 2, 3}));
  EXPECT_EQ(payload(got[1][0]), (Bytes{4, 5}));
  EXPECT_EQ(payload(got[2][0]), (Bytes{6}));
  qip_ipaddr_t from;
  std::memcpy(from.u8, got[0][0].data(), 16);
  EXPECT_EQ(text(from), "fd00::2");
}

TEST_F(UdpInput, ClosedPortIsAnsweredOnlyForUnicast) {
  const Bytes pkt = build(kPeer, lladdr_ip(1), 64, {}, QIP_PROTO_UDP, udp(9, 4444, {1}));
  input(pkt);
  const Bytes out = only_frame();
  // The error quotes the whole 49-byte datagram behind 48 bytes of headers, 97 bytes in all.
  ASSERT_EQ(out.size(), 48 + pkt.size());
  EXPECT_EQ(out[40], ICMP6_DST_UNREACH);
  EXPECT_EQ(out[41], ICMP6_DST_UNREACH_NOPORT);
  EXPECT_EQ(text(dst_of(out)), "fe80::2");
  EXPECT_TRUE(chksum_ok(out));

  // The same closed port reached through a multicast group stays silent; otherwise every node in
  // the group would answer one datagram.
  input(build(kPeer, addr("ff02::1"), 64, {}, QIP_PROTO_UDP, udp(9, 4444, {1})));
  EXPECT_TRUE(sent().empty());
}

TEST_F(UdpInput, ChecksumZeroIsAcceptedAndAWrongOneIsNot) {
  static std::vector<Bytes> got;
  process_start(&udp_receiver, nullptr);
  PROCESS_CONTEXT_BEGIN(&udp_receiver);
  udp_new(nullptr, 0, &got)->lport = qip_htons(5678);
  PROCESS_CONTEXT_END(&udp_receiver);

  // With fix false the checksum field keeps the 0 that udp() puts there, which this stack takes as
  // no checksum.
  Bytes zero = build(kPeer, kGlobal, 64, {}, QIP_PROTO_UDP, udp(9, 5678, {1}), false);
  input(zero);
  EXPECT_EQ(got.size(), 1u);
  Bytes wrong = build(kPeer, kGlobal, 64, {}, QIP_PROTO_UDP, udp(9, 5678, {1}));
  // Offset 46 is the high byte of the UDP checksum: 40 bytes of IPv6 header plus 6.
  wrong[46] ^= 0x55;
  input(wrong);
  // Still one, so the damaged datagram was not delivered.
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(sent().empty());
}

// Three bytes, no bytes behind an extension header, and a full datagram to port 0. A unicast
// datagram to a closed port would be answered with an error, so silence shows that these were
// dropped before the socket lookup had its say.
TEST_F(UdpInput, ShortDatagramsAndPortZeroAreDropped) {
  input(build(kPeer, kGlobal, 64, {}, QIP_PROTO_UDP, Bytes{0, 9, 0x16}));
  input(build(kPeer, kGlobal, 64, {hbh({1, 4, 0, 0, 0, 0})}, QIP_PROTO_UDP, Bytes{}));
  input(build(kPeer, kGlobal, 64, {}, QIP_PROTO_UDP, udp(9, 0, {1})));
  EXPECT_TRUE(sent().empty());
}

TEST(QipChecksum, MatchesKnownSums) {
  // Sums of words with carries, an odd last byte, and a zero sum reported as 0xFFFF.
  const uint8_t words[] = {0xff, 0xff, 0x00, 0x02};
  // 0xffff + 0x0002 is 0x10001; the carry is added back in and gives 0x0002.
  EXPECT_EQ(qip_chksum_add(0, words, 4), 0x0002);
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  // The last byte counts as the high half of a word: 0x1234 + 0x5600 = 0x6834.
  EXPECT_EQ(qip_chksum_add(0, odd, 3), 0x6834);
  // With length 0 the starting sum comes back unchanged.
  EXPECT_EQ(qip_chksum_add(0xfffe, odd, 0), 0xfffe);

  // An echo request fe80::1 -> fe80::2, identifier 0x1234, sequence 1: its
  // stored checksum 0x7083 makes the sum over the packet 0xFFFF.
  const Bytes pkt = build(addr("fe80::1"), addr("fe80::2"), 64, {}, QIP_PROTO_ICMP6,
                          icmp(128, 0, {0x12, 0x34, 0, 1}), false);
  std::memcpy(qip_aligned_buf.u8, pkt.data(), pkt.size());
  qip_len = static_cast<uint16_t>(pkt.size());
  // No extension headers, so the ICMPv6 header is taken to start at offset 40.
  qip_ext_len = 0;
  const uint16_t sum = qip_icmp6chksum();
  // The field is still 0 when the sum is taken. That sum is 0x8f7c, and its complement 0x7083 is
  // what gets stored.
  qip_write_chksum(&qip_aligned_buf.u8[42], sum);
  EXPECT_EQ(qip_read16(&qip_aligned_buf.u8[42]), 0x7083);
  EXPECT_EQ(qip_icmp6chksum(), 0xffff);
}

// Ports start at 1025 after qip_init(), run up to 31999 and go on at 4096. The test needs no
// running process, only the connection table.
TEST(QipUdpNew, HandsOutPortsInSequenceAndWraps) {
  qip_init();
  EXPECT_EQ(qip_ntohs(qip_udp_new(nullptr, 0)->lport), 1025);
  EXPECT_EQ(qip_ntohs(qip_udp_new(nullptr, 0)->lport), 1026);
  // A local port of 0 marks a slot as free, so this empties the table without moving the port
  // counter.
  for(auto &c : qip_udp_conns) {
    c.lport = 0;
  }
  // Uses up ports 1027 to 31998, freeing each slot at once; otherwise the table would fill long
  // before the counter wraps.
  for(int port = 1027; port < 31999; port++) {
    qip_udp_new(nullptr, 0)->lport = 0;
  }
  EXPECT_EQ(qip_ntohs(qip_udp_new(nullptr, 0)->lport), 31999);
  EXPECT_EQ(qip_ntohs(qip_udp_new(nullptr, 0)->lport), 4096);
  // Ports 31999 and 4096 still hold two slots, so the count starts at 2 and the loop fills the
  // table exactly.
  for(int i = 2; i < QIP_UDP_CONNS; i++) {
    ASSERT_NE(qip_udp_new(nullptr, 0), nullptr);
  }
  EXPECT_EQ(qip_udp_new(nullptr, 0), nullptr);
}

}  // namespace

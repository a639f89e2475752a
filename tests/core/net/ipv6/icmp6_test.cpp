// ICMPv6: echo, error messages and their suppression, handler dispatch, sending.
#include "core/net/ipv6/qip-icmp6.h"

#include <cstring>

#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "doubles/rpl/rpl_double.h"
#include "qip_test_support.h"

using namespace qiptest;

namespace {

const qip_ipaddr_t kSelf = lladdr_ip(1);
const qip_ipaddr_t kPeer = lladdr_ip(2);

class Icmp6Test : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // With the peer already in the neighbour cache, an answer to it can leave at once, so a test
    // that sees no frame is not merely seeing a missing link address.
    add_neighbor(2);
  }
  static Bytes echo(const qip_ipaddr_t &src, const qip_ipaddr_t &dst, size_t data,
                    const std::vector<Ext> &exts = {}) {
    // The first four bytes are the echo identifier 0x1234 and the sequence number 7. With the four
    // bytes of type, code and checksum, a request without extension headers is 40 + 8 + data bytes
    // long.
    Bytes body{0x12, 0x34, 0, 7};
    const Bytes d = filler(data);
    body.insert(body.end(), d.begin(), d.end());
    return build(src, dst, 64, exts, QIP_PROTO_ICMP6, icmp(ICMP6_ECHO_REQUEST, 0, body));
  }
};

TEST_F(Icmp6Test, EchoRequestIsAnsweredWithTheAddressesExchanged) {
  const Bytes req = echo(kPeer, kSelf, 64 - 48);
  ASSERT_EQ(req.size(), 64u);
  input(req);
  const Bytes out = only_frame();
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(text(src_of(out)), "fe80::1");
  EXPECT_EQ(text(dst_of(out)), "fe80::2");
  EXPECT_EQ(out[40], ICMP6_ECHO_REPLY);
  EXPECT_EQ(out[41], 0);
  // Bytes 40 to 43 hold type, code and checksum, which differ between request and reply. From byte
  // 44 on, identifier, sequence number and data must come back unchanged.
  EXPECT_EQ(Bytes(out.begin() + 44, out.end()), Bytes(req.begin() + 44, req.end()));
  EXPECT_TRUE(chksum_ok(out));
}

TEST_F(Icmp6Test, EchoRequestToAGroupIsAnsweredFromTheLinkLocalAddress) {
  input(echo(kPeer, addr("ff02::1"), 8));
  const Bytes out = only_frame();
  ASSERT_GE(out.size(), 48u);
  EXPECT_EQ(text(src_of(out)), "fe80::1");
  EXPECT_EQ(text(dst_of(out)), "fe80::2");
  EXPECT_EQ(out[7], 64);
  EXPECT_TRUE(chksum_ok(out));
}

TEST_F(Icmp6Test, EchoReplyDropsTheRequestsExtensionHeaders) {
  // The hop-by-hop header takes 8 bytes, so the identifier sits at byte 52 in the request but at
  // 44 in the reply, and the reply is 8 bytes shorter.
  const Bytes req = echo(kPeer, kSelf, 16, {hbh({1, 4, 0, 0, 0, 0})});
  input(req);
  const Bytes out = only_frame();
  ASSERT_EQ(out.size(), req.size() - 8);
  EXPECT_EQ(out[6], QIP_PROTO_ICMP6);
  EXPECT_EQ(get16(out, 4), out.size() - 40);
  EXPECT_EQ(out[40], ICMP6_ECHO_REPLY);
  EXPECT_EQ(Bytes(out.begin() + 44, out.end()), Bytes(req.begin() + 52, req.end()));
  EXPECT_TRUE(chksum_ok(out));
}

TEST_F(Icmp6Test, EchoReplyIsConsumed) {
  input(build(kPeer, kSelf, 64, {}, QIP_PROTO_ICMP6, icmp(ICMP6_ECHO_REPLY, 0, {0, 1, 0, 1})));
  EXPECT_TRUE(sent().empty());
  // The empty log tells an accepted reply from an unknown message type, which would also send
  // nothing but would be logged.
  EXPECT_TRUE(logs().empty());
}

TEST_F(Icmp6Test, ErrorAboutALongPacketIsCutAt1280Bytes) {
  // The 48 bytes are the IPv6 header of 40 and the UDP header of 8, so the whole packet has 1260
  // bytes. Quoted in full behind another 48 bytes it would make 1308, over the limit.
  const Bytes pkt = build(kPeer, kSelf, 64, {}, QIP_PROTO_UDP, udp(1, 2, filler(1260 - 48)));
  ASSERT_EQ(pkt.size(), 1260u);
  input(pkt);
  const Bytes out = only_frame();
  ASSERT_EQ(out.size(), 1280u);
  EXPECT_EQ(get16(out, 4), 1240);
  EXPECT_EQ(out[40], ICMP6_DST_UNREACH);
  EXPECT_EQ(out[41], ICMP6_DST_UNREACH_NOPORT);
  EXPECT_EQ(get32(out, 44), 0u);
  // The quote gets what the limit leaves: 1280 - 40 - 8 = 1232 bytes from the start of the packet.
  EXPECT_EQ(Bytes(out.begin() + 48, out.end()), Bytes(pkt.begin(), pkt.begin() + 1232));
  EXPECT_TRUE(chksum_ok(out));
}

TEST_F(Icmp6Test, ErrorAboutAPacketFromTheUnspecifiedAddressIsNotSent) {
  // A datagram to this closed port would normally draw a port-unreachable error, but the
  // unspecified source leaves no address to send it to.
  input(build(addr("::"), kSelf, 64, {}, QIP_PROTO_UDP, udp(1, 2, {1})));
  EXPECT_TRUE(sent().empty());
}

TEST_F(Icmp6Test, ErrorQuotesThePacketWithoutRplHeadersAndCarriesNoExtensionHeader) {
  // A destination-options header with an option to report, behind a hop-by-hop
  // header: the hop-by-hop header is stripped from the quote, the destination
  // options stay quoted, and the error itself starts with its ICMPv6 header.
  const Bytes pkt = build(kPeer, kSelf, 64, {hbh({1, 4, 0, 0, 0, 0}), desto({0x80, 4, 0, 0, 0, 0})},
                          QIP_PROTO_ICMP6, icmp(ICMP6_ECHO_REQUEST, 0, {0, 0, 0, 0}));
  // The two top bits of option type 0x80 are 10, which tells a receiver that does not know the
  // option to discard the packet and report a parameter problem.
  input(pkt);
  const Bytes out = only_frame();
  ASSERT_GE(out.size(), 48u);
  EXPECT_EQ(out[6], QIP_PROTO_ICMP6);
  EXPECT_EQ(out[40], ICMP6_PARAM_PROB);
  EXPECT_EQ(out[41], ICMP6_PARAMPROB_OPTION);
  EXPECT_EQ(get32(out, 44), 50u);  // 40 + 8 + 2, in the packet as it arrived
  // The request is 40 + 8 + 8 + 8 = 64 bytes long and loses its 8-byte hop-by-hop header in the
  // quote, so the error has 48 + 56 = 104 bytes. The pointer checked above still counts in the
  // packet as received.
  EXPECT_EQ(out.size(), 48 + pkt.size() - 8);
  // Byte 6 of the quoted IPv6 header is its next-header field. It has to name the destination
  // options once the header before them is gone.
  EXPECT_EQ(out[48 + 6], QIP_PROTO_DESTO);
  EXPECT_EQ(get16(out, 4), out.size() - 40);
  EXPECT_TRUE(chksum_ok(out));
  EXPECT_EQ(rpl_double::state().remove_header_calls, 1);
}

TEST_F(Icmp6Test, UnknownTypeAndBadChecksumAreLogged) {
  input(build(kPeer, kSelf, 64, {}, QIP_PROTO_ICMP6, icmp(200, 0, {})));
  Bytes bad = build(kPeer, kSelf, 64, {}, QIP_PROTO_ICMP6, icmp(ICMP6_ECHO_REQUEST, 0, {0, 0, 0, 0}));
  // Byte 43 is the low byte of the ICMPv6 checksum, so one flipped bit spoils the checksum and
  // leaves the message itself intact.
  bad[43] ^= 1;
  input(bad);
  input(build(kPeer, kSelf, 64, {}, QIP_PROTO_ICMP6, Bytes{128, 0}));  // shorter than its header
  EXPECT_TRUE(sent().empty());
  // Three packets go in but only two lines come out: the message cut to two bytes is dropped
  // without a log entry.
  EXPECT_EQ(logs(), (std::vector<std::string>{"icmp6: unknown ICMPv6 message.", "icmpv6: bad checksum."}));
}

int any_calls;
int exact_calls;
void any_code() { any_calls++; }
void exact_code() { exact_calls++; }

TEST_F(Icmp6Test, FirstMatchingHandlerWinsAndCode255MatchesEveryCode) {
  // Handlers are registered by address, so static storage keeps those pointers valid after the
  // test body has returned.
  static qip_icmp6_input_handler_t exact{nullptr, 150, 3, &exact_code};
  static qip_icmp6_input_handler_t any{nullptr, 150, QIP_ICMP6_HANDLER_CODE_ANY, &any_code};
  static qip_icmp6_input_handler_t none{nullptr, 151, 0, nullptr};
  qip_icmp6_register_input_handler(&exact);
  qip_icmp6_register_input_handler(&any);
  qip_icmp6_register_input_handler(&none);
  // Code 3 matches both handlers for type 150, yet only the exact one may run. Codes 9 and 0 fall
  // through to the wildcard, which gives the counts 1 and 2 below. A return value of 0 means that
  // a handler ran.
  EXPECT_EQ(qip_icmp6_input(150, 3), 0);
  EXPECT_EQ(qip_icmp6_input(150, 9), 0);
  EXPECT_EQ(qip_icmp6_input(150, 0), 0);
  EXPECT_EQ(exact_calls, 1);
  EXPECT_EQ(any_calls, 2);
  EXPECT_EQ(qip_icmp6_input(151, 0), 1);  // registered without a function
  EXPECT_EQ(qip_icmp6_input(152, 0), 1);
}

TEST_F(Icmp6Test, SendBuildsAndTransmitsTheMessage) {
  const qip_ipaddr_t dest = addr("ff02::1a");
  // The lengths are cleared so that no state of an earlier packet counts. The payload must already
  // lie at byte 44, behind 40 bytes of IPv6 header and 4 of ICMPv6 header, because the send call
  // is given only its length.
  qip_len = 0;
  qip_ext_len = 0;
  std::memcpy(&qip_aligned_buf.u8[44], "\x01\x02\x03", 3);
  quiet([&] { qip_icmp6_send(&dest, ICMP6_RPL, 1, 3); });
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_TRUE(sent()[0].broadcast);
  const Bytes out = only_frame();
  // 40 + 4 + 3 = 47 bytes; the payload length field leaves out the IPv6 header and so reads 7.
  ASSERT_EQ(out.size(), 47u);
  EXPECT_EQ(out[0], 0x60);
  EXPECT_EQ(get16(out, 4), 7);
  EXPECT_EQ(out[6], QIP_PROTO_ICMP6);
  EXPECT_EQ(out[7], 64);
  EXPECT_EQ(text(src_of(out)), "fe80::1");
  EXPECT_EQ(text(dst_of(out)), "ff02::1a");
  EXPECT_EQ(out[40], ICMP6_RPL);
  EXPECT_EQ(out[41], 1);
  EXPECT_EQ(Bytes(out.begin() + 44, out.end()), (Bytes{1, 2, 3}));
  EXPECT_TRUE(chksum_ok(out));
  // A length of 0 after the send marks the shared packet buffer as free again.
  EXPECT_EQ(qip_len, 0);
  EXPECT_EQ(rpl_double::state().update_calls, 1);
}

}  // namespace

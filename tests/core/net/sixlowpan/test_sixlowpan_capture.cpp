// Frames sent by the 6LoWPAN driver, written to a capture and decoded by
// tshark with context 0 = fd00::/64: the decoder must see the addresses,
// ports and lengths of the datagrams and find their checksums correct.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "core/net/ipv6/qip.h"
#include "core/net/ipv6/sixlowpan.h"
#include "core/net/netstack.h"
#include "sixlowpan_doubles.h"

#include "hex.h"

namespace {

using lowpan_test::bytes;
using lowpan_doubles::doubles;

// Flipping bit 0x02 of the first byte turns these link addresses into the interface identifiers
// ::1 and ::2, so fe80::1 and fe80::2 can be elided completely and rebuilt from the MAC header.
const linkaddr_t OWN = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x01}};
const linkaddr_t PEER = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x02}};

using lowpan_test::hex;

// Adds big-endian 16-bit words to a running sum without folding the carries, so several ranges can
// be chained. An odd last byte counts as the high half of a word padded with zero. Only the last
// range may have an odd length, or the words after it would be misaligned.
uint32_t sum16(uint32_t sum, const uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
    }
    return sum;
}

// An IPv6 datagram with a correct UDP or ICMPv6 checksum.
bytes datagram(const char *src, const char *dest, uint8_t proto, uint8_t hlim, const bytes &upper,
               const char *vtcflow = "60000000") {
    // The first four header bytes: version, traffic class and flow label. "6b812345" gives version
    // 6, class 0xb8 and label 0x12345.
    bytes p = hex(vtcflow);
    p.push_back(static_cast<uint8_t>(upper.size() >> 8));
    p.push_back(static_cast<uint8_t>(upper.size()));
    p.push_back(proto);
    p.push_back(hlim);
    for (const char *a : {src, dest}) {
        const bytes b = hex(a);
        p.insert(p.end(), b.begin(), b.end());
    }
    p.insert(p.end(), upper.begin(), upper.end());
    // The checksum lies 6 bytes into a UDP header and 2 bytes into an ICMPv6 one, behind 40 bytes
    // of IPv6 header. The caller must leave it zero in `upper`, because the field is summed with
    // the rest.
    const std::size_t chk = proto == QIP_PROTO_UDP ? 46 : 42;
    // The pseudo-header is summed from its parts: upper-layer length and protocol number here,
    // then both addresses as the 32 bytes from offset 8.
    uint32_t sum = static_cast<uint32_t>(upper.size()) + proto;
    sum = sum16(sum, p.data() + 8, 32);
    sum = sum16(sum, p.data() + 40, upper.size());
    // Adding the carries back in can carry again, hence a loop and not a single fold.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    uint16_t c = static_cast<uint16_t>(~sum);
    // In UDP a zero checksum means that none was computed, so a result of zero is sent as its
    // ones' complement equal, 0xffff.
    if (c == 0 && proto == QIP_PROTO_UDP) {
        c = 0xffff;
    }
    p[chk] = static_cast<uint8_t>(c >> 8);
    p[chk + 1] = static_cast<uint8_t>(c);
    return p;
}

// Leaves the checksum zero for datagram() to fill in. The payload runs 5, 18, 31 and so on, and
// repeats only after 256 bytes.
bytes udp(uint16_t sport, uint16_t dport, std::size_t payload) {
    const std::size_t len = 8 + payload;
    bytes u = {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport),
               static_cast<uint8_t>(dport >> 8), static_cast<uint8_t>(dport),
               static_cast<uint8_t>(len >> 8),   static_cast<uint8_t>(len), 0, 0};
    for (std::size_t i = 0; i < payload; ++i) {
        u.push_back(static_cast<uint8_t>(i * 13 + 5));
    }
    return u;
}

// An 802.15.4 data frame header: PAN 0xABCD, long source, long or broadcast
// destination (addresses least significant byte first on the air).
bytes mac_header(const linkaddr_t &src, const linkaddr_t &dest, uint8_t seq) {
    // A null link address as the receiver stands for broadcast.
    const bool bcast = linkaddr_cmp(&dest, &linkaddr_null) != 0;
    // Frame control is sent low byte first. Both forms are data frames with one PAN identifier for
    // both ends and a long source. 0xd8 selects a short destination, here ffff, and 0xdc a long
    // one.
    bytes h = bcast ? bytes{0x41, 0xd8, seq, 0xcd, 0xab, 0xff, 0xff}
                    : bytes{0x41, 0xdc, seq, 0xcd, 0xab};
    if (!bcast) {
        for (int i = 7; i >= 0; --i) {
            h.push_back(dest.u8[i]);
        }
    }
    for (int i = 7; i >= 0; --i) {
        h.push_back(src.u8[i]);
    }
    return h;
}

// Writes in host byte order. The magic number at the start of the capture tells the reader which
// order that is.
void put32(std::ofstream &f, uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); }

void write_pcap(const std::string &path, const std::vector<bytes> &frames) {
    std::ofstream f(path, std::ios::binary);
    put32(f, 0xa1b2c3d4);
    // Two 16-bit fields in one word: on a little-endian host the major number 2 comes out first,
    // then the minor number 4.
    put32(f, 0x00040002); // version 2.4
    put32(f, 0);
    put32(f, 0);
    put32(f, 65535);
    put32(f, 230); // IEEE 802.15.4 without FCS
    uint32_t t = 0;
    for (const auto &fr : frames) {
        // The record header holds seconds, microseconds, captured length and original length.
        // Frames are one second apart, and the two lengths are equal because nothing is truncated.
        put32(f, ++t);
        put32(f, 0);
        put32(f, static_cast<uint32_t>(fr.size()));
        put32(f, static_cast<uint32_t>(fr.size()));
        f.write(reinterpret_cast<const char *>(fr.data()), static_cast<std::streamsize>(fr.size()));
    }
}

using test_support::command_output;

struct sent_datagram {
    bytes packet;
    const linkaddr_t *dest; // null: broadcast
    // Tab-separated in the order of the -e options below. A field the datagram lacks stays empty
    // but keeps its tab, so UDP lines end in a tab and the ICMPv6 line has blanks for the ports
    // and the UDP checksum status.
    const char *expect;     // tshark fields of the decoded datagram
};

TEST(SixlowpanCapture, TsharkDecodesTheFramesWithContext0) {
    if (std::system("tshark --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    lowpan_doubles::reset();
    // Must equal the source that mac_header() writes, since tshark rebuilds an elided source
    // address from the MAC header.
    std::memcpy(qip_lladdr.addr, OWN.u8, 8);
    NETSTACK_NETWORK.init();

    const char *ll_own = "fe800000000000000000000000000001";
    const char *ll_peer = "fe800000000000000000000000000002";
    const char *node = "fd000000000000000000000000000001";
    const char *sink = "fd00000000000000000000fffe000001"; // fd00::ff:fe00:1
    // The last datagram is 40 + 8 + 1232 = 1280 bytes, the IPv6 minimum MTU, and has to be
    // fragmented. The other four fit in one frame each.
    const sent_datagram datagrams[] = {
        {datagram(ll_own, ll_peer, QIP_PROTO_UDP, 64, udp(8765, 5678, 20)), &PEER,
         "0x00000000\t0x000000\t64\tfe80::1\tfe80::2\t8765\t5678\t28\t1\t"},
        {datagram(node, sink, QIP_PROTO_UDP, 63, udp(8765, 5678, 30)),
         &PEER, "0x00000000\t0x000000\t63\tfd00::1\tfd00::ff:fe00:1\t8765\t5678\t38\t1\t"},
        {datagram(node, sink, QIP_PROTO_UDP, 64, udp(0xf0b1, 0xf0b2, 5), "6b812345"), &PEER,
         "0x000000b8\t0x012345\t64\tfd00::1\tfd00::ff:fe00:1\t61617\t61618\t13\t1\t"},
        {datagram(ll_own, "ff02000000000000000000000000001a", QIP_PROTO_ICMP6, 255,
                  hex("9b01 0000 00000000 0102030405060708")),
         nullptr, "0x00000000\t0x000000\t255\tfe80::1\tff02::1a\t\t\t16\t\t1"},
        {datagram(ll_own, ll_peer, QIP_PROTO_UDP, 64, udp(8765, 5678, 1232)), &PEER,
         "0x00000000\t0x000000\t64\tfe80::1\tfe80::2\t8765\t5678\t1240\t1\t"},
    };

    std::vector<bytes> frames;
    std::string expected;
    uint8_t seq = 0;
    for (const auto &d : datagrams) {
        std::memcpy(qip_aligned_buf.u8, d.packet.data(), d.packet.size());
        qip_len = static_cast<uint16_t>(d.packet.size());
        qip_lladdr_t ll;
        if (d.dest != nullptr) {
            std::memcpy(ll.addr, d.dest->u8, 8);
        }
        // Cleared for each datagram, or the frames of earlier ones would be written to the capture
        // again.
        doubles().sent.clear();
        ASSERT_EQ(doubles().outputfunc(d.dest != nullptr ? &ll : nullptr), 1);
        for (const auto &f : doubles().sent) {
            // The recorded bytes begin at the 6LoWPAN header, so the MAC header is put in front
            // here. Each fragment gets its own sequence number.
            bytes frame = mac_header(OWN, f.receiver, seq++);
            frame.insert(frame.end(), f.bytes.begin(), f.bytes.end());
            frames.push_back(frame);
        }
        // One line for each datagram, not for each frame: the ipv6 filter below has to pass a
        // fragmented datagram once, when it is reassembled.
        expected += std::string(d.expect) + "\n";
    }
    EXPECT_EQ(frames.size(), 4u + 13u);

    const std::string pcap = testing::TempDir() + "sixlowpan-capture.pcap";
    write_pcap(pcap, frames);
    // Checksum status 1 is "good".
    const std::string out =
        command_output("tshark -n -r '" + pcap + "' -o 6lowpan.context0:fd00::/64 -o udp.check_checksum:TRUE "
            "-Y ipv6 -T fields -e ipv6.tclass -e ipv6.flow -e ipv6.hlim -e ipv6.src -e ipv6.dst -e udp.srcport -e udp.dstport -e ipv6.plen "
            "-e udp.checksum.status -e icmpv6.checksum.status 2>/dev/null");
    EXPECT_EQ(out, expected);
}

} // namespace

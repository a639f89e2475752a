// IPHC compression and decompression and the fragment headers, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/net/ipv6/sixlowpan-iphc.h"

#include "hex.h"

namespace {

using lowpan_test::bytes;

using lowpan_test::hex;

// Comparing text instead of byte arrays makes a failed expectation print both headers in readable
// form.
std::string to_hex(const uint8_t *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) {
            s += ' ';
        }
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0f];
    }
    return s;
}

// With bit 0x02 of the first byte flipped, these become the identifiers ::1 and ::2, which is why
// addresses ending in them can be elided.
constexpr std::array<uint8_t, 8> OWN_LL = {0x02, 0, 0, 0, 0, 0, 0x00, 0x01};
constexpr std::array<uint8_t, 8> PEER_LL = {0x02, 0, 0, 0, 0, 0, 0x00, 0x02};
// The 64-bit prefix of context 0, fd00::/64, the only context handed to the codec in these tests.
constexpr std::array<uint8_t, 8> CTX0 = {0xfd, 0, 0, 0, 0, 0, 0, 0};

// The addresses of the cases, written out in full (16 bytes each).
const char *const LL_OWN = "fe80 0000 0000 0000 0000 0000 0000 0001";   // from OWN_LL
const char *const LL_PEER = "fe80 0000 0000 0000 0000 0000 0000 0002";  // from PEER_LL
// An identifier of the form 0000:00ff:fe00:XXXX is carried as its last 16 bits alone, here ab cd.
const char *const LL_16 = "fe80 0000 0000 0000 0000 00ff fe00 abcd";
// Matches neither link address nor the 16-bit pattern, so all eight identifier bytes go inline.
const char *const LL_64 = "fe80 0000 0000 0000 1122 3344 5566 7788";
const char *const CTX_OWN = "fd00 0000 0000 0000 0000 0000 0000 0001";
const char *const CTX_PEER = "fd00 0000 0000 0000 0000 0000 0000 0002";
const char *const CTX_16 = "fd00 0000 0000 0000 0000 00ff fe00 0001";
const char *const CTX_64 = "fd00 0000 0000 0000 1122 3344 5566 7788";
const char *const UNSPEC = "0000 0000 0000 0000 0000 0000 0000 0000";
const char *const GLOBAL_1 = "2001 0db8 0000 0000 0000 0000 0000 0001";
const char *const GLOBAL_2 = "2001 0db8 0000 0000 0000 0000 0000 0002";
const char *const NOT_LL = "fe80 0001 0000 0000 0000 0000 0000 0001";  // fe80::/10 but not /64
const char *const MC_ALL = "ff02 0000 0000 0000 0000 0000 0000 0001";
const char *const MC_RPL = "ff02 0000 0000 0000 0000 0000 0000 001a";
// Zero between the second byte and the last three, so four bytes are enough: 05 01 00 03.
const char *const MC_32 = "ff05 0000 0000 0000 0000 0000 0001 0003";
// Needs the last five bytes as well as the flags and scope byte, giving the six bytes 05 01 00 00
// 00 03.
const char *const MC_48 = "ff05 0000 0000 0000 0000 0001 0000 0003";
const char *const MC_SOL = "ff02 0000 0000 0000 0000 0001 ff00 0002";
// The nonzero byte right behind the scope rules out every short multicast form, so all 16 bytes
// are sent.
const char *const MC_FULL = "ff05 0001 0000 0000 0000 0000 0000 0001";

// The defaults compress to the shortest header in the table, 7a 33 3a, so a case names only the
// fields it is about.
struct header_fields {
    // IPHC moves the two ECN bits from the bottom to the top of this byte. 0xb9 is DSCP 0x2e with
    // ECN 1 and is sent as 0x6e, while 0xb8 is sent as 0x2e when no flow label follows.
    uint8_t tc = 0;
    // Only the low 20 bits reach the packet.
    uint32_t flow = 0;
    uint8_t proto = 58;
    // 1, 64 and 255 are encoded in two bits of the first byte (79, 7a, 7b). Another value is sent
    // inline behind the next header, as in 78 33 3a 02 for 2.
    uint8_t hlim = 64;
    const char *src = LL_OWN;
    const char *dest = LL_PEER;
};

// An IPv6 header with these fields and `payload` bytes behind it (a UDP
// header among them when proto is 17: ports, length, checksum 0xbeef).
bytes make_packet(const header_fields &f, uint16_t payload, uint16_t sport = 8765,
                  uint16_t dport = 5678) {
    // `payload` counts everything behind the 40-byte IPv6 header, the UDP header included.
    bytes p(40 + payload, 0);
    p[0] = static_cast<uint8_t>(0x60 | (f.tc >> 4));
    // This byte is shared: the low half of the traffic class, then the top four bits of the flow
    // label. Class 0xb9 with label 0xfffff starts the packet with 6b 9f ff ff.
    p[1] = static_cast<uint8_t>((f.tc << 4) | ((f.flow >> 16) & 0x0f));
    p[2] = static_cast<uint8_t>(f.flow >> 8);
    p[3] = static_cast<uint8_t>(f.flow);
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    p[6] = f.proto;
    p[7] = f.hlim;
    bytes s = hex(f.src), d = hex(f.dest);
    std::copy(s.begin(), s.end(), p.begin() + 8);
    std::copy(d.begin(), d.end(), p.begin() + 24);
    // With fewer than 8 bytes there is no room for a UDP header, and the bytes stay zero. The case
    // with a payload of 4 depends on this.
    if (f.proto == 17 && payload >= 8) {
        p[40] = static_cast<uint8_t>(sport >> 8);
        p[41] = static_cast<uint8_t>(sport);
        p[42] = static_cast<uint8_t>(dport >> 8);
        p[43] = static_cast<uint8_t>(dport);
        p[44] = static_cast<uint8_t>(payload >> 8);
        p[45] = static_cast<uint8_t>(payload);
        p[46] = 0xbe;
        p[47] = 0xef;
    }
    // Bytes from 48 on hold their own offset. With a payload of 8 the packet ends there, and bytes
    // 40 to 47 stay zero.
    for (std::size_t i = 48; i < p.size(); ++i) {
        p[i] = static_cast<uint8_t>(i);
    }
    return p;
}

// One row serves both directions: `fields` is the input of compression and the expected result of
// decompression, and `compressed` the reverse.
struct iphc_case {
    const char *name;
    header_fields fields;
    uint16_t payload;
    // Used only when proto is 17 and the payload holds a full UDP header; the other rows give
    // zeros.
    uint16_t sport, dport;
    // In 7a 33 3a, 0x7a is the pattern 011, then 11 for no class or label, 0 for an inline next
    // header and 10 for hop limit 64. 0x33 elides both link-local addresses, and 3a is next header
    // 58. With UDP compressed, 7e 33 f3 12 be ef packs ports 0xf0b1 and 0xf0b2 into 12 and keeps
    // the checksum; the UDP length is dropped.
    const char *compressed;
    // How much of the original packet the compressed header replaces: 40 bytes for IPv6 alone, 48
    // when the UDP header is compressed too.
    std::size_t uncomp_len;
};

// Each address form, traffic class and flow label form, hop limit form and
// UDP port form. Interface identifiers are elided against OWN_LL (source)
// and PEER_LL (destination).
const iphc_case CASES[] = {
    {"LinkLocalBothElided", {}, 8, 0, 0, "7a 33 3a", 40},
    {"LinkLocalSource16", {.src = LL_16}, 8, 0, 0, "7a 23 3a ab cd", 40},
    {"LinkLocalSource64", {.src = LL_64}, 8, 0, 0, "7a 13 3a 11 22 33 44 55 66 77 88", 40},
    {"LinkLocalDest16", {.dest = LL_16}, 8, 0, 0, "7a 32 3a ab cd", 40},
    {"LinkLocalDest64", {.dest = LL_64}, 8, 0, 0, "7a 31 3a 11 22 33 44 55 66 77 88", 40},
    // The destination's identifier is compared with the frame's receiver,
    // not with the node's own address.
    {"LinkLocalDestIsOwnNotPeer", {.dest = LL_OWN}, 8, 0, 0, "7a 31 3a 00 00 00 00 00 00 00 01",
     40},
    {"ContextBothElided", {.src = CTX_OWN, .dest = CTX_PEER}, 8, 0, 0, "7a f7 00 3a", 40},
    {"ContextSource16Dest64", {.src = CTX_16, .dest = CTX_64}, 8, 0, 0,
     "7a e5 00 3a 00 01 11 22 33 44 55 66 77 88", 40},
    {"ContextSource64Dest16", {.src = CTX_64, .dest = CTX_16}, 8, 0, 0,
     "7a d6 00 3a 11 22 33 44 55 66 77 88 00 01", 40},
    {"ContextSourceLinkLocalDest", {.src = CTX_OWN, .dest = LL_PEER}, 8, 0, 0, "7a f3 00 3a", 40},
    {"LinkLocalSourceContextDest", {.src = LL_OWN, .dest = CTX_PEER}, 8, 0, 0, "7a b7 00 3a", 40},
    {"UnspecifiedSource", {.src = UNSPEC, .dest = MC_ALL}, 8, 0, 0, "7a 4b 3a 01", 40},
    {"GlobalInline", {.src = GLOBAL_1, .dest = GLOBAL_2}, 8, 0, 0,
     "7a 00 3a 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"
     " 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 02",
     40},
    {"NotQuiteLinkLocalInline", {.src = NOT_LL}, 8, 0, 0,
     "7a 03 3a fe 80 00 01 00 00 00 00 00 00 00 00 00 00 00 01", 40},
    {"Multicast8", {.dest = MC_RPL}, 8, 0, 0, "7a 3b 3a 1a", 40},
    {"Multicast32", {.dest = MC_32}, 8, 0, 0, "7a 3a 3a 05 01 00 03", 40},
    {"Multicast48", {.dest = MC_48}, 8, 0, 0, "7a 39 3a 05 01 00 00 00 03", 40},
    {"MulticastSolicitedNode48", {.dest = MC_SOL}, 8, 0, 0, "7a 39 3a 02 01 ff 00 00 02", 40},
    {"MulticastInline", {.dest = MC_FULL}, 8, 0, 0,
     "7a 38 3a ff 05 00 01 00 00 00 00 00 00 00 00 00 00 00 01", 40},
    {"HopLimit1", {.hlim = 1}, 8, 0, 0, "79 33 3a", 40},
    {"HopLimit255", {.hlim = 255}, 8, 0, 0, "7b 33 3a", 40},
    {"HopLimit2Inline", {.hlim = 2}, 8, 0, 0, "78 33 3a 02", 40},
    {"TrafficClassOnly", {.tc = 0xb8}, 8, 0, 0, "72 33 2e 3a", 40},
    {"FlowLabelOnly", {.flow = 0x12345}, 8, 0, 0, "6a 33 01 23 45 3a", 40},
    // Only the ECN bits set still takes the 4-byte form with a flow label.
    {"EcnAndFlowLabel", {.tc = 0x01, .flow = 0x12345}, 8, 0, 0, "62 33 40 01 23 45 3a", 40},
    {"TrafficClassAndFlowLabel", {.tc = 0xb9, .flow = 0xfffff}, 8, 0, 0, "62 33 6e 0f ff ff 3a",
     40},
    {"NextHeaderHopByHopInline", {.proto = 0}, 8, 0, 0, "7a 33 00", 40},
    {"UdpPorts4Bit", {.proto = 17}, 20, 0xf0b1, 0xf0b2, "7e 33 f3 12 be ef", 48},
    {"UdpDest8Bit", {.proto = 17}, 20, 8765, 0xf012, "7e 33 f1 22 3d 12 be ef", 48},
    {"UdpSource8Bit", {.proto = 17}, 20, 0xf034, 5678, "7e 33 f2 34 16 2e be ef", 48},
    {"UdpPortsInline", {.proto = 17}, 20, 8765, 5678, "7e 33 f0 22 3d 16 2e be ef", 48},
    {"UdpDest8BitWinsOverSource4Bit", {.proto = 17}, 20, 0xf0b1, 0xf012, "7e 33 f1 f0 b1 12 be ef",
     48},
    {"UdpToContextAddresses", {.proto = 17, .src = CTX_OWN, .dest = CTX_PEER}, 20, 8765, 5678,
     "7e f7 00 f0 22 3d 16 2e be ef", 48},
    // A UDP header cut short is not compressed: next header inline.
    {"UdpTooShortInline", {.proto = 17}, 4, 0, 0, "7a 33 11", 40},
};

// googletest finds this overload by argument type and shows the case name in place of a dump of
// the struct's bytes.
void PrintTo(const iphc_case &c, std::ostream *os) { *os << c.name; }

// Each TEST_P below runs once for every row of CASES.
class IphcCase : public testing::TestWithParam<iphc_case> {};

TEST_P(IphcCase, CompressesToTheExpectedBytes) {
    const iphc_case &c = GetParam();
    bytes packet = make_packet(c.fields, c.payload, c.sport, c.dport);
    std::array<uint8_t, lowpan::MAX_IPHC_LEN> out{};
    auto r = lowpan::iphc_compress(packet, OWN_LL, PEER_LL, CTX0, out);
    // Only the reported length is printed, so a wrong hdr_len fails here just as wrong bytes do.
    // The temporary vectors live until the end of the statement, which keeps their data() pointers
    // valid.
    EXPECT_EQ(to_hex(out.data(), r.hdr_len), to_hex(hex(c.compressed).data(), hex(c.compressed).size()));
    EXPECT_EQ(r.uncomp_len, c.uncomp_len);
}

TEST_P(IphcCase, DecompressesToTheOriginalHeader) {
    const iphc_case &c = GetParam();
    bytes packet = make_packet(c.fields, c.payload, c.sport, c.dport);
    bytes compressed = hex(c.compressed);
    // Trailing bytes behind the header are payload, not header.
    bytes frame = compressed;
    frame.insert(frame.end(), {0xaa, 0xbb});
    std::array<uint8_t, lowpan::MAX_UNCOMP_HDR_LEN> out;
    // A nonzero filler exposes header bytes the decoder should have written as zero but left
    // alone.
    out.fill(0x55);
    auto r = lowpan::lowpan_decode_header(frame, OWN_LL, PEER_LL, CTX0, out);
    // Must equal the compressed size without the two trailing bytes. These are assertions because
    // the lines below use uncomp_len to set lengths and to read the buffers.
    ASSERT_EQ(r.hdr_len, compressed.size());
    ASSERT_EQ(r.uncomp_len, c.uncomp_len);
    // The compressed form carries neither the IPv6 payload length nor the UDP length. They are
    // filled in from the payload size afterwards, and without this step the comparison with the
    // original would fail at those bytes.
    lowpan::iphc_set_lengths(out, r.uncomp_len, c.payload);
    EXPECT_EQ(to_hex(out.data(), r.uncomp_len), to_hex(packet.data(), r.uncomp_len));
}

// Tries every proper prefix, the empty one included: for 7a 33 3a these are 0, 1 and 2 bytes. A
// hdr_len of 0 is how the decoder reports a refusal.
TEST_P(IphcCase, EveryCutShortHeaderIsRefused) {
    const iphc_case &c = GetParam();
    bytes compressed = hex(c.compressed);
    std::array<uint8_t, lowpan::MAX_UNCOMP_HDR_LEN> out{};
    for (std::size_t n = 0; n < compressed.size(); ++n) {
        bytes cut(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(lowpan::lowpan_decode_header(cut, OWN_LL, PEER_LL, CTX0, out).hdr_len, 0u)
            << "cut to " << n << " bytes";
    }
}

TEST_P(IphcCase, CompressionRefusesAnOutputTooSmall) {
    const iphc_case &c = GetParam();
    bytes packet = make_packet(c.fields, c.payload, c.sport, c.dport);
    // Exactly one byte less than the header needs, the tightest size that must still be refused.
    bytes out(hex(c.compressed).size() - 1, 0);
    bytes guard = out;
    out.push_back(0x77); // one byte behind the span, never written
    // The span stops before the 0x77 byte, so a write past its end would change that byte and show
    // up in the last check.
    auto r = lowpan::iphc_compress(packet, OWN_LL, PEER_LL, CTX0,
                                   std::span<uint8_t>(out.data(), out.size() - 1));
    EXPECT_EQ(r.hdr_len, 0u);
    EXPECT_EQ(out.back(), 0x77);
}

// The lambda makes the case name the test's suffix, as in
// Forms/IphcCase.CompressesToTheExpectedBytes/HopLimit1. Names must therefore be unique and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(Forms, IphcCase, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<iphc_case> &i) { return i.param.name; });

// Uses link addresses other than OWN_LL and PEER_LL, and covers the flip of bit 0x02 both ways:
// the sender's leading 02 becomes 00, and the receiver's 00 11 becomes 02 11.
TEST(IphcDecompress, ElidedIdentifiersComeFromTheFrameAddresses) {
    constexpr std::array<uint8_t, 8> sender = {0x02, 0, 0, 0, 0, 0, 0x12, 0x34};
    constexpr std::array<uint8_t, 8> receiver = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    std::array<uint8_t, lowpan::MAX_UNCOMP_HDR_LEN> out{};
    // 0xf7 announces a context byte and elides both addresses against a context. The 00 behind it
    // selects context 0 for source and destination, and 3a is the next header.
    bytes frame = hex("7a f7 00 3a");
    ASSERT_EQ(lowpan::lowpan_decode_header(frame, sender, receiver, CTX0, out).hdr_len, 4u);
    // Source and destination are adjacent in the IPv6 header, so 32 bytes from offset 8 cover
    // both. The two string literals join into one.
    EXPECT_EQ(to_hex(out.data() + 8, 32), to_hex(hex("fd00 0000 0000 0000 0000 0000 0000 1234"
                                                     "fd00 0000 0000 0000 0211 2233 4455 6677")
                                                     .data(),
                                                 32));
}

TEST(IphcDecompress, UncompressedHeaderIsCopiedAsItIs) {
    bytes packet = make_packet({.src = GLOBAL_1}, 8);
    // Dispatch 0x41 announces a plain IPv6 header. It counts towards hdr_len but not towards
    // uncomp_len, hence 41 and 40 below.
    bytes frame = {0x41};
    frame.insert(frame.end(), packet.begin(), packet.begin() + 40);
    std::array<uint8_t, lowpan::MAX_UNCOMP_HDR_LEN> out{};
    auto r = lowpan::lowpan_decode_header(frame, OWN_LL, PEER_LL, CTX0, out);
    EXPECT_EQ(r.hdr_len, 41u);
    EXPECT_EQ(r.uncomp_len, 40u);
    // No iphc_set_lengths() call is needed before this comparison, because the copied header still
    // has its own payload length.
    EXPECT_EQ(to_hex(out.data(), 40), to_hex(packet.data(), 40));
}

struct refused_case {
    const char *name;
    // Most rows are long enough for what they announce, so the refusal is due to the encoding. 7e
    // 33 f4 has both ports but elides the checksum, 7a f7 10 asks for source context 1 while only
    // context 0 is supplied, and the reserved mode 7a 34 is followed by more than 16 bytes.
    const char *frame;
};

// Headers this node cannot rebuild.
const refused_case REFUSED[] = {
    {"Empty", ""},
    {"UnknownDispatch", "80 33 3a"},
    {"MeshHeaderDispatch", "b0 33 3a"},
    {"UncompressedCutShort", "41 60 00 00 00"},
    {"SourceContext1", "7a f7 10 3a"},
    {"DestContext1", "7a f7 01 3a"},
    {"NextHeaderExtensionCompression", "7e 33 e0 3a 00"},
    {"UdpChecksumElided", "7e 33 f4 22 3d 16 2e"},
    {"ContextMulticast", "7a 3c 3a 01"},
    {"ContextDestReservedMode", "7a 34 00 3a 11 22 33 44 55 66 77 88 99 00 11 22 33 44 55 66"},
};

void PrintTo(const refused_case &c, std::ostream *os) { *os << c.name; }

class IphcRefused : public testing::TestWithParam<refused_case> {};

// Checks only hdr_len, where 0 means refused; what may have been written to `out` by then is left
// open.
TEST_P(IphcRefused, IsNotDecompressed) {
    bytes frame = hex(GetParam().frame);
    std::array<uint8_t, lowpan::MAX_UNCOMP_HDR_LEN> out{};
    EXPECT_EQ(lowpan::lowpan_decode_header(frame, OWN_LL, PEER_LL, CTX0, out).hdr_len, 0u);
}

INSTANTIATE_TEST_SUITE_P(Headers, IphcRefused, testing::ValuesIn(REFUSED),
                         [](const testing::TestParamInfo<refused_case> &i) { return i.param.name; });

TEST(FragmentHeaders, WrittenAndParsedBack) {
    std::array<uint8_t, 5> b{};
    // The size shares its first byte with the dispatch: 1280 is 0x500, so 0xc0 | 5 gives c5, then
    // 00. The function takes a span of exactly four bytes, so the five-byte array is narrowed
    // explicitly.
    lowpan::write_frag1(std::span<uint8_t, 4>(b.data(), 4), 1280, 0xbeef);
    EXPECT_EQ(to_hex(b.data(), 4), "c5 00 be ef");
    auto h = lowpan::parse_frag_header(std::span<const uint8_t>(b.data(), 4));
    EXPECT_EQ(h.kind, lowpan::frag_kind::first);
    EXPECT_EQ(h.size, 1280);
    EXPECT_EQ(h.tag, 0xbeef);
    EXPECT_EQ(h.len, 4u);

    // The offset counts units of 8 bytes: 187 (0xbb) means byte 1496, the last unit boundary
    // within 1500 bytes. The size 0x5dc gives e5 dc.
    lowpan::write_fragn(b, 1500, 7, 187);
    EXPECT_EQ(to_hex(b.data(), 5), "e5 dc 00 07 bb");
    h = lowpan::parse_frag_header(b);
    EXPECT_EQ(h.kind, lowpan::frag_kind::next);
    EXPECT_EQ(h.size, 1500);
    EXPECT_EQ(h.tag, 7);
    EXPECT_EQ(h.offset, 187);
    EXPECT_EQ(h.len, 5u);
}

// A first fragment header needs 4 bytes and a later one 5; each is given one less here. Data that
// begins with another dispatch, or is empty, counts as having no fragment header and not as a
// short one.
TEST(FragmentHeaders, CutShortOrAbsent) {
    const bytes frag1 = hex("c5 00 be");
    const bytes fragn = hex("e5 dc 00 07");
    const bytes iphc = hex("7a 33 3a");
    EXPECT_EQ(lowpan::parse_frag_header(frag1).kind, lowpan::frag_kind::short_header);
    EXPECT_EQ(lowpan::parse_frag_header(fragn).kind, lowpan::frag_kind::short_header);
    EXPECT_EQ(lowpan::parse_frag_header(iphc).kind, lowpan::frag_kind::none);
    EXPECT_EQ(lowpan::parse_frag_header({}).kind, lowpan::frag_kind::none);
}

} // namespace

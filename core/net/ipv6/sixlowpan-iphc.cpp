// IPHC (RFC 6282) and fragment headers (RFC 4944) on byte spans.
#include "core/net/ipv6/sixlowpan-iphc.h"

#include <cstring>

namespace lowpan {
namespace {

// IPv6 header fields, by offset.
constexpr std::size_t IP_VTC = 0;
constexpr std::size_t IP_LEN = 4;
constexpr std::size_t IP_PROTO = 6;
constexpr std::size_t IP_TTL = 7;
constexpr std::size_t IP_SRC = 8;
constexpr std::size_t IP_DEST = 24;
constexpr std::size_t IP_ADDR_LEN = 16;
// UDP header fields, by offset from the start of the packet.
constexpr std::size_t UDP_SRCPORT = 40;
constexpr std::size_t UDP_DESTPORT = 42;
constexpr std::size_t UDP_LEN = 44;
constexpr std::size_t UDP_CHKSUM = 46;

constexpr uint8_t PROTO_UDP = 17;

// First IPHC byte: 011 TF(2) NH HLIM(2).
constexpr uint8_t IPHC_DISPATCH = 0x60;
constexpr uint8_t IPHC_DISPATCH_MASK = 0xe0;
constexpr unsigned IPHC_TF_SHIFT = 3;
constexpr uint8_t IPHC_NH = 0x04;
constexpr uint8_t IPHC_HLIM_MASK = 0x03;
// Second IPHC byte: CID SAC SAM(2) M DAC DAM(2).
constexpr uint8_t IPHC_CID = 0x80;
constexpr uint8_t IPHC_SAC = 0x40;
constexpr unsigned IPHC_SAM_SHIFT = 4;
constexpr uint8_t IPHC_M = 0x08;
constexpr uint8_t IPHC_DAC = 0x04;
constexpr uint8_t IPHC_MODE_MASK = 0x03;

// Traffic class / flow label forms.
constexpr uint8_t TF_FULL = 0;      // ECN, DSCP, flow label: 4 bytes
constexpr uint8_t TF_ECN_FLOW = 1;  // ECN and flow label: 3 bytes
constexpr uint8_t TF_TC = 2;        // ECN and DSCP: 1 byte
constexpr uint8_t TF_ELIDED = 3;

// Address modes of a unicast address (SAM/DAM).
constexpr uint8_t AM_FULL = 0;  // stateless: 128 bits; stateful source: unspecified
constexpr uint8_t AM_64 = 1;
constexpr uint8_t AM_16 = 2;
constexpr uint8_t AM_ELIDED = 3;
// Address modes of a multicast destination (DAM with M = 1, DAC = 0).
constexpr uint8_t MAM_FULL = 0;
constexpr uint8_t MAM_48 = 1;
constexpr uint8_t MAM_32 = 2;
constexpr uint8_t MAM_8 = 3;

// UDP next-header compression: 11110 C PP.
constexpr uint8_t NHC_UDP = 0xf0;
constexpr uint8_t NHC_UDP_MASK = 0xf8;
constexpr uint8_t NHC_UDP_C = 0x04;
constexpr uint8_t NHC_PORTS_FULL = 0;
constexpr uint8_t NHC_PORTS_DEST8 = 1;
constexpr uint8_t NHC_PORTS_SRC8 = 2;
constexpr uint8_t NHC_PORTS_4 = 3;
constexpr uint16_t UDP_PORT8_BASE = 0xf000;
constexpr uint16_t UDP_PORT4_BASE = 0xf0b0;

// The index is the two-bit HLIM code. Entry 0 is a placeholder that is not looked up, because
// decode_iphc takes the hop limit inline when the code is 0. The other entries must agree with the
// switch in iphc_compress.
constexpr uint8_t HLIM_VALUES[4] = {0, 1, 64, 255};

constexpr uint8_t DISPATCH_FRAG1 = 0xc0;
constexpr uint8_t DISPATCH_FRAGN = 0xe0;
constexpr uint8_t DISPATCH_FRAG_MASK = 0xf8;

// The universal/local bit of an interface identifier derived from a
// link-layer address is inverted.
constexpr uint8_t IID_UL_BIT = 0x02;

// Bytes 8 to 13 of an interface identifier sent in 16 bits: 0000:00ff:fe00.
constexpr uint8_t IID16_PREFIX[6] = {0x00, 0x00, 0x00, 0xff, 0xfe, 0x00};

// Network byte order, read byte by byte, so neither host endianness nor alignment of `p` matters:
// f0 b3 gives 0xf0b3.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

bool all_zero(const uint8_t *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// fe80::/64 with bytes 2 to 7 zero.
bool is_link_local(const uint8_t *a) { return a[0] == 0xfe && a[1] == 0x80 && all_zero(a + 2, 6); }

// Compares exactly 64 bits. The remaining 8 bytes are left to compress_iid, so an address that
// matches here can always drop its first half.
bool has_prefix(const uint8_t *a, prefix_view prefix) {
    return std::memcmp(a, prefix.data(), CONTEXT_PREFIX_LEN) == 0;
}

// Flipping the bit, rather than setting it, works for both values: a link-layer address starting
// 00 gives an identifier starting 02, and one starting 02 gives 00.
void iid_from_ll(uint8_t *iid, lladdr_view ll) {
    std::memcpy(iid, ll.data(), LL_ADDR_LEN);
    iid[0] ^= IID_UL_BIT;
}

// Must test for exactly what iid_from_ll produces. If the two differed, the compressor would elide
// an identifier that the receiver then rebuilds as another address.
bool iid_matches_ll(const uint8_t *iid, lladdr_view ll) {
    return iid[0] == (ll[0] ^ IID_UL_BIT) && std::memcmp(iid + 1, ll.data() + 1, LL_ADDR_LEN - 1) == 0;
}

// Appends bytes to the output span; remembers an overflow instead of
// writing beyond the span.
class writer {
public:
    // `start` leaves room for bytes filled in later. It must not exceed the span's size, or the
    // free-space subtraction in put would wrap around.
    explicit writer(std::span<uint8_t> out, std::size_t start) : out_(out), pos_(start) {}
    void put(uint8_t b) { put(&b, 1); }
    void put(const uint8_t *p, std::size_t n) {
        // pos_ never passes the end of the span, so the subtraction cannot wrap, while pos_ + n
        // could. Testing overflow_ first also refuses a later, shorter piece that would still fit;
        // otherwise the output would have a gap in the middle.
        if (overflow_ || out_.size() - pos_ < n) {
            overflow_ = true;
            return;
        }
        std::memcpy(out_.data() + pos_, p, n);
        pos_ += n;
    }
    void put16(uint16_t v) {
        uint8_t b[2];
        // The qualification is needed: inside the class, the plain name finds the member with one
        // parameter and hides the free function.
        lowpan::put16(b, v);
        put(b, 2);
    }
    std::size_t pos() const { return pos_; }
    bool overflow() const { return overflow_; }

private:
    std::span<uint8_t> out_;
    std::size_t pos_;
    bool overflow_ = false;
};

// Takes bytes from the input span; once the input ends, every later take
// fails and the reader stays failed.
class reader {
public:
    explicit reader(std::span<const uint8_t> in) : in_(in) {}
    bool take(uint8_t *dst, std::size_t n) {
        // Same wrap-free comparison as in the writer. A failed take leaves `dst` untouched and
        // consumes nothing.
        if (failed_ || in_.size() - pos_ < n) {
            failed_ = true;
            return false;
        }
        std::memcpy(dst, in_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    bool byte(uint8_t &b) { return take(&b, 1); }
    std::size_t pos() const { return pos_; }
    bool failed() const { return failed_; }

private:
    std::span<const uint8_t> in_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// The interface identifier (bytes 8 to 15) of an address whose prefix is
// elided: nothing when it is derived from `ll`, 16 bits in the
// 0000:00ff:fe00:XXXX form, else 64 bits. Returns the address mode.
uint8_t compress_iid(const uint8_t *addr, lladdr_view ll, writer &w) {
    // Forms are tried from shortest to longest: 0, 2, then 8 bytes. The caller must already have
    // signalled how the first 8 bytes are restored, since nothing here records them.
    if (iid_matches_ll(addr + 8, ll)) {
        return AM_ELIDED;
    }
    // Only the six fixed bytes are compared; the last two are free and travel inline. For
    // fe80::ff:fe00:1234 the output is 12 34.
    if (std::memcmp(addr + 8, IID16_PREFIX, sizeof IID16_PREFIX) == 0) {
        w.put(addr + 14, 2);
        return AM_16;
    }
    w.put(addr + 8, 8);
    return AM_64;
}

// Stateless multicast forms: ff02::00XX, ffXX::00XX:XXXX, ffXX::00XX:XXXX:XXXX.
uint8_t compress_multicast(const uint8_t *a, writer &w) {
    // The caller has checked that a[0] is 0xff. The tests run from narrowest to widest, because an
    // address that fits this form passes the later zero tests too. Here bytes 2 to 14 are zero, so
    // ff02::1 becomes the single byte 01.
    if (a[1] == 0x02 && all_zero(a + 2, 13)) {
        w.put(a[15]);
        return MAM_8;
    }
    // Bytes 2 to 12 are zero. The leading ff is implied, so the flags and scope byte goes first,
    // followed by the last three: ff05::1:3 is sent as 05 01 00 03.
    if (all_zero(a + 2, 11)) {
        w.put(a[1]);
        w.put(a + 13, 3);
        return MAM_32;
    }
    // Bytes 2 to 10 are zero, which leaves six bytes to send: byte 1 and bytes 11 to 15.
    if (all_zero(a + 2, 9)) {
        w.put(a[1]);
        w.put(a + 11, 5);
        return MAM_48;
    }
    w.put(a, IP_ADDR_LEN);
    return MAM_FULL;
}

// `ip` is the packet from byte 0; the UDP header starts at byte 40.
void compress_udp(const uint8_t *ip, writer &w) {
    const uint16_t src = get16(ip + UDP_SRCPORT);
    const uint16_t dest = get16(ip + UDP_DESTPORT);
    // Tested first because such ports also pass the 8-bit tests below, which cost two bytes more.
    // The source takes the high nibble: ports 0xf0b1 and 0xf0b2 pack into 0x12.
    if ((src & 0xfff0) == UDP_PORT4_BASE && (dest & 0xfff0) == UDP_PORT4_BASE) {
        w.put(NHC_UDP | NHC_PORTS_4);
        w.put(static_cast<uint8_t>(((src & 0x0f) << 4) | (dest & 0x0f)));
    } else if ((dest & 0xff00) == UDP_PORT8_BASE) {
        // Inline order stays source, then destination, whichever is shortened. Source 0x1234 and
        // destination 0xf025 give f1 12 34 25.
        w.put(NHC_UDP | NHC_PORTS_DEST8);
        w.put16(src);
        w.put(static_cast<uint8_t>(dest));
    } else if ((src & 0xff00) == UDP_PORT8_BASE) {
        w.put(NHC_UDP | NHC_PORTS_SRC8);
        w.put(static_cast<uint8_t>(src));
        w.put16(dest);
    } else {
        w.put(NHC_UDP | NHC_PORTS_FULL);
        w.put16(src);
        w.put16(dest);
    }
    // The checksum is always carried; the length is rebuilt by the receiver.
    w.put(ip + UDP_CHKSUM, 2);
}

// A unicast address whose prefix is elided (link-local or context 0),
// rebuilt from mode `am` and the inline bytes or the link-layer address.
bool decompress_iid(uint8_t *addr, uint8_t am, lladdr_view ll, reader &r) {
    // Fills bytes 8 to 15 only; the caller writes the prefix in front. AM_FULL has no elided
    // prefix, so callers handle it themselves and it fails here.
    switch (am) {
    case AM_64:
        return r.take(addr + 8, 8);
    case AM_16:
        std::memcpy(addr + 8, IID16_PREFIX, sizeof IID16_PREFIX);
        return r.take(addr + 14, 2);
    case AM_ELIDED:
        iid_from_ll(addr + 8, ll);
        return true;
    default:
        return false;
    }
}

void set_link_local_prefix(uint8_t *addr) {
    std::memset(addr, 0, 8);
    addr[0] = 0xfe;
    addr[1] = 0x80;
}

bool decompress_multicast(uint8_t *a, uint8_t dam, reader &r) {
    // The forms below write only the bytes they carry or imply. The zeros between them come from
    // lowpan_decode_header, which clears the output before decoding.
    switch (dam) {
    case MAM_FULL:
        return r.take(a, IP_ADDR_LEN);
    case MAM_48:
        a[0] = 0xff;
        // The order of the takes is the order on the wire: flags and scope byte first, then the
        // group bytes. The && stops at the first one that fails.
        return r.take(a + 1, 1) && r.take(a + 11, 5);
    case MAM_32:
        a[0] = 0xff;
        return r.take(a + 1, 1) && r.take(a + 13, 3);
    default: // MAM_8
        a[0] = 0xff;
        a[1] = 0x02;
        return r.take(a + 15, 1);
    }
}

bool decompress_udp(uint8_t *ip, reader &r) {
    uint8_t nhc = 0;
    // The NH bit says only that some compressed header follows. Any encoding other than UDP ends
    // the decoding, since its length would be unknown here.
    if (!r.byte(nhc) || (nhc & NHC_UDP_MASK) != NHC_UDP) {
        return false;
    }
    // An elided checksum would have to be computed over the whole datagram
    // before it can be handed on; it is not accepted.
    if ((nhc & NHC_UDP_C) != 0) {
        return false;
    }
    uint8_t b[4];
    switch (nhc & 0x03) {
    case NHC_PORTS_FULL:
        // The two ports are adjacent in the UDP header, so one take of four bytes fills both,
        // already in network order.
        if (!r.take(ip + UDP_SRCPORT, 4)) {
            return false;
        }
        break;
    case NHC_PORTS_DEST8:
        if (!r.take(ip + UDP_SRCPORT, 2) || !r.take(b, 1)) {
            return false;
        }
        put16(ip + UDP_DESTPORT, static_cast<uint16_t>(UDP_PORT8_BASE | b[0]));
        break;
    case NHC_PORTS_SRC8:
        if (!r.take(b, 1) || !r.take(ip + UDP_DESTPORT, 2)) {
            return false;
        }
        put16(ip + UDP_SRCPORT, static_cast<uint16_t>(UDP_PORT8_BASE | b[0]));
        break;
    default: // NHC_PORTS_4
        if (!r.take(b, 1)) {
            return false;
        }
        // Reverses the nibble packing of compress_udp: 0x12 gives source port 0xf0b1 and
        // destination port 0xf0b2.
        put16(ip + UDP_SRCPORT, static_cast<uint16_t>(UDP_PORT4_BASE | (b[0] >> 4)));
        put16(ip + UDP_DESTPORT, static_cast<uint16_t>(UDP_PORT4_BASE | (b[0] & 0x0f)));
        break;
    }
    // Bytes 44 and 45, the UDP length, are skipped and stay zero until iphc_set_lengths fills them
    // in.
    return r.take(ip + UDP_CHKSUM, 2);
}

decode_result decode_iphc(std::span<const uint8_t> in, lladdr_view sender, lladdr_view receiver,
                          prefix_view ctx0, uint8_t *ip) {
    constexpr decode_result fail{0, 0};
    reader r(in);
    uint8_t iphc[2];
    if (!r.take(iphc, 2)) {
        return fail;
    }
    if ((iphc[1] & IPHC_CID) != 0) {
        // Context 0 is the only context, for source and destination alike.
        uint8_t cid = 0;
        // The byte is consumed even though its value must be 0; without that, every later field
        // would be read one byte too early. When the CID flag is clear, context 0 is used as well.
        if (!r.byte(cid) || cid != 0) {
            return fail;
        }
    }

    // Traffic class inline is ECN (2 bits) then DSCP (6 bits); in the IPv6
    // header it is DSCP then ECN.
    uint8_t tc = 0;
    uint32_t flow = 0;
    uint8_t tf[4] = {};
    // Inline fields have no tags, so the takes from here on must keep the wire order: traffic
    // class and flow label, next header, hop limit, source, destination, UDP.
    switch ((iphc[0] >> IPHC_TF_SHIFT) & 0x03) {
    case TF_FULL:
        if (!r.take(tf, 4)) {
            return fail;
        }
        // Rotates the byte left by two. For DSCP 46 and ECN 1 the inline byte is 0x6e, and the
        // result is 0xb9.
        tc = static_cast<uint8_t>(((tf[0] & 0x3f) << 2) | (tf[0] >> 6));
        flow = (static_cast<uint32_t>(tf[1] & 0x0f) << 16) | (tf[2] << 8) | tf[3];
        break;
    case TF_ECN_FLOW:
        if (!r.take(tf, 3)) {
            return fail;
        }
        // DSCP is not sent in this form and counts as zero, so only the two ECN bits remain. They
        // share their byte with the top four bits of the flow label.
        tc = static_cast<uint8_t>(tf[0] >> 6);
        flow = (static_cast<uint32_t>(tf[0] & 0x0f) << 16) | (tf[1] << 8) | tf[2];
        break;
    case TF_TC:
        if (!r.take(tf, 1)) {
            return fail;
        }
        tc = static_cast<uint8_t>(((tf[0] & 0x3f) << 2) | (tf[0] >> 6));
        break;
    default:
        break;
    }
    // The leading 6 is the IP version, which IPHC does not carry. Traffic class 0xb9 is split
    // across two bytes: this one becomes 0x6b, and the next starts with the nibble 9.
    ip[IP_VTC] = static_cast<uint8_t>(0x60 | (tc >> 4));
    ip[IP_VTC + 1] = static_cast<uint8_t>((tc << 4) | ((flow >> 16) & 0x0f));
    ip[IP_VTC + 2] = static_cast<uint8_t>(flow >> 8);
    ip[IP_VTC + 3] = static_cast<uint8_t>(flow);

    const bool udp = (iphc[0] & IPHC_NH) != 0;
    if (udp) {
        // Nothing inline names the protocol when the NH bit is set. The compressed UDP header
        // comes after both addresses, so it is decoded at the end.
        ip[IP_PROTO] = PROTO_UDP;
    } else if (!r.take(ip + IP_PROTO, 1)) {
        return fail;
    }

    const uint8_t hlim = iphc[0] & IPHC_HLIM_MASK;
    if (hlim == 0) {
        if (!r.take(ip + IP_TTL, 1)) {
            return fail;
        }
    } else {
        ip[IP_TTL] = HLIM_VALUES[hlim];
    }

    uint8_t *src = ip + IP_SRC;
    const uint8_t sam = (iphc[1] >> IPHC_SAM_SHIFT) & IPHC_MODE_MASK;
    if ((iphc[1] & IPHC_SAC) != 0) {
        if (sam == AM_FULL) {
            std::memset(src, 0, IP_ADDR_LEN); // the unspecified address
        } else {
            // Only the prefix comes from the context; the modes below then mean the same as for a
            // link-local source. Identifiers are rebuilt from `sender` here and from `receiver`
            // for the destination.
            std::memcpy(src, ctx0.data(), CONTEXT_PREFIX_LEN);
            if (!decompress_iid(src, sam, sender, r)) {
                return fail;
            }
        }
    } else if (sam == AM_FULL) {
        if (!r.take(src, IP_ADDR_LEN)) {
            return fail;
        }
    } else {
        set_link_local_prefix(src);
        if (!decompress_iid(src, sam, sender, r)) {
            return fail;
        }
    }

    uint8_t *dest = ip + IP_DEST;
    const uint8_t dam = iphc[1] & IPHC_MODE_MASK;
    const bool dac = (iphc[1] & IPHC_DAC) != 0;
    if ((iphc[1] & IPHC_M) != 0) {
        // Context-based multicast forms are not used here.
        if (dac || !decompress_multicast(dest, dam, r)) {
            return fail;
        }
    } else if (dac) {
        // DAC = 1 with DAM = 00 is reserved.
        if (dam == AM_FULL) {
            return fail;
        }
        std::memcpy(dest, ctx0.data(), CONTEXT_PREFIX_LEN);
        if (!decompress_iid(dest, dam, receiver, r)) {
            return fail;
        }
    } else if (dam == AM_FULL) {
        if (!r.take(dest, IP_ADDR_LEN)) {
            return fail;
        }
    } else {
        set_link_local_prefix(dest);
        if (!decompress_iid(dest, dam, receiver, r)) {
            return fail;
        }
    }

    // Counts bytes of the rebuilt header, not of the input. Together with r.pos() it tells the
    // caller where the payload starts on each side.
    std::size_t uncomp = IPV6_HDR_LEN;
    if (udp) {
        if (!decompress_udp(ip, r)) {
            return fail;
        }
        uncomp = MAX_UNCOMP_HDR_LEN;
    }
    if (r.failed()) {
        return fail;
    }
    return {r.pos(), uncomp};
}

} // namespace

compress_result iphc_compress(std::span<const uint8_t> ip, lladdr_view src_ll, lladdr_view dest_ll,
                              prefix_view ctx0, std::span<uint8_t> out) {
    constexpr compress_result fail{0, 0};
    // The fixed header offsets are read without further checks, so 40 bytes must be present. The
    // writer starts at position 2, so the output must have at least that much.
    if (ip.size() < IPV6_HDR_LEN || out.size() < 2) {
        return fail;
    }
    const uint8_t *src = ip.data() + IP_SRC;
    const uint8_t *dest = ip.data() + IP_DEST;
    // The unspecified source is kept apart from the context case: it is encoded with the SAC flag
    // alone and needs neither a context byte nor an inline address.
    const bool src_unspecified = all_zero(src, IP_ADDR_LEN);
    const bool dest_multicast = dest[0] == 0xff;
    const bool src_ctx = !src_unspecified && has_prefix(src, ctx0);
    const bool dest_ctx = !dest_multicast && has_prefix(dest, ctx0);

    uint8_t iphc0 = IPHC_DISPATCH;
    uint8_t iphc1 = 0;
    // The two IPHC bytes collect their mode bits while the fields are written behind them, so they
    // are stored last.
    writer w(out, 2);
    // The context byte must come directly after the two IPHC bytes, so both addresses are matched
    // against the prefix before any other field is written.
    if (src_ctx || dest_ctx) {
        iphc1 |= IPHC_CID;
        w.put(0); // context 0 for source and destination
    }

    // The cast drops the version nibble: header bytes 6b 90 give 0xb9.
    const uint8_t tc = static_cast<uint8_t>((ip[IP_VTC] << 4) | (ip[IP_VTC + 1] >> 4));
    const uint32_t flow = (static_cast<uint32_t>(ip[IP_VTC + 1] & 0x0f) << 16) |
                          (ip[IP_VTC + 2] << 8) | ip[IP_VTC + 3];
    // Rotates right by two, the inverse of the decoder's step: 0xb9 becomes 0x6e.
    const uint8_t tc_inline = static_cast<uint8_t>(((tc & 0x03) << 6) | (tc >> 2));
    uint8_t tf_mode;
    if (tc == 0 && flow == 0) {
        tf_mode = TF_ELIDED;
    } else if (flow == 0) {
        tf_mode = TF_TC;
        w.put(tc_inline);
    } else if (tc == 0) {
        // Used only when the whole traffic class is zero, so the ECN bits above the flow label are
        // zero too. Flow label 0x12345 is sent as 01 23 45. A nonzero ECN with a flow label takes
        // the four-byte form.
        tf_mode = TF_ECN_FLOW;
        w.put(static_cast<uint8_t>((flow >> 16) & 0x0f));
        w.put16(static_cast<uint16_t>(flow));
    } else {
        tf_mode = TF_FULL;
        w.put(tc_inline);
        w.put(static_cast<uint8_t>((flow >> 16) & 0x0f));
        w.put16(static_cast<uint16_t>(flow));
    }
    iphc0 |= static_cast<uint8_t>(tf_mode << IPHC_TF_SHIFT);

    // A UDP header is compressed only when it is there in full; otherwise
    // the next header goes inline and the rest of the packet as it is.
    const bool udp = ip[IP_PROTO] == PROTO_UDP && ip.size() >= MAX_UNCOMP_HDR_LEN;
    if (udp) {
        iphc0 |= IPHC_NH;
    } else {
        w.put(ip[IP_PROTO]);
    }

    // The codes are indexes into HLIM_VALUES. Any other hop limit, such as 63, leaves the code at
    // 0 and costs one byte.
    switch (ip[IP_TTL]) {
    case 1:
        iphc0 |= 1;
        break;
    case 64:
        iphc0 |= 2;
        break;
    case 255:
        iphc0 |= 3;
        break;
    default:
        w.put(ip[IP_TTL]);
        break;
    }

    uint8_t sam;
    if (src_unspecified) {
        iphc1 |= IPHC_SAC;
        sam = AM_FULL;
    } else if (src_ctx) {
        iphc1 |= IPHC_SAC;
        sam = compress_iid(src, src_ll, w);
    } else if (is_link_local(src)) {
        sam = compress_iid(src, src_ll, w);
    } else {
        sam = AM_FULL;
        w.put(src, IP_ADDR_LEN);
    }
    iphc1 |= static_cast<uint8_t>(sam << IPHC_SAM_SHIFT);

    uint8_t dam;
    if (dest_multicast) {
        // DAC stays clear even if a context byte was written for the source, because the decoder
        // rejects multicast with DAC set.
        iphc1 |= IPHC_M;
        dam = compress_multicast(dest, w);
    } else if (dest_ctx) {
        iphc1 |= IPHC_DAC;
        dam = compress_iid(dest, dest_ll, w);
    } else if (is_link_local(dest)) {
        dam = compress_iid(dest, dest_ll, w);
    } else {
        dam = AM_FULL;
        w.put(dest, IP_ADDR_LEN);
    }
    iphc1 |= dam;

    if (udp) {
        compress_udp(ip.data(), w);
    }
    // One check is enough for all the puts above, because an overflow stays recorded. On failure
    // `out` may already hold some inline fields, but not the two leading bytes.
    if (w.overflow()) {
        return fail;
    }
    out[0] = iphc0;
    out[1] = iphc1;
    return {w.pos(), udp ? MAX_UNCOMP_HDR_LEN : IPV6_HDR_LEN};
}

decode_result lowpan_decode_header(std::span<const uint8_t> in, lladdr_view sender,
                                   lladdr_view receiver, prefix_view ctx0, std::span<uint8_t> out) {
    constexpr decode_result fail{0, 0};
    // Requiring room for both headers, even if only IPv6 follows, lets the decoding functions
    // write at fixed offsets without knowing the size of `out`.
    if (in.empty() || out.size() < MAX_UNCOMP_HDR_LEN) {
        return fail;
    }
    // Several fields count on this: the gaps in multicast addresses and both length fields are not
    // written while decoding.
    std::memset(out.data(), 0, MAX_UNCOMP_HDR_LEN);
    if (in[0] == DISPATCH_IPV6) {
        if (in.size() < 1 + IPV6_HDR_LEN) {
            return fail;
        }
        // The length field arrives in the copied header. A UDP header behind it is not looked at
        // and counts as payload, so 40 is reported.
        std::memcpy(out.data(), in.data() + 1, IPV6_HDR_LEN);
        return {1 + IPV6_HDR_LEN, IPV6_HDR_LEN};
    }
    if ((in[0] & IPHC_DISPATCH_MASK) != IPHC_DISPATCH) {
        return fail;
    }
    // After a failure the output may hold a partly rebuilt header, so callers must test hdr_len
    // before using it.
    return decode_iphc(in, sender, receiver, ctx0, out.data());
}

void iphc_set_lengths(std::span<uint8_t> hdr, std::size_t uncomp_len, uint16_t payload_len) {
    if (hdr.size() < IPV6_HDR_LEN) {
        return;
    }
    put16(hdr.data() + IP_LEN, payload_len);
    // Both lengths are equal because the UDP header directly follows the IPv6 header: with 12 data
    // bytes, each field holds 20.
    if (uncomp_len == MAX_UNCOMP_HDR_LEN && hdr.size() >= MAX_UNCOMP_HDR_LEN) {
        put16(hdr.data() + UDP_LEN, payload_len);
    }
}

frag_header parse_frag_header(std::span<const uint8_t> in) {
    frag_header h{frag_kind::none, 0, 0, 0, 0};
    if (in.empty()) {
        return h;
    }
    // The low three bits belong to the datagram size and are masked off first, so c0 to c7 all
    // count as a first fragment.
    const uint8_t dispatch = in[0] & DISPATCH_FRAG_MASK;
    if (dispatch == DISPATCH_FRAG1) {
        h.kind = frag_kind::first;
        h.len = FRAG1_HDR_LEN;
    } else if (dispatch == DISPATCH_FRAGN) {
        h.kind = frag_kind::next;
        h.len = FRAGN_HDR_LEN;
    } else {
        return h;
    }
    if (in.size() < h.len) {
        // Reported separately from `none`, so that the caller drops the frame instead of trying to
        // decode it as an unfragmented header.
        return {frag_kind::short_header, 0, 0, 0, 0};
    }
    // The size is 11 bits: three from the dispatch byte, eight from the next. Bytes c5 00 mean 5 *
    // 256 = 1280.
    h.size = static_cast<uint16_t>(((in[0] & 0x07) << 8) | in[1]);
    h.tag = get16(in.data() + 2);
    if (h.kind == frag_kind::next) {
        // Kept in units of 8, so a value of 12 means byte 96 of the uncompressed datagram.
        h.offset = in[4];
    }
    return h;
}

void write_frag1(std::span<uint8_t, FRAG1_HDR_LEN> out, uint16_t size, uint16_t tag) {
    // Size bits above the eleventh are dropped without notice, so the caller must keep `size`
    // within FRAG_MAX_SIZE. A size of 1280 is written as c5 00.
    out[0] = static_cast<uint8_t>(DISPATCH_FRAG1 | ((size >> 8) & 0x07));
    out[1] = static_cast<uint8_t>(size);
    put16(out.data() + 2, tag);
}

void write_fragn(std::span<uint8_t, FRAGN_HDR_LEN> out, uint16_t size, uint16_t tag,
                 uint8_t offset) {
    out[0] = static_cast<uint8_t>(DISPATCH_FRAGN | ((size >> 8) & 0x07));
    out[1] = static_cast<uint8_t>(size);
    put16(out.data() + 2, tag);
    // The caller has already divided by 8, so every fragment except the last must end on a
    // multiple of 8 in the uncompressed datagram.
    out[4] = offset;
}

} // namespace lowpan

// The byte-level codec of the 6LoWPAN driver: IPHC compression and
// decompression of the IPv6 header and a following UDP header (RFC 6282),
// and the FRAG1/FRAGN fragment headers (RFC 4944). Pure functions on byte
// spans; the driver in sixlowpan.cpp binds them to the packet buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lowpan {

inline constexpr std::size_t IPV6_HDR_LEN = 40;
inline constexpr std::size_t UDP_HDR_LEN = 8;
inline constexpr std::size_t LL_ADDR_LEN = 8;
inline constexpr std::size_t CONTEXT_PREFIX_LEN = 8;
// Largest uncompressed header the codec stands for: IPv6 plus UDP.
inline constexpr std::size_t MAX_UNCOMP_HDR_LEN = IPV6_HDR_LEN + UDP_HDR_LEN;
// Largest compressed header: two IPHC bytes, the context byte, 4 bytes of
// traffic class and flow label, next header, hop limit, two full addresses
// and a UDP header with both ports and the checksum inline.
inline constexpr std::size_t MAX_IPHC_LEN = 2 + 1 + 4 + 1 + 1 + 16 + 16 + 7;

inline constexpr std::size_t FRAG1_HDR_LEN = 4;
inline constexpr std::size_t FRAGN_HDR_LEN = 5;
// The datagram size field of the fragment headers is 11 bits wide.
inline constexpr uint16_t FRAG_MAX_SIZE = 0x07ff;

inline constexpr uint8_t DISPATCH_IPV6 = 0x41;

using lladdr_view = std::span<const uint8_t, LL_ADDR_LEN>;
using prefix_view = std::span<const uint8_t, CONTEXT_PREFIX_LEN>;

// Result of compressing a header: `hdr_len` compressed bytes written,
// standing for the first `uncomp_len` bytes of the packet (40, or 48 with
// the UDP header). `hdr_len` 0 means the output span was too small.
struct compress_result {
    std::size_t hdr_len;
    std::size_t uncomp_len;
};

// Compresses the header of the IPv6 packet `ip` (its valid bytes, at least
// 40) into `out`. `src_ll` is the sender's link-layer address, `dest_ll` the
// frame's link-layer destination (eight zero bytes for broadcast); they are
// what interface identifiers are elided against. `ctx0` is the prefix of
// context 0. The UDP header is compressed only when all 8 of its bytes are
// present in `ip`.
compress_result iphc_compress(std::span<const uint8_t> ip, lladdr_view src_ll,
                              lladdr_view dest_ll, prefix_view ctx0,
                              std::span<uint8_t> out);

// Result of decoding a received header: `hdr_len` bytes of `in` consumed,
// `uncomp_len` bytes of header written to `out` (40 or 48). `hdr_len` 0
// means the header cannot be decoded (cut short, unknown dispatch, a
// context other than 0, a next-header encoding other than UDP, a
// context-based multicast destination, an elided UDP checksum, or a
// reserved address mode).
struct decode_result {
    std::size_t hdr_len;
    std::size_t uncomp_len;
};

// Decodes the IPv6 header at the start of `in`: IPHC (011xxxxx) or an
// uncompressed header (0x41 followed by 40 bytes, copied as they are).
// `out` must hold MAX_UNCOMP_HDR_LEN bytes. For IPHC, the payload length
// and the UDP length are left at 0: the caller sets them with
// iphc_set_lengths once it knows the datagram size.
decode_result lowpan_decode_header(std::span<const uint8_t> in, lladdr_view sender,
                                   lladdr_view receiver, prefix_view ctx0,
                                   std::span<uint8_t> out);

// Writes the IPv6 payload length, and the UDP length when the decoded
// header includes a UDP header (`uncomp_len` 48), into a decoded header.
void iphc_set_lengths(std::span<uint8_t> hdr, std::size_t uncomp_len, uint16_t payload_len);

enum class frag_kind : uint8_t {
    none,  // not a fragment header
    first, // FRAG1
    next,  // FRAGN
    short_header, // a fragment dispatch, but the frame ends inside the header
};

struct frag_header {
    frag_kind kind;
    uint16_t size; // datagram size, 11 bits
    uint16_t tag;
    uint8_t offset; // FRAGN only, in units of 8 bytes
    std::size_t len; // bytes of fragment header
};

frag_header parse_frag_header(std::span<const uint8_t> in);
// Both write their header at the start of `out` (4 and 5 bytes).
void write_frag1(std::span<uint8_t, FRAG1_HDR_LEN> out, uint16_t size, uint16_t tag);
void write_fragn(std::span<uint8_t, FRAGN_HDR_LEN> out, uint16_t size, uint16_t tag,
                 uint8_t offset);

} // namespace lowpan

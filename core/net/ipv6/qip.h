// The IPv6 engine: the one packet buffer above the link layer, header layouts,
// UDP connection records, upper-layer checksums and address helpers.
#pragma once

#include <cstdint>
#include <cstring>

struct process;

// Sizes of the buffer and of the headers it holds.
inline constexpr uint16_t QIP_BUFSIZE = 1500;
inline constexpr uint16_t QIP_LINK_MTU = 1280;
inline constexpr uint8_t QIP_IPH_LEN = 40;
inline constexpr uint8_t QIP_UDPH_LEN = 8;
inline constexpr uint8_t QIP_TCPH_LEN = 20;
inline constexpr uint8_t QIP_ICMPH_LEN = 4;
inline constexpr uint8_t QIP_IPUDPH_LEN = QIP_IPH_LEN + QIP_UDPH_LEN;
inline constexpr uint8_t QIP_IPTCPH_LEN = QIP_IPH_LEN + QIP_TCPH_LEN;
inline constexpr uint8_t QIP_IPICMPH_LEN = QIP_IPH_LEN + QIP_ICMPH_LEN;
inline constexpr int QIP_UDP_CONNS = 10;

// Next-header values.
inline constexpr uint8_t QIP_PROTO_HBHO = 0;
inline constexpr uint8_t QIP_PROTO_TCP = 6;
inline constexpr uint8_t QIP_PROTO_UDP = 17;
inline constexpr uint8_t QIP_PROTO_ROUTING = 43;
inline constexpr uint8_t QIP_PROTO_FRAG = 44;
inline constexpr uint8_t QIP_PROTO_ICMP6 = 58;
inline constexpr uint8_t QIP_PROTO_NONE = 59;
inline constexpr uint8_t QIP_PROTO_DESTO = 60;

// Extension-header bits of qip_ext_bitmap.
inline constexpr uint8_t QIP_EXT_HDR_BITMAP_HBHO = 0x01;
inline constexpr uint8_t QIP_EXT_HDR_BITMAP_DESTO1 = 0x02;
inline constexpr uint8_t QIP_EXT_HDR_BITMAP_ROUTING = 0x04;
inline constexpr uint8_t QIP_EXT_HDR_BITMAP_DESTO2 = 0x40;

// Option types inside hop-by-hop and destination-options headers.
inline constexpr uint8_t QIP_EXT_HDR_OPT_PAD1 = 0;
inline constexpr uint8_t QIP_EXT_HDR_OPT_PADN = 1;
inline constexpr uint8_t QIP_EXT_HDR_OPT_RPL = 0x63;

// Modes of qip_process and the flag an application is called with.
inline constexpr uint8_t QIP_DATA = 1;
inline constexpr uint8_t QIP_UDP_SEND_CONN = 4;
inline constexpr uint8_t QIP_NEWDATA = 2;

// A 16-byte IPv6 address, bytes in network order. Only bytes, so that the
// header layouts below may lie at any position in a buffer.
union qip_ipaddr_t {
  uint8_t u8[16];
};
static_assert(sizeof(qip_ipaddr_t) == 16 && alignof(qip_ipaddr_t) == 1);

// A link-layer address as the IPv6 layer sees it.
struct qip_lladdr_t {
  uint8_t addr[8];
};
static_assert(sizeof(qip_lladdr_t) == 8);

// The packet buffer: 1500 bytes, word aligned; the IPv6 header is at byte 0.
union qip_buf_t {
  uint8_t u8[QIP_BUFSIZE];
  uint32_t u32[QIP_BUFSIZE / 4];
};

// Header layouts over the buffer. Every member is a byte or an array of bytes,
// multi-byte fields big-endian, so the layouts have no padding.
struct qip_ip_hdr {
  uint8_t vtc;
  uint8_t tcflow;
  uint8_t flow[2];
  uint8_t len[2];
  uint8_t proto;
  uint8_t ttl;
  qip_ipaddr_t srcipaddr;
  qip_ipaddr_t destipaddr;
};
static_assert(sizeof(qip_ip_hdr) == QIP_IPH_LEN && alignof(qip_ip_hdr) == 1);

struct qip_ext_hdr {
  uint8_t next;
  uint8_t len;
};
static_assert(sizeof(qip_ext_hdr) == 2);
using qip_hbho_hdr = qip_ext_hdr;
using qip_desto_hdr = qip_ext_hdr;

struct qip_routing_hdr {
  uint8_t next;
  uint8_t len;
  uint8_t routing_type;
  uint8_t seg_left;
};
static_assert(sizeof(qip_routing_hdr) == 4);

struct qip_ext_hdr_opt {
  uint8_t type;
  uint8_t len;
};
static_assert(sizeof(qip_ext_hdr_opt) == 2);

struct qip_ext_hdr_opt_rpl {
  uint8_t opt_type;
  uint8_t opt_len;
  uint8_t flags;
  uint8_t instance;
  uint8_t senderrank[2];
};
static_assert(sizeof(qip_ext_hdr_opt_rpl) == 6);

struct qip_icmp_hdr {
  uint8_t type;
  uint8_t icode;
  uint8_t icmpchksum[2];
};
static_assert(sizeof(qip_icmp_hdr) == QIP_ICMPH_LEN);

struct qip_udp_hdr {
  uint8_t srcport[2];
  uint8_t destport[2];
  uint8_t udplen[2];
  uint8_t udpchksum[2];
};
static_assert(sizeof(qip_udp_hdr) == QIP_UDPH_LEN);

struct qip_tcp_hdr {
  uint8_t srcport[2];
  uint8_t destport[2];
  uint8_t seqno[4];
  uint8_t ackno[4];
  uint8_t tcpoffset;
  uint8_t flags;
  uint8_t wnd[2];
  uint8_t tcpchksum[2];
  uint8_t urgp[2];
};
static_assert(sizeof(qip_tcp_hdr) == QIP_TCPH_LEN);

// Who is told about datagrams received on a connection.
struct tcpip_qipstate {
  struct process *p;
  void *state;
};
using qip_udp_appstate_t = tcpip_qipstate;

// A UDP connection record; ports in network order.
struct qip_udp_conn {
  qip_ipaddr_t ripaddr;
  uint16_t lport;
  uint16_t rport;
  uint8_t ttl;
  qip_udp_appstate_t appstate;
};

// The buffer and the engine's state, used one packet at a time from the main loop.
extern qip_buf_t qip_aligned_buf;
extern uint16_t qip_len;
extern uint8_t qip_ext_len;
extern uint8_t qip_ext_bitmap;
extern uint8_t qip_ext_opt_offset;
extern uint8_t *qip_next_hdr;
extern void *qip_appdata;
extern void *qip_sappdata;
extern uint16_t qip_slen;
extern uint8_t qip_flags;
extern struct qip_udp_conn *qip_udp_conn;
extern struct qip_udp_conn qip_udp_conns[QIP_UDP_CONNS];
extern qip_lladdr_t qip_lladdr;

void qip_init();
void qip_process(uint8_t mode);
struct qip_udp_conn *qip_udp_new(const qip_ipaddr_t *ripaddr, uint16_t rport);

// Upper-layer checksums of the packet in the buffer: 0xFFFF when the sum is 0,
// otherwise the sum in network byte order, ready to be complemented.
uint16_t qip_icmp6chksum();
uint16_t qip_udpchksum();
uint16_t qip_tcpchksum();
// One's-complement sum of len bytes added to sum (host order, not complemented).
uint16_t qip_chksum_add(uint16_t sum, const uint8_t *data, uint16_t len);

// Prints a fixed message and a newline on the console.
void qip_log(const char *msg);

// Byte order.
constexpr uint16_t qip_htons(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
constexpr uint16_t qip_ntohs(uint16_t v) { return qip_htons(v); }
constexpr uint32_t qip_htonl(uint32_t v) {
  return ((v & 0xffu) << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24);
}
constexpr uint32_t qip_ntohl(uint32_t v) { return qip_htonl(v); }

inline uint16_t qip_read16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void qip_write16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t qip_read32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void qip_write32(uint8_t *p, uint32_t v) {
  qip_write16(p, static_cast<uint16_t>(v >> 16));
  qip_write16(p + 2, static_cast<uint16_t>(v));
}
// A port field of a header as the network-order value kept in connection records.
inline uint16_t qip_read_port(const uint8_t *p) { return qip_htons(qip_read16(p)); }
inline void qip_write_port(uint8_t *p, uint16_t netorder) { qip_write16(p, qip_ntohs(netorder)); }
// Stores the one's complement of a checksum function's result in a header field.
inline void qip_write_chksum(uint8_t *field, uint16_t netorder_sum) {
  qip_write16(field, static_cast<uint16_t>(~qip_ntohs(netorder_sum)));
}

// Headers in the buffer.
inline qip_ip_hdr *qip_ip_buf() { return reinterpret_cast<qip_ip_hdr *>(qip_aligned_buf.u8); }
inline qip_ext_hdr *qip_ext_buf() {
  return reinterpret_cast<qip_ext_hdr *>(&qip_aligned_buf.u8[QIP_IPH_LEN + qip_ext_len]);
}
inline qip_routing_hdr *qip_routing_buf() {
  return reinterpret_cast<qip_routing_hdr *>(&qip_aligned_buf.u8[QIP_IPH_LEN + qip_ext_len]);
}
inline qip_ext_hdr_opt *qip_ext_opt_buf() {
  return reinterpret_cast<qip_ext_hdr_opt *>(
      &qip_aligned_buf.u8[QIP_IPH_LEN + qip_ext_len + qip_ext_opt_offset]);
}
inline qip_ext_hdr_opt_rpl *qip_ext_opt_rpl_buf() {
  return reinterpret_cast<qip_ext_hdr_opt_rpl *>(
      &qip_aligned_buf.u8[QIP_IPH_LEN + qip_ext_len + qip_ext_opt_offset]);
}
inline qip_icmp_hdr *qip_icmp_buf() {
  return reinterpret_cast<qip_icmp_hdr *>(&qip_aligned_buf.u8[QIP_IPH_LEN + qip_ext_len]);
}
// Start of an ICMPv6 message body (after type, code and checksum).
inline uint8_t *qip_icmp_payload() { return &qip_aligned_buf.u8[QIP_IPICMPH_LEN + qip_ext_len]; }
inline qip_udp_hdr *qip_udp_buf() {
  return reinterpret_cast<qip_udp_hdr *>(&qip_aligned_buf.u8[QIP_IPH_LEN]);
}
inline qip_tcp_hdr *qip_tcp_buf() {
  return reinterpret_cast<qip_tcp_hdr *>(&qip_aligned_buf.u8[QIP_IPH_LEN]);
}
// Payload length field of the IPv6 header.
inline uint16_t qip_ip_payload_len() { return qip_read16(qip_ip_buf()->len); }
inline void qip_set_ip_payload_len(uint16_t len) { qip_write16(qip_ip_buf()->len, len); }

// Address helpers.
inline void qip_ipaddr_copy(qip_ipaddr_t *dest, const qip_ipaddr_t *src) {
  std::memmove(dest->u8, src->u8, sizeof(dest->u8));  // the two may be the same field
}
inline bool qip_ipaddr_cmp(const qip_ipaddr_t *a, const qip_ipaddr_t *b) {
  return std::memcmp(a->u8, b->u8, sizeof(a->u8)) == 0;
}
// Compares the first len / 8 whole bytes of two addresses.
inline bool qip_ipaddr_prefixcmp(const qip_ipaddr_t *a, const qip_ipaddr_t *b, uint8_t len) {
  return std::memcmp(a->u8, b->u8, len / 8u) == 0;
}
inline void qip_ip6addr(qip_ipaddr_t *addr, uint16_t a0, uint16_t a1, uint16_t a2, uint16_t a3,
                        uint16_t a4, uint16_t a5, uint16_t a6, uint16_t a7) {
  const uint16_t groups[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  for(int i = 0; i < 8; i++) {
    qip_write16(&addr->u8[2 * i], groups[i]);
  }
}
inline void qip_create_unspecified(qip_ipaddr_t *addr) { std::memset(addr->u8, 0, 16); }
inline void qip_create_linklocal_prefix(qip_ipaddr_t *addr) {
  qip_ip6addr(addr, 0xfe80, 0, 0, 0, 0, 0, 0, 0);
}
inline void qip_create_linklocal_allnodes_mcast(qip_ipaddr_t *addr) {
  qip_ip6addr(addr, 0xff02, 0, 0, 0, 0, 0, 0, 0x0001);
}
inline void qip_create_linklocal_allrouters_mcast(qip_ipaddr_t *addr) {
  qip_ip6addr(addr, 0xff02, 0, 0, 0, 0, 0, 0, 0x0002);
}
// ff02::1:ffXX:XXXX from the last three bytes of addr.
inline void qip_create_solicited_node(const qip_ipaddr_t *addr, qip_ipaddr_t *snaddr) {
  qip_ip6addr(snaddr, 0xff02, 0, 0, 0, 0, 0x0001, static_cast<uint16_t>(0xff00 | addr->u8[13]),
              static_cast<uint16_t>((addr->u8[14] << 8) | addr->u8[15]));
}
inline bool qip_is_addr_unspecified(const qip_ipaddr_t *a) {
  static constexpr uint8_t zero[16] = {};
  return std::memcmp(a->u8, zero, 16) == 0;
}
inline bool qip_is_addr_loopback(const qip_ipaddr_t *a) {
  static constexpr uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->u8, loopback, 16) == 0;
}
inline bool qip_is_addr_mcast(const qip_ipaddr_t *a) { return a->u8[0] == 0xff; }
// fe80::/16 as the forwarding rules and source selection test it.
inline bool qip_is_addr_linklocal(const qip_ipaddr_t *a) {
  return a->u8[0] == 0xfe && a->u8[1] == 0x80;
}
inline bool qip_is_addr_linklocal_allnodes_mcast(const qip_ipaddr_t *a) {
  static constexpr uint8_t allnodes[16] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->u8, allnodes, 16) == 0;
}
// ff02::1:ffXX:XXXX
inline bool qip_is_addr_solicited_node(const qip_ipaddr_t *a) {
  static constexpr uint8_t prefix[13] = {0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
  return std::memcmp(a->u8, prefix, sizeof(prefix)) == 0;
}

// The IPv6 engine: input checks, extension headers and options, the
// forwarding decision, UDP delivery and output, TCP resets and checksums.
#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-icmp6.h"
#include "core/net/ipv6/qip-nd6.h"
#include "core/net/ipv6/qip-rpl.h"
#include "core/net/ipv6/qip.h"

// Takes one IPv6 packet at a time in the shared buffer and answers it, hands it to an application,
// prepares it for forwarding or empties the buffer. qip_process sends received packets to input(),
// which handles a leading hop-by-hop header and then picks local_delivery() or forward(); outgoing
// datagrams go straight to udp_output(). The steps pass no packet argument but share qip_len,
// qip_ext_len and qip_next_hdr, so each must leave these matching the buffer. The result is left
// there too: qip_len is 0 when there is nothing to send.
qip_buf_t qip_aligned_buf;
// Length of the whole packet, headers included. While udp_input calls the application it is the
// length of the UDP data alone.
uint16_t qip_len;
// Bytes of extension headers already passed; the header being examined starts at byte 40 +
// qip_ext_len.
uint8_t qip_ext_len;
uint8_t qip_ext_bitmap;
uint8_t qip_ext_opt_offset;
// Points at the byte that names the header at 40 + qip_ext_len, so it also gives the position
// reported by bad_header.
uint8_t *qip_next_hdr;
void *qip_appdata;
void *qip_sappdata;
uint16_t qip_slen;
uint8_t qip_flags;
struct qip_udp_conn *qip_udp_conn;
// A record is free when its lport is 0.
struct qip_udp_conn qip_udp_conns[QIP_UDP_CONNS];
qip_lladdr_t qip_lladdr;

namespace {

// Last local port tried by qip_udp_new, which continues its search from here.
uint16_t lastport;  // host order

constexpr uint16_t QIP_LOWEST_EPHEMERAL_PORT = 4096;
constexpr uint16_t QIP_HIGHEST_EPHEMERAL_PORT = 31999;
constexpr uint8_t TCP_RST = 0x04;
constexpr uint8_t TCP_ACK = 0x10;

// Outcome of option processing.
enum class OptResult { Continue, Drop, Send };

uint8_t *buf() { return qip_aligned_buf.u8; }

void drop() {
  qip_len = 0;
  qip_ext_len = 0;
  qip_ext_bitmap = 0;
  qip_flags = 0;
}

// Leaves the packet in the buffer for the caller to hand to the output path.
void send() { qip_flags = 0; }

// These bytes are not covered by the upper-layer checksum, so callers may write them after
// computing it.
void write_ip_version() {
  qip_ip_hdr *ip = qip_ip_buf();
  ip->vtc = 0x60;
  ip->tcflow = 0;
  ip->flow[0] = 0;
  ip->flow[1] = 0;
}

// Size in bytes of the extension header at 40 + qip_ext_len, or 0 when it does
// not lie wholly inside the packet or would carry qip_ext_len past its range.
uint16_t ext_hdr_size() {
  const unsigned off = QIP_IPH_LEN + qip_ext_len;
  // Both header bytes must be inside the packet before the length byte is read.
  if(off + 2 > qip_len) {
    return 0;
  }
  // The length byte counts 8-byte units after the first: 0 gives 8 bytes, 2 gives 24.
  const unsigned size = (buf()[off + 1] + 1u) * 8u;
  // With 240 bytes already passed, a header of 8 still fits, but one of 16 would make 256 and wrap
  // the one-byte qip_ext_len to 0.
  if(off + size > qip_len || qip_ext_len + size > UINT8_MAX) {
    return 0;
  }
  return static_cast<uint16_t>(size);
}

// Walks the options of the hop-by-hop or destination-options header of the
// given size at 40 + qip_ext_len.
OptResult ext_hdr_options_process(uint16_t size) {
  // Options follow the next-header and length bytes. ext_hdr_size returns at most 248, so this
  // one-byte offset cannot wrap during the walk.
  qip_ext_opt_offset = 2;
  while(qip_ext_opt_offset < size) {
    const qip_ext_hdr_opt *opt = qip_ext_opt_buf();
    // Pad1 is a single byte with no length, so it must be handled before a length is read.
    if(opt->type == QIP_EXT_HDR_OPT_PAD1) {
      qip_ext_opt_offset += 1;
      continue;
    }
    // Every other option has a length byte and must end inside the header.
    if(qip_ext_opt_offset + 2u > size || qip_ext_opt_offset + 2u + opt->len > size) {
      return OptResult::Drop;
    }
    const uint8_t optlen = static_cast<uint8_t>(2 + opt->len);
    switch(opt->type) {
    case QIP_EXT_HDR_OPT_PADN:
      qip_ext_opt_offset += optlen;
      break;
    // Type 0x63 has 0x40 as its two highest bits, so without its own case the packet would be
    // dropped as carrying an unknown option.
    case QIP_EXT_HDR_OPT_RPL:
      if(!rpl_verify_hbh_header(qip_ext_opt_offset)) {
        return OptResult::Drop;
      }
      // Options after the RPL option are not examined.
      qip_ext_opt_offset += optlen;
      return OptResult::Continue;
    default:
      // The two highest bits of the type say what to do with an unknown option.
      switch(opt->type & 0xc0) {
      case 0x00:
        qip_ext_opt_offset += optlen;
        break;
      case 0x40:
        return OptResult::Drop;
      // 0xc0 stays silent for a multicast destination, whereas 0x80 reports the error for
      // multicast too.
      case 0xc0:
        if(qip_is_addr_mcast(&qip_ip_buf()->destipaddr)) {
          return OptResult::Drop;
        }
        [[fallthrough]];
      case 0x80:
      default:
        // The parameter is the offset of the option's type byte, 42 for the first option of the
        // first extension header. The error takes the packet's place in the buffer, so the walk
        // has to stop.
        qip_icmp6_error_output(ICMP6_PARAM_PROB, ICMP6_PARAMPROB_OPTION,
                               QIP_IPH_LEN + qip_ext_len + qip_ext_opt_offset);
        return OptResult::Send;
      }
    }
  }
  return OptResult::Continue;
}

// Processes the options header named by qip_next_hdr. Returns false when the
// packet has been dropped or an error is in the buffer (the caller returns).
bool options_header() {
  const uint16_t size = ext_hdr_size();
  if(size == 0) {
    drop();
    return false;
  }
  switch(ext_hdr_options_process(size)) {
  case OptResult::Continue:
    // qip_ext_buf() depends on qip_ext_len, so the pointer must be taken before the header is
    // passed.
    qip_next_hdr = &qip_ext_buf()->next;
    qip_ext_len = static_cast<uint8_t>(qip_ext_len + size);
    return true;
  case OptResult::Drop:
    drop();
    return false;
  case OptResult::Send:
    send();
    return false;
  }
  return false;
}

// Moves the upper-layer header down to byte 40.
void remove_ext_hdr() {
  if(qip_ext_len > 0) {
    if(qip_len >= QIP_IPH_LEN + qip_ext_len) {
      // Source and destination can overlap, hence memmove.
      std::memmove(&buf()[QIP_IPH_LEN], &buf()[QIP_IPH_LEN + qip_ext_len],
                   qip_len - QIP_IPH_LEN - qip_ext_len);
      qip_len = static_cast<uint16_t>(qip_len - qip_ext_len);
      // The checksum functions take their length from this field, so it has to shrink with the
      // packet.
      qip_set_ip_payload_len(static_cast<uint16_t>(qip_len - QIP_IPH_LEN));
    } else {
      qip_len = 0;
    }
  }
  qip_ext_len = 0;
}

// Sums the pseudo-header and the upper-layer message. On input the stored checksum is included, so
// an intact packet gives 0xffff: if the rest sums to 0x1234, the field holds 0xedcb. On output the
// field must be zeroed first and the complement of the result stored.
uint16_t upper_layer_chksum(uint8_t proto) {
  const uint16_t payload = qip_ip_payload_len();
  unsigned len = payload > qip_ext_len ? payload - qip_ext_len : 0;
  // Never read beyond the buffer, whatever the header claims.
  const unsigned start = QIP_IPH_LEN + qip_ext_len;
  if(start + len > QIP_BUFSIZE) {
    len = QIP_BUFSIZE - start;
  }
  uint16_t sum = static_cast<uint16_t>(len + proto);
  // The two addresses are adjacent in the header, so one call covers all 32 bytes.
  sum = qip_chksum_add(sum, qip_ip_buf()->srcipaddr.u8, 2 * sizeof(qip_ipaddr_t));
  sum = qip_chksum_add(sum, &buf()[start], static_cast<uint16_t>(len));
  return sum == 0 ? 0xffff : qip_htons(sum);
}

// Decides what happens to a packet for another node. Address scope is tested before size and hop
// limit, and an error message replaces the packet in the buffer, so both outcomes leave through
// send().
void forward() {
  qip_ip_hdr *ip = qip_ip_buf();
  const qip_ipaddr_t *src = &ip->srcipaddr;
  const qip_ipaddr_t *dst = &ip->destipaddr;

  if(qip_is_addr_mcast(dst)) {
    drop();
    return;
  }
  if(qip_is_addr_linklocal(dst)) {
    if(qip_is_addr_linklocal(src) && !qip_ds6_is_addr_onlink(dst)) {
      qip_icmp6_error_output(ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_BEYONDSCOPE, 0);
      send();
    } else {
      drop();
    }
    return;
  }
  if(qip_is_addr_linklocal(src)) {
    if(!qip_is_addr_loopback(dst) && !qip_ds6_is_addr_onlink(dst)) {
      qip_icmp6_error_output(ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_BEYONDSCOPE, 0);
      send();
    } else {
      drop();
    }
    return;
  }
  if(qip_is_addr_unspecified(src) || qip_is_addr_loopback(dst)) {
    drop();
    return;
  }
  // A packet of 1280 bytes passes; one of 1281 is answered with Packet Too Big carrying 1280.
  if(qip_len > QIP_LINK_MTU) {
    qip_icmp6_error_output(ICMP6_PACKET_TOO_BIG, 0, QIP_LINK_MTU);
  } else if(ip->ttl <= 1) {
    qip_icmp6_error_output(ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0);
  } else {
    // A hop limit of 2 leaves as 1. IPv6 has no header checksum to update.
    ip->ttl--;
  }
  send();
}

// The parameter is the offset of the offending next-header byte: 6 in the IPv6 header itself, 40
// in the first extension header.
void bad_header() {
  qip_icmp6_error_output(ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER,
                         static_cast<uint32_t>(qip_next_hdr - buf()));
  qip_log("ip6: unrecognized header");
  send();
}

// Builds the headers in front of qip_slen bytes of data at byte 48, for a direct send or for a
// reply left by the application in udp_input.
void udp_output() {
  // At most 1500 - 48 = 1452 bytes of data fit.
  if(qip_slen == 0 || qip_slen > QIP_BUFSIZE - QIP_IPUDPH_LEN || qip_udp_conn == nullptr) {
    drop();
    return;
  }
  qip_ip_hdr *ip = qip_ip_buf();
  qip_udp_hdr *udp = qip_udp_buf();
  const uint16_t udplen = static_cast<uint16_t>(qip_slen + QIP_UDPH_LEN);

  qip_ext_len = 0;
  qip_len = static_cast<uint16_t>(qip_slen + QIP_IPUDPH_LEN);
  qip_set_ip_payload_len(udplen);
  ip->ttl = qip_udp_conn->ttl;
  ip->proto = QIP_PROTO_UDP;
  qip_write16(udp->udplen, udplen);
  udp->udpchksum[0] = 0;
  udp->udpchksum[1] = 0;
  qip_write_port(udp->srcport, qip_udp_conn->lport);
  qip_write_port(udp->destport, qip_udp_conn->rport);
  qip_ipaddr_copy(&ip->destipaddr, &qip_udp_conn->ripaddr);
  qip_ds6_select_src(&ip->srcipaddr, &ip->destipaddr);

  // Length, ports and addresses are all summed, so they must be final and the checksum field zero
  // by now.
  const uint16_t chksum = static_cast<uint16_t>(~qip_ntohs(qip_udpchksum()));
  // In UDP a checksum field of 0 means none was computed; 0xffff is the equivalent
  // one's-complement value.
  qip_write16(udp->udpchksum, chksum == 0 ? 0xffff : chksum);
  write_ip_version();
  send();
}

void udp_input() {
  remove_ext_hdr();
  qip_ip_hdr *ip = qip_ip_buf();
  // With extension headers removed, this byte may still name the first of them.
  ip->proto = QIP_PROTO_UDP;
  if(qip_len < QIP_IPUDPH_LEN) {
    drop();
    return;
  }
  const qip_udp_hdr *udp = qip_udp_buf();
  if(qip_read16(udp->udpchksum) != 0 && qip_udpchksum() != 0xffff) {
    drop();
    return;
  }
  const uint16_t destport = qip_read_port(udp->destport);
  const uint16_t srcport = qip_read_port(udp->srcport);
  if(destport == 0) {
    drop();
    return;
  }
  struct qip_udp_conn *conn = nullptr;
  for(auto &c : qip_udp_conns) {
    // The first match wins. An rport of 0 and an unspecified ripaddr accept any sender; both sides
    // of the port comparisons are in network order.
    if(c.lport != 0 && c.lport == destport && (c.rport == 0 || c.rport == srcport) &&
       (qip_is_addr_unspecified(&c.ripaddr) || qip_ipaddr_cmp(&c.ripaddr, &ip->srcipaddr))) {
      conn = &c;
      break;
    }
  }
  if(conn == nullptr) {
    qip_icmp6_error_output(ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT, 0);
    send();
    return;
  }
  qip_udp_conn = conn;
  qip_len = static_cast<uint16_t>(qip_len - QIP_IPUDPH_LEN);
  qip_appdata = &buf()[QIP_IPUDPH_LEN];
  qip_sappdata = qip_appdata;
  // Cleared so that an earlier send length is not taken for a reply.
  qip_slen = 0;
  qip_flags = QIP_NEWDATA;
  tcpip_qipcall();
  // Whatever the application left to send goes out on the same connection;
  // with nothing to send the received datagram is consumed.
  udp_output();
}

void tcp_input() {
  remove_ext_hdr();
  qip_ip_hdr *ip = qip_ip_buf();
  ip->proto = QIP_PROTO_TCP;
  if(qip_len < QIP_IPTCPH_LEN) {
    drop();
    return;
  }
  qip_tcp_hdr *tcp = qip_tcp_buf();
  // A reset is never answered with a reset, which could otherwise bounce between two nodes.
  if(qip_tcpchksum() != 0xffff || qip_read16(tcp->srcport) == 0 ||
     qip_read16(tcp->destport) == 0 || (tcp->flags & TCP_RST) != 0) {
    drop();
    return;
  }
  // No connection and no listening port exist: answer with a reset.
  qip_len = QIP_IPTCPH_LEN;
  // Header length of 5 words, 20 bytes, so no options.
  tcp->tcpoffset = 0x50;
  tcp->flags = TCP_RST | TCP_ACK;
  // Both numbers are read before either is overwritten. A segment with seqno 100 and ackno 7 is
  // answered with seqno 7 and ackno 101.
  const uint32_t seqno = qip_read32(tcp->seqno);
  const uint32_t ackno = qip_read32(tcp->ackno);
  qip_write32(tcp->seqno, ackno);
  qip_write32(tcp->ackno, seqno + 1);
  uint8_t port[2];
  std::memcpy(port, tcp->srcport, 2);
  std::memcpy(tcp->srcport, tcp->destport, 2);
  std::memcpy(tcp->destport, port, 2);
  qip_ipaddr_copy(&ip->destipaddr, &ip->srcipaddr);
  qip_ds6_select_src(&ip->srcipaddr, &ip->destipaddr);
  ip->proto = QIP_PROTO_TCP;
  ip->ttl = qip_ds6_if.cur_hop_limit;
  // Must precede the checksum, which reads its length from here.
  qip_set_ip_payload_len(QIP_TCPH_LEN);
  std::memset(tcp->tcpchksum, 0, 2);
  std::memset(tcp->urgp, 0, 2);
  qip_write_chksum(tcp->tcpchksum, qip_tcpchksum());
  write_ip_version();
  send();
}

void icmp6_input() {
  if(qip_len < QIP_IPICMPH_LEN + qip_ext_len) {
    drop();
    return;
  }
  if(qip_icmp6chksum() != 0xffff) {
    qip_log("icmpv6: bad checksum.");
    drop();
    return;
  }
  // Saved first because a handler may build its reply over the message, as ns_input does when it
  // turns a solicitation into an advertisement.
  const uint8_t type = qip_icmp_buf()->type;
  const uint8_t icode = qip_icmp_buf()->icode;
  tcpip_icmp6_call(type);
  if(qip_icmp6_input(type, icode) == 1) {
    qip_log("icmp6: unknown ICMPv6 message.");
    qip_len = 0;
    qip_ext_len = 0;
  }
  if(qip_len > 0) {
    send();
  } else {
    drop();
  }
}

// Walks the headers of a packet addressed to the node.
void local_delivery() {
  // The loop ends because each pass either returns or advances qip_ext_len by at least 8 within
  // the packet.
  for(;;) {
    switch(*qip_next_hdr) {
    case QIP_PROTO_TCP:
      tcp_input();
      return;
    case QIP_PROTO_UDP:
      udp_input();
      return;
    case QIP_PROTO_ICMP6:
      icmp6_input();
      return;
    case QIP_PROTO_HBHO:
      if(qip_ext_bitmap & QIP_EXT_HDR_BITMAP_HBHO) {
        bad_header();
        return;
      }
      qip_ext_bitmap |= QIP_EXT_HDR_BITMAP_HBHO;
      if(!options_header()) {
        return;
      }
      break;
    case QIP_PROTO_DESTO:
      // Destination options may appear twice, using one bit for each; a third header is refused.
      if(qip_ext_bitmap & QIP_EXT_HDR_BITMAP_DESTO1) {
        if(qip_ext_bitmap & QIP_EXT_HDR_BITMAP_DESTO2) {
          bad_header();
          return;
        }
        qip_ext_bitmap |= QIP_EXT_HDR_BITMAP_DESTO2;
      } else {
        qip_ext_bitmap |= QIP_EXT_HDR_BITMAP_DESTO1;
      }
      if(!options_header()) {
        return;
      }
      break;
    case QIP_PROTO_ROUTING: {
      if(qip_ext_bitmap & QIP_EXT_HDR_BITMAP_ROUTING) {
        bad_header();
        return;
      }
      qip_ext_bitmap |= QIP_EXT_HDR_BITMAP_ROUTING;
      const uint16_t size = ext_hdr_size();
      if(size == 0) {
        drop();
        return;
      }
      // Routing headers are accepted only when no segments are left. Otherwise the parameter
      // points at the routing type byte, 42 if this is the first extension header.
      if(qip_routing_buf()->seg_left != 0) {
        qip_icmp6_error_output(ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER,
                               QIP_IPH_LEN + qip_ext_len + 2u);
        qip_log("ip6: unrecognized routing type");
        send();
        return;
      }
      qip_next_hdr = &qip_routing_buf()->next;
      qip_ext_len = static_cast<uint8_t>(qip_ext_len + size);
      break;
    }
    case QIP_PROTO_FRAG:
      qip_log("ip: fragment dropped.");
      drop();
      return;
    case QIP_PROTO_NONE:
      drop();
      return;
    default:
      bad_header();
      return;
    }
  }
}

void input() {
  // A length beyond the buffer cannot have been received into it.
  if(qip_len > QIP_BUFSIZE) {
    drop();
    return;
  }
  qip_ip_hdr *ip = qip_ip_buf();
  if(qip_len < 1 || (ip->vtc & 0xf0) != 0x60) {
    qip_log("ipv6: invalid version.");
    drop();
    return;
  }
  if(qip_len < QIP_IPH_LEN || qip_ip_payload_len() + QIP_IPH_LEN > qip_len) {
    qip_log("ip: packet shorter than reported in IP header.");
    drop();
    return;
  }
  // Cuts off bytes received after the packet: a payload length of 20 in 70 received bytes leaves
  // 60. Later bounds checks rely on this length.
  qip_len = static_cast<uint16_t>(qip_ip_payload_len() + QIP_IPH_LEN);

  if(qip_is_addr_mcast(&ip->srcipaddr)) {
    drop();
    return;
  }

  qip_next_hdr = &ip->proto;
  qip_ext_len = 0;
  qip_ext_bitmap = 0;
  // The hop-by-hop header comes before the destination is looked at, so that
  // the routing protocol checks its option on forwarded packets too.
  if(*qip_next_hdr == QIP_PROTO_HBHO) {
    qip_ext_bitmap |= QIP_EXT_HDR_BITMAP_HBHO;
    if(!options_header()) {
      return;
    }
  }

  if(qip_ds6_addr_lookup(&ip->destipaddr) != nullptr ||
     qip_ds6_maddr_lookup(&ip->destipaddr) != nullptr) {
    local_delivery();
  } else {
    forward();
  }
}

}  // namespace

// Pieces can be chained through sum as long as every piece but the last has an even length;
// otherwise the byte pairs would shift. Even 65535 bytes cannot overflow the 32-bit accumulator.
uint16_t qip_chksum_add(uint16_t sum, const uint8_t *data, uint16_t len) {
  uint32_t acc = sum;
  uint16_t i = 0;
  for(; i + 1 < len; i += 2) {
    acc += static_cast<uint16_t>((data[i] << 8) | data[i + 1]);
  }
  if(i < len) {
    // An odd last byte is the high byte of a word whose low byte is 0.
    acc += static_cast<uint16_t>(data[i] << 8);
  }
  // Adds the carries back in: 0x10001 becomes 0x0002.
  while(acc > 0xffff) {
    acc = (acc & 0xffff) + (acc >> 16);
  }
  return static_cast<uint16_t>(acc);
}

uint16_t qip_icmp6chksum() { return upper_layer_chksum(QIP_PROTO_ICMP6); }
uint16_t qip_udpchksum() { return upper_layer_chksum(QIP_PROTO_UDP); }
uint16_t qip_tcpchksum() { return upper_layer_chksum(QIP_PROTO_TCP); }

void qip_init() {
  qip_ds6_init();
  qip_icmp6_init();
  qip_nd6_init();
  // The first port handed out is 1025; after 31999 the search wraps to 4096.
  lastport = 1024;
  for(auto &c : qip_udp_conns) {
    c.lport = 0;
  }
}

void qip_process(uint8_t mode) {
  if(mode == QIP_UDP_SEND_CONN) {
    udp_output();
  } else if(mode == QIP_DATA) {
    input();
  }
  // Cleared on every path, so QIP_NEWDATA does not outlast the packet.
  qip_flags = 0;
}

// Returns a record with an unused local port, or null when all ten are taken. rport is in network
// order, and 0 accepts any remote port.
struct qip_udp_conn *qip_udp_new(const qip_ipaddr_t *ripaddr, uint16_t rport) {
  bool taken;
  do {
    ++lastport;
    if(lastport > QIP_HIGHEST_EPHEMERAL_PORT) {
      lastport = QIP_LOWEST_EPHEMERAL_PORT;
    }
    taken = false;
    for(const auto &c : qip_udp_conns) {
      // Ten records cannot occupy the whole port range, so the search always finds a free port.
      if(c.lport == qip_htons(lastport)) {
        taken = true;
      }
    }
  } while(taken);

  for(auto &c : qip_udp_conns) {
    if(c.lport == 0) {
      c.lport = qip_htons(lastport);
      c.rport = rport;
      if(ripaddr == nullptr) {
        qip_create_unspecified(&c.ripaddr);
      } else {
        qip_ipaddr_copy(&c.ripaddr, ripaddr);
      }
      // Copied once, so later changes to the interface's hop limit do not reach this connection.
      c.ttl = qip_ds6_if.cur_hop_limit;
      c.appstate.p = nullptr;
      c.appstate.state = nullptr;
      return &c;
    }
  }
  return nullptr;
}

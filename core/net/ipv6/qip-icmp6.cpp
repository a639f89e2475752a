// ICMPv6: the handler registry, message sending, error messages about the
// packet in the buffer, and echo.
#include "core/net/ipv6/qip-icmp6.h"

#include "core/lib/list.h"
#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-rpl.h"

namespace {

// Answers echo requests, dispatches ICMPv6 messages to registered handlers and builds outgoing
// messages in the shared packet buffer. Input goes through qip_icmp6_input to the first handler
// that fits. Handlers and qip_icmp6_error_output rewrite the buffer in place and leave the result
// there, with qip_len at 0 if nothing is to be sent, whereas qip_icmp6_send passes its message on
// itself. qip_len, qip_ext_len and the buffer must agree at each step, because header positions
// are worked out from them.
LIST(input_handler_list);

// The offending packet's destination while an error is built; the request's
// source while an echo reply is built.
qip_ipaddr_t tmp_ipaddr;

uint8_t *buf() { return qip_aligned_buf.u8; }

void clear() {
  qip_len = 0;
  qip_ext_len = 0;
}

// Leaves the addresses and the payload length to the caller. 0x60 puts version 6 in the top four
// bits.
void write_ip_header_start(uint8_t proto) {
  qip_ip_hdr *ip = qip_ip_buf();
  ip->vtc = 0x60;
  ip->tcflow = 0;
  ip->flow[0] = 0;
  ip->flow[1] = 0;
  ip->proto = proto;
  ip->ttl = qip_ds6_if.cur_hop_limit;
}

void write_icmp_header(uint8_t type, uint8_t code) {
  qip_icmp_hdr *icmp = qip_icmp_buf();
  icmp->type = type;
  icmp->icode = code;
  // The checksum is computed with its own field at zero. It also covers the addresses, the payload
  // length and the body, so these must be final before this function is called.
  std::memset(icmp->icmpchksum, 0, 2);
  qip_write_chksum(icmp->icmpchksum, qip_icmp6chksum());
}

// Takes the extension headers out of an echo message: the body follows the
// 4-byte ICMPv6 header directly after the IPv6 header.
void remove_ext_hdr() {
  if(qip_ext_len == 0) {
    return;
  }
  // With 8 bytes of extension headers and 20 of body, qip_len drops from 72 to 64, the payload
  // length becomes 24, and the 20 body bytes move from offset 52 to 44. The ICMPv6 header is not
  // moved; the echo reply gets a new one.
  qip_ip_buf()->proto = QIP_PROTO_ICMP6;
  qip_len = static_cast<uint16_t>(qip_len - qip_ext_len);
  qip_set_ip_payload_len(static_cast<uint16_t>(qip_len - QIP_IPH_LEN));
  std::memmove(&buf()[QIP_IPICMPH_LEN], &buf()[QIP_IPICMPH_LEN + qip_ext_len],
               qip_len - QIP_IPICMPH_LEN);
  qip_ext_len = 0;
}

void echo_request_input() {
  qip_ip_hdr *ip = qip_ip_buf();
  ip->ttl = qip_ds6_if.cur_hop_limit;
  if(qip_is_addr_mcast(&ip->destipaddr)) {
    // A multicast address cannot be a source, so the reply gets one of the node's own addresses,
    // chosen to suit the requester.
    qip_ipaddr_copy(&ip->destipaddr, &ip->srcipaddr);
    qip_ds6_select_src(&ip->srcipaddr, &ip->destipaddr);
  } else {
    qip_ipaddr_copy(&tmp_ipaddr, &ip->srcipaddr);
    qip_ipaddr_copy(&ip->srcipaddr, &ip->destipaddr);
    qip_ipaddr_copy(&ip->destipaddr, &tmp_ipaddr);
  }
  // Has to come before the header is written, because the place of the ICMPv6 header depends on
  // qip_ext_len.
  remove_ext_hdr();
  write_icmp_header(ICMP6_ECHO_REPLY, 0);
}

void echo_reply_input() {
  remove_ext_hdr();
  clear();
}

qip_icmp6_input_handler_t echo_request_handler = {.next = nullptr,
                                                  .type = ICMP6_ECHO_REQUEST,
                                                  .icode = QIP_ICMP6_HANDLER_CODE_ANY,
                                                  .handler = &echo_request_input};
qip_icmp6_input_handler_t echo_reply_handler = {.next = nullptr,
                                                .type = ICMP6_ECHO_REPLY,
                                                .icode = QIP_ICMP6_HANDLER_CODE_ANY,
                                                .handler = &echo_reply_input};

// The first fit in registration order wins, so a handler for any code hides a later one for a
// specific code of the same type.
qip_icmp6_input_handler_t *input_handler_lookup(uint8_t type, uint8_t icode) {
  for(auto *h = static_cast<qip_icmp6_input_handler_t *>(list_head(input_handler_list));
      h != nullptr; h = h->next) {
    if(h->type == type && (h->icode == icode || h->icode == QIP_ICMP6_HANDLER_CODE_ANY)) {
      return h;
    }
  }
  return nullptr;
}

// Is the header at 40 + qip_ext_len an ICMPv6 error message?
bool is_icmp6_error() {
  if(qip_len <= QIP_IPH_LEN + qip_ext_len) {
    return false;
  }
  uint8_t next = qip_ip_buf()->proto;
  // With extension headers present, the IPv6 header names the first of them, so the upper-layer
  // protocol is read through qip_next_hdr.
  if(qip_ext_len > 0 && qip_next_hdr != nullptr) {
    next = *qip_next_hdr;
  }
  // Error types lie below 128, the echo request: type 1 is an error, 128 and above are not.
  return next == QIP_PROTO_ICMP6 && qip_icmp_buf()->type < ICMP6_ECHO_REQUEST;
}

}  // namespace

void qip_icmp6_init() {
  list_init(input_handler_list);
  qip_icmp6_register_input_handler(&echo_request_handler);
  qip_icmp6_register_input_handler(&echo_reply_handler);
}

// The record itself is linked into the list, so it must outlive its registration. Register after
// qip_icmp6_init, which empties the list.
void qip_icmp6_register_input_handler(qip_icmp6_input_handler_t *handler) {
  list_add(input_handler_list, handler);
}

// Returns 1 when no handler takes the message and 0 once one has run.
uint8_t qip_icmp6_input(uint8_t type, uint8_t icode) {
  qip_icmp6_input_handler_t *h = input_handler_lookup(type, icode);
  if(h == nullptr || h->handler == nullptr) {
    return 1;
  }
  h->handler();
  return 0;
}

// Expects the payload in the buffer already and writes the headers in front of it. A negative or
// oversized payload_len empties the buffer and sends nothing.
void qip_icmp6_send(const qip_ipaddr_t *dest, int type, int code, int payload_len) {
  if(payload_len < 0 || QIP_IPICMPH_LEN + qip_ext_len + payload_len > QIP_BUFSIZE) {
    clear();
    return;
  }
  qip_ip_hdr *ip = qip_ip_buf();
  write_ip_header_start(QIP_PROTO_ICMP6);
  qip_set_ip_payload_len(static_cast<uint16_t>(payload_len + QIP_ICMPH_LEN));
  // Copied before the source is written, so dest may point at the source address of the packet in
  // the buffer. Source selection then reads the destination from here.
  qip_ipaddr_copy(&ip->destipaddr, dest);
  qip_ds6_select_src(&ip->srcipaddr, &ip->destipaddr);
  write_icmp_header(static_cast<uint8_t>(type), static_cast<uint8_t>(code));
  qip_len = static_cast<uint16_t>(payload_len + QIP_IPICMPH_LEN);
  tcpip_ipv6_output();
}

void qip_icmp6_error_output(uint8_t type, uint8_t code, uint32_t param) {
  // Never an error about an error (RFC 4443, 2.4 e).
  if(is_icmp6_error()) {
    clear();
    return;
  }
  rpl_remove_header();
  // A destination-options header left in front of the upper layer stays part of
  // the quoted packet; the error message itself carries no extension header.
  qip_ext_len = 0;
  if(qip_len < QIP_IPH_LEN || qip_len > QIP_BUFSIZE) {
    clear();
    return;
  }

  qip_ip_hdr *ip = qip_ip_buf();
  // Saved because the header's destination is overwritten below, while the multicast test and the
  // source selection still need the old one.
  qip_ipaddr_copy(&tmp_ipaddr, &ip->destipaddr);
  const bool unspecified_source = qip_is_addr_unspecified(&ip->srcipaddr);

  // The quoted packet follows 48 bytes of new headers: a 100-byte packet gives 148 bytes. Beyond
  // the link MTU the tail of the quote is cut off.
  unsigned len = qip_len + QIP_IPICMPH_LEN + QIP_ICMP6_ERROR_LEN;
  if(len > QIP_LINK_MTU) {
    len = QIP_LINK_MTU;
  }
  qip_len = static_cast<uint16_t>(len);
  const unsigned quoted = QIP_IPICMPH_LEN + QIP_ICMP6_ERROR_LEN;
  // The regions overlap, so memmove is required.
  std::memmove(&buf()[quoted], buf(), qip_len - quoted);

  write_ip_header_start(QIP_PROTO_ICMP6);
  // Without a source address there is nobody to send the error to.
  if(unspecified_source) {
    clear();
    return;
  }
  // The offending packet's source is now at byte 48 + 8.
  std::memcpy(ip->destipaddr.u8, &buf()[quoted + 8], sizeof(qip_ipaddr_t));
  if(qip_is_addr_mcast(&tmp_ipaddr) &&
     !(type == ICMP6_PARAM_PROB && code == ICMP6_PARAMPROB_OPTION)) {
    clear();
    return;
  }
  // The source is chosen by the offending packet's destination, not by the address the error goes
  // to.
  qip_ds6_select_src(&ip->srcipaddr, &tmp_ipaddr);
  qip_set_ip_payload_len(static_cast<uint16_t>(qip_len - QIP_IPH_LEN));
  // Written before the checksum, which has to cover it.
  qip_write32(&buf()[QIP_IPICMPH_LEN], param);
  write_icmp_header(type, code);
}

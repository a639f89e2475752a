// Sending UDP datagrams: the payload goes to byte 48 and the engine builds the headers.
#include "core/net/ip/qip-udp-packet.h"

#include "core/net/ip/tcpip.h"

void qip_udp_packet_send(struct qip_udp_conn *c, const void *data, int len) {
  if(c != nullptr && data != nullptr && len >= 0 && len <= QIP_UDP_MAX_PAYLOAD) {
    qip_slen = static_cast<uint16_t>(len);
    qip_udp_conn = c;
    // The data may come from the buffer itself (a received payload).
    std::memmove(&qip_aligned_buf.u8[QIP_IPUDPH_LEN], data, static_cast<size_t>(len));
    qip_process(QIP_UDP_SEND_CONN);
    tcpip_ipv6_output();
  }
  qip_slen = 0;
}

void qip_udp_packet_sendto(struct qip_udp_conn *c, const void *data, int len,
                           const qip_ipaddr_t *toaddr, uint16_t toport) {
  if(c == nullptr || toaddr == nullptr) {
    return;
  }
  qip_ipaddr_t curaddr;
  qip_ipaddr_copy(&curaddr, &c->ripaddr);
  const uint16_t curport = c->rport;
  qip_ipaddr_copy(&c->ripaddr, toaddr);
  c->rport = toport;
  qip_udp_packet_send(c, data, len);
  qip_ipaddr_copy(&c->ripaddr, &curaddr);
  c->rport = curport;
}

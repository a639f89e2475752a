// Sending UDP datagrams on a connection.
#pragma once

#include "core/net/ipv6/qip.h"

// Largest payload the buffer can hold behind the IPv6 and UDP headers.
inline constexpr int QIP_UDP_MAX_PAYLOAD = QIP_BUFSIZE - QIP_IPUDPH_LEN;

void qip_udp_packet_send(struct qip_udp_conn *c, const void *data, int len);
// toport in network order; the connection's remote address and port are restored afterwards.
void qip_udp_packet_sendto(struct qip_udp_conn *c, const void *data, int len,
                           const qip_ipaddr_t *toaddr, uint16_t toport);

// The TCP/IP process: runs the IPv6 engine, chooses the next hop of every
// outgoing packet and tells application processes about their datagrams.
#pragma once

#include <cstdint>

#include "core/net/ipv6/qip.h"
#include "core/sys/process.h"

PROCESS_NAME(tcpip_process);

extern process_event_t tcpip_event;
extern process_event_t tcpip_icmp6_event;

// Events posted only to the TCP/IP process.
enum : process_event_t { TCP_POLL = 0, UDP_POLL = 1, PACKET_INPUT = 2 };

// The ICMPv6 listener (none is ever recorded in this system).
struct qip_icmp6_conn {
  struct tcpip_qipstate appstate;
};
extern struct qip_icmp6_conn qip_icmp6_conns;

using tcpip_outputfunc_t = uint8_t (*)(const qip_lladdr_t *);

void tcpip_input();
void tcpip_set_outputfunc(tcpip_outputfunc_t f);
uint8_t tcpip_output(const qip_lladdr_t *lladdr);
void tcpip_ipv6_output();
void tcpip_qipcall();
void tcpip_icmp6_call(uint8_t type);

// A UDP socket owned by the calling process; rport in network order.
struct qip_udp_conn *udp_new(const qip_ipaddr_t *ripaddr, uint16_t port, void *appstate);

// What the source and sink applications share: their addresses, ports and
// period, and the records that report a node's addresses, IPv6 neighbours,
// routes, DAG and RPL parents on the console. Current-style builds separate
// fields with ';' and print whole addresses; EVAL_LEGACY_LOG builds separate
// them with ',' and print only an address's last byte.
#pragma once

#include <cstdint>

#include "core/net/ipv6/qip.h"
#include "core/sys/build-options.h"
#include "core/sys/clock.h"

// The source's port and the sink's, destination of every datagram.
inline constexpr uint16_t SOURCE_UDP_PORT = 8765;
inline constexpr uint16_t SINK_UDP_PORT = 5678;
// Reporting (and, at a source, sending) period.
inline constexpr clock_time_t EVAL_PERIOD = eval_legacy_log ? 5 * CLOCK_SECOND : CLOCK_SECOND / 2;
inline constexpr int EVAL_RADIO_CHANNEL = 16;
// RPL instance of the DAG the sink roots.
inline constexpr uint8_t EVAL_RPL_INSTANCE_ID = 30;

struct qip_udp_conn;

// What both applications do first: the radio channel, RPL started over again
// (legacy builds, as their application did), the node's global address, and
// the server's address into server_addr.
void rpl_eval_start(qip_ipaddr_t *server_addr);
// A UDP connection of the calling process from local_port to remote_port of
// any address (host byte order), or nullptr when none is free.
struct qip_udp_conn *rpl_eval_udp_open(uint16_t local_port, uint16_t remote_port);
// Adds fd00:: with the interface identifier of the node's link address.
void rpl_eval_set_global_address();
// The sink's fixed address fd00::ff:fe00:1.
void rpl_eval_set_server_address(qip_ipaddr_t *addr);
// One ADDR record per usable own address, in slot order; a tentative one
// is made preferred.
void rpl_eval_print_local_addresses();
// One NEIGHBOR record per IPv6 neighbour-cache entry.
void rpl_eval_print_neighbors();
// The default-route record, then one ROUTE record per route.
void rpl_eval_print_routes();
// The DAG record and one PARENT record per RPL parent, or nothing without a DAG.
void rpl_eval_rpl_print_neighbor_list();
// Neighbours, routes, DAG and parents: the status report of one period.
void rpl_eval_print_status();
// The source's record of a datagram it is about to send to the server.
void rpl_eval_print_datagram_sent(const qip_ipaddr_t *server, uint16_t seq_id);
// The sink's record of a datagram received from `from`: its payload as text
// (up to the first NUL byte) or, in legacy builds, the count received so far.
void rpl_eval_print_datagram_received(const qip_ipaddr_t *from, const uint8_t *payload,
                                      uint16_t len, uint16_t count);

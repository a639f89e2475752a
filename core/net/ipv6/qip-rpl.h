// What the IPv6 layer needs from the routing protocol: the hooks it calls and
// the per-route state it stores for it. The routing protocol implements them.
#pragma once

#include <cstdint>

#include "core/net/linkaddr.h"

struct rpl_dag;
typedef struct rpl_dag rpl_dag_t;
struct qip_ds6_nbr;

// Routing state kept in every route entry, zeroed when the route is created.
struct rpl_route_entry {
  uint32_t lifetime;  // seconds; 0xFFFFFFFF is infinite
  rpl_dag_t *dag;
  uint8_t dao_seqno_out;
  uint8_t dao_seqno_in;
  uint8_t state_flags;  // bit 0 No-Path received, bit 1 DAO pending
};
typedef struct rpl_route_entry rpl_route_entry_t;

// Starts the routing protocol; called once by the TCP/IP process at its start.
void rpl_init();
// An RPL option met on input, at qip_ext_opt_offset inside the header being
// examined: 1 accepts the packet, 0 drops it.
int rpl_verify_hbh_header(int offset);
// Adds, updates or removes the RPL option of an outgoing packet: 1 sends it, 0 drops it.
int rpl_update_header();
// Strips hop-by-hop and routing headers from the packet in the buffer.
void rpl_remove_header();
// A neighbour-cache entry was added or is being removed.
void rpl_ipv6_neighbor_callback(struct qip_ds6_nbr *nbr);
// Outcome of a unicast transmission to addr.
void rpl_link_neighbor_callback(const linkaddr_t *addr, int status, int numtx);
// Global repair of an instance, acting only at its root: 1 if performed.
int rpl_repair_root(uint8_t instance_id);
// The instance identifier of the DAG a route belongs to.
uint8_t rpl_dag_instance_id(const rpl_dag_t *dag);

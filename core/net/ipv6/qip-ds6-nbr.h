// The IPv6 neighbour cache: IPv6 addresses of the radio neighbours, one per
// link-layer address, kept in a table of the shared neighbour table.
#pragma once

#include <cstdint>

#include "core/net/ipv6/qip.h"
#include "core/net/linkaddr.h"
#include "core/net/nbr-table.h"

// Neighbour states (RFC 4861); only REACHABLE and STALE are ever stored.
inline constexpr uint8_t NBR_INCOMPLETE = 0;
inline constexpr uint8_t NBR_REACHABLE = 1;
inline constexpr uint8_t NBR_STALE = 2;
inline constexpr uint8_t NBR_DELAY = 3;
inline constexpr uint8_t NBR_PROBE = 4;

struct qip_ds6_nbr {
  qip_ipaddr_t ipaddr;  // first member: a pointer to the entry is a pointer to the address
  uint8_t isrouter;
  uint8_t state;
};
using qip_ds6_nbr_t = qip_ds6_nbr;

NBR_TABLE_DECLARE(ds6_neighbors);

void qip_ds6_neighbors_init();
qip_ds6_nbr_t *qip_ds6_nbr_add(const qip_ipaddr_t *ipaddr, const qip_lladdr_t *lladdr,
                               uint8_t isrouter, uint8_t state, nbr_table_reason_t reason,
                               void *data);
int qip_ds6_nbr_rm(qip_ds6_nbr_t *nbr);
qip_ds6_nbr_t *qip_ds6_nbr_lookup(const qip_ipaddr_t *ipaddr);
qip_ds6_nbr_t *qip_ds6_nbr_ll_lookup(const qip_lladdr_t *lladdr);
const qip_lladdr_t *qip_ds6_nbr_get_ll(const qip_ds6_nbr_t *nbr);
qip_ipaddr_t *qip_ds6_nbr_ipaddr_from_lladdr(const qip_lladdr_t *lladdr);
const qip_lladdr_t *qip_ds6_nbr_lladdr_from_ipaddr(const qip_ipaddr_t *ipaddr);
int qip_ds6_nbr_num();

// Transmission outcome of the frame just sent (receiver in the packet buffer).
void qip_ds6_link_neighbor_callback(int status, int numtx);

// The same address seen as the link layer's and as the IPv6 layer's type.
inline const linkaddr_t *qip_lladdr_as_linkaddr(const qip_lladdr_t *a) {
  return reinterpret_cast<const linkaddr_t *>(a);
}
inline const qip_lladdr_t *qip_linkaddr_as_lladdr(const linkaddr_t *a) {
  return reinterpret_cast<const qip_lladdr_t *>(a);
}
static_assert(sizeof(linkaddr_t) == sizeof(qip_lladdr_t));

// The same operations for callers that hold the link layer's address type.
inline qip_ds6_nbr_t *qip_ds6_nbr_add(const qip_ipaddr_t *ipaddr, const linkaddr_t *lladdr,
                                      uint8_t isrouter, uint8_t state, nbr_table_reason_t reason,
                                      void *data) {
  return qip_ds6_nbr_add(ipaddr, qip_linkaddr_as_lladdr(lladdr), isrouter, state, reason, data);
}
inline qip_ds6_nbr_t *qip_ds6_nbr_ll_lookup(const linkaddr_t *lladdr) {
  return qip_ds6_nbr_ll_lookup(qip_linkaddr_as_lladdr(lladdr));
}
inline qip_ipaddr_t *qip_ds6_nbr_ipaddr_from_lladdr(const linkaddr_t *lladdr) {
  return qip_ds6_nbr_ipaddr_from_lladdr(qip_linkaddr_as_lladdr(lladdr));
}

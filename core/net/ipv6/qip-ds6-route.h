// The route table (downward routes grouped per next-hop neighbour) and the
// default-router list.
#pragma once

#include <cstdint>

#include "core/lib/list.h"
#include "core/net/ipv6/qip-rpl.h"
#include "core/net/ipv6/qip.h"
#include "core/net/nbr-table.h"
#include "core/sys/build-options.h"
#include "core/sys/stimer.h"

// Defines the records that tie a route to its next-hop neighbour, and the default routers. A route
// points to its neighbour's entry, and that entry's list points back through reference records, so
// a removal has to undo both sides. Records come from fixed pools, so a pointer kept after its
// route or router is removed may later show another one.
inline constexpr int QIP_DS6_ROUTE_NB = eval_legacy_log ? 10 : 20;
inline constexpr int QIP_DS6_DEFRT_NB = 2;

struct qip_ds6_route_neighbor_routes;

struct qip_ds6_route {
  struct qip_ds6_route *next;
  // Null once the route has been removed; the next-hop address is derived from this entry.
  struct qip_ds6_route_neighbor_routes *neighbor_routes;
  qip_ipaddr_t ipaddr;
  rpl_route_entry_t state;
  uint8_t length;
};
using qip_ds6_route_t = qip_ds6_route;

// One neighbour's route references, in the order the routes were added.
struct qip_ds6_route_neighbor_routes {
  LIST_STRUCT(route_list);
};

// A separate link record is needed because a route's own next pointer is already taken by the
// route table.
struct qip_ds6_route_neighbor_route {
  struct qip_ds6_route_neighbor_route *next;
  struct qip_ds6_route *route;
};

struct qip_ds6_defrt {
  struct qip_ds6_defrt *next;
  qip_ipaddr_t ipaddr;
  struct stimer lifetime;
  // When nonzero, lifetime is not consulted and may be unset.
  uint8_t isinfinite;
};
using qip_ds6_defrt_t = qip_ds6_defrt;

NBR_TABLE_DECLARE(nbr_routes);

void qip_ds6_route_init();
qip_ds6_route_t *qip_ds6_route_lookup(const qip_ipaddr_t *addr);
qip_ds6_route_t *qip_ds6_route_add(const qip_ipaddr_t *ipaddr, uint8_t length,
                                   const qip_ipaddr_t *nexthop);
void qip_ds6_route_rm(qip_ds6_route_t *route);
const qip_ipaddr_t *qip_ds6_route_nexthop(const qip_ds6_route_t *route);
int qip_ds6_route_num_routes();
qip_ds6_route_t *qip_ds6_route_head();
qip_ds6_route_t *qip_ds6_route_next(const qip_ds6_route_t *route);
int qip_ds6_route_is_nexthop(const qip_ipaddr_t *ipaddr);

qip_ds6_defrt_t *qip_ds6_defrt_add(const qip_ipaddr_t *ipaddr, unsigned long interval);
void qip_ds6_defrt_rm(qip_ds6_defrt_t *defrt);
qip_ds6_defrt_t *qip_ds6_defrt_lookup(const qip_ipaddr_t *ipaddr);
const qip_ipaddr_t *qip_ds6_defrt_choose();
void qip_ds6_defrt_periodic();

// Routes grouped per next-hop neighbour on the shared neighbour table, and the
// default-router list.
#include "core/net/ipv6/qip-ds6-route.h"

#include "core/lib/memb.h"
#include "core/net/ipv6/qip-ds6-nbr.h"

// Keeps routes and default routers in fixed pools. Each route is linked into routelist and,
// through a small reference record, into the list of its next-hop neighbour, whose entry in
// nbr_routes is found by link-layer address. A route therefore stores no next-hop address; it is
// looked up when asked for. When the neighbour table evicts a neighbour, the routes through it go
// too. The lists, the pools and num_routes must change together, which qip_ds6_route_add and
// qip_ds6_route_rm take care of.
NBR_TABLE_GLOBAL(struct qip_ds6_route_neighbor_routes, nbr_routes);

namespace {

// Each route has exactly one reference record, hence the same size as the route pool.
MEMB(neighborroutememb, struct qip_ds6_route_neighbor_route, QIP_DS6_ROUTE_NB);
MEMB(routememb, qip_ds6_route_t, QIP_DS6_ROUTE_NB);
LIST(routelist);
int num_routes;

MEMB(defaultroutermemb, qip_ds6_defrt_t, QIP_DS6_DEFRT_NB);
LIST(defaultrouterlist);

void rm_routelist(struct qip_ds6_route_neighbor_routes *routes) {
  if(routes == nullptr || routes->route_list == nullptr) {
    return;
  }
  // Reads the head afresh on each pass, because both branches unlink and free the reference just
  // looked at; a next pointer kept from it would lead through freed memory.
  while(auto *r = static_cast<struct qip_ds6_route_neighbor_route *>(list_head(routes->route_list))) {
    if(r->route != nullptr && r->route->neighbor_routes == routes) {
      qip_ds6_route_rm(r->route);
    } else {
      // A reference that does not lead back here: drop it so that the walk ends.
      list_remove(routes->route_list, r);
      memb_free(&neighborroutememb, r);
    }
  }
  nbr_table_remove(nbr_routes, routes);
}

// Eviction of the next-hop neighbour by the neighbour table.
void rm_routelist_callback(nbr_table_item_t *item) {
  rm_routelist(static_cast<struct qip_ds6_route_neighbor_routes *>(item));
}

}  // namespace

void qip_ds6_route_init() {
  memb_init(&routememb);
  list_init(routelist);
  memb_init(&neighborroutememb);
  nbr_table_register(nbr_routes, &rm_routelist_callback);
  memb_init(&defaultroutermemb);
  list_init(defaultrouterlist);
  num_routes = 0;
}

// Longest-prefix match: with a /64 and a /128 that both cover addr, the /128 wins wherever it
// stands in the list, and the walk stops there since nothing can be longer. Returns null when no
// route covers addr.
qip_ds6_route_t *qip_ds6_route_lookup(const qip_ipaddr_t *addr) {
  qip_ds6_route_t *found = nullptr;
  uint8_t best = 0;
  for(auto *r = static_cast<qip_ds6_route_t *>(list_head(routelist)); r != nullptr; r = r->next) {
    if(r->length >= best && qip_ipaddr_prefixcmp(addr, &r->ipaddr, r->length)) {
      best = r->length;
      found = r;
      if(best == 128) {
        break;
      }
    }
  }
  // The routes used most stay at the front.
  if(found != nullptr && found != list_head(routelist)) {
    // Reorders the list, so a caller stepping through it with qip_ds6_route_next must not call the
    // lookup on the way.
    list_remove(routelist, found);
    list_push(routelist, found);
  }
  return found;
}

qip_ds6_route_t *qip_ds6_route_add(const qip_ipaddr_t *ipaddr, uint8_t length,
                                   const qip_ipaddr_t *nexthop) {
  // The next hop must already be in the neighbour cache, as its link-layer address is the key
  // under which the route is filed.
  const qip_lladdr_t *nexthop_lladdr = qip_ds6_nbr_lladdr_from_ipaddr(nexthop);
  if(nexthop_lladdr == nullptr) {
    return nullptr;
  }
  const linkaddr_t *ll = qip_lladdr_as_linkaddr(nexthop_lladdr);

  if(qip_ds6_route_t *r = qip_ds6_route_lookup(ipaddr)) {
    const qip_ipaddr_t *current = qip_ds6_route_nexthop(r);
    if(current != nullptr && qip_ipaddr_cmp(current, nexthop)) {
      return r;
    }
    qip_ds6_route_rm(r);
  }
  // A full table refuses the new route; no other route is evicted to make room.
  if(num_routes >= QIP_DS6_ROUTE_NB) {
    return nullptr;
  }

  auto *routes =
      static_cast<struct qip_ds6_route_neighbor_routes *>(nbr_table_get_from_lladdr(nbr_routes, ll));
  if(routes == nullptr) {
    routes = static_cast<struct qip_ds6_route_neighbor_routes *>(
        nbr_table_add_lladdr(nbr_routes, ll, NBR_TABLE_REASON_ROUTE, nullptr));
    if(routes == nullptr) {
      return nullptr;
    }
    // A new neighbour entry needs its list set up before list_head or list_add may touch it.
    LIST_STRUCT_INIT(routes, route_list);
  }

  auto *r = static_cast<qip_ds6_route_t *>(memb_alloc(&routememb));
  auto *ref = static_cast<struct qip_ds6_route_neighbor_route *>(memb_alloc(&neighborroutememb));
  if(r == nullptr || ref == nullptr) {
    if(r != nullptr) {
      memb_free(&routememb, r);
    }
    if(ref != nullptr) {
      memb_free(&neighborroutememb, ref);
    }
    // Gives back a neighbour entry that was created just above for this route, but keeps one that
    // other routes still use.
    if(list_head(routes->route_list) == nullptr) {
      nbr_table_remove(nbr_routes, routes);
    }
    return nullptr;
  }

  list_push(routelist, r);
  ref->route = r;
  list_add(routes->route_list, ref);
  r->neighbor_routes = routes;
  num_routes++;
  // Keeps the neighbour from being evicted while a route depends on it.
  nbr_table_lock(nbr_routes, routes);

  qip_ipaddr_copy(&r->ipaddr, ipaddr);
  r->length = length;
  // The slot may come from a removed route, so its old routing state must not carry over.
  r->state = rpl_route_entry_t{};
  return r;
}

// Undoes both links of a route: the one in routelist and the reference in the neighbour's list.
// Null and an already unlinked route are ignored.
void qip_ds6_route_rm(qip_ds6_route_t *route) {
  if(route == nullptr || route->neighbor_routes == nullptr) {
    return;
  }
  struct qip_ds6_route_neighbor_routes *routes = route->neighbor_routes;
  list_remove(routelist, route);
  for(auto *ref = static_cast<struct qip_ds6_route_neighbor_route *>(list_head(routes->route_list));
      ref != nullptr; ref = ref->next) {
    if(ref->route == route) {
      list_remove(routes->route_list, ref);
      memb_free(&neighborroutememb, ref);
      // The loop must end here, since its step would read next from the reference just freed.
      break;
    }
  }
  // A neighbour without routes is no longer locked.
  if(list_head(routes->route_list) == nullptr) {
    nbr_table_remove(nbr_routes, routes);
  }
  // Marks the record as unlinked, which the checks here and in qip_ds6_route_nexthop rely on.
  route->neighbor_routes = nullptr;
  memb_free(&routememb, route);
  num_routes--;
}

// Goes from the neighbour entry to its link-layer address and from there to the IPv6 address in
// the neighbour cache. The result is null if the neighbour is no longer cached, even though the
// route exists.
const qip_ipaddr_t *qip_ds6_route_nexthop(const qip_ds6_route_t *route) {
  if(route == nullptr || route->neighbor_routes == nullptr) {
    return nullptr;
  }
  const linkaddr_t *ll = nbr_table_get_lladdr(nbr_routes, route->neighbor_routes);
  return ll != nullptr ? qip_ds6_nbr_ipaddr_from_lladdr(qip_linkaddr_as_lladdr(ll)) : nullptr;
}

int qip_ds6_route_num_routes() { return num_routes; }

qip_ds6_route_t *qip_ds6_route_head() { return static_cast<qip_ds6_route_t *>(list_head(routelist)); }

qip_ds6_route_t *qip_ds6_route_next(const qip_ds6_route_t *route) {
  return route != nullptr ? route->next : nullptr;
}

// The presence of an entry in nbr_routes is enough of an answer, because the entry is removed
// along with its last route.
int qip_ds6_route_is_nexthop(const qip_ipaddr_t *ipaddr) {
  const qip_lladdr_t *ll = qip_ds6_nbr_lladdr_from_ipaddr(ipaddr);
  return ll != nullptr &&
         nbr_table_get_from_lladdr(nbr_routes, qip_lladdr_as_linkaddr(ll)) != nullptr;
}

// An interval of 0 means no expiry. A known router is refreshed in place and keeps its position; a
// new one goes to the front. Returns null when the pool is used up.
qip_ds6_defrt_t *qip_ds6_defrt_add(const qip_ipaddr_t *ipaddr, unsigned long interval) {
  qip_ds6_defrt_t *d = qip_ds6_defrt_lookup(ipaddr);
  if(d == nullptr) {
    d = static_cast<qip_ds6_defrt_t *>(memb_alloc(&defaultroutermemb));
    if(d == nullptr) {
      return nullptr;
    }
    list_push(defaultrouterlist, d);
  }
  qip_ipaddr_copy(&d->ipaddr, ipaddr);
  if(interval != 0) {
    stimer_set(&d->lifetime, interval);
    d->isinfinite = 0;
  } else {
    d->isinfinite = 1;
  }
  return d;
}

// The argument is only compared, not followed, until it is found in the list, so null or a router
// already removed does nothing.
void qip_ds6_defrt_rm(qip_ds6_defrt_t *defrt) {
  for(auto *d = static_cast<qip_ds6_defrt_t *>(list_head(defaultrouterlist)); d != nullptr;
      d = d->next) {
    if(d == defrt) {
      list_remove(defaultrouterlist, d);
      memb_free(&defaultroutermemb, d);
      return;
    }
  }
}

qip_ds6_defrt_t *qip_ds6_defrt_lookup(const qip_ipaddr_t *ipaddr) {
  for(auto *d = static_cast<qip_ds6_defrt_t *>(list_head(defaultrouterlist)); d != nullptr;
      d = d->next) {
    if(qip_ipaddr_cmp(&d->ipaddr, ipaddr)) {
      return d;
    }
  }
  return nullptr;
}

// Walks from the newest router to the oldest and takes the first that is in the neighbour cache
// and not INCOMPLETE. Null only when the list is empty.
const qip_ipaddr_t *qip_ds6_defrt_choose() {
  const qip_ds6_defrt_t *last = nullptr;
  for(auto *d = static_cast<qip_ds6_defrt_t *>(list_head(defaultrouterlist)); d != nullptr;
      d = d->next) {
    const qip_ds6_nbr_t *nbr = qip_ds6_nbr_lookup(&d->ipaddr);
    if(nbr != nullptr && nbr->state != NBR_INCOMPLETE) {
      return &d->ipaddr;
    }
    last = d;
  }
  // None usable: the oldest router, whether cached or not.
  return last != nullptr ? &last->ipaddr : nullptr;
}

void qip_ds6_defrt_periodic() {
  auto *d = static_cast<qip_ds6_defrt_t *>(list_head(defaultrouterlist));
  while(d != nullptr) {
    if(!d->isinfinite && stimer_expired(&d->lifetime)) {
      qip_ds6_defrt_rm(d);
      // The record d pointed to is freed, so the walk starts over; each restart follows a removal,
      // so it ends.
      d = static_cast<qip_ds6_defrt_t *>(list_head(defaultrouterlist));
    } else {
      d = d->next;
    }
  }
}

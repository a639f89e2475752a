// RPL's start, the ageing of downward routes and DAGs, and the neighbour and
// link events the IPv6 layer reports.
#include "core/net/rpl/rpl.h"

#include "core/net/ipv6/qip-ds6.h"
#include "core/net/rpl/rpl-private.h"
#include "core/net/rpl/rpl-restore.h"

namespace {

const enum rpl_mode mode = RPL_MODE_MESH;

// Tells the root by its rank: with min_hoprankinc 256, a current DAG at rank 256 is the root's.
// With no instance or current DAG the answer is false, so rpl_purge_routes takes its non-root
// path.
bool is_root_of_default_instance() {
  return default_instance != nullptr && default_instance->current_dag != nullptr &&
         default_instance->current_dag->rank == rpl_root_rank(default_instance);
}

}  // namespace

enum rpl_mode rpl_get_mode() { return mode; }

void rpl_init() {
  default_instance = nullptr;
  rpl_dag_init();
  // rpl_reset_periodic_timer reads stateFound to choose the first DIS count, so clearing it and
  // restoring must both come before.
  if constexpr (rpl_restore_enabled) {
    stateFound = 0;
    rpl_restore();
  }
  rpl_reset_periodic_timer();
  rpl_icmp6_register_handlers();
  // All RPL nodes, ff02::1a.
  qip_ipaddr_t rplmaddr;
  qip_ip6addr(&rplmaddr, 0xff02, 0, 0, 0, 0, 0, 0, 0x001a);
  qip_ds6_maddr_add(&rplmaddr);
  rpl_stats = rpl_stats_t{};
}

// Converts lifetime units to seconds: 30 units of 60 s give 1800. The product is taken in 32 bits
// because 254 units of 65535 s would overflow 16, and 0xFF maps to the infinite marker instead of
// being multiplied.
uint32_t rpl_route_lifetime(const rpl_instance_t *instance, uint8_t lifetime) {
  return lifetime == RPL_INFINITE_LIFETIME ? RPL_ROUTE_INFINITE_LIFETIME
                                           : uint32_t{lifetime} * instance->lifetime_unit;
}

void rpl_purge_routes() {
  // Every route is one second older.
  for(qip_ds6_route_t *r = qip_ds6_route_head(); r != nullptr; r = qip_ds6_route_next(r)) {
    if(r->state.lifetime >= 1 && r->state.lifetime != RPL_ROUTE_INFINITE_LIFETIME) {
      r->state.lifetime--;
    }
  }
  // Expired routes go. A node below the root tells its parent, one No-Path
  // DAO per second at most; the root removes them all at once.
  qip_ds6_route_t *r = qip_ds6_route_head();
  while(r != nullptr) {
    if(r->state.lifetime != 0) {
      r = qip_ds6_route_next(r);
      continue;
    }
    // Prefix and DAG are saved first, as the entry must not be read once removed.
    const qip_ipaddr_t prefix = r->ipaddr;
    rpl_dag_t *dag = r->state.dag;
    qip_ds6_route_rm(r);
    if(!is_root_of_default_instance()) {
      dao_output_target(dag != nullptr ? dag->preferred_parent : nullptr, &prefix,
                        RPL_ZERO_LIFETIME);
      // Other expired routes stay at 0 and go on later calls, so three take three seconds.
      return;
    }
    // The removed entry cannot lead to its successor, so the walk restarts at the head.
    r = qip_ds6_route_head();
  }
}

void rpl_purge_dags() {
  for(rpl_instance_t &instance : instance_table) {
    if(!instance.used) {
      continue;
    }
    for(rpl_dag_t &dag : instance.dag_table) {
      if(!dag.used) {
        continue;
      }
      // Tested before the countdown, so a lifetime of 1 drops to 0 now and an unjoined DAG is
      // freed on the next call; a joined one stays at 0.
      if(dag.lifetime == 0) {
        if(!dag.joined) {
          rpl_free_dag(&dag);
        }
      } else {
        dag.lifetime--;
      }
    }
  }
}

qip_ds6_route_t *rpl_add_route(rpl_dag_t *dag, const qip_ipaddr_t *prefix, int prefix_len,
                               const qip_ipaddr_t *next_hop) {
  qip_ds6_route_t *route =
      qip_ds6_route_add(prefix, static_cast<uint8_t>(prefix_len), next_hop);
  if(route == nullptr) {
    return nullptr;
  }
  route->state.dag = dag;
  route->state.lifetime = rpl_route_lifetime(dag->instance, dag->instance->default_lifetime);
  route->state.state_flags &= static_cast<uint8_t>(~RPL_ROUTE_NOPATH_RECEIVED);
  return route;
}

void rpl_remove_routes(rpl_dag_t *dag) {
  qip_ds6_route_t *r = qip_ds6_route_head();
  while(r != nullptr) {
    if(r->state.dag == dag) {
      qip_ds6_route_rm(r);
      r = qip_ds6_route_head();
    } else {
      r = qip_ds6_route_next(r);
    }
  }
}

void rpl_remove_routes_by_nexthop(const qip_ipaddr_t *nexthop_arg, rpl_dag_t *dag) {
  if(nexthop_arg == nullptr) {
    return;
  }
  const qip_ipaddr_t nexthop = *nexthop_arg;
  // Expired now; the next purge removes them with their No-Path DAOs.
  for(qip_ds6_route_t *r = qip_ds6_route_head(); r != nullptr; r = qip_ds6_route_next(r)) {
    const qip_ipaddr_t *via = qip_ds6_route_nexthop(r);
    if(r->state.dag == dag && via != nullptr && qip_ipaddr_cmp(via, &nexthop)) {
      // Overrides even an infinite lifetime; rpl_purge_routes does not count down from 0, so it
      // finds the mark intact.
      r->state.lifetime = 0;
    }
  }
}

void rpl_link_neighbor_callback(const linkaddr_t *addr, int, int) {
  qip_ipaddr_t ipaddr;
  qip_ip6addr(&ipaddr, 0xfe80, 0, 0, 0, 0, 0, 0, 0);
  // Parents are looked up by IPv6 address, so the link-local one is rebuilt from the link address.
  qip_ds6_set_addr_iid(&ipaddr, addr);
  for(rpl_instance_t &instance : instance_table) {
    if(!instance.used) {
      continue;
    }
    // The rank recalculation re-evaluates the parent with its new statistics.
    if(rpl_parent_t *parent = rpl_find_parent_any_dag(&instance, &ipaddr)) {
      parent->flags |= RPL_PARENT_FLAG_UPDATED;
    }
  }
}

void rpl_ipv6_neighbor_callback(struct qip_ds6_nbr *nbr) {
  for(rpl_instance_t &instance : instance_table) {
    if(!instance.used) {
      continue;
    }
    if(rpl_parent_t *parent = rpl_find_parent_any_dag(&instance, &nbr->ipaddr)) {
      // The parent entry is kept here; the worst rank and the flag leave the reaction to the next
      // recalculation.
      parent->rank = RPL_INFINITE_RANK;
      parent->flags |= RPL_PARENT_FLAG_UPDATED;
    }
  }
}

// Which neighbour may leave the full neighbour table when RPL wants room for
// one more: never a preferred parent or a child; first a neighbour that is
// neither parent nor child, else the parent with the worst rank through it.
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/nbr-table.h"
#include "core/net/rpl/rpl-private.h"

namespace {

// Recomputed at every query.
struct neighbour_summary {
  unsigned num_parents;
  unsigned num_children;
  rpl_rank_t worst_rank;
  const linkaddr_t *worst_rank_nbr;  // the eviction candidate
};

neighbour_summary update_nbr() {
  neighbour_summary s{};
  for(auto *nbr = static_cast<qip_ds6_nbr_t *>(nbr_table_head(ds6_neighbors)); nbr != nullptr;
      nbr = static_cast<qip_ds6_nbr_t *>(nbr_table_next(ds6_neighbors, nbr))) {
    const linkaddr_t *lladdr = nbr_table_get_lladdr(ds6_neighbors, nbr);
    unsigned used = 0;
    if(qip_ds6_route_is_nexthop(&nbr->ipaddr)) {
      used++;
      s.num_children++;
    }
    if(rpl_parent_t *parent = rpl_get_parent(lladdr)) {
      s.num_parents++;
      const bool preferred = parent->dag != nullptr && parent->dag->preferred_parent == parent;
      if(!preferred && used == 0 && s.worst_rank < RPL_INFINITE_RANK && parent->rank > 0 &&
         parent->dag != nullptr && parent->dag->instance != nullptr) {
        const rpl_rank_t rank = rpl_rank_via_parent(parent);
        if(rank > s.worst_rank) {
          s.worst_rank = rank;
          s.worst_rank_nbr = lladdr;
        }
      }
      used++;
    }
    if(used == 0) {
      // Neither parent nor child: no parent can displace it.
      s.worst_rank = RPL_INFINITE_RANK;
      s.worst_rank_nbr = lladdr;
    }
  }
  return s;
}

bool is_root_of(const rpl_instance_t *instance) {
  return instance->current_dag != nullptr &&
         instance->current_dag->rank == rpl_root_rank(instance);
}

}  // namespace

const linkaddr_t *rpl_nbr_policy_find_removable(nbr_table_reason_t reason, void *data) {
  const neighbour_summary s = update_nbr();
  switch(reason) {
  case NBR_TABLE_REASON_RPL_DIS:
    return s.num_children < RPL_MAX_CHILDREN ? s.worst_rank_nbr : nullptr;
  case NBR_TABLE_REASON_RPL_DIO: {
    const auto *dio = static_cast<const rpl_dio_t *>(data);
    const rpl_instance_t *instance = dio != nullptr ? rpl_get_instance(dio->instance_id) : nullptr;
    if(instance == nullptr || instance->current_dag == nullptr) {
      return nullptr;
    }
    // A new neighbour must be clearly better than the worst parent.
    const int offered = int{dio->rank} + instance->min_hoprankinc;
    const int worst = int{s.worst_rank} - instance->min_hoprankinc / 2;
    return offered < worst ? s.worst_rank_nbr : nullptr;
  }
  case NBR_TABLE_REASON_RPL_DAO: {
    const auto *instance = static_cast<const rpl_instance_t *>(data);
    if(instance == nullptr) {
      return nullptr;
    }
    const unsigned limit = is_root_of(instance) ? RPL_MAX_CHILDREN_ROOT : RPL_MAX_CHILDREN;
    return s.num_children < limit ? s.worst_rank_nbr : nullptr;
  }
  default:
    return nullptr;
  }
}

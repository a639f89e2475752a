// MRHOF (RFC 6719) on the ETX that link statistics keep: a parent's path cost
// is its advertised rank plus the link's ETX, and the preferred parent stays
// until another one is cheaper by at least the switch threshold.
#include "core/net/rpl/rpl.h"

namespace {

// Fixed point: 128 per transmission.
constexpr uint16_t MAX_LINK_METRIC = 8 * LINK_STATS_ETX_DIVISOR;
constexpr uint32_t MAX_PATH_COST = 256 * LINK_STATS_ETX_DIVISOR;
// Costs closer than this count as equal (hysteresis).
constexpr int PARENT_SWITCH_THRESHOLD = 96;
constexpr uint16_t INFINITE_COST = 0xFFFF;

bool has_instance(const rpl_parent_t *p) {
  return p != nullptr && p->dag != nullptr && p->dag->instance != nullptr;
}

void reset(rpl_dag_t *) {}

uint16_t parent_link_metric(rpl_parent_t *p) {
  const struct link_stats *stats = rpl_get_parent_link_stats(p);
  return stats != nullptr ? stats->etx : INFINITE_COST;
}

int parent_has_usable_link(rpl_parent_t *p) {
  return parent_link_metric(p) <= MAX_LINK_METRIC ? 1 : 0;
}

uint16_t parent_path_cost(rpl_parent_t *p) {
  if(!has_instance(p)) {
    return INFINITE_COST;
  }
  const uint32_t cost = uint32_t{p->rank} + parent_link_metric(p);
  return cost > 0xFFFE ? INFINITE_COST : static_cast<uint16_t>(cost);
}

rpl_rank_t rank_via_parent(rpl_parent_t *p) {
  if(!has_instance(p)) {
    return RPL_INFINITE_RANK;
  }
  // A neighbour always costs at least one minimum hop.
  const uint32_t min_hop = uint32_t{p->rank} + p->dag->instance->min_hoprankinc;
  const uint16_t floor = min_hop > 0xFFFF ? RPL_INFINITE_RANK : static_cast<uint16_t>(min_hop);
  const uint16_t cost = parent_path_cost(p);
  return cost > floor ? cost : floor;
}

bool parent_is_acceptable(rpl_parent_t *p) {
  return parent_link_metric(p) <= MAX_LINK_METRIC && parent_path_cost(p) <= MAX_PATH_COST;
}

bool usable(rpl_parent_t *p) { return p != nullptr && parent_is_acceptable(p); }

rpl_parent_t *best_parent(rpl_parent_t *p1, rpl_parent_t *p2) {
  if(!usable(p2)) {
    return usable(p1) ? p1 : nullptr;
  }
  if(!usable(p1)) {
    return p2;
  }
  const int c1 = parent_path_cost(p1);
  const int c2 = parent_path_cost(p2);
  // Both belong to the same DAG; its preferred parent keeps its place unless
  // the other one is clearly cheaper.
  const rpl_dag_t *dag = p1->dag;
  if(dag != nullptr && (p1 == dag->preferred_parent || p2 == dag->preferred_parent) &&
     c1 >= c2 - (PARENT_SWITCH_THRESHOLD - 1) && c1 <= c2 + (PARENT_SWITCH_THRESHOLD - 1)) {
    return dag->preferred_parent;
  }
  return c1 < c2 ? p1 : p2;
}

rpl_dag_t *best_dag(rpl_dag_t *d1, rpl_dag_t *d2) {
  if((d1->grounded != 0) != (d2->grounded != 0)) {
    return d1->grounded ? d1 : d2;
  }
  if(d1->preference != d2->preference) {
    return d1->preference > d2->preference ? d1 : d2;
  }
  return d1->rank < d2->rank ? d1 : d2;
}

void update_metric_container(rpl_instance_t *instance) { instance->mc.type = RPL_DAG_MC_NONE; }

}  // namespace

const rpl_of_t rpl_mrhof = {
    .reset = reset,
    .parent_link_metric = parent_link_metric,
    .parent_has_usable_link = parent_has_usable_link,
    .parent_path_cost = parent_path_cost,
    .rank_via_parent = rank_via_parent,
    .best_parent = best_parent,
    .best_dag = best_dag,
    .update_metric_container = update_metric_container,
    .ocp = RPL_OCP_MRHOF,
};

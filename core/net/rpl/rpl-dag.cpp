// DAG management: the instance and DAG tables, the parent set on the shared
// neighbour table, preferred-parent and DAG selection, prefixes, addresses and
// the default route; and everything a DIO drives: joining, second DAGs,
// global and local repair, and rooting a DAG.
#include <cstring>

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/rpl/rpl-codec.h"
#include "core/net/rpl/rpl-private.h"
#include "core/net/rpl/rpl-restore.h"

// A slot is in use only while its used field is set. Slots are cleared and handed out again in
// place by rpl_alloc_instance, so a pointer kept past a failed join may name another instance.
rpl_instance_t instance_table[RPL_MAX_INSTANCES];
// Set by the first successful join while it is null, and replaced outright by rpl_set_root.
rpl_instance_t *default_instance;
struct rpl_stats_t rpl_stats;

// One entry per neighbour, keyed by link-layer address, so a neighbour is a parent in one DAG at a
// time, the one its dag field names. Moving it between DAGs rewrites that field instead of adding
// a second entry.
NBR_TABLE_GLOBAL(rpl_parent_t, rpl_parents);

namespace {

constexpr unsigned MAX_PREFIX_BITS = 128;
// Signed distance in the circular region beyond which a lollipop value wraps.
constexpr int SEQUENCE_WINDOW = 16;
// Values from 128 up are the start region, values 0 to 127 the circular one.
constexpr int CIRCULAR_REGION = 128;

bool parents_registered;

// The table holds the parents of all DAGs in all instances, so a walk from here has to filter on
// p->dag itself.
rpl_parent_t *parent_head() { return static_cast<rpl_parent_t *>(nbr_table_head(rpl_parents)); }
rpl_parent_t *parent_next(rpl_parent_t *p) {
  return static_cast<rpl_parent_t *>(nbr_table_next(rpl_parents, p));
}

// Registered with the table so that an entry it gives up passes through the same steps as a
// removal made here: preferred parent, default route and timer targets let go of it first.
void nbr_callback(void *ptr) { rpl_remove_parent(static_cast<rpl_parent_t *>(ptr)); }

// Being root is not stored as a flag: it is read from the rank of the current DAG. An instance
// without a current DAG has no root.
bool is_root(const rpl_instance_t *instance) {
  return instance->current_dag != nullptr &&
         instance->current_dag->rank == rpl_root_rank(instance);
}

// A rank may be taken while it stays within max_rankinc of the lowest rank
// held in this DAG version.
bool acceptable_rank(const rpl_dag_t *dag, rpl_rank_t rank) {
  // The sum is widened to 32 bits because min_rank may be infinite, which would wrap in 16. The
  // comparison is in whole hop steps: with min_hoprankinc 256, min_rank 512 and max_rankinc 1024
  // the limit is 1536, step 6, so rank 1791 still passes and 1792 does not. A max_rankinc of 0
  // lifts the limit, but an infinite rank is refused even then.
  const rpl_instance_t *instance = dag->instance;
  return rank != RPL_INFINITE_RANK &&
         (instance->max_rankinc == 0 ||
          rpl_dag_rank(rank, instance) <=
              rpl_dag_rank(uint32_t{dag->min_rank} + instance->max_rankinc, instance));
}

// A link that is known and usable, or not yet measured.
bool acceptable_link(rpl_parent_t *p) {
  if(p->dag == nullptr || p->dag->instance == nullptr || p->dag->instance->of == nullptr) {
    return false;
  }
  // Only a fresh estimate can condemn a link. A stale one passes, since it says nothing about the
  // link now.
  return !rpl_parent_is_fresh(p) || p->dag->instance->of->parent_has_usable_link(p);
}

void remove_parents(rpl_dag_t *dag) {
  for(rpl_parent_t *p = parent_head(); p != nullptr; p = parent_next(p)) {
    if(p->dag == dag) {
      rpl_remove_parent(p);
    }
  }
}

// Unlike remove_parents, this leaves the entries and their advertised ranks in the table, so a
// later parent event can choose among them again.
void nullify_parents(rpl_dag_t *dag) {
  for(rpl_parent_t *p = parent_head(); p != nullptr; p = parent_next(p)) {
    if(p->dag == dag) {
      rpl_nullify_parent(p);
    }
  }
}

// Folds the table through the objective function's pairwise choice, starting from null, so that
// function has to accept null as its first argument. The result is null when no entry qualifies.
// With fresh_only set, parents with stale link estimates are passed over as well.
rpl_parent_t *best_parent(rpl_dag_t *dag, bool fresh_only) {
  const rpl_instance_t *instance = dag->instance;
  if(instance == nullptr || instance->of == nullptr) {
    return nullptr;
  }
  rpl_parent_t *best = nullptr;
  for(rpl_parent_t *p = parent_head(); p != nullptr; p = parent_next(p)) {
    // A parent advertising less than the root's rank is never chosen.
    if(p->dag != dag || p->rank == RPL_INFINITE_RANK || p->rank < instance->min_hoprankinc) {
      continue;
    }
    if(fresh_only && !rpl_parent_is_fresh(p)) {
      continue;
    }
    best = instance->of->best_parent(best, p);
  }
  return best;
}

// The used DAG of an instance with this DAG ID.
rpl_dag_t *get_dag(rpl_instance_t *instance, const qip_ipaddr_t *dag_id) {
  // Null is accepted so that rpl_process_dio can hand over its instance lookup unchecked. DAGs
  // that are used but not joined are found too.
  if(instance == nullptr) {
    return nullptr;
  }
  for(rpl_dag_t &dag : instance->dag_table) {
    if(dag.used && qip_ipaddr_cmp(&dag.dag_id, dag_id)) {
      return &dag;
    }
  }
  return nullptr;
}

// The prefix's address for this node: the prefix and our interface identifier.
void address_from_prefix(qip_ipaddr_t *ipaddr, const rpl_prefix_t *prefix) {
  // Cleared first because a short prefix leaves a gap before the interface identifier: a length of
  // 48 copies 6 bytes, and the next ones must be zero.
  std::memset(ipaddr->u8, 0, sizeof ipaddr->u8);
  // The clamp keeps the copy within the 16 address bytes whatever length the record holds. Lengths
  // round up to whole bytes, so 60 bits copy (60 + 7) / 8 = 8 bytes.
  const unsigned bits = prefix->length <= MAX_PREFIX_BITS ? prefix->length : MAX_PREFIX_BITS;
  std::memcpy(ipaddr->u8, prefix->prefix.u8, (bits + 7) / 8);
  qip_ds6_set_addr_iid(ipaddr, &qip_lladdr);
}

uint32_t dag_lifetime(const rpl_instance_t *instance) {
  // 3 x the longest trickle interval, in seconds; the exponent is bounded so
  // that any configuration a DIO carries gives a defined result.
  const unsigned exponent = unsigned{instance->dio_intmin} + instance->dio_intdoubl;
  const uint64_t ms = RPL_DAG_LIFETIME_FACTOR * (uint64_t{1} << (exponent < 40 ? exponent : 40));
  const uint64_t seconds = ms / 1000;
  return seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

rpl_dag_t *find_parent_dag(rpl_instance_t *instance, const qip_ipaddr_t *addr) {
  rpl_parent_t *p = rpl_find_parent_any_dag(instance, addr);
  return p != nullptr ? p->dag : nullptr;
}

// The sender as a parent of dag: moved from the instance's other DAG if it is
// a parent there, else added. Null if the parent table refuses it.
rpl_parent_t *take_parent(rpl_dag_t *dag, rpl_dio_t *dio, const qip_ipaddr_t *from) {
  // The search covers the whole instance, not just dag, because the neighbour's single entry may
  // belong to the other DAG.
  rpl_dag_t *previous = find_parent_dag(dag->instance, from);
  if(previous == nullptr) {
    return rpl_add_parent(dag, dio, from);
  }
  rpl_parent_t *p = rpl_find_parent(previous, from);
  // A moved entry keeps the rank and DTSN from its old DAG, while a newly added one gets both from
  // the DIO. The callers therefore store the rank themselves afterwards.
  if(p != nullptr && previous != dag) {
    rpl_move_parent(previous, dag, p);
  }
  return p;
}

// The trickle and lifetime parameters a DIO announces, for the instance.
void take_timing(rpl_instance_t *instance, const rpl_dio_t *dio) {
  instance->dio_intdoubl = dio->dag_intdoubl;
  instance->dio_intmin = dio->dag_intmin;
  instance->dio_redundancy = dio->dag_redund;
  instance->default_lifetime = dio->default_lifetime;
  instance->lifetime_unit = dio->lifetime_unit;
}

// The same and the rank parameters.
void take_configuration(rpl_instance_t *instance, const rpl_dio_t *dio) {
  instance->max_rankinc = dio->dag_max_rankinc;
  instance->min_hoprankinc = dio->dag_min_hoprankinc;
  take_timing(instance, dio);
}

void global_repair(const qip_ipaddr_t *from, rpl_dag_t *dag, rpl_dio_t *dio) {
  rpl_instance_t *instance = dag->instance;
  if(dio->prefix_info.length != 0 && (dio->prefix_info.flags & RPL_PREFIX_AUTONOMOUS)) {
    rpl_set_prefix(dag, &dio->prefix_info.prefix, dio->prefix_info.length);
  }
  // The old parents' ranks belong to the old version, so they go before the new one is recorded.
  // Removing the preferred parent also withdraws our routes through it with a zero-lifetime DAO if
  // the DAG is joined and storing.
  remove_parents(dag);
  dag->version = dio->version;
  // The new version's timing and lifetimes; rank parameters, mode and
  // objective function stay those of the instance.
  take_timing(instance, dio);
  instance->of->reset(dag);
  // Without this, acceptable_rank would hold ranks of the new version against the lowest rank
  // reached in the old one.
  dag->min_rank = RPL_INFINITE_RANK;
  rpl_lollipop_increment(instance->dtsn_out);

  // The sender of the newer version is the first parent in it. Null means its link-layer address
  // is unknown or the table refused it; the DAG then stays at infinite rank, without a parent,
  // until another DIO arrives.
  rpl_parent_t *p = rpl_add_parent(dag, dio, from);
  if(p == nullptr) {
    dag->rank = RPL_INFINITE_RANK;
  } else {
    dag->rank = rpl_rank_via_parent(p);
    // The first rank in the new version becomes the floor from which max_rankinc is counted, and
    // it has to be set before the parent event tests ranks against it.
    dag->min_rank = dag->rank;
    rpl_process_parent_event(instance, p);
  }
  rpl_stats.global_repairs++;
  rpl_clock_tick(CLOCK_GLOBAL_REPAIR);
}

}  // namespace

bool lollipop_greater_than(uint8_t a, uint8_t b) {
  // Start region against circular region.
  if(a >= CIRCULAR_REGION && b < CIRCULAR_REGION) {
    // Distance from a forward to b through the wrap at 256. For a = 250 and b = 5 it is 11, within
    // the window, so a is the older value. For a = 240 and b = 5 it is 21, so a counts as greater.
    return 256 + b - a > SEQUENCE_WINDOW;
  }
  // Within the circular region, 20 is greater than 10 (distance 10), and 3 is greater than 125,
  // since 122 exceeds 112 and means a wrap. For 40 and 10, 30 apart, neither is greater, and equal
  // values are never greater, so callers must not read false as "older".
  return (a > b && a - b < SEQUENCE_WINDOW) || (a < b && b - a > CIRCULAR_REGION - SEQUENCE_WINDOW);
}

void rpl_dag_init() {
  // Registered once: a second start of RPL must not take another table index.
  if(!parents_registered) {
    // The flag stays false if registration fails, so a later call tries again.
    parents_registered = nbr_table_register(rpl_parents, nbr_callback) != 0;
  }
}

rpl_instance_t *rpl_get_instance(uint8_t instance_id) {
  for(rpl_instance_t &instance : instance_table) {
    if(instance.used && instance.instance_id == instance_id) {
      return &instance;
    }
  }
  return nullptr;
}

rpl_instance_t *rpl_get_default_instance() { return default_instance; }

// The first match in table order. The default instance gets no preference here.
rpl_dag_t *rpl_get_any_dag() {
  for(rpl_instance_t &instance : instance_table) {
    if(instance.used && instance.current_dag != nullptr && instance.current_dag->joined) {
      return instance.current_dag;
    }
  }
  return nullptr;
}

rpl_dag_t *rpl_get_dag(const qip_ipaddr_t *addr) {
  for(rpl_instance_t &instance : instance_table) {
    if(!instance.used) {
      continue;
    }
    for(rpl_dag_t &dag : instance.dag_table) {
      // It is the DAG ID that is compared with addr, over the length of the DAG's prefix; the
      // prefix itself is not looked at.
      if(dag.joined && qip_ipaddr_prefixcmp(&dag.dag_id, addr,
                                            dag.prefix_info.length <= MAX_PREFIX_BITS
                                                ? dag.prefix_info.length
                                                : MAX_PREFIX_BITS)) {
        return &dag;
      }
    }
  }
  return nullptr;
}

rpl_parent_t *rpl_get_parent(const linkaddr_t *lladdr) {
  return static_cast<rpl_parent_t *>(nbr_table_get_from_lladdr(rpl_parents, lladdr));
}

rpl_parent_t *rpl_find_parent(rpl_dag_t *dag, const qip_ipaddr_t *addr) {
  // Goes from IPv6 address to link-layer address through the neighbour cache and from there to the
  // parent entry, so a parent whose cache entry is gone is not found by address.
  const qip_lladdr_t *lladdr = qip_ds6_nbr_lladdr_from_ipaddr(addr);
  rpl_parent_t *p = lladdr != nullptr ? rpl_get_parent(qip_lladdr_as_linkaddr(lladdr)) : nullptr;
  return p != nullptr && p->dag == dag ? p : nullptr;
}

rpl_parent_t *rpl_find_parent_any_dag(rpl_instance_t *instance, const qip_ipaddr_t *addr) {
  const qip_lladdr_t *lladdr = qip_ds6_nbr_lladdr_from_ipaddr(addr);
  rpl_parent_t *p = lladdr != nullptr ? rpl_get_parent(qip_lladdr_as_linkaddr(lladdr)) : nullptr;
  // Any DAG of the instance will do here, which lets take_parent notice a parent that sits in the
  // other DAG.
  return p != nullptr && p->dag != nullptr && p->dag->instance == instance ? p : nullptr;
}

const linkaddr_t *rpl_get_parent_lladdr(rpl_parent_t *p) {
  return nbr_table_get_lladdr(rpl_parents, p);
}

// Null when the entry has no link-layer address or the neighbour cache no IPv6 address for it. The
// result points into table storage, so copy it before a call that may change the tables.
qip_ipaddr_t *rpl_get_parent_ipaddr(rpl_parent_t *p) {
  const linkaddr_t *lladdr = rpl_get_parent_lladdr(p);
  return lladdr != nullptr ? qip_ds6_nbr_ipaddr_from_lladdr(lladdr) : nullptr;
}

const struct link_stats *rpl_get_parent_link_stats(rpl_parent_t *p) {
  const linkaddr_t *lladdr = rpl_get_parent_lladdr(p);
  return lladdr != nullptr ? link_stats_from_lladdr(lladdr) : nullptr;
}

int rpl_parent_is_fresh(rpl_parent_t *p) {
  return link_stats_is_fresh(rpl_get_parent_link_stats(p));
}

uint16_t rpl_get_parent_link_metric(rpl_parent_t *p) {
  if(p == nullptr || p->dag == nullptr || p->dag->instance == nullptr ||
     p->dag->instance->of == nullptr) {
    // The worst possible metric, so a parent without an objective function does not look like a
    // good link.
    return 0xFFFF;
  }
  return p->dag->instance->of->parent_link_metric(p);
}

rpl_rank_t rpl_rank_via_parent(rpl_parent_t *p) {
  // Null is a normal argument: rpl_select_parent and rpl_select_dag pass a preferred parent that
  // may be missing and rely on getting infinite rank back.
  if(p == nullptr || p->dag == nullptr || p->dag->instance == nullptr ||
     p->dag->instance->of == nullptr) {
    return RPL_INFINITE_RANK;
  }
  return p->dag->instance->of->rank_via_parent(p);
}

// Null for an objective function other than MRHOF. rpl_join_instance refuses such a DIO.
const rpl_of_t *rpl_find_of(rpl_ocp_t ocp) { return ocp == rpl_mrhof.ocp ? &rpl_mrhof : nullptr; }

rpl_instance_t *rpl_alloc_instance(uint8_t instance_id) {
  for(rpl_instance_t &instance : instance_table) {
    if(!instance.used) {
      // A slot given up by a failed join may still have timers armed.
      rpl_cancel_instance_timers(&instance);
      instance = rpl_instance_t{};
      instance.instance_id = instance_id;
      instance.def_route = nullptr;
      instance.used = 1;
      rpl_schedule_probing(&instance);
      return &instance;
    }
  }
  return nullptr;
}

// The DAG ID argument is unused: the caller has to write dag_id into the returned slot, or get_dag
// will not find it. The instance is created if the ID is new. The result is null, with
// mem_overflows counted, when there is no free instance or DAG slot.
rpl_dag_t *rpl_alloc_dag(uint8_t instance_id, const qip_ipaddr_t *) {
  rpl_instance_t *instance = rpl_get_instance(instance_id);
  if(instance == nullptr) {
    instance = rpl_alloc_instance(instance_id);
    if(instance == nullptr) {
      rpl_stats.mem_overflows++;
      return nullptr;
    }
  }
  for(rpl_dag_t &dag : instance->dag_table) {
    if(!dag.used) {
      dag = rpl_dag_t{};
      dag.used = 1;
      dag.rank = RPL_INFINITE_RANK;
      // Infinite means no rank has been held yet, so acceptable_rank lets any finite first rank
      // through.
      dag.min_rank = RPL_INFINITE_RANK;
      dag.instance = instance;
      return &dag;
    }
  }
  rpl_stats.mem_overflows++;
  return nullptr;
}

// Frees the DAG only; the instance stays in use. A caller that frees the current DAG has to clear
// instance->current_dag itself, as rpl_set_root does.
void rpl_free_dag(rpl_dag_t *dag) {
  if(dag->joined) {
    // Cleared before the parents are removed, so rpl_nullify_parent sees a DAG that is no longer
    // joined and sends no zero-lifetime DAO.
    dag->joined = 0;
    if(rpl_is_storing(dag->instance)) {
      rpl_remove_routes(dag);
    }
    if(dag->prefix_info.flags & RPL_PREFIX_AUTONOMOUS) {
      check_prefix(&dag->prefix_info, nullptr);
    }
  }
  // Parents of a freed slot would otherwise count as parents of whatever DAG
  // takes the slot next.
  remove_parents(dag);
  dag->used = 0;
  rpl_clock_tick(CLOCK_LEAVE_DAG);
}

rpl_parent_t *rpl_add_parent(rpl_dag_t *dag, rpl_dio_t *dio, const qip_ipaddr_t *addr) {
  rpl_parent_t *p = nullptr;
  // The sender must already be in the neighbour cache, since the table is keyed by the link-layer
  // address found there. This is why rpl_process_dio updates the cache before joining or adding a
  // DAG.
  const qip_lladdr_t *known = qip_ds6_nbr_lladdr_from_ipaddr(addr);
  if(known != nullptr) {
    // A copy: the add may rearrange the neighbour keys.
    const linkaddr_t lladdr = *qip_lladdr_as_linkaddr(known);
    p = rpl_get_parent(&lladdr);
    if(p != nullptr && p->dag != nullptr) {
      // Already a parent (in the other DAG, after a global repair): taken
      // over with its DAG told, not cleared behind its back.
      if(p->dag != dag) {
        rpl_move_parent(p->dag, dag, p);
      }
    } else {
      p = static_cast<rpl_parent_t *>(
          nbr_table_add_lladdr(rpl_parents, &lladdr, NBR_TABLE_REASON_RPL_DIO, dio));
    }
    if(p != nullptr) {
      // Set for new and taken-over entries alike, so the caller gets a parent that matches the
      // DIO.
      p->dag = dag;
      p->rank = dio->rank;
      p->dtsn = dio->dtsn;
    }
  }
  rpl_clock_tick(CLOCK_NEW_PARENT);
  return p;
}

void rpl_set_preferred_parent(rpl_dag_t *dag, rpl_parent_t *p) {
  // p may be null, which leaves the DAG without a preferred parent. The early return keeps an
  // unchanged choice from ticking the clock or touching the lock.
  if(dag == nullptr || dag->preferred_parent == p) {
    return;
  }
  // The preferred parent is locked so that the table cannot evict it.
  nbr_table_unlock(rpl_parents, dag->preferred_parent);
  nbr_table_lock(rpl_parents, p);
  dag->preferred_parent = p;
  rpl_clock_tick(CLOCK_PREFERRED_PARENT_CHANGED);
}

// Withdraws a parent from use but keeps its entry. This matters only if it is the preferred parent
// or the DAG has none: while another parent is preferred, rank and default route rest on that one
// and stay as they are.
void rpl_nullify_parent(rpl_parent_t *parent) {
  rpl_dag_t *dag = parent->dag;
  if(dag == nullptr || dag->instance == nullptr) {
    return;
  }
  if(parent != dag->preferred_parent && dag->preferred_parent != nullptr) {
    return;
  }
  dag->rank = RPL_INFINITE_RANK;
  if(dag->joined && dag->instance->def_route != nullptr) {
    qip_ds6_defrt_rm(dag->instance->def_route);
    dag->instance->def_route = nullptr;
  }
  if(parent == dag->preferred_parent) {
    // Only a DAG we take part in announced routes through this parent.
    if(dag->joined && rpl_is_storing(dag->instance)) {
      // Sent while the parent is still preferred and its entry still in the table, so the DAO has
      // a destination.
      dao_output(parent, RPL_ZERO_LIFETIME);
    }
    rpl_set_preferred_parent(dag, nullptr);
  }
}

void rpl_remove_parent(rpl_parent_t *parent) {
  // Has to run before the entry leaves the table: it reads parent->dag and may send a DAO to this
  // neighbour.
  rpl_nullify_parent(parent);
  // No timer may later name an entry that another neighbour can take.
  for(rpl_instance_t &instance : instance_table) {
    if(instance.urgent_probing_target == parent) {
      instance.urgent_probing_target = nullptr;
    }
    if(instance.unicast_dio_target == parent) {
      instance.unicast_dio_target = nullptr;
    }
  }
  nbr_table_remove(rpl_parents, parent);
  rpl_clock_tick(CLOCK_REMOVED_PARENT);
}

// Changes only the side being left and the entry's dag field. The destination's rank and preferred
// parent are left to a later selection, and the entry keeps its old rank and DTSN.
void rpl_move_parent(rpl_dag_t *dag_src, rpl_dag_t *dag_dst, rpl_parent_t *parent) {
  if(parent == dag_src->preferred_parent) {
    // Without its preferred parent the source DAG has no path to its root, so its rank and default
    // route go as well.
    rpl_set_preferred_parent(dag_src, nullptr);
    dag_src->rank = RPL_INFINITE_RANK;
    if(dag_src->joined && dag_src->instance->def_route != nullptr) {
      qip_ds6_defrt_rm(dag_src->instance->def_route);
      dag_src->instance->def_route = nullptr;
    }
  } else if(dag_src->joined && rpl_is_storing(dag_src->instance)) {
    // Routes through this parent belonged to the DAG it leaves.
    if(const qip_ipaddr_t *nexthop = rpl_get_parent_ipaddr(parent)) {
      rpl_remove_routes_by_nexthop(nexthop, dag_src);
    }
  }
  parent->dag = dag_dst;
}

// Sets both the preferred parent and the rank of dag. With no eligible parent it returns null and
// leaves the rank infinite.
rpl_parent_t *rpl_select_parent(rpl_dag_t *dag) {
  rpl_parent_t *best = best_parent(dag, false);
  if(best == nullptr || rpl_parent_is_fresh(best)) {
    rpl_set_preferred_parent(dag, best);
  } else {
    // The best parent's link estimate is stale: use the best fresh one for
    // now and probe the stale one soon.
    rpl_parent_t *fresh = best_parent(dag, true);
    // With no fresh candidate the stale best is still used, since an old estimate is better than
    // no parent at all.
    rpl_set_preferred_parent(dag, fresh != nullptr ? fresh : best);
    dag->instance->urgent_probing_target = best;
    rpl_schedule_probing(dag->instance);
  }
  dag->rank = rpl_rank_via_parent(dag->preferred_parent);
  return dag->preferred_parent;
}

// p is the parent whose state changed. Its DAG first chooses a parent again, then the DAGs of the
// instance are compared, and a change of DAG or parent is carried through to routes, addresses,
// DAOs and trickle. Null means no acceptable choice is left, on which rpl_process_parent_event
// starts a local repair if there was a parent before.
rpl_dag_t *rpl_select_dag(rpl_instance_t *instance, rpl_parent_t *p) {
  rpl_dag_t *current = instance->current_dag;
  if(current == nullptr || p->dag == nullptr) {
    return nullptr;
  }
  // The root has no parents to choose among.
  if(is_root(instance)) {
    return current;
  }
  // Read before rpl_select_parent, which may replace it. The comparison further down needs the old
  // value to notice a switch.
  rpl_parent_t *last_parent = current->preferred_parent;
  rpl_dag_t *best_dag = current;

  // If p's DAG has a parent and is not the current one, the two compete. If the current DAG just
  // lost its last parent, the other DAGs are searched. If another DAG has none, the current one
  // simply stays.
  if(rpl_select_parent(p->dag) != nullptr) {
    if(p->dag != current) {
      best_dag = instance->of->best_dag(current, p->dag);
    }
  } else if(p->dag == current) {
    best_dag = nullptr;
    for(rpl_dag_t &dag : instance->dag_table) {
      if(dag.used && dag.preferred_parent != nullptr &&
         dag.preferred_parent->rank != RPL_INFINITE_RANK) {
        best_dag = best_dag == nullptr ? &dag : instance->of->best_dag(best_dag, &dag);
      }
    }
    if(best_dag == nullptr) {
      return nullptr;
    }
  }

  if(best_dag != current) {
    if(rpl_is_storing(instance)) {
      rpl_remove_routes(current);
    }
    if(best_dag->prefix_info.flags & RPL_PREFIX_AUTONOMOUS) {
      // Swaps the address formed from the old prefix for one from the new. If both prefixes are
      // the same, the address is left alone.
      check_prefix(&current->prefix_info, &best_dag->prefix_info);
    } else if(current->prefix_info.flags & RPL_PREFIX_AUTONOMOUS) {
      check_prefix(&current->prefix_info, nullptr);
    }
    // The joined mark moves with current_dag. DAOs, default route changes and route clean-up
    // elsewhere depend on it.
    best_dag->joined = 1;
    current->joined = 0;
    instance->current_dag = best_dag;
    rpl_clock_tick(CLOCK_NEW_DAG);
  }

  instance->of->update_metric_container(instance);
  best_dag->rank = rpl_rank_via_parent(best_dag->preferred_parent);
  // The floor only falls while a parent is held: with min_rank 512, a new rank of 768 leaves it at
  // 512. With no previous parent, as after a local repair, it restarts at the new rank even if
  // that is higher.
  if(last_parent == nullptr || best_dag->rank < best_dag->min_rank) {
    best_dag->min_rank = best_dag->rank;
  }

  // The new rank is our own, computed through the chosen parent, and is checked even if the
  // parent's advertised rank passed. On failure the old parent is told to drop our routes, since
  // we no longer use it.
  if(!acceptable_rank(best_dag, best_dag->rank)) {
    rpl_set_preferred_parent(instance->current_dag, nullptr);
    if(rpl_is_storing(instance) && last_parent != nullptr) {
      dao_output(last_parent, RPL_ZERO_LIFETIME);
    }
    return nullptr;
  }

  if(best_dag->preferred_parent != last_parent) {
    // A null address, for a neighbour no longer cached, only removes the old route.
    rpl_set_default_route(instance, rpl_get_parent_ipaddr(best_dag->preferred_parent));
    rpl_stats.parent_switch++;
    if(rpl_is_storing(instance)) {
      if(last_parent != nullptr) {
        dao_output(last_parent, RPL_ZERO_LIFETIME);
      }
      // Children refresh their routes through us.
      rpl_lollipop_increment(instance->dtsn_out);
    }
    rpl_schedule_dao(instance);
    // The neighbours need our new rank soon, so trickle goes back to its shortest interval.
    rpl_reset_dio_timer(instance);
  }
  return best_dag;
}

// Runs parent and DAG selection after p changed in rank or link. Returns 1 if p may still be
// worked with. On 0, rpl_process_dio stops before it records the DTSN.
int rpl_process_parent_event(rpl_instance_t *instance, rpl_parent_t *p) {
  if(instance->current_dag == nullptr || p->dag == nullptr) {
    return 0;
  }
  int result = 1;
  rpl_parent_t *last_parent = instance->current_dag->preferred_parent;

  if(rpl_is_storing(instance)) {
    const qip_ipaddr_t *ipaddr = rpl_get_parent_ipaddr(p);
    // Only a neighbour that carries downward routes is affected: once its link is known to be
    // unusable, these routes are dropped.
    if(ipaddr != nullptr && qip_ds6_route_is_nexthop(ipaddr) && !acceptable_link(p)) {
      rpl_remove_routes_by_nexthop(ipaddr, p->dag);
    }
  }

  // This tests the rank p advertises, so an infinite one ends up here too.
  if(!acceptable_rank(p->dag, p->rank)) {
    // Taking this parent would raise our rank too far.
    rpl_nullify_parent(p);
    if(p != instance->current_dag->preferred_parent) {
      return 0;
    }
    result = 0;
  }

  // Repair is for a lost parent. A node that had none before the event has nothing to repair and
  // just goes on waiting.
  if(rpl_select_dag(instance, p) == nullptr && last_parent != nullptr) {
    rpl_local_repair(instance);
    return 0;
  }
  return result;
}

void rpl_recalculate_ranks() {
  for(rpl_parent_t *p = parent_head(); p != nullptr; p = parent_next(p)) {
    if(p->dag != nullptr && p->dag->instance != nullptr && (p->flags & RPL_PARENT_FLAG_UPDATED)) {
      // Cleared before the event, so a flag raised while the event runs is kept for the next call.
      p->flags &= static_cast<uint8_t>(~RPL_PARENT_FLAG_UPDATED);
      rpl_process_parent_event(p->dag->instance, p);
    }
  }
}

void rpl_local_repair(rpl_instance_t *instance) {
  if(instance == nullptr) {
    return;
  }
  for(rpl_dag_t &dag : instance->dag_table) {
    if(dag.used) {
      // An infinite rank tells children not to route through us, and the trickle reset below
      // spreads it quickly. The parents stay in the table, so the node can recover at the next
      // event without hearing them all anew.
      dag.rank = RPL_INFINITE_RANK;
      nullify_parents(&dag);
    }
  }
  instance->has_downward_route = 0;
  rpl_reset_dio_timer(instance);
  if(rpl_is_storing(instance)) {
    rpl_lollipop_increment(instance->dtsn_out);
  }
  rpl_stats.local_repairs++;
  rpl_clock_tick(CLOCK_LOCAL_REPAIR);
}

void check_prefix(const rpl_prefix_t *last_prefix, const rpl_prefix_t *new_prefix) {
  // An unchanged prefix returns early, so a repeated announcement does not remove and recreate the
  // address in use.
  if(last_prefix != nullptr && new_prefix != nullptr &&
     last_prefix->length == new_prefix->length &&
     qip_ipaddr_prefixcmp(&last_prefix->prefix, &new_prefix->prefix,
                          last_prefix->length <= MAX_PREFIX_BITS ? last_prefix->length
                                                                 : MAX_PREFIX_BITS) &&
     last_prefix->flags == new_prefix->flags) {
    return;
  }
  qip_ipaddr_t ipaddr;
  // Either argument may be null: no old prefix means only adding, no new one only removing. The
  // autonomous flag is not tested here; that is up to the callers.
  if(last_prefix != nullptr) {
    address_from_prefix(&ipaddr, last_prefix);
    if(qip_ds6_addr_t *rep = qip_ds6_addr_lookup(&ipaddr)) {
      qip_ds6_addr_rm(rep);
    }
  }
  if(new_prefix != nullptr) {
    address_from_prefix(&ipaddr, new_prefix);
    if(qip_ds6_addr_lookup(&ipaddr) == nullptr) {
      qip_ds6_addr_add(&ipaddr, 0, ADDR_AUTOCONF);
    }
  }
  rpl_clock_tick(CLOCK_PREFIX_CHANGED);
}

int rpl_set_prefix(rpl_dag_t *dag, const qip_ipaddr_t *prefix, unsigned len) {
  // Refused before anything is changed. A greater length would make the copy below run past the 16
  // bytes of the prefix.
  if(len > MAX_PREFIX_BITS) {
    return 0;
  }
  rpl_prefix_t last_prefix;
  const bool had_prefix = dag->prefix_info.length != 0;
  if(had_prefix) {
    // Kept aside because the record is overwritten in place, while check_prefix needs the old
    // prefix to find the address to remove.
    last_prefix = dag->prefix_info;
  }
  // The prefix may be the DAG's own (a DIO repeating it): copy it first.
  const qip_ipaddr_t copy = *prefix;
  std::memset(dag->prefix_info.prefix.u8, 0, sizeof dag->prefix_info.prefix.u8);
  std::memcpy(dag->prefix_info.prefix.u8, copy.u8, (len + 7) / 8);
  dag->prefix_info.length = static_cast<uint8_t>(len);
  dag->prefix_info.flags = RPL_PREFIX_AUTONOMOUS;
  check_prefix(had_prefix ? &last_prefix : nullptr, &dag->prefix_info);
  return 1;
}

int rpl_set_default_route(rpl_instance_t *instance, const qip_ipaddr_t *from) {
  // The old route goes in any case, so a null from leaves the instance without one and still
  // returns 1. If the new route cannot be added, def_route stays null and the result is 0.
  if(instance->def_route != nullptr) {
    qip_ds6_defrt_rm(instance->def_route);
    instance->def_route = nullptr;
  }
  if(from != nullptr) {
    // A copy: the argument may be an address inside a table entry.
    const qip_ipaddr_t router = *from;
    instance->def_route = qip_ds6_defrt_add(&router, 0);
    if(instance->def_route == nullptr) {
      return 0;
    }
  }
  rpl_clock_tick(CLOCK_DEFAULT_ROUTE_CHANGED);
  return 1;
}

void rpl_join_instance(const qip_ipaddr_t *from, rpl_dio_t *dio) {
  if(dio->mop == RPL_MOP_NON_STORING) {
    return;
  }
  const rpl_of_t *of = rpl_find_of(dio->ocp);
  if(of == nullptr) {
    return;
  }
  rpl_dag_t *dag = rpl_alloc_dag(dio->instance_id, &dio->dag_id);
  if(dag == nullptr) {
    return;
  }
  rpl_instance_t *instance = dag->instance;
  rpl_parent_t *p = rpl_add_parent(dag, dio, from);
  if(p == nullptr) {
    // Gives back the instance together with its DAG. This is right only because rpl_process_dio
    // calls here when no instance has this ID, so rpl_alloc_dag has just created both.
    instance->used = 0;
    return;
  }
  p->dtsn = dio->dtsn;
  if(dio->prefix_info.flags & RPL_PREFIX_AUTONOMOUS) {
    check_prefix(nullptr, &dio->prefix_info);
  }

  dag->joined = 1;
  dag->preference = dio->preference;
  dag->grounded = dio->grounded;
  dag->version = dio->version;

  // The objective function and the rank parameters have to be in place before the rank is computed
  // below; without of, rpl_rank_via_parent returns infinite rank.
  instance->of = of;
  instance->mop = dio->mop;
  instance->mc.type = dio->mc.type;
  instance->mc.flags = dio->mc.flags;
  instance->mc.aggr = dio->mc.aggr;
  instance->mc.prec = dio->mc.prec;
  instance->current_dag = dag;
  instance->dtsn_out = RPL_LOLLIPOP_INIT;
  take_configuration(instance, dio);
  instance->dio_intcurrent = static_cast<uint8_t>(instance->dio_intmin + instance->dio_intdoubl);

  dag->dag_id = dio->dag_id;
  dag->prefix_info = dio->prefix_info;

  rpl_set_preferred_parent(dag, p);
  instance->of->update_metric_container(instance);
  dag->rank = rpl_rank_via_parent(p);
  dag->min_rank = dag->rank;
  if(default_instance == nullptr) {
    default_instance = instance;
  }
  rpl_reset_dio_timer(instance);
  // A DAG whose interval never doubles joins at its minimum, where the reset
  // starts nothing: without this the node would never send a DIO.
  rpl_start_dio_timer(instance);
  rpl_set_default_route(instance, from);
  if(instance->mop != RPL_MOP_NO_DOWNWARD_ROUTES) {
    rpl_schedule_dao(instance);
  }
  instance->of->reset(dag);
  rpl_clock_tick(CLOCK_JOINED_INSTANCE);
}

// Adds a further DAG to an instance this node already has. It is not marked joined: that happens
// only if rpl_select_dag, reached through the parent event, prefers it to the current one.
rpl_dag_t *rpl_add_dag(const qip_ipaddr_t *from, rpl_dio_t *dio) {
  rpl_dag_t *dag = rpl_alloc_dag(dio->instance_id, &dio->dag_id);
  if(dag == nullptr) {
    return nullptr;
  }
  rpl_instance_t *instance = dag->instance;
  rpl_parent_t *p = take_parent(dag, dio, from);
  if(p == nullptr) {
    dag->used = 0;
    return nullptr;
  }
  p->rank = dio->rank;

  // A second DAG must share the instance's configuration.
  if(rpl_find_of(dio->ocp) != instance->of || instance->mop != dio->mop ||
     instance->max_rankinc != dio->dag_max_rankinc ||
     instance->min_hoprankinc != dio->dag_min_hoprankinc ||
     instance->dio_intdoubl != dio->dag_intdoubl || instance->dio_intmin != dio->dag_intmin ||
     instance->dio_redundancy != dio->dag_redund ||
     instance->default_lifetime != dio->default_lifetime ||
     instance->lifetime_unit != dio->lifetime_unit) {
    // Undoes take_parent before the slot is given back, so no parent entry points at an unused
    // DAG.
    rpl_remove_parent(p);
    dag->used = 0;
    return nullptr;
  }

  dag->used = 1;
  dag->grounded = dio->grounded;
  dag->preference = dio->preference;
  dag->version = dio->version;
  dag->dag_id = dio->dag_id;
  dag->prefix_info = dio->prefix_info;

  rpl_set_preferred_parent(dag, p);
  dag->rank = rpl_rank_via_parent(p);
  dag->min_rank = dag->rank;
  rpl_process_parent_event(instance, p);
  p->dtsn = dio->dtsn;
  rpl_clock_tick(CLOCK_DAG_ADDED);
  return dag;
}

void rpl_process_dio(const qip_ipaddr_t *from_arg, rpl_dio_t *dio) {
  // A DIO is handled in stages: version check, joining an unknown instance or adding an unknown
  // DAG, then prefix, neighbour and parent updates for a known DAG. Any stage may end the
  // handling, so state is stored only as far as the DIO was accepted.
  rpl_clock_tick(CLOCK_INCOMING_DIO);
  if(dio->mop != RPL_MOP_STORING_NO_MULTICAST) {
    return;
  }
  // The sender's address may lie in the packet buffer, which replies reuse.
  const qip_ipaddr_t from_copy = *from_arg;
  const qip_ipaddr_t *from = &from_copy;

  rpl_instance_t *instance = rpl_get_instance(dio->instance_id);
  rpl_dag_t *dag = get_dag(instance, &dio->dag_id);

  if(dag != nullptr && instance != nullptr) {
    // Equal versions pass both tests and go on below. So do versions too far apart to compare,
    // since lollipop_greater_than is then false both ways.
    if(lollipop_greater_than(dio->version, dag->version)) {
      if(dag->rank == rpl_root_rank(instance)) {
        // Someone saw a newer version of our own DAG: move past it.
        dag->version = dio->version;
        rpl_lollipop_increment(dag->version);
        rpl_reset_dio_timer(instance);
      } else {
        global_repair(from, dag, dio);
      }
      return;
    }
    if(lollipop_greater_than(dag->version, dio->version) && dag->joined) {
      // The sender is behind: tell it soon.
      rpl_reset_dio_timer(instance);
      return;
    }
  }

  if(instance == nullptr) {
    if(rpl_icmp6_update_nbr_table(from, NBR_TABLE_REASON_RPL_DIO, dio) != nullptr) {
      rpl_join_instance(from, dio);
    }
    return;
  }
  if(instance->current_dag == nullptr) {
    return;
  }
  // A root does not take up other DAGs of its own instance.
  if(is_root(instance) && instance->current_dag != dag) {
    return;
  }

  if(dag == nullptr) {
    if(rpl_icmp6_update_nbr_table(from, NBR_TABLE_REASON_RPL_DIO, dio) == nullptr) {
      return;
    }
    // A new DAG does not end here: its DIO goes on through the steps below like one for a known
    // DAG.
    dag = rpl_add_dag(from, dio);
    if(dag == nullptr) {
      return;
    }
  }

  if(dio->rank < rpl_root_rank(instance)) {
    return;
  }
  if(dio->prefix_info.length != 0 && (dio->prefix_info.flags & RPL_PREFIX_AUTONOMOUS)) {
    rpl_set_prefix(dag, &dio->prefix_info.prefix, dio->prefix_info.length);
  }
  // Before the parent lookup, which finds the parent through the neighbour cache.
  if(rpl_icmp6_update_nbr_table(from, NBR_TABLE_REASON_RPL_DIO, dio) == nullptr) {
    return;
  }

  if(dag->rank == rpl_root_rank(instance)) {
    // The root takes no parent; it only counts the DIO as consistent, which lets trickle suppress
    // its own transmission.
    if(dio->rank != RPL_INFINITE_RANK) {
      instance->dio_counter++;
    }
    return;
  }

  dag->lifetime = dag_lifetime(instance);

  rpl_parent_t *p = rpl_find_parent(dag, from);
  if(p == nullptr) {
    p = take_parent(dag, dio, from);
    if(p == nullptr) {
      return;
    }
  } else if(p->rank == dio->rank && dag->joined) {
    // Only an unchanged rank counts as consistent for trickle. A changed one is news and must not
    // help to silence our own DIO.
    instance->dio_counter++;
  }

  // Stored before the parent event, which judges p by this rank. The DTSN is held back until after
  // the comparison below, which needs the old value.
  p->rank = dio->rank;
  if(dio->rank == RPL_INFINITE_RANK && p == dag->preferred_parent) {
    // Our parent lost its way: tell the sub-DAG soon.
    rpl_reset_dio_timer(instance);
  }
  p->flags |= RPL_PARENT_FLAG_UPDATED;

  if(!rpl_process_parent_event(instance, p)) {
    // The DTSN is left unrecorded, so a newer one still counts as new when the next DIO arrives.
    return;
  }

  if(dag->joined && p == dag->preferred_parent) {
    // A newer DTSN from the preferred parent asks for fresh routes.
    if(instance->mop != RPL_MOP_NO_DOWNWARD_ROUTES &&
       p == instance->current_dag->preferred_parent && lollipop_greater_than(dio->dtsn, p->dtsn)) {
      // Passing the increment on makes our own children refresh too, so the request travels down
      // the DAG. For example, a stored 240 and an announced 241 trigger it once, after which 241
      // is recorded.
      rpl_lollipop_increment(instance->dtsn_out);
      rpl_schedule_dao(instance);
    }
    qip_ds6_defrt_add(from, 0);
  }
  p->dtsn = dio->dtsn;
}

int rpl_repair_root(uint8_t instance_id) {
  rpl_instance_t *instance = rpl_get_instance(instance_id);
  if(instance == nullptr || !is_root(instance)) {
    return 0;
  }
  rpl_stats.root_repairs++;
  // Nodes that hear the higher version run global_repair and rebuild their parent sets under it.
  // The root itself keeps its rank and its DAG.
  rpl_lollipop_increment(instance->current_dag->version);
  rpl_lollipop_increment(instance->dtsn_out);
  rpl_reset_dio_timer(instance);
  rpl_clock_tick(CLOCK_GLOBAL_REPAIR);
  return 1;
}

rpl_dag_t *rpl_set_root(uint8_t instance_id, const qip_ipaddr_t *dag_id_arg) {
  // Copied because the argument may point into a DAG slot that is freed and cleared below.
  const qip_ipaddr_t dag_id = *dag_id_arg;
  uint8_t version = RPL_LOLLIPOP_INIT;
  if(rpl_instance_t *instance = rpl_get_instance(instance_id)) {
    for(rpl_dag_t &dag : instance->dag_table) {
      if(!dag.used) {
        continue;
      }
      if(qip_ipaddr_cmp(&dag.dag_id, &dag_id)) {
        // A new version of a DAG this node knew.
        version = dag.version;
        rpl_lollipop_increment(version);
      }
      if(&dag == instance->current_dag) {
        // Cleared so that the instance, which survives the loop, does not go on pointing at a
        // freed slot.
        instance->current_dag = nullptr;
      }
      rpl_free_dag(&dag);
    }
  }

  rpl_dag_t *dag = rpl_alloc_dag(instance_id, &dag_id);
  if(dag == nullptr) {
    return nullptr;
  }
  rpl_instance_t *instance = dag->instance;
  dag->version = version;
  dag->joined = 1;
  dag->grounded = 0;
  dag->preference = 0;
  instance->mop = RPL_MOP_STORING_NO_MULTICAST;
  instance->of = rpl_find_of(RPL_OCP_MRHOF);
  if(instance->of == nullptr) {
    return nullptr;
  }
  rpl_set_preferred_parent(dag, nullptr);
  dag->dag_id = dag_id;

  rpl_dio_t defaults;
  rpl_dio_defaults(&defaults);
  take_configuration(instance, &defaults);
  // Above the minimum, so that the reset below starts trickle afresh.
  instance->dio_intcurrent = static_cast<uint8_t>(instance->dio_intmin + instance->dio_intdoubl);
  // Only after take_configuration, because the root rank depends on the instance's min_hoprankinc.
  dag->rank = rpl_root_rank(instance);

  if(instance->current_dag != dag && instance->current_dag != nullptr) {
    if(rpl_is_storing(instance)) {
      rpl_remove_routes(instance->current_dag);
    }
    instance->current_dag->joined = 0;
  }
  instance->dtsn_out = RPL_LOLLIPOP_INIT;
  instance->current_dag = dag;
  instance->of->update_metric_container(instance);
  // Rooting takes over the default even if another instance held it, unlike joining.
  default_instance = instance;
  rpl_reset_dio_timer(instance);
  rpl_clock_tick(CLOCK_CHANGED_ROOT);
  return dag;
}

uint8_t rpl_dag_instance_id(const rpl_dag_t *dag) {
  // 0 is also a valid instance ID, so the result alone does not tell a missing DAG from instance
  // 0.
  return dag != nullptr && dag->instance != nullptr ? dag->instance->instance_id : 0;
}

// RPL (RFC 6550) in storing mode: the instance, its DAGs and the parent set,
// the objective-function table, the statistics, and what applications and
// the rest of the stack may call. A node joins at most one instance with at
// most two DAGs; parents share the neighbour table's keys.
#pragma once

#include <cstdint>

#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-rpl.h"
#include "core/net/ipv6/qip.h"
#include "core/net/link-stats.h"
#include "core/net/nbr-table.h"
#include "core/sys/ctimer.h"

typedef uint16_t rpl_rank_t;
typedef uint16_t rpl_ocp_t;

inline constexpr rpl_rank_t RPL_INFINITE_RANK = 0xFFFF;
// Modes of operation; this system runs storing mode without multicast only.
inline constexpr uint8_t RPL_MOP_NO_DOWNWARD_ROUTES = 0;
inline constexpr uint8_t RPL_MOP_NON_STORING = 1;
inline constexpr uint8_t RPL_MOP_STORING_NO_MULTICAST = 2;
// Objective code point of MRHOF, the one objective function.
inline constexpr rpl_ocp_t RPL_OCP_MRHOF = 1;
// First value of every lollipop counter (DTSN, DAG version, DAO sequence).
inline constexpr uint8_t RPL_LOLLIPOP_INIT = 240;
inline constexpr unsigned RPL_MAX_INSTANCES = 1;
inline constexpr unsigned RPL_MAX_DAG_PER_INSTANCE = 2;
// A route or DAO lifetime of this many lifetime units never expires.
inline constexpr uint8_t RPL_INFINITE_LIFETIME = 0xFF;
// Prefix flag: addresses may be formed from the prefix (A flag).
inline constexpr uint8_t RPL_PREFIX_AUTONOMOUS = 0x40;
// Parent flag: its information changed and its rank must be reconsidered.
inline constexpr uint8_t RPL_PARENT_FLAG_UPDATED = 0x01;

// Metric container types.
inline constexpr uint8_t RPL_DAG_MC_NONE = 0;
inline constexpr uint8_t RPL_DAG_MC_ENERGY = 2;
inline constexpr uint8_t RPL_DAG_MC_ETX = 7;

struct rpl_instance;
struct rpl_parent;
typedef struct rpl_instance rpl_instance_t;
typedef struct rpl_parent rpl_parent_t;

struct rpl_metric_energy {
  uint8_t flags;
  uint8_t energy_est;
};

struct rpl_metric_container {
  uint8_t type;  // RPL_DAG_MC_*
  uint8_t flags;
  uint8_t aggr;
  uint8_t prec;
  uint8_t length;
  union {
    uint16_t etx;
    struct rpl_metric_energy energy;
  } obj;
};
typedef struct rpl_metric_container rpl_metric_container_t;

struct rpl_prefix {
  qip_ipaddr_t prefix;
  uint32_t lifetime;
  uint8_t length;  // bits; 0: no prefix
  uint8_t flags;   // RPL_PREFIX_AUTONOMOUS
};
typedef struct rpl_prefix rpl_prefix_t;

// One entry of the nbr-table rpl_parents; its key is the neighbour's link address.
struct rpl_parent {
  rpl_dag_t *dag;   // the DAG it belongs to
  rpl_rank_t rank;  // last advertised
  uint8_t dtsn;     // last heard
  uint8_t flags;    // RPL_PARENT_FLAG_UPDATED
};

struct rpl_dag {
  qip_ipaddr_t dag_id;
  rpl_rank_t min_rank;  // lowest rank held in this version: base of the rank-increase limit
  uint8_t version;
  uint8_t grounded;
  uint8_t preference;
  uint8_t used;
  uint8_t joined;
  rpl_parent_t *preferred_parent;
  rpl_rank_t rank;  // this node's rank in the DAG
  rpl_instance_t *instance;
  rpl_prefix_t prefix_info;
  uint32_t lifetime;  // seconds left before an unjoined DAG is freed
};

// The objective function's operations.
struct rpl_of {
  void (*reset)(rpl_dag_t *dag);
  uint16_t (*parent_link_metric)(rpl_parent_t *p);
  int (*parent_has_usable_link)(rpl_parent_t *p);
  uint16_t (*parent_path_cost)(rpl_parent_t *p);
  rpl_rank_t (*rank_via_parent)(rpl_parent_t *p);
  rpl_parent_t *(*best_parent)(rpl_parent_t *p1, rpl_parent_t *p2);
  rpl_dag_t *(*best_dag)(rpl_dag_t *d1, rpl_dag_t *d2);
  void (*update_metric_container)(rpl_instance_t *instance);
  rpl_ocp_t ocp;
};
typedef struct rpl_of rpl_of_t;

struct rpl_instance {
  rpl_metric_container_t mc;
  const rpl_of_t *of;
  rpl_dag_t *current_dag;
  rpl_dag_t dag_table[RPL_MAX_DAG_PER_INSTANCE];
  qip_ds6_defrt_t *def_route;  // the default router installed for the preferred parent
  uint8_t instance_id;
  uint8_t used;
  uint8_t dtsn_out;  // lollipop: the DTSN this node advertises
  uint8_t mop;
  uint8_t dio_intdoubl;
  uint8_t dio_intmin;
  uint8_t dio_redundancy;
  uint8_t default_lifetime;  // lifetime units; RPL_INFINITE_LIFETIME never expires
  uint8_t dio_intcurrent;    // trickle interval exponent (ms)
  uint8_t dio_send;          // the next expiry is the interval's send point
  uint8_t dio_counter;       // consistent DIOs heard in this interval
  uint8_t my_dao_seqno;
  uint8_t my_dao_transmissions;
  uint8_t has_downward_route;
  rpl_rank_t max_rankinc;
  rpl_rank_t min_hoprankinc;
  uint16_t lifetime_unit;  // seconds
  uint16_t dio_totint;
  uint16_t dio_totsend;
  uint16_t dio_totrecv;
  clock_time_t dio_next_delay;  // rest of the interval after the send point
  struct ctimer probing_timer;
  rpl_parent_t *urgent_probing_target;
  struct ctimer dio_timer;
  struct ctimer dao_timer;
  struct ctimer dao_lifetime_timer;
  struct ctimer unicast_dio_timer;
  rpl_parent_t *unicast_dio_target;
};

// The decoded content of one DIO.
struct rpl_dio {
  qip_ipaddr_t dag_id;
  rpl_ocp_t ocp;
  rpl_rank_t rank;
  uint8_t grounded;
  uint8_t mop;
  uint8_t preference;
  uint8_t version;
  uint8_t instance_id;
  uint8_t dtsn;
  uint8_t dag_intdoubl;
  uint8_t dag_intmin;
  uint8_t dag_redund;
  uint8_t default_lifetime;
  uint16_t lifetime_unit;
  rpl_rank_t dag_max_rankinc;
  rpl_rank_t dag_min_hoprankinc;
  rpl_prefix_t destination_prefix;
  rpl_prefix_t prefix_info;
  rpl_metric_container_t mc;
#ifdef RPL_RESTORE
  uint16_t in_clock;  // the sender's state clock, carried at the end of the DIO
#endif
};
typedef struct rpl_dio rpl_dio_t;

// The state clock a DIO carries: the member in builds that have it, else 0.
inline uint16_t rpl_dio_clock(const rpl_dio_t *dio) {
#ifdef RPL_RESTORE
  return dio->in_clock;
#else
  (void)dio;
  return 0;
#endif
}
inline void rpl_dio_set_clock(rpl_dio_t *dio, uint16_t clock_value) {
#ifdef RPL_RESTORE
  dio->in_clock = clock_value;
#else
  (void)dio;
  (void)clock_value;
#endif
}

struct rpl_stats_t {
  uint16_t mem_overflows;
  uint16_t local_repairs;
  uint16_t global_repairs;
  uint16_t malformed_msgs;
  uint16_t resets;
  uint16_t parent_switch;
  uint16_t forward_errors;
  uint16_t loop_errors;
  uint16_t loop_warnings;
  uint16_t root_repairs;
};
extern struct rpl_stats_t rpl_stats;

enum rpl_mode { RPL_MODE_MESH = 0, RPL_MODE_FEATHER = 1, RPL_MODE_LEAF = 2 };

extern const rpl_of_t rpl_mrhof;
extern rpl_instance_t instance_table[RPL_MAX_INSTANCES];
// The instance joined or rooted first; null until then.
extern rpl_instance_t *default_instance;
// The parent set: one rpl_parent_t per neighbour key (walk it with nbr_table_head/next).
NBR_TABLE_DECLARE(rpl_parents);

// Lollipop counters (RFC 6550, 7.2): a circular region below 128 and a
// linear start region from 128 to 255.
inline void rpl_lollipop_increment(uint8_t &counter) {
  counter = counter >= 128 ? static_cast<uint8_t>(counter + 1)
                           : static_cast<uint8_t>((counter + 1) & 0x7f);
}
bool lollipop_greater_than(uint8_t a, uint8_t b);

// The rank of a DAG's root, and the DAG rank (integer part) of a rank.
inline rpl_rank_t rpl_root_rank(const rpl_instance_t *instance) { return instance->min_hoprankinc; }
inline rpl_rank_t rpl_dag_rank(uint32_t rank, const rpl_instance_t *instance) {
  return instance->min_hoprankinc == 0 ? 0
                                       : static_cast<rpl_rank_t>(rank / instance->min_hoprankinc);
}
inline bool rpl_is_storing(const rpl_instance_t *instance) {
  return instance != nullptr && instance->mop > RPL_MOP_NON_STORING;
}

// Lookups (no side effects).
rpl_instance_t *rpl_get_instance(uint8_t instance_id);
rpl_instance_t *rpl_get_default_instance();
// The current DAG of the used instance if it is joined, else null.
rpl_dag_t *rpl_get_any_dag();
// The first joined DAG whose DAG ID matches addr over the DAG's prefix length.
rpl_dag_t *rpl_get_dag(const qip_ipaddr_t *addr);
rpl_parent_t *rpl_get_parent(const linkaddr_t *lladdr);
rpl_parent_t *rpl_find_parent(rpl_dag_t *dag, const qip_ipaddr_t *addr);
rpl_parent_t *rpl_find_parent_any_dag(rpl_instance_t *instance, const qip_ipaddr_t *addr);
const linkaddr_t *rpl_get_parent_lladdr(rpl_parent_t *p);
// The IPv6 address of the parent's neighbour-cache entry, or null.
qip_ipaddr_t *rpl_get_parent_ipaddr(rpl_parent_t *p);
const struct link_stats *rpl_get_parent_link_stats(rpl_parent_t *p);
int rpl_parent_is_fresh(rpl_parent_t *p);
// Link metric to the parent (0xFFFF when unknown) and this node's rank through it.
uint16_t rpl_get_parent_link_metric(rpl_parent_t *p);
rpl_rank_t rpl_rank_via_parent(rpl_parent_t *p);
const rpl_of_t *rpl_find_of(rpl_ocp_t ocp);
enum rpl_mode rpl_get_mode();

// Makes this node the root of a new DAG of the instance (sink images): null on failure.
rpl_dag_t *rpl_set_root(uint8_t instance_id, const qip_ipaddr_t *dag_id);
// Sets the prefix a DAG advertises (and this node's address from it): 0 if len > 128.
int rpl_set_prefix(rpl_dag_t *dag, const qip_ipaddr_t *prefix, unsigned len);
// Handles one decoded DIO from `from` (received, or rebuilt from stored state).
void rpl_process_dio(const qip_ipaddr_t *from, rpl_dio_t *dio);
void rpl_local_repair(rpl_instance_t *instance);

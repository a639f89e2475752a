// Everything RPL does on time: the one-second housekeeping with DIS, the
// trickle timer (RFC 6206) pacing multicast DIOs, DAO sending and refresh,
// probing of parents with stale link estimates, and the immediate unicast DIO.
#include "core/lib/random.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/rpl/rpl-private.h"
#include "core/net/rpl/rpl-restore.h"

namespace {

constexpr clock_time_t PERIODIC_INTERVAL = CLOCK_SECOND;
// Seconds between DIS while no DAG is joined, and where the count starts.
constexpr uint16_t DIS_INTERVAL = 60;
constexpr uint16_t DIS_START_BASE = 25;
constexpr uint16_t DIS_START_STORED_STATE = 56;
constexpr clock_time_t DAO_LATENCY = 4 * CLOCK_SECOND;
constexpr clock_time_t RETRY_WITHOUT_ADDRESS = CLOCK_SECOND;
constexpr clock_time_t PROBING_BASE = 60 * CLOCK_SECOND;
constexpr clock_time_t PROBING_SPREAD = 120 * CLOCK_SECOND;
constexpr clock_time_t URGENT_PROBING_SPREAD = 10 * CLOCK_SECOND;
// Trickle intervals longer than this (about 248 days) are cut to it, and
// shorter ones than the clock can time (a DIO may ask for 2^0 ms) raised to
// two ticks, so that time passes between sends.
constexpr uint64_t MAX_INTERVAL_TICKS = 0x7FFFFFFF;
constexpr clock_time_t MIN_INTERVAL_TICKS = 2;
constexpr unsigned MAX_INTERVAL_EXPONENT = 40;

struct ctimer periodic_timer;
uint16_t next_dis;
uint8_t dio_send_ok;

void handle_dio_timer(void *ptr);
void handle_dao_timer(void *ptr);

// 2^exponent ms in clock ticks. Computed wide, so that any exponent a DIO
// configures gives a defined value.
clock_time_t interval_ticks(uint8_t exponent) {
  const unsigned e = exponent < MAX_INTERVAL_EXPONENT ? exponent : MAX_INTERVAL_EXPONENT;
  const uint64_t ticks = (uint64_t{CLOCK_SECOND} << e) / 1000;
  if(ticks < MIN_INTERVAL_TICKS) {
    return MIN_INTERVAL_TICKS;
  }
  return static_cast<clock_time_t>(ticks < MAX_INTERVAL_TICKS ? ticks : MAX_INTERVAL_TICKS);
}

void new_dio_interval(rpl_instance_t *instance) {
  const clock_time_t interval = interval_ticks(instance->dio_intcurrent);
  const clock_time_t half = interval / 2;
  // The send point lies in the second half of the interval.
  const clock_time_t send_at =
      half + static_cast<clock_time_t>((uint64_t{half} * random_rand()) / RANDOM_RAND_MAX);
  instance->dio_next_delay = interval - send_at;
  instance->dio_send = 1;
  instance->dio_totint++;
  instance->dio_totrecv = static_cast<uint16_t>(instance->dio_totrecv + instance->dio_counter);
  instance->dio_counter = 0;
  ctimer_set(&instance->dio_timer, send_at, handle_dio_timer, instance);
}

bool has_preferred_link_local() { return qip_ds6_get_link_local(ADDR_PREFERRED) != nullptr; }

void handle_dio_timer(void *ptr) {
  auto *instance = static_cast<rpl_instance_t *>(ptr);
  if(!dio_send_ok) {
    if(!has_preferred_link_local()) {
      ctimer_set(&instance->dio_timer, RETRY_WITHOUT_ADDRESS, handle_dio_timer, instance);
      return;
    }
    dio_send_ok = 1;
  }
  if(instance->dio_send) {
    // Suppressed when enough consistent DIOs were heard in this interval.
    if(instance->dio_redundancy == 0 || instance->dio_counter < instance->dio_redundancy) {
      instance->dio_totsend++;
      dio_output(instance, nullptr);
    }
    instance->dio_send = 0;
    ctimer_set(&instance->dio_timer, instance->dio_next_delay, handle_dio_timer, instance);
  } else {
    if(instance->dio_intcurrent < unsigned{instance->dio_intmin} + instance->dio_intdoubl &&
       instance->dio_intcurrent < UINT8_MAX) {
      instance->dio_intcurrent++;
    }
    new_dio_interval(instance);
  }
}

void handle_periodic_timer(void *) {
  rpl_dag_t *dag = rpl_get_any_dag();
  rpl_purge_dags();
  if(dag != nullptr && rpl_is_storing(dag->instance)) {
    rpl_purge_routes();
  }
  rpl_recalculate_ranks();
  next_dis++;
  if(dag == nullptr && next_dis >= DIS_INTERVAL) {
    next_dis = 0;
    dis_output(nullptr);
  }
  // From the previous expiry, so that the period does not drift.
  ctimer_reset(&periodic_timer);
}

void set_dao_lifetime_timer(rpl_instance_t *instance) {
  if(rpl_get_mode() == RPL_MODE_FEATHER || instance->default_lifetime == RPL_INFINITE_LIFETIME) {
    return;
  }
  // Refresh between a half and three quarters of the route lifetime. A
  // lifetime of 0 has nothing to refresh.
  const clock_time_t lifetime =
      clock_time_t{instance->default_lifetime} * instance->lifetime_unit * CLOCK_SECOND;
  if(lifetime == 0) {
    return;
  }
  const clock_time_t quarter = lifetime / 4;
  const clock_time_t delay = lifetime / 2 + (quarter > 0 ? random_rand() % quarter : 0);
  ctimer_set(&instance->dao_lifetime_timer, delay, handle_dao_timer, instance);
}

void schedule_dao(rpl_instance_t *instance, clock_time_t latency) {
  if(rpl_get_mode() == RPL_MODE_FEATHER) {
    return;
  }
  if(!ctimer_expired(&instance->dao_timer)) {
    return;  // one is pending already
  }
  const clock_time_t delay = latency > 0 ? random_rand() % latency + latency / 2 : 0;
  ctimer_set(&instance->dao_timer, delay, handle_dao_timer, instance);
  set_dao_lifetime_timer(instance);
}

void handle_dao_timer(void *ptr) {
  auto *instance = static_cast<rpl_instance_t *>(ptr);
  if(!dio_send_ok && !has_preferred_link_local()) {
    ctimer_set(&instance->dao_timer, RETRY_WITHOUT_ADDRESS, handle_dao_timer, instance);
    return;
  }
  if(instance->current_dag != nullptr && instance->current_dag->preferred_parent != nullptr) {
    dao_output(instance->current_dag->preferred_parent, instance->default_lifetime);
  }
  ctimer_stop(&instance->dao_timer);
  if(ctimer_expired(&instance->dao_lifetime_timer) && rpl_get_mode() != RPL_MODE_FEATHER) {
    set_dao_lifetime_timer(instance);
  }
}

clock_time_t probing_delay(const rpl_instance_t *instance) {
  if(instance->urgent_probing_target != nullptr) {
    return random_rand() % URGENT_PROBING_SPREAD;
  }
  return PROBING_BASE + random_rand() % PROBING_SPREAD;
}

rpl_parent_t *probing_target(rpl_dag_t *dag) {
  if(dag == nullptr || dag->instance == nullptr) {
    return nullptr;
  }
  if(dag->instance->urgent_probing_target != nullptr) {
    return dag->instance->urgent_probing_target;
  }
  if(dag->preferred_parent != nullptr && !rpl_parent_is_fresh(dag->preferred_parent)) {
    return dag->preferred_parent;
  }
  rpl_parent_t *target = nullptr;
  // Half of the time: the best-ranked parent whose estimate is stale.
  if(random_rand() % 2 == 0) {
    rpl_rank_t target_rank = RPL_INFINITE_RANK;
    for(auto *p = static_cast<rpl_parent_t *>(nbr_table_head(rpl_parents)); p != nullptr;
        p = static_cast<rpl_parent_t *>(nbr_table_next(rpl_parents, p))) {
      if(p->dag == dag && !rpl_parent_is_fresh(p)) {
        const rpl_rank_t rank = rpl_rank_via_parent(p);
        if(target == nullptr || rank < target_rank) {
          target = p;
          target_rank = rank;
        }
      }
    }
  }
  // Otherwise: the parent we have sent to least recently.
  if(target == nullptr) {
    clock_time_t target_age = 0;
    for(auto *p = static_cast<rpl_parent_t *>(nbr_table_head(rpl_parents)); p != nullptr;
        p = static_cast<rpl_parent_t *>(nbr_table_next(rpl_parents, p))) {
      const struct link_stats *stats = rpl_get_parent_link_stats(p);
      if(p->dag == dag && stats != nullptr) {
        const clock_time_t age = clock_time() - stats->last_tx_time;
        if(target == nullptr || age > target_age) {
          target = p;
          target_age = age;
        }
      }
    }
  }
  return target;
}

void handle_probing_timer(void *ptr) {
  auto *instance = static_cast<rpl_instance_t *>(ptr);
  rpl_parent_t *target = probing_target(instance->current_dag);
  if(const qip_ipaddr_t *addr = rpl_get_parent_ipaddr(target)) {
    dio_output(instance, addr);
    instance->urgent_probing_target = nullptr;
  }
  rpl_schedule_probing(instance);
}

void handle_unicast_dio_timer(void *ptr) {
  auto *instance = static_cast<rpl_instance_t *>(ptr);
  if(const qip_ipaddr_t *addr = rpl_get_parent_ipaddr(instance->unicast_dio_target)) {
    dio_output(instance, addr);
  }
}

}  // namespace

void rpl_reset_periodic_timer() {
  next_dis = static_cast<uint16_t>(DIS_START_BASE +
                                   (uint32_t{DIS_INTERVAL} * random_rand()) / RANDOM_RAND_MAX);
  if constexpr (rpl_restore_enabled) {
    if(stateFound) {
      next_dis = DIS_START_STORED_STATE;
    }
  }
  ctimer_set(&periodic_timer, PERIODIC_INTERVAL, handle_periodic_timer, nullptr);
}

void rpl_reset_dio_timer(rpl_instance_t *instance) {
  if(instance->dio_intcurrent > instance->dio_intmin) {
    instance->dio_counter = 0;
    instance->dio_intcurrent = instance->dio_intmin;
    new_dio_interval(instance);
  }
  rpl_stats.resets++;
}

void rpl_start_dio_timer(rpl_instance_t *instance) {
  if(ctimer_expired(&instance->dio_timer)) {
    new_dio_interval(instance);
  }
}

void rpl_schedule_dao(rpl_instance_t *instance) { schedule_dao(instance, DAO_LATENCY); }

void rpl_schedule_unicast_dio_immediately(rpl_instance_t *instance) {
  ctimer_set(&instance->unicast_dio_timer, 0, handle_unicast_dio_timer, instance);
}

void rpl_schedule_probing(rpl_instance_t *instance) {
  ctimer_set(&instance->probing_timer, probing_delay(instance), handle_probing_timer, instance);
}

void rpl_cancel_instance_timers(rpl_instance_t *instance) {
  ctimer_stop(&instance->probing_timer);
  ctimer_stop(&instance->dio_timer);
  ctimer_stop(&instance->dao_timer);
  ctimer_stop(&instance->dao_lifetime_timer);
  ctimer_stop(&instance->unicast_dio_timer);
}

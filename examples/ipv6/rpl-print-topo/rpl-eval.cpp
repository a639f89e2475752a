/*
 * Turns the IPv6 stack's tables into console records, one line each, and does the setup both
 * applications share. Setup goes from rpl_eval_start, which settles the radio channel and the
 * addresses, to rpl_eval_udp_open. After that rpl_eval_print_status walks the neighbour, route and
 * parent tables and passes entries to the helpers in the unnamed namespace, which keep no state.
 * eval_legacy_log picks the record layout at compile time, so a new field has to be added to both
 * branches. One printer also has a side effect: rpl_eval_print_local_addresses promotes the
 * tentative addresses it reports.
 */
#include "examples/ipv6/rpl-print-topo/rpl-eval.h"

#include <cstdio>

#include "core/net/ip/qip-debug.h"
#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/link-stats.h"
#include "core/net/nbr-table.h"
#include "core/net/netstack.h"
#include "core/net/rpl/rpl.h"
#include "core/sys/stimer.h"

namespace {

// Byte 15 of an address: all the legacy records show of it.
[[maybe_unused]] int last_byte(const qip_ipaddr_t *addr) { return addr != nullptr ? addr->u8[15] : 0; }

// Leaves the lower 64 bits zero; rpl_eval_set_global_address then has them filled from the link
// address.
void set_prefix(qip_ipaddr_t *addr) { qip_ip6addr(addr, 0xfd00, 0, 0, 0, 0, 0, 0, 0); }

void print_neighbor(const qip_ds6_nbr_t *nbr) {
  if constexpr (eval_legacy_log) {
    printf("NEIGHBOR,%d,%d,%d\n", last_byte(&nbr->ipaddr), nbr->isrouter, nbr->state);
  } else {
    printf("NEIGHBOR;");
    qip_debug_ipaddr_print(&nbr->ipaddr);
    printf(";%d;%d\n", nbr->isrouter, nbr->state);
  }
}

// Two lookups are needed: choosing yields just an address, while the lifetime sits in the list
// entry. If either finds nothing, a record of zeros is printed, so a report has a default-route
// record even without a router.
void print_default_route() {
  const qip_ipaddr_t *router = qip_ds6_defrt_choose();
  const qip_ds6_defrt_t *entry = router != nullptr ? qip_ds6_defrt_lookup(router) : nullptr;
  if(entry == nullptr) {
    printf(eval_legacy_log ? "ROUTE,default,0\n" : "DEFAULT;0;0;0\n");
    return;
  }
  // Past its end the remaining time wraps to a number near 2^32: shown as it is.
  const unsigned long remaining = stimer_remaining(&entry->lifetime);
  if constexpr (eval_legacy_log) {
    printf("ROUTE,default,%d,%lu,%d\n", last_byte(&entry->ipaddr), remaining, entry->isinfinite);
  } else {
    printf("DEFAULT;");
    qip_debug_ipaddr_print(&entry->ipaddr);
    printf(";%lu;%d\n", remaining, entry->isinfinite);
  }
}

void print_route(const qip_ds6_route_t *r) {
  const qip_ipaddr_t *nexthop = qip_ds6_route_nexthop(r);
  const unsigned long lifetime = r->state.lifetime;
  if constexpr (eval_legacy_log) {
    // Final bytes are padded to two digits: 7 prints as 07, 123 stays 123. A null next hop shows
    // as 00 through last_byte.
    printf("ROUTE,%02d,%02d,%lu,%u,%u\n", last_byte(&r->ipaddr), last_byte(nexthop), lifetime,
           r->state.dao_seqno_out, r->state.dao_seqno_in);
  } else {
    printf("ROUTE;");
    qip_debug_ipaddr_print(&r->ipaddr);
    printf(";");
    qip_debug_ipaddr_print(nexthop);
    printf(";%lu;%u;%u\n", lifetime, r->state.dao_seqno_out, r->state.dao_seqno_in);
  }
}

// The DAG comes from the caller because being preferred is no property of the parent itself: it is
// found by comparing p with the DAG's preferred_parent pointer.
void print_parent(rpl_parent_t *p, const rpl_dag_t *current) {
  // Without link statistics, freshness and last transmission time are reported as 0.
  const struct link_stats *stats = rpl_get_parent_link_stats(p);
  const unsigned freshness = stats != nullptr ? stats->freshness : 0;
  const unsigned last_tx = stats != nullptr ? static_cast<unsigned>(stats->last_tx_time) : 0;
  const bool fresh = link_stats_is_fresh(stats) != 0;
  const bool preferred = current->preferred_parent == p;
  const unsigned metric = rpl_get_parent_link_metric(p);
  const unsigned rank_via = rpl_rank_via_parent(p);
  const qip_ipaddr_t *addr = rpl_get_parent_ipaddr(p);
  if constexpr (eval_legacy_log) {
    // The two flags are single characters, blank when unset: a fresh parent that is not preferred
    // shows "f, " between its neighbouring commas.
    printf("RPL,parent,%u,%u,%u,%u,%u,%c,%c,%u\n", static_cast<unsigned>(last_byte(addr)), p->rank,
           metric, rank_via, freshness, fresh ? 'f' : ' ', preferred ? 'p' : ' ', last_tx);
  } else {
    printf("PARENT;");
    qip_debug_ipaddr_print(addr);
    printf(";%u;%u;%u;%u;%d;%d;%u\n", p->rank, metric, rank_via, freshness, fresh ? 1 : 0,
           preferred ? 1 : 0, last_tx);
  }
}

}  // namespace

void rpl_eval_print_datagram_sent(const qip_ipaddr_t *server, uint16_t seq_id) {
  if constexpr (eval_legacy_log) {
    printf("DATA,send,%d,%d'\n", last_byte(server), seq_id);
  } else {
    printf("DATA;send;");
    qip_debug_ipaddr_print(server);
    printf(";%d\n", seq_id);
  }
}

void rpl_eval_print_datagram_received(const qip_ipaddr_t *from, const uint8_t *payload,
                                      uint16_t len, uint16_t count) {
  // The legacy record uses count alone; the current one uses from and the payload and ignores
  // count.
  if constexpr (eval_legacy_log) {
    printf("DATA,recv,%d\n", count);
  } else {
    printf("DATA;recv;");
    qip_debug_ipaddr_print(from);
    // The payload is no C string: the precision stops at its end or at a NUL.
    printf(";%.*s\n", static_cast<int>(len), reinterpret_cast<const char *>(payload));
  }
}

void rpl_eval_start(qip_ipaddr_t *server_addr) {
  rf2xx_driver.set_value(RADIO_PARAM_CHANNEL, EVAL_RADIO_CHANNEL);
  // RPL is started over before the global address is added, so the address meets a newly
  // initialised RPL.
  if constexpr (eval_legacy_log) {
    rpl_init();
  }
  rpl_eval_set_global_address();
  rpl_eval_set_server_address(server_addr);
}

// Both ports arrive in host byte order and are stored in network order. The local port is written
// into the connection afterwards, as udp_new is given just the remote one.
struct qip_udp_conn *rpl_eval_udp_open(uint16_t local_port, uint16_t remote_port) {
  struct qip_udp_conn *conn = udp_new(nullptr, qip_htons(remote_port), nullptr);
  if(conn != nullptr) {
    conn->lport = qip_htons(local_port);
  }
  return conn;
}

void rpl_eval_set_global_address() {
  qip_ipaddr_t addr;
  // The prefix goes in first, then the interface identifier completes the same address, and the
  // finished address is added to the interface.
  set_prefix(&addr);
  qip_ds6_set_addr_iid(&addr, &qip_lladdr);
  qip_ds6_addr_add(&addr, 0, ADDR_AUTOCONF);
}

void rpl_eval_set_server_address(qip_ipaddr_t *addr) {
  qip_ip6addr(addr, 0xfd00, 0, 0, 0, 0, 0x00ff, 0xfe00, 0x0001);
}

void rpl_eval_print_local_addresses() {
  for(qip_ds6_addr_t &a : qip_ds6_if.addr_list) {
    // Free slots and addresses in any state but tentative or preferred get no record.
    if(!a.isused || (a.state != ADDR_TENTATIVE && a.state != ADDR_PREFERRED)) {
      continue;
    }
    if constexpr (eval_legacy_log) {
      printf("ADDR,\n");
    } else {
      printf("ADDR;");
      qip_debug_ipaddr_print(&a.ipaddr);
      printf("\n");
    }
    // Makes the address usable without waiting for duplicate address detection. A second call
    // finds it preferred and just prints it.
    if(a.state == ADDR_TENTATIVE) {
      a.state = ADDR_PREFERRED;
    }
  }
}

void rpl_eval_print_neighbors() {
  for(auto *nbr = static_cast<qip_ds6_nbr_t *>(nbr_table_head(ds6_neighbors)); nbr != nullptr;
      nbr = static_cast<qip_ds6_nbr_t *>(nbr_table_next(ds6_neighbors, nbr))) {
    print_neighbor(nbr);
  }
}

void rpl_eval_print_routes() {
  print_default_route();
  for(qip_ds6_route_t *r = qip_ds6_route_head(); r != nullptr; r = qip_ds6_route_next(r)) {
    print_route(r);
  }
}

void rpl_eval_rpl_print_neighbor_list() {
  const rpl_instance_t *instance = rpl_get_default_instance();
  // The DAG record reads fields through all three pointers, so one missing pointer drops the DAG
  // and PARENT records together.
  if(instance == nullptr || instance->current_dag == nullptr || instance->of == nullptr) {
    return;
  }
  const rpl_dag_t *dag = instance->current_dag;
  if constexpr (eval_legacy_log) {
    // The last field counts neighbour-cache entries, not parents, so it can differ from the number
    // of parent records that follow.
    printf("RPL,dag,%u,%u,%u,%u,%u\n", instance->mop, instance->of->ocp, dag->rank,
           instance->dio_intcurrent, static_cast<unsigned>(qip_ds6_nbr_num()));
  } else {
    printf("DAG;%u;%u;%u;%u;%u\n", instance->mop, instance->of->ocp, dag->rank,
           instance->dio_intcurrent, static_cast<unsigned>(qip_ds6_nbr_num()));
  }
  for(auto *p = static_cast<rpl_parent_t *>(nbr_table_head(rpl_parents)); p != nullptr;
      p = static_cast<rpl_parent_t *>(nbr_table_next(rpl_parents, p))) {
    print_parent(p, dag);
  }
}

void rpl_eval_print_status() {
  rpl_eval_print_neighbors();
  rpl_eval_print_routes();
  rpl_eval_rpl_print_neighbor_list();
}

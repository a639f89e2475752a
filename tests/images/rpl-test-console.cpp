// A test image for RPL in the simulator: the whole stack with the real RPL,
// whose console can make the node the DAG root (as the sink does), show its
// RPL state, and send and receive UDP datagrams across the DAG. Changes of
// the node's RPL state are reported as they happen.
//
// Nodes are named by their board id: node ID has the global address fd00::ID.
// In the restore configurations node 1, the one the scenarios make the root,
// counts as the sink for the state store (it never rebuilds stored state),
// every other node as a source.
// Commands (one per console line):
//   root                 root of instance 30, DAG ID our fd00:: address, prefix fd00::/64
//   rpl                  print the RPL state (lines below, then RPL;end)
//   listen PORT          open a UDP socket on PORT
//   udp ID PORT LEN      send LEN bytes from port 8765 to fd00::ID, PORT
//   repair               global repair at the root (a new DAG version)
//   init                 start RPL again, as the legacy applications do at their start
//   daoack ID SEQ        send a DAO-ACK to fe80::ID (nothing in RPL sends one; receivers discard it)
// Reports, each when it changes (checked every 100 ms):
//   RPL;ready;LINKLOCAL
//   RPL;joined;VERSION;RANK;PARENT    a DAG is joined (PARENT: board id, 0 for none)
//   RPL;preferred;PARENT;RANK         preferred parent changed
//   RPL;version;VERSION               DAG version changed
//   RPL;address;ADDR                  a global address was configured
//   RPL;routes;COUNT                  number of downward routes changed
//   RPL;trickle;EXPONENT              trickle interval exponent changed
// State lines of "rpl":
//   RPL;dag;INSTANCE;VERSION;RANK;DTSN;DAGID;PREFIX;PLEN;INTCURRENT;INTMIN;INTDOUBL;
//           REDUNDANCY;MAXRANKINC;MINHOPRANKINC;LIFETIME;UNIT     or RPL;dag;none
//   RPL;nbr;ID;ADDR                   IPv6 neighbour cache
//   RPL;parent;ID;RANK;METRIC;RANKVIA;PREFERRED;DTSN
//   RPL;defrt;ID                      default router (0 if none)
//   RPL;route;DEST;LEN;NEXTHOP;LIFETIME;SEQIN;SEQOUT
//   RPL;stats;LOCAL;GLOBAL;MALFORMED;RESETS;SWITCHES;FWDERR;LOOPERR;LOOPWARN;ROOTREP
// Other lines:
//   RPL;ok;WHAT | RPL;fail;WHAT       result of a command
//   UDP;recv;SRCID;SPORT;DPORT;LEN;HOPLIMIT;ok|bad
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dev/serial-line.h"
#include "core/net/ip/qip-debug.h"
#include "core/net/ip/qip-udp-packet.h"
#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-icmp6.h"
#include "core/net/linkaddr.h"
#include "core/net/netstack.h"
#include "core/net/radio.h"
#include "core/net/rpl/rpl.h"
#include "core/sys/autostart.h"
#include "core/sys/build-options.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"

namespace {

constexpr uint8_t INSTANCE_ID = 30;
constexpr uint16_t SEND_PORT = 8765;
constexpr clock_time_t WATCH_PERIOD = CLOCK_SECOND / 10;

struct qip_udp_conn *sender;

uint8_t pattern(unsigned i) { return static_cast<uint8_t>(i * 7 + 3); }

uint16_t id_of(const linkaddr_t *l) {
  return l == nullptr ? 0 : static_cast<uint16_t>(l->u8[6] << 8 | l->u8[7]);
}

// fd00:: with the interface identifier of node id's link address.
qip_ipaddr_t global_of(uint16_t id) {
  linkaddr_t l = linkaddr_node_addr;
  l.u8[6] = static_cast<uint8_t>(id >> 8);
  l.u8[7] = static_cast<uint8_t>(id);
  qip_ipaddr_t a;
  qip_ip6addr(&a, 0xfd00, 0, 0, 0, 0, 0, 0, 0);
  qip_ds6_set_addr_iid(&a, &l);
  return a;
}

// The board id behind an IPv6 neighbour address, from the neighbour cache.
uint16_t id_of_neighbor(const qip_ipaddr_t *addr) {
  const qip_lladdr_t *l = addr != nullptr ? qip_ds6_nbr_lladdr_from_ipaddr(addr) : nullptr;
  return l != nullptr ? id_of(qip_lladdr_as_linkaddr(l)) : 0;
}

uint16_t id_of_parent(rpl_parent_t *p) { return p != nullptr ? id_of(rpl_get_parent_lladdr(p)) : 0; }

const char *current_line = "";

void result(bool ok, const char *what) {
  if(ok) {
    printf("RPL;ok;%s\n", what);
  } else {
    printf("RPL;fail;%s;%s\n", what, current_line);
  }
}

const char *parse_uint(const char *s, unsigned long *out) {
  char *end = nullptr;
  *out = strtoul(s, &end, 10);
  return end == s ? nullptr : end;
}

void cmd_root(const char *) {
  qip_ipaddr_t id = global_of(id_of(&linkaddr_node_addr));
  qip_ds6_addr_add(&id, 0, ADDR_AUTOCONF);
  rpl_dag_t *dag = rpl_set_root(INSTANCE_ID, &id);
  qip_ipaddr_t prefix;
  qip_ip6addr(&prefix, 0xfd00, 0, 0, 0, 0, 0, 0, 0);
  result(dag != nullptr && rpl_set_prefix(dag, &prefix, 64), "root");
}

void print_dag() {
  const rpl_instance_t *instance = rpl_get_default_instance();
  const rpl_dag_t *dag = instance != nullptr ? instance->current_dag : nullptr;
  if(dag == nullptr) {
    printf("RPL;dag;none\n");
    return;
  }
  printf("RPL;dag;%u;%u;%u;%u;", instance->instance_id, dag->version, dag->rank,
         instance->dtsn_out);
  qip_debug_ipaddr_print(&dag->dag_id);
  printf(";");
  qip_debug_ipaddr_print(&dag->prefix_info.prefix);
  printf(";%u;%u;%u;%u;%u;%u;%u;%u;%u\n", dag->prefix_info.length, instance->dio_intcurrent,
         instance->dio_intmin, instance->dio_intdoubl, instance->dio_redundancy,
         instance->max_rankinc, instance->min_hoprankinc, instance->default_lifetime,
         instance->lifetime_unit);
}

void cmd_rpl(const char *) {
  print_dag();
  for(auto *n = static_cast<qip_ds6_nbr_t *>(nbr_table_head(ds6_neighbors)); n != nullptr;
      n = static_cast<qip_ds6_nbr_t *>(nbr_table_next(ds6_neighbors, n))) {
    printf("RPL;nbr;%u;", id_of(nbr_table_get_lladdr(ds6_neighbors, n)));
    qip_debug_ipaddr_print(&n->ipaddr);
    printf("\n");
  }
  const rpl_dag_t *current = rpl_get_any_dag();
  for(auto *p = static_cast<rpl_parent_t *>(nbr_table_head(rpl_parents)); p != nullptr;
      p = static_cast<rpl_parent_t *>(nbr_table_next(rpl_parents, p))) {
    printf("RPL;parent;%u;%u;%u;%u;%u;%u\n", id_of_parent(p), p->rank,
           rpl_get_parent_link_metric(p), rpl_rank_via_parent(p),
           current != nullptr && current->preferred_parent == p ? 1 : 0, p->dtsn);
  }
  printf("RPL;defrt;%u\n", id_of_neighbor(qip_ds6_defrt_choose()));
  for(qip_ds6_route_t *r = qip_ds6_route_head(); r != nullptr; r = qip_ds6_route_next(r)) {
    printf("RPL;route;");
    qip_debug_ipaddr_print(&r->ipaddr);
    printf(";%u;%u;%lu;%u;%u\n", r->length, id_of_neighbor(qip_ds6_route_nexthop(r)),
           static_cast<unsigned long>(r->state.lifetime), r->state.dao_seqno_in,
           r->state.dao_seqno_out);
  }
  const struct rpl_stats_t &s = rpl_stats;
  printf("RPL;stats;%u;%u;%u;%u;%u;%u;%u;%u;%u\n", s.local_repairs, s.global_repairs,
         s.malformed_msgs, s.resets, s.parent_switch, s.forward_errors, s.loop_errors,
         s.loop_warnings, s.root_repairs);
  printf("RPL;end\n");
}

void cmd_listen(const char *args) {
  unsigned long port = 0;
  struct qip_udp_conn *c = nullptr;
  if(parse_uint(args, &port) != nullptr && port > 0 && port <= 0xFFFF) {
    c = udp_new(nullptr, 0, nullptr);
  }
  if(c != nullptr) {
    c->lport = qip_htons(static_cast<uint16_t>(port));
  }
  result(c != nullptr, "listen");
}

void cmd_udp(const char *args) {
  static uint8_t data[QIP_UDP_MAX_PAYLOAD];
  unsigned long id = 0, port = 0, len = 0;
  const char *s = parse_uint(args, &id);
  s = s ? parse_uint(s, &port) : nullptr;
  s = s ? parse_uint(s, &len) : nullptr;
  if(s == nullptr || sender == nullptr || id > 0xFFFF || port > 0xFFFF || len > sizeof data) {
    result(false, "udp");
    return;
  }
  for(unsigned i = 0; i < len; ++i) {
    data[i] = pattern(i);
  }
  const qip_ipaddr_t to = global_of(static_cast<uint16_t>(id));
  qip_udp_packet_sendto(sender, data, static_cast<int>(len), &to,
                        qip_htons(static_cast<uint16_t>(port)));
  result(true, "udp");
}

void cmd_repair(const char *) { result(rpl_repair_root(INSTANCE_ID) == 1, "repair"); }

void cmd_init(const char *) {
  rpl_init();
  result(true, "init");
}

void cmd_daoack(const char *args) {
  unsigned long id = 0, seq = 0;
  const char *s = parse_uint(args, &id);
  s = s ? parse_uint(s, &seq) : nullptr;
  if(s == nullptr || id > 0xFFFF || seq > 0xFF) {
    result(false, "daoack");
    return;
  }
  qip_ipaddr_t to;
  qip_ip6addr(&to, 0xfe80, 0, 0, 0, 0, 0, 0, 0);
  linkaddr_t l = linkaddr_node_addr;
  l.u8[6] = static_cast<uint8_t>(id >> 8);
  l.u8[7] = static_cast<uint8_t>(id);
  qip_ds6_set_addr_iid(&to, &l);
  // Instance, flags, sequence, status.
  qip_ext_len = 0;
  uint8_t *body = qip_icmp_payload();
  body[0] = INSTANCE_ID;
  body[1] = 0;
  body[2] = static_cast<uint8_t>(seq);
  body[3] = 0;
  qip_icmp6_send(&to, ICMP6_RPL, 3, 4);
  result(true, "daoack");
}

void command(const char *line) {
  struct Command {
    const char *name;
    void (*run)(const char *args);
  };
  static const Command commands[] = {
      {"root", cmd_root},     {"rpl", cmd_rpl},       {"listen", cmd_listen},
      {"udp", cmd_udp},       {"repair", cmd_repair}, {"init", cmd_init},
      {"daoack", cmd_daoack},
  };
  current_line = line;
  for(const auto &c : commands) {
    const size_t n = strlen(c.name);
    if(strncmp(line, c.name, n) == 0 && (line[n] == ' ' || line[n] == '\0')) {
      c.run(line + n);
      return;
    }
  }
  result(false, "command");
}

// What the reports compare against.
struct Watched {
  bool joined;
  uint16_t parent;
  rpl_rank_t rank;
  uint8_t version;
  bool has_address;
  int routes;
  uint8_t trickle;
};
Watched watched{false, 0, RPL_INFINITE_RANK, 0, false, 0, 0};

bool global_address(qip_ipaddr_t *out) {
  for(const qip_ds6_addr_t &a : qip_ds6_if.addr_list) {
    if(a.isused && !qip_is_addr_linklocal(&a.ipaddr)) {
      *out = a.ipaddr;
      return true;
    }
  }
  return false;
}

void watch() {
  const rpl_dag_t *dag = rpl_get_any_dag();
  if(dag != nullptr) {
    const uint16_t parent = id_of_parent(dag->preferred_parent);
    if(!watched.joined) {
      printf("RPL;joined;%u;%u;%u\n", dag->version, dag->rank, parent);
      watched.joined = true;
    } else {
      if(parent != watched.parent) {
        printf("RPL;preferred;%u;%u\n", parent, dag->rank);
      }
      if(dag->version != watched.version) {
        printf("RPL;version;%u\n", dag->version);
      }
    }
    if(dag->instance->dio_intcurrent != watched.trickle) {
      printf("RPL;trickle;%u\n", dag->instance->dio_intcurrent);
    }
    watched.parent = parent;
    watched.rank = dag->rank;
    watched.version = dag->version;
    watched.trickle = dag->instance->dio_intcurrent;
  }
  qip_ipaddr_t a;
  if(!watched.has_address && global_address(&a)) {
    printf("RPL;address;");
    qip_debug_ipaddr_print(&a);
    printf("\n");
    watched.has_address = true;
  }
  const int routes = qip_ds6_route_num_routes();
  if(routes != watched.routes) {
    printf("RPL;routes;%d\n", routes);
    watched.routes = routes;
  }
}

// A datagram delivered to one of our sockets; the headers are still in place.
void udp_received() {
  const qip_ip_hdr *ip = qip_ip_buf();
  const qip_udp_hdr *udp = qip_udp_buf();
  const auto *data = static_cast<const uint8_t *>(qip_appdata);
  bool ok = true;
  for(unsigned i = 0; i < qip_len; ++i) {
    ok = ok && data[i] == pattern(i);
  }
  printf("UDP;recv;%u;%u;%u;%u;%u;%s\n", ip->srcipaddr.u8[14] << 8 | ip->srcipaddr.u8[15],
         qip_read16(udp->srcport), qip_read16(udp->destport), qip_len, ip->ttl, ok ? "ok" : "bad");
}

}  // namespace

PROCESS(rpl_test_process, "RPL test");
AUTOSTART_PROCESSES(&rpl_test_process);

PROCESS_THREAD(rpl_test_process, ev, data) {
  static struct etimer watch_timer;
  PROCESS_BEGIN();

  NETSTACK_RADIO.set_value(RADIO_PARAM_CHANNEL, 16);
  if constexpr (eval_legacy_log) {
    // The legacy applications start RPL a second time here.
    rpl_init();
  }
  sender = udp_new(nullptr, 0, nullptr);
  if(sender != nullptr) {
    sender->lport = qip_htons(SEND_PORT);
  }
  printf("RPL;ready;");
  qip_debug_ipaddr_print(&qip_ds6_get_link_local(ADDR_PREFERRED)->ipaddr);
  printf("\n");
  etimer_set(&watch_timer, WATCH_PERIOD);

  for(;;) {
    PROCESS_WAIT_EVENT();
    if(ev == serial_line_event_message && data != nullptr) {
      command(static_cast<const char *>(data));
    } else if(ev == tcpip_event) {
      udp_received();
    } else if(ev == PROCESS_EV_TIMER_EXPIRED && data == &watch_timer) {
      watch();
      etimer_reset(&watch_timer);
    }
  }

  PROCESS_END();
}

#ifdef RPL_RESTORE
bool rpl_is_source_node() { return id_of(&linkaddr_node_addr) != 1; }
#endif

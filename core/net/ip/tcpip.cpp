// The TCP/IP process and the output path: next-hop choice through the on-link
// test, the route table and the default routers, then the link output.
#include "core/net/ip/tcpip.h"

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-rpl.h"
#include "core/sys/etimer.h"

PROCESS(tcpip_process, "TCP/IP stack");

process_event_t tcpip_event;
process_event_t tcpip_icmp6_event;
// The single ICMPv6 listener; a null appstate.p means that nobody is notified.
struct qip_icmp6_conn qip_icmp6_conns;

namespace {

tcpip_outputfunc_t outputfunc;

// Marks the shared packet buffer as empty. It also runs after a successful output, not just when a
// packet is discarded.
void drop() {
  qip_len = 0;
  qip_ext_len = 0;
}

void eventhandler(process_event_t ev, process_data_t data) {
  if(ev == PROCESS_EV_STOPPED) {
    // Sockets die with their owner.
    const auto *p = static_cast<const struct process *>(data);
    for(auto &c : qip_udp_conns) {
      if(c.appstate.p == p) {
        c.lport = 0;
      }
    }
  } else if(ev == PROCESS_EV_TIMER_EXPIRED) {
    // Comparing data with the timer's address singles out this timer from others that may expire
    // for the process.
    if(data == &qip_ds6_timer_periodic && etimer_expired(&qip_ds6_timer_periodic)) {
      qip_ds6_periodic();
      tcpip_ipv6_output();
    }
  } else if(ev == PACKET_INPUT) {
    if(qip_len > 0) {
      qip_process(QIP_DATA);
      // A length still above 0 after processing means the buffer holds a packet to send, such as a
      // reply.
      if(qip_len > 0) {
        tcpip_ipv6_output();
      }
    }
  }
}

}  // namespace

// The synchronous post runs the whole input path before it returns, so the buffer can be cleared
// right after it.
void tcpip_input() {
  process_post_synch(&tcpip_process, PACKET_INPUT, nullptr);
  qip_len = 0;
  qip_ext_len = 0;
}

void tcpip_set_outputfunc(tcpip_outputfunc_t f) { outputfunc = f; }

uint8_t tcpip_output(const qip_lladdr_t *lladdr) {
  if(outputfunc != nullptr) {
    return outputfunc(lladdr);
  }
  qip_log("tcpip_output: Use tcpip_set_outputfunc() to set an output function");
  return 0;
}

// Sends the packet in the shared buffer, if there is one. Each way out leaves qip_len at 0, so
// callers can't use the packet afterwards.
void tcpip_ipv6_output() {
  if(qip_len == 0) {
    return;
  }
  if(qip_len > QIP_LINK_MTU) {
    qip_log("tcpip_ipv6_output: Packet to big");
    drop();
    return;
  }
  const qip_ipaddr_t *dest = &qip_ip_buf()->destipaddr;
  if(qip_is_addr_unspecified(dest)) {
    qip_log("tcpip_ipv6_output: Destination address unspecified");
    drop();
    return;
  }
  if(!rpl_update_header()) {
    drop();
    return;
  }
  // Multicast needs no next hop: the output function gets a null link address instead of a
  // neighbour's.
  if(qip_is_addr_mcast(dest)) {
    tcpip_output(nullptr);
    drop();
    return;
  }

  const qip_ipaddr_t *nexthop;
  if(qip_ds6_is_addr_onlink(dest)) {
    nexthop = dest;
  } else if(qip_ds6_route_t *route = qip_ds6_route_lookup(dest)) {
    nexthop = qip_ds6_route_nexthop(route);
    if(nexthop == nullptr) {
      // The next hop has left the neighbour cache: the route is stale.
      if(route->state.dag != nullptr) {
        rpl_repair_root(rpl_dag_instance_id(route->state.dag));
      }
      // The route is removed after the repair call, which still reads its dag.
      qip_ds6_route_rm(route);
      drop();
      return;
    }
  } else {
    nexthop = qip_ds6_defrt_choose();
    if(nexthop == nullptr) {
      drop();
      return;
    }
  }

  // The link address comes from the neighbour cache alone; a next hop without an entry there means
  // the packet is dropped.
  const qip_ds6_nbr_t *nbr = qip_ds6_nbr_lookup(nexthop);
  if(nbr == nullptr) {
    drop();
    return;
  }
  tcpip_output(qip_ds6_nbr_get_ll(nbr));
  drop();
}

// Delivery is synchronous, so the owner handles the event before this returns and while the packet
// is still in the buffer.
void tcpip_qipcall() {
  if(qip_udp_conn != nullptr && qip_udp_conn->appstate.p != nullptr) {
    process_post_synch(qip_udp_conn->appstate.p, tcpip_event, qip_udp_conn->appstate.state);
  }
}

void tcpip_icmp6_call(uint8_t type) {
  if(qip_icmp6_conns.appstate.p != nullptr) {
    // Static because the listener receives its address. The next call overwrites it, so a listener
    // that needs the type later must copy it.
    static uint8_t icmp6_type;
    icmp6_type = type;
    process_post_synch(qip_icmp6_conns.appstate.p, tcpip_icmp6_event, &icmp6_type);
  }
}

// The calling process becomes the owner: it receives tcpip_event with appstate as data, and the
// socket is closed when it stops. Returns null when qip_udp_new gives no connection.
struct qip_udp_conn *udp_new(const qip_ipaddr_t *ripaddr, uint16_t port, void *appstate) {
  struct qip_udp_conn *c = qip_udp_new(ripaddr, port);
  if(c != nullptr) {
    c->appstate.state = appstate;
    c->appstate.p = process_current;
  }
  return c;
}

PROCESS_THREAD(tcpip_process, ev, data) {
  PROCESS_BEGIN();
  // Both event numbers are allocated before the stack and RPL are initialised, and they have no
  // valid value until this process has started.
  tcpip_event = process_alloc_event();
  tcpip_icmp6_event = process_alloc_event();
  qip_init();
  rpl_init();
  for(;;) {
    PROCESS_YIELD();
    eventhandler(ev, data);
  }
  PROCESS_END();
}

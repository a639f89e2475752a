// The source node: gives the node its global address and, once per period,
// prints its routing status and sends one datagram to the sink after a
// random back-off. Each datagram's record is printed before it is handed to
// the stack; the sink's record of it is the proof of delivery.
#include <cstdint>
#include <cstdio>

#include "core/lib/random.h"
#include "core/net/ip/qip-udp-packet.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/nbr-table.h"
#include "core/net/rpl/rpl.h"
#include "core/sys/autostart.h"
#include "core/sys/build-options.h"
#include "core/sys/ctimer.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"
#include "examples/ipv6/rpl-print-topo/rpl-eval.h"

PROCESS(rpl_eval_source, "RPL print process");
AUTOSTART_PROCESSES(&rpl_eval_source);

namespace {

struct qip_udp_conn *client_conn;
qip_ipaddr_t server_ipaddr;

void send_packet(void *) {
  static uint16_t seq_id;
  seq_id = static_cast<uint16_t>(seq_id + 1);
  rpl_eval_print_datagram_sent(&server_ipaddr, seq_id);
  if constexpr (eval_legacy_log) {
    static constexpr char hello[] = "Hello";
    qip_udp_packet_sendto(client_conn, hello, sizeof hello - 1, &server_ipaddr,
                          qip_htons(SINK_UDP_PORT));
  } else {
    // The decimal text alone, without a terminating NUL.
    char buf[120];
    const int len = snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(seq_id));
    qip_udp_packet_sendto(client_conn, buf, len, &server_ipaddr, qip_htons(SINK_UDP_PORT));
  }
}

}  // namespace

PROCESS_THREAD(rpl_eval_source, ev, data) {
  static struct etimer periodic;
  static struct ctimer backoff_timer;

  PROCESS_BEGIN();
  // Everything queued during start-up is handled first.
  PROCESS_PAUSE();

  rpl_eval_start(&server_ipaddr);
  rpl_eval_print_local_addresses();
  printf("RPL print process started nbr:%d routes:%d\n", static_cast<int>(NBR_TABLE_MAX_NEIGHBORS),
         QIP_DS6_ROUTE_NB);

  client_conn = rpl_eval_udp_open(SOURCE_UDP_PORT, SINK_UDP_PORT);
  if(client_conn == nullptr) {
    PROCESS_EXIT();
  }
  printf("RPL_CONF_STATS is %d\n", 1);
  if constexpr (!eval_legacy_log) {
    rpl_eval_print_local_addresses();
  }

  etimer_set(&periodic, EVAL_PERIOD);
  for(;;) {
    PROCESS_WAIT_EVENT();
    // Any event may find the period over; the next follows it without drift.
    if(etimer_expired(&periodic)) {
      etimer_reset(&periodic);
      ctimer_set(&backoff_timer, random_rand() % EVAL_PERIOD, send_packet, nullptr);
      rpl_eval_print_status();
    }
  }

  PROCESS_END();
}

#ifdef RPL_RESTORE
// A source node rebuilds its stored RPL state at boot when asked to.
bool rpl_is_source_node() { return true; }
#endif

// The sink node: takes the server address fd00::ff:fe00:1, roots the RPL DAG
// with it as DAG ID and the prefix fd00::/64, logs every datagram the
// sources send to it and prints its routing status once per period.
#include <cstdint>
#include <cstdio>

#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/rpl/rpl.h"
#include "core/sys/autostart.h"
#include "core/sys/build-options.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"
#include "examples/ipv6/rpl-print-topo/rpl-eval.h"

PROCESS(rpl_eval_sink, "RPL eval process");
AUTOSTART_PROCESSES(&rpl_eval_sink);

namespace {

// Makes the node root of a DAG with DAG ID server_addr. Legacy builds report
// nothing, also not a failure: their status reports then show no DAG.
void create_dag(const qip_ipaddr_t *server_addr) {
  if(qip_ds6_addr_lookup(server_addr) == nullptr) {
    if constexpr (!eval_legacy_log) {
      printf("Failed to look up root interface address\n");
    }
    return;
  }
  rpl_dag_t *dag = rpl_set_root(EVAL_RPL_INSTANCE_ID, server_addr);
  if(dag == nullptr) {
    if constexpr (!eval_legacy_log) {
      printf("failed to create a new RPL DAG\n");
    }
    return;
  }
  qip_ipaddr_t prefix;
  qip_ip6addr(&prefix, 0xfd00, 0, 0, 0, 0, 0, 0, 0);
  rpl_set_prefix(dag, &prefix, 64);
  if constexpr (!eval_legacy_log) {
    printf("created a new RPL dag\n");
  }
}

// The datagram in the IPv6 buffer, for the sink's socket.
void datagram_received(uint16_t count) {
  const auto *payload = static_cast<const uint8_t *>(qip_appdata);
  // The stack sets qip_len; it never reaches past the buffer.
  const auto offset = static_cast<size_t>(payload - qip_aligned_buf.u8);
  const uint16_t room = offset <= QIP_BUFSIZE ? static_cast<uint16_t>(QIP_BUFSIZE - offset) : 0;
  const uint16_t len = qip_len <= room ? qip_len : room;
  rpl_eval_print_datagram_received(&qip_ip_buf()->srcipaddr, payload, len, count);
}

}  // namespace

PROCESS_THREAD(rpl_eval_sink, ev, data) {
  static qip_ipaddr_t server_addr;
  static struct etimer periodic;
  static uint16_t seq_id;

  PROCESS_BEGIN();
  // Everything queued during start-up is handled first.
  PROCESS_PAUSE();

  rpl_eval_start(&server_addr);
  qip_ds6_addr_add(&server_addr, 0, ADDR_MANUAL);
  create_dag(&server_addr);
  rpl_eval_print_local_addresses();

  // Datagrams to port 5678 from port 8765 of any address reach this process.
  if(rpl_eval_udp_open(SINK_UDP_PORT, SOURCE_UDP_PORT) == nullptr) {
    PROCESS_EXIT();
  }
  if constexpr (!eval_legacy_log) {
    rpl_eval_print_local_addresses();
  }

  etimer_set(&periodic, EVAL_PERIOD);
  for(;;) {
    PROCESS_WAIT_EVENT();
    if(ev == tcpip_event && (qip_flags & QIP_NEWDATA) != 0) {
      seq_id = static_cast<uint16_t>(seq_id + 1);
      datagram_received(seq_id);
    }
    // The same event may also find the period over.
    if(etimer_expired(&periodic)) {
      etimer_reset(&periodic);
      rpl_eval_print_status();
    }
  }

  PROCESS_END();
}

#ifdef RPL_RESTORE
// The sink roots a DAG of its own and never rebuilds stored RPL state.
bool rpl_is_source_node() { return false; }
#endif

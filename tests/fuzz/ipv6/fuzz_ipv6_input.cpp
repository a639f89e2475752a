// Received IPv6 packets of any shape, through the TCP/IP process of a node
// with a global address, neighbours, a route, a default router and an echoing
// UDP socket. Whatever the stack sends must be a consistent packet of at most
// 1280 bytes.
//
// Input: one control byte (bit 0: the routing protocol refuses its option,
// bit 1: it refuses outgoing packets), then the packet.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/net/ip/qip-udp-packet.h"
#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip.h"
#include "core/sys/process.h"
#include "doubles/rpl/rpl_double.h"

namespace {

uint8_t check_output(const qip_lladdr_t *) {
  if(qip_len < QIP_IPH_LEN || qip_len > QIP_LINK_MTU ||
     qip_ip_payload_len() + QIP_IPH_LEN != qip_len || (qip_aligned_buf.u8[0] & 0xf0) != 0x60) {
    std::abort();
  }
  return 1;
}

PROCESS(echo_app, "echo");
PROCESS_THREAD(echo_app, ev, data) {
  PROCESS_BEGIN();
  for(;;) {
    PROCESS_YIELD();
    if(ev == tcpip_event) {
      if(qip_len > QIP_BUFSIZE - QIP_IPUDPH_LEN) {
        std::abort();
      }
      auto *c = static_cast<struct qip_udp_conn *>(data);
      qip_ipaddr_t from;
      std::memcpy(from.u8, &qip_aligned_buf.u8[8], 16);
      qip_udp_packet_sendto(c, qip_appdata, qip_len, &from,
                            qip_read_port(&qip_aligned_buf.u8[QIP_IPH_LEN]));
    }
  }
  PROCESS_END();
}

void add_neighbor(uint16_t id) {
  qip_lladdr_t l{{0x02, 0, 0, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}};
  qip_ipaddr_t a;
  qip_ip6addr(&a, 0xfe80, 0, 0, 0, 0, 0, 0, id);
  qip_ds6_nbr_add(&a, &l, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr);
}

bool start() {
  // The engine's drop messages would only slow the fuzzer down.
  if(std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::abort();
  }
  qip_lladdr = {{0x02, 0, 0, 0, 0, 0, 0, 1}};
  process_init();
  process_start(&tcpip_process, nullptr);
  tcpip_set_outputfunc(&check_output);

  qip_ipaddr_t a;
  qip_ip6addr(&a, 0xfd00, 0, 0, 0, 0, 0, 0, 1);
  qip_ds6_addr_add(&a, 0, ADDR_AUTOCONF);
  add_neighbor(2);
  add_neighbor(3);
  qip_ip6addr(&a, 0xfe80, 0, 0, 0, 0, 0, 0, 2);
  qip_ds6_defrt_add(&a, 0);
  qip_ipaddr_t dest, via;
  qip_ip6addr(&dest, 0xfd00, 0, 0, 0, 0, 0, 0, 5);
  qip_ip6addr(&via, 0xfe80, 0, 0, 0, 0, 0, 0, 3);
  qip_ds6_route_add(&dest, 128, &via);

  process_start(&echo_app, nullptr);
  struct qip_udp_conn *c;
  PROCESS_CONTEXT_BEGIN(&echo_app);
  c = udp_new(nullptr, 0, nullptr);
  PROCESS_CONTEXT_END(&echo_app);
  c->appstate.state = c;
  c->lport = qip_htons(5678);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = start();
  (void)started;
  if(size < 1) {
    return 0;
  }
  rpl_double::state().verify_result = (data[0] & 1) ? 0 : 1;
  rpl_double::state().update_result = (data[0] & 2) ? 0 : 1;
  rpl_double::state().verify_offsets.clear();
  rpl_double::state().neighbor_callbacks.clear();
  rpl_double::state().link_callbacks.clear();
  rpl_double::state().repairs.clear();
  size_t len = size - 1;
  if(len > QIP_BUFSIZE) {
    len = QIP_BUFSIZE;
  }
  // Stale bytes behind the packet must not matter.
  std::memset(qip_aligned_buf.u8, 0xa5, sizeof(qip_aligned_buf.u8));
  std::memcpy(qip_aligned_buf.u8, data + 1, len);
  qip_len = static_cast<uint16_t>(len);
  tcpip_input();
  if(qip_len != 0 || qip_ext_len != 0) {
    std::abort();
  }
  return 0;
}

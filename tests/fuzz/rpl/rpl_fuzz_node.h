// A node for the RPL fuzz targets: the TCP/IP process with the real RPL on
// the fake board, joined below node 2 (the root) with children 3 and 4 whose
// routes it holds, so that inputs meet a node in a DAG. Everything the node
// sends is checked to be a consistent IPv6 packet.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-icmp6.h"
#include "core/net/packetbuf.h"
#include "core/net/rpl/rpl-codec.h"
#include "core/net/rpl/rpl-private.h"
#include "core/net/rpl/rpl_test_dio.h"
#include "doubles/link/kernel_clock.h"

namespace rplfuzz {

inline linkaddr_t lladdr(uint16_t id) {
  linkaddr_t l{};
  l.u8[0] = 0x02;
  l.u8[6] = static_cast<uint8_t>(id >> 8);
  l.u8[7] = static_cast<uint8_t>(id);
  return l;
}

// fe80::id or fd00::id.
inline qip_ipaddr_t address(uint16_t id, bool global) {
  qip_ipaddr_t a;
  qip_ip6addr(&a, global ? 0xfd00 : 0xfe80, 0, 0, 0, 0, 0, 0, 0);
  const linkaddr_t l = lladdr(id);
  qip_ds6_set_addr_iid(&a, &l);
  return a;
}

inline uint8_t check_output(const qip_lladdr_t *) {
  if(qip_len < QIP_IPH_LEN || qip_len > QIP_BUFSIZE ||
     qip_ip_payload_len() + QIP_IPH_LEN != qip_len || (qip_aligned_buf.u8[0] & 0xf0) != 0x60) {
    std::abort();
  }
  // A hop-by-hop header in front lies inside the packet (what follows it is
  // passed on as it came); with RPL's option first it is the 8 bytes RPL writes.
  const uint8_t *b = qip_aligned_buf.u8;
  if(qip_ip_buf()->proto == QIP_PROTO_HBHO) {
    if(qip_len < QIP_IPH_LEN + 8u || QIP_IPH_LEN + (b[QIP_IPH_LEN + 1] + 1u) * 8u > qip_len) {
      std::abort();
    }
    if(b[QIP_IPH_LEN + 2] == QIP_EXT_HDR_OPT_RPL && (b[QIP_IPH_LEN + 1] != 0 || b[QIP_IPH_LEN + 3] != 4)) {
      std::abort();
    }
  }
  return 1;
}

// Hands an ICMPv6 message (type 155, code) from fe80::from to dst to the
// stack as a frame from node `from`, with a correct checksum.
inline void receive_rpl(uint16_t from, const qip_ipaddr_t &dst, uint8_t code, const uint8_t *body,
                        size_t len) {
  if(len > QIP_BUFSIZE - QIP_IPICMPH_LEN) {
    len = QIP_BUFSIZE - QIP_IPICMPH_LEN;
  }
  uint8_t *b = qip_aligned_buf.u8;
  std::memset(b, 0, QIP_IPICMPH_LEN);
  b[0] = 0x60;
  qip_ip_hdr *ip = qip_ip_buf();
  ip->proto = QIP_PROTO_ICMP6;
  ip->ttl = 255;
  ip->srcipaddr = address(from, false);
  ip->destipaddr = dst;
  b[QIP_IPH_LEN] = ICMP6_RPL;
  b[QIP_IPH_LEN + 1] = code;
  std::memcpy(&b[QIP_IPICMPH_LEN], body, len);
  qip_len = static_cast<uint16_t>(QIP_IPICMPH_LEN + len);
  qip_ext_len = 0;
  qip_set_ip_payload_len(static_cast<uint16_t>(qip_len - QIP_IPH_LEN));
  qip_write_chksum(&b[QIP_IPH_LEN + 2], qip_icmp6chksum());
  const linkaddr_t sender = lladdr(from);
  packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &sender);
  tcpip_input();
  kernel_clock::run();
  if(qip_len != 0 || qip_ext_len != 0) {
    std::abort();
  }
}

inline void receive_dio(uint16_t from, rpl_rank_t rank) {
  const rpl_dio_t dio = test_root_dio(rank);
  uint8_t body[128];
  const uint16_t len = rpl_dio_encode(&dio, rpl_restore_enabled, body);
  qip_ipaddr_t all;
  qip_ip6addr(&all, 0xff02, 0, 0, 0, 0, 0, 0, 0x001a);
  receive_rpl(from, all, RPL_CODE_DIO, body, len);
}

inline void receive_dao(uint16_t from, uint16_t target) {
  uint8_t body[RPL_DAO_LEN];
  const qip_ipaddr_t dag = address(2, true), t = address(target, true);
  rpl_dao_encode(RPL_DEFAULT_INSTANCE, 10, &dag, &t, RPL_DEFAULT_LIFETIME, body);
  receive_rpl(from, address(1, false), RPL_CODE_DAO, body, sizeof body);
}

// RPL's tables stay consistent whatever came in.
inline void check_state() {
  for(rpl_instance_t &instance : instance_table) {
    if(!instance.used) {
      continue;
    }
    if(instance.current_dag != nullptr &&
       (instance.current_dag < instance.dag_table ||
        instance.current_dag >= instance.dag_table + RPL_MAX_DAG_PER_INSTANCE)) {
      std::abort();
    }
    for(rpl_dag_t &dag : instance.dag_table) {
      rpl_parent_t *p = dag.used ? dag.preferred_parent : nullptr;
      if(p != nullptr && (p->dag != &dag || rpl_get_parent(rpl_get_parent_lladdr(p)) != p)) {
        std::abort();
      }
    }
  }
}

// Node 1, joined below node 2 with the routes of children 3 and 4.
inline bool start() {
  // Console lines would only slow the fuzzer down.
  if(std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::abort();
  }
  kernel_clock::start();
  linkaddr_node_addr = lladdr(1);
  std::memcpy(qip_lladdr.addr, linkaddr_node_addr.u8, 8);
  process_start(&tcpip_process, nullptr);
  tcpip_set_outputfunc(&check_output);
  kernel_clock::run();
  const linkaddr_t root = lladdr(2);
  link_stats_input_callback(&root);
  receive_dio(2, 128);
  receive_dio(5, 384);
  receive_dao(3, 3);
  receive_dao(4, 4);
  receive_dao(3, 6);
  kernel_clock::advance(7 * CLOCK_SECOND);
  if(rpl_get_any_dag() == nullptr || qip_ds6_route_num_routes() != 3) {
    std::abort();
  }
  return true;
}

}  // namespace rplfuzz

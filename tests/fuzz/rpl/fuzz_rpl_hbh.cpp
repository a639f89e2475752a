// Packets with hop-by-hop and other extension headers at a node in a DAG:
// the RPL option's check on input, its update on forwarding, and header
// removal for error messages. Whatever the node sends must be consistent.
//
// Input: one control byte (bits 0-2: the sender, node 2 to 9; bit 3: the
// node is the DAG's root), then the IPv6 packet.
#include "rpl_fuzz_node.h"

namespace {

bool became_root;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = rplfuzz::start();
  (void)started;
  if(size < 1) {
    return 0;
  }
  if((data[0] & 0x08) && !became_root) {
    // From now on the node is the root of a DAG of its own.
    const qip_ipaddr_t id = rplfuzz::address(1, true);
    rpl_dag_t *dag = rpl_set_root(RPL_DEFAULT_INSTANCE, &id);
    qip_ipaddr_t prefix;
    qip_ip6addr(&prefix, 0xfd00, 0, 0, 0, 0, 0, 0, 0);
    if(dag == nullptr || !rpl_set_prefix(dag, &prefix, 64)) {
      std::abort();
    }
    became_root = true;
  }
  size_t len = size - 1;
  if(len > QIP_BUFSIZE) {
    len = QIP_BUFSIZE;
  }
  // Stale bytes behind the packet must not matter.
  std::memset(qip_aligned_buf.u8, 0xa5, sizeof qip_aligned_buf.u8);
  std::memcpy(qip_aligned_buf.u8, data + 1, len);
  qip_len = static_cast<uint16_t>(len);
  const linkaddr_t sender = rplfuzz::lladdr(static_cast<uint16_t>(2 + (data[0] & 0x7)));
  packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &sender);
  tcpip_input();
  kernel_clock::run();
  if(qip_len != 0 || qip_ext_len != 0) {
    std::abort();
  }
  rplfuzz::check_state();
  return 0;
}

// RPL control messages of any content at a node in a DAG: DIS, DIO, DAO and
// DAO-ACK bodies, from several neighbours, unicast or multicast, with time
// passing in between. The node's state carries over from input to input.
//
// Input: a sequence of messages, each: one control byte (bits 0-1: the code,
// DIS/DIO/DAO/DAO-ACK; bit 2: multicast; bits 3-5: the sender, node 2 to 9;
// bits 6-7: seconds to let pass after it), a length byte, then the body.
#include "rpl_fuzz_node.h"

#ifdef RPL_RESTORE
// The fuzzed node is a source node as far as its store is concerned.
bool rpl_is_source_node() { return true; }
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = rplfuzz::start();
  (void)started;
  size_t pos = 0;
  while(pos + 2 <= size) {
    const uint8_t control = data[pos];
    size_t len = data[pos + 1];
    pos += 2;
    if(len > size - pos) {
      len = size - pos;
    }
    const auto from = static_cast<uint16_t>(2 + ((control >> 3) & 0x7));
    qip_ipaddr_t dst = rplfuzz::address(1, false);
    if(control & 0x04) {
      qip_ip6addr(&dst, 0xff02, 0, 0, 0, 0, 0, 0, 0x001a);
    }
    rplfuzz::receive_rpl(from, dst, control & 0x3, data + pos, len);
    pos += len;
    kernel_clock::advance(static_cast<clock_time_t>((control >> 6) * CLOCK_SECOND));
    rplfuzz::check_state();
  }
  return 0;
}

// The StackTest fixture: a node whose routing protocol is the test double.
#include <cstring>

#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/sys/process.h"
#include "doubles/rpl/rpl_double.h"
#include "qip_test_support.h"

namespace qiptest {

void StackTest::SetUp() {
  rpl_double::reset();
  sent().clear();
  // logs() first moves complete lines out of the captured text, so only an unfinished line is left
  // for console() to discard.
  logs().clear();
  console();  // what is left of a line
  linkaddr_node_addr = ll(1);
  qip_lladdr = qll(1);
  process_init();
  process_start(&tcpip_process, nullptr);
  tcpip_set_outputfunc(&capture);
}

// Returns once the stack has handled the packet, so callers can look at sent() and logs()
// directly.
void StackTest::input(const Bytes &pkt) {
  ASSERT_LE(pkt.size(), sizeof(qip_aligned_buf.u8));
  std::memcpy(qip_aligned_buf.u8, pkt.data(), pkt.size());
  qip_len = static_cast<uint16_t>(pkt.size());
  quiet([] { tcpip_input(); });
}

void StackTest::add_neighbor(uint16_t id) { add_neighbor(lladdr_ip(id), id); }

void StackTest::add_neighbor(const qip_ipaddr_t &ip, uint16_t id) {
  const qip_lladdr_t l = qll(id);
  ASSERT_NE(qip_ds6_nbr_add(&ip, &l, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr),
            nullptr);
}

// Empties sent() in either case. On failure it returns no bytes, so callers must check the size
// before indexing.
Bytes StackTest::only_frame() {
  EXPECT_EQ(sent().size(), 1u);
  if(sent().size() != 1) {
    sent().clear();
    return {};
  }
  Bytes b = sent()[0].bytes;
  sent().clear();
  return b;
}

}  // namespace qiptest

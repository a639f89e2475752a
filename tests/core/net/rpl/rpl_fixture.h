// A node running the real RPL on top of the IPv6 stack, on the fake board:
// packets can be handed to it as if received from a neighbour, time can be
// moved on, and everything it sends is kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/net/rpl/rpl-private.h"
#include "qip_test_support.h"

namespace rpltest {

using qiptest::Bytes;

// One packet the stack handed to the link layer, as IPv6.
using Sent = qiptest::Frame;
qip_ipaddr_t dst(const Sent &s);
bool is_rpl(const Sent &s, uint8_t code);  // an RPL control message with this code
Bytes body(const Sent &s);                 // its ICMPv6 message body (the RPL payload)

// fd00:: with the interface identifier of node id (fd00::id).
qip_ipaddr_t global(uint16_t id);
// A DIO of the DAG rooted at node 2 (DAG ID fd00::2, instance 30) with the
// root's parameters and the prefix fd00::/64.
rpl_dio_t root_dio(rpl_rank_t rank, uint8_t version = RPL_LOLLIPOP_INIT);

#ifdef RPL_RESTORE
// What the node says it is when its store asks (true: a source node).
extern bool source_node;
#endif

class RplTest : public ::testing::Test {
 protected:
  // The node under test is node 1 (fe80::1).
  void SetUp() override;
  // Runs on the fresh board before the node starts (to lay out its flash).
  virtual void before_start() {}

  // What the node sent since the last call, and only its RPL messages of a code.
  std::vector<Sent> take();
  std::vector<Sent> take_rpl(uint8_t code);
  // The console lines printed while f runs.
  static std::vector<std::string> printed(const std::function<void()> &f);

  // Hands an IPv6 packet to the stack as a frame from node id.
  void receive(const Bytes &pkt, uint16_t from_id);
  // An RPL control message from fe80::id to dst.
  void receive_rpl(uint16_t from_id, const qip_ipaddr_t &dst, uint8_t code, const Bytes &body);
  // A decoded DIO handed to RPL as received from node id.
  void hear_dio(uint16_t from_id, rpl_dio_t dio);
  // Moves the clock on, running every timer that falls due.
  void advance(double seconds);
  // Link statistics towards node id: this ETX, fresh (recent and frequent) or not.
  void set_link(uint16_t id, uint16_t etx, bool fresh);
  // Node 1 as the root of instance 30 with DAG ID fd00::1 and prefix fd00::/64.
  rpl_dag_t *become_root();
  // The parent entry of node id, or null.
  static rpl_parent_t *parent(uint16_t id);
  static rpl_instance_t *instance() { return rpl_get_instance(RPL_DEFAULT_INSTANCE); }
};

}  // namespace rpltest

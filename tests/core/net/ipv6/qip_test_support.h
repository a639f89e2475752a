// Shared test support for the IPv6 layer: packet builders with reference
// checksums, a captured link output and a started TCP/IP process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/net/ipv6/qip.h"
#include "core/net/linkaddr.h"

namespace qiptest {

using Bytes = std::vector<uint8_t>;

qip_ipaddr_t addr(const char *text);
std::string text(const qip_ipaddr_t &a);
// The node address of board identifier id: 02:00:00:00:00:00:id.
linkaddr_t ll(uint16_t id);
qip_lladdr_t qll(uint16_t id);
// fe80:: with the interface identifier of ll(id), which is fe80::id.
qip_ipaddr_t lladdr_ip(uint16_t id);

// One extension header: its type (the value that names it) and its bytes from
// the next-header byte on; the next-header byte is filled in by build().
struct Ext {
  uint8_t type;
  Bytes bytes;
};
Ext hbh(Bytes options);         // options padded by the caller to a multiple of 8 minus 2
Ext desto(Bytes options);
Ext routing(uint8_t seg_left);  // 8 bytes, type 0

// An IPv6 packet; the upper-layer checksum of UDP, TCP and ICMPv6 is filled in
// unless fix is false.
Bytes build(const qip_ipaddr_t &src, const qip_ipaddr_t &dst, uint8_t hlim,
            const std::vector<Ext> &exts, uint8_t proto, Bytes upper, bool fix = true);
Bytes icmp(uint8_t type, uint8_t code, Bytes body);
Bytes udp(uint16_t sport, uint16_t dport, Bytes payload);
Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags);
Bytes filler(size_t n, uint8_t first = 0);

// Offset of the upper-layer header behind the extension headers of pkt.
size_t upper_offset(const Bytes &pkt, uint8_t *proto = nullptr);
// The reference checksum check of the upper layer of pkt.
bool chksum_ok(const Bytes &pkt);

struct Frame {
  bool broadcast;
  linkaddr_t to;
  Bytes bytes;
};
std::vector<Frame> &sent();
// A link output (tcpip_set_outputfunc) that keeps every packet in sent().
uint8_t capture(const qip_lladdr_t *lladdr);
// Runs f with its console output kept for logs() and console().
void quiet(const std::function<void()> &f);
// Console output kept so far: complete lines (the messages of qip_log), or
// everything not yet taken, as text.
std::vector<std::string> &logs();
std::string console();

// A node with board identifier 1 whose TCP/IP process runs with the routing
// protocol's test double (link rpl_double); everything the stack sends lands
// in sent().
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Hands pkt to the stack as 6LoWPAN would.
  void input(const Bytes &pkt);
  // A REACHABLE neighbour-cache entry for fe80::id at ll(id).
  void add_neighbor(uint16_t id);
  void add_neighbor(const qip_ipaddr_t &ip, uint16_t id);
  // The one frame sent since the last call; fails the test when there is not exactly one.
  Bytes only_frame();
};

uint16_t get16(const Bytes &b, size_t off);
uint32_t get32(const Bytes &b, size_t off);
qip_ipaddr_t src_of(const Bytes &pkt);
qip_ipaddr_t dst_of(const Bytes &pkt);

}  // namespace qiptest

/*
 * Drives the real stack from the outside: packets go in through the shared qip_aligned_buf and
 * qip_len, and whatever reaches the link output is collected in sent() until take() empties it.
 * Each way in ends by running the fake kernel, so posted events are handled before a test looks at
 * the result. receive_rpl passes through the whole input path, while hear_dio skips decoding and
 * starts at RPL's own DIO handling.
 */
#include "rpl_fixture.h"

#include <cstring>

#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-icmp6.h"
#include "core/net/packetbuf.h"
#include "doubles/link/kernel_clock.h"
#include "rpl_test_dio.h"

namespace rpltest {

using qiptest::sent;

qip_ipaddr_t dst(const Sent &s) { return qiptest::dst_of(s.bytes); }

// The offset skips extension headers, and the bound is checked before the type and code bytes are
// read, so a truncated packet is simply no match.
bool is_rpl(const Sent &s, uint8_t code) {
  uint8_t proto;
  const size_t off = qiptest::upper_offset(s.bytes, &proto);
  return proto == QIP_PROTO_ICMP6 && off + 4 <= s.bytes.size() && s.bytes[off] == ICMP6_RPL &&
         s.bytes[off + 1] == code;
}

Bytes body(const Sent &s) {
  // Skips the ICMPv6 type, code and checksum. A packet that ends sooner gives an empty body.
  const size_t off = qiptest::upper_offset(s.bytes, nullptr) + 4;
  return off <= s.bytes.size() ? Bytes(s.bytes.begin() + static_cast<long>(off), s.bytes.end())
                               : Bytes{};
}

qip_ipaddr_t global(uint16_t id) {
  qip_ipaddr_t a = qiptest::lladdr_ip(id);
  a.u8[0] = 0xfd;
  a.u8[1] = 0x00;
  return a;
}

rpl_dio_t root_dio(rpl_rank_t rank, uint8_t version) { return test_root_dio(rank, version); }

#ifdef RPL_RESTORE
// SetUp does not reset this, so a value set by one test carries over to later ones in the same
// process.
bool source_node = true;
#endif

void RplTest::SetUp() {
  sent().clear();
  kernel_clock::start();
  // Both forms of the link address must be set before the process starts, as the stack derives its
  // own addresses from them.
  linkaddr_node_addr = qiptest::ll(1);
  qip_lladdr = qiptest::qll(1);
  before_start();
  // As the stack's start-up does, the link output is there before RPL starts.
  tcpip_set_outputfunc(&qiptest::capture);
  process_start(&tcpip_process, nullptr);
  kernel_clock::run();
}

std::vector<Sent> RplTest::take() {
  std::vector<Sent> out;
  out.swap(sent());
  return out;
}

std::vector<Sent> RplTest::take_rpl(uint8_t code) {
  std::vector<Sent> out;
  // take() empties the whole list, so messages of other codes are lost here. A test that needs two
  // kinds from the same period has to call take() and sort them itself.
  for(const Sent &s : take()) {
    if(is_rpl(s, code)) {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<std::string> RplTest::printed(const std::function<void()> &f) {
  ::testing::internal::CaptureStdout();
  f();
  const std::string text = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  size_t from = 0, nl;
  // Only text ended by a newline becomes a line; an unfinished tail is dropped.
  while((nl = text.find('\n', from)) != std::string::npos) {
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

void RplTest::receive(const Bytes &pkt, uint16_t from_id) {
  ASSERT_LE(pkt.size(), sizeof qip_aligned_buf.u8);
  const linkaddr_t sender = qiptest::ll(from_id);
  // RPL finds the neighbour by its link address, so the sender has to be set before the input
  // runs.
  packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &sender);
  std::memcpy(qip_aligned_buf.u8, pkt.data(), pkt.size());
  qip_len = static_cast<uint16_t>(pkt.size());
  tcpip_input();
  kernel_clock::run();
}

void RplTest::receive_rpl(uint16_t from_id, const qip_ipaddr_t &dst, uint8_t code,
                          const Bytes &body) {
  receive(qiptest::build(qiptest::lladdr_ip(from_id), dst, 64, {}, QIP_PROTO_ICMP6,
                         qiptest::icmp(ICMP6_RPL, code, body)),
          from_id);
}

void RplTest::hear_dio(uint16_t from_id, rpl_dio_t dio) {
  const linkaddr_t sender = qiptest::ll(from_id);
  packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &sender);
  const qip_ipaddr_t from = qiptest::lladdr_ip(from_id);
  rpl_process_dio(&from, &dio);
  kernel_clock::run();
}

void RplTest::advance(double seconds) {
  // Rounds to the nearest tick: at 128 ticks a second, 1.1 s is 140.8 ticks and becomes 141
  // instead of 140.
  kernel_clock::advance(static_cast<clock_time_t>(seconds * CLOCK_SECOND + 0.5));
}

void RplTest::set_link(uint16_t id, uint16_t etx, bool fresh) {
  const linkaddr_t l = qiptest::ll(id);
  if(link_stats_from_lladdr(&l) == nullptr) {
    // Creates the entry for a neighbour not heard before. The pointer is checked again below
    // because the table may have had no room.
    link_stats_input_callback(&l);
  }
  // The estimate itself is the link layer's; the tests set it directly.
  auto *stats = const_cast<struct link_stats *>(link_stats_from_lladdr(&l));
  ASSERT_NE(stats, nullptr);
  stats->etx = etx;
  stats->freshness = fresh ? 16 : 0;
  stats->last_tx_time = clock_time();
}

rpl_dag_t *RplTest::become_root() {
  const qip_ipaddr_t id = global(1);
  qip_ds6_addr_add(&id, 0, ADDR_MANUAL);
  rpl_dag_t *dag = rpl_set_root(RPL_DEFAULT_INSTANCE, &id);
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_NE(dag, nullptr);
  const qip_ipaddr_t prefix = qiptest::addr("fd00::");
  EXPECT_EQ(rpl_set_prefix(dag, &prefix, 64), 1);
  kernel_clock::run();
  return dag;
}

// Looks the entry up afresh on each call, so tests can see it vanish or change owner.
rpl_parent_t *RplTest::parent(uint16_t id) {
  const linkaddr_t l = qiptest::ll(id);
  return rpl_get_parent(&l);
}

}  // namespace rpltest

#ifdef RPL_RESTORE
bool rpl_is_source_node() { return rpltest::source_node; }
#endif

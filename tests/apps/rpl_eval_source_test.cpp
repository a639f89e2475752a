// The source process on the fake board with the real stack: what it prints
// at start and per period, and the datagrams it hands to the link layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/sys/build-options.h"
#include "examples/ipv6/rpl-print-topo/rpl-eval.h"
#include "rpl_fixture.h"

PROCESS_NAME(rpl_eval_source);

namespace {

using namespace rpltest;
using qiptest::addr;
using qiptest::get16;
using Lines = std::vector<std::string>;

struct Datagram {
  qip_ipaddr_t to;
  uint16_t from_port, to_port;
  std::string payload;
};

class Source : public RplTest {
 protected:
  // A router at fe80::2 takes every datagram, as a parent would.
  void SetUp() override {
    RplTest::SetUp();
    const qip_ipaddr_t router = qiptest::lladdr_ip(2);
    const qip_lladdr_t ll = qiptest::qll(2);
    qip_ds6_nbr_add(&router, &ll, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr);
    qip_ds6_defrt_add(&router, 0);
  }
  Lines start() {
    return printed([] {
      process_start(&rpl_eval_source, nullptr);
      while(process_run() > 0) {
      }
    });
  }
  std::vector<Datagram> datagrams() {
    std::vector<Datagram> out;
    for(const Sent &s : take()) {
      uint8_t proto = 0;
      const size_t off = qiptest::upper_offset(s.bytes, &proto);
      if(proto != QIP_PROTO_UDP) {
        continue;
      }
      const size_t len = get16(s.bytes, off + 4);
      EXPECT_EQ(off + len, s.bytes.size());
      out.push_back({qiptest::dst_of(s.bytes), get16(s.bytes, off), get16(s.bytes, off + 2),
                     std::string(s.bytes.begin() + static_cast<long>(off) + 8, s.bytes.end())});
    }
    return out;
  }
  static size_t count(const Lines &lines, const std::string &prefix) {
    size_t n = 0;
    for(const std::string &l : lines) {
      n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }
};

TEST_F(Source, StartsWithItsAddressesAndTables) {
  const Lines current = {"ADDR;fd00::1",         "ADDR;fe80::1", "RPL print process started nbr:8 routes:20",
                         "RPL_CONF_STATS is 1", "ADDR;fd00::1", "ADDR;fe80::1"};
  const Lines legacy = {"ADDR,", "ADDR,", "RPL print process started nbr:10 routes:10",
                        "RPL_CONF_STATS is 1"};
  EXPECT_EQ(start(), eval_legacy_log ? legacy : current);
}

TEST_F(Source, SendsOneDatagramAndOneReportPerPeriod) {
  start();
  take();
  // Up to the last tick of the 42nd period: its back-off (at most a period
  // less a tick) is over, the next period has not begun.
  const unsigned periods = 42;
  const clock_time_t ticks = (periods + 1) * EVAL_PERIOD - 1;
  const Lines lines = printed([&] { advance(ticks / double(CLOCK_SECOND)); });

  const std::vector<Datagram> sent = datagrams();
  ASSERT_EQ(sent.size(), periods);
  EXPECT_EQ(count(lines, eval_legacy_log ? "ROUTE,default," : "DEFAULT;"), periods);
  EXPECT_EQ(count(lines, eval_legacy_log ? "DATA,send," : "DATA;send;"), periods);

  const qip_ipaddr_t server = addr("fd00::ff:fe00:1");
  for(size_t i = 0; i < sent.size(); i++) {
    const Datagram &d = sent[i];
    EXPECT_TRUE(qip_ipaddr_cmp(&d.to, &server));
    EXPECT_EQ(d.from_port, SOURCE_UDP_PORT);
    EXPECT_EQ(d.to_port, SINK_UDP_PORT);
    // The sequence number's text, no terminating NUL; "Hello" in legacy builds.
    EXPECT_EQ(d.payload, eval_legacy_log ? "Hello" : std::to_string(i + 1)) << "datagram " << i;
  }
  const std::string first = eval_legacy_log ? "DATA,send,1,1'" : "DATA;send;fd00::ff:fe00:1;1";
  EXPECT_NE(std::find(lines.begin(), lines.end(), first), lines.end());
}

TEST_F(Source, WithoutAFreeUdpConnectionItNeitherSendsNorReports) {
  for(int i = 0; i < QIP_UDP_CONNS; i++) {
    ASSERT_NE(udp_new(nullptr, 0, nullptr), nullptr);
  }
  start();
  const Lines lines = printed([this] { advance(12); });
  EXPECT_EQ(count(lines, eval_legacy_log ? "ROUTE," : "DEFAULT;"), 0u);
  EXPECT_EQ(count(lines, "DATA"), 0u);
  EXPECT_TRUE(datagrams().empty());
}

}  // namespace

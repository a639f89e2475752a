// The sink process on the fake board with the real stack: the DAG it roots,
// what it prints at start, and the records of the datagrams it receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/sys/build-options.h"
#include "examples/ipv6/rpl-print-topo/rpl-eval.h"
#include "rpl_fixture.h"

PROCESS_NAME(rpl_eval_sink);

namespace {

using namespace rpltest;
using qiptest::addr;
using Lines = std::vector<std::string>;

const qip_ipaddr_t kServer = addr("fd00::ff:fe00:1");

class Sink : public RplTest {
 protected:
  Lines start() {
    return printed([] {
      process_start(&rpl_eval_sink, nullptr);
      while(process_run() > 0) {
      }
    });
  }
  // A datagram from fd00::2 to the server address, from port sport to 5678.
  Lines receive_datagram(const Bytes &payload, uint16_t sport = SOURCE_UDP_PORT) {
    const Bytes pkt = qiptest::build(addr("fd00::2"), kServer, 64, {}, QIP_PROTO_UDP,
                                     qiptest::udp(sport, SINK_UDP_PORT, payload));
    return printed([&] { receive(pkt, 2); });
  }
};

TEST_F(Sink, RootsTheDagAtTheServerAddressAndPrintsItsThreeAddresses) {
  const Lines current = {"created a new RPL dag", "ADDR;fd00::ff:fe00:1", "ADDR;fd00::1",
                         "ADDR;fe80::1",          "ADDR;fd00::ff:fe00:1", "ADDR;fd00::1",
                         "ADDR;fe80::1"};
  const Lines legacy = {"ADDR,", "ADDR,", "ADDR,"};
  EXPECT_EQ(start(), eval_legacy_log ? legacy : current);

  const rpl_dag_t *dag = rpl_get_any_dag();
  ASSERT_NE(dag, nullptr);
  EXPECT_EQ(dag->instance->instance_id, EVAL_RPL_INSTANCE_ID);
  EXPECT_TRUE(qip_ipaddr_cmp(&dag->dag_id, &kServer));
  EXPECT_EQ(dag->rank, rpl_root_rank(dag->instance));
  const qip_ipaddr_t prefix = addr("fd00::");
  EXPECT_TRUE(qip_ipaddr_cmp(&dag->prefix_info.prefix, &prefix));
  EXPECT_EQ(dag->prefix_info.length, 64);
}

TEST_F(Sink, LogsEachDatagramWithItsSenderAndTextOrItsCount) {
  start();
  const Bytes seventeen = {'1', '7'};
  EXPECT_EQ(receive_datagram(seventeen),
            Lines{eval_legacy_log ? "DATA,recv,1" : "DATA;recv;fd00::2;17"});
  EXPECT_EQ(receive_datagram({'a', 'b', 0, 'c'}),
            Lines{eval_legacy_log ? "DATA,recv,2" : "DATA;recv;fd00::2;ab"});
  // Another source port does not reach the sink's socket, nor its count.
  EXPECT_EQ(receive_datagram(seventeen, 1234), Lines{});
  EXPECT_EQ(receive_datagram({'H', 'e', 'l', 'l', 'o'}),
            Lines{eval_legacy_log ? "DATA,recv,3" : "DATA;recv;fd00::2;Hello"});
}

TEST_F(Sink, ReportsItsStatusEveryPeriod) {
  start();
  const Lines lines = printed([this] { advance(10 * EVAL_PERIOD / double(CLOCK_SECOND) + 0.01); });
  size_t dags = 0;
  for(const std::string &l : lines) {
    dags += l.rfind(eval_legacy_log ? "RPL,dag,2,1,128," : "DAG;2;1;128;", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(dags, 10u);
}

}  // namespace

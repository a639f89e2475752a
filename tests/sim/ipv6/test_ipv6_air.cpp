// The IPv6 layer on the simulated air: nodes running the IPv6 test image on a
// unit-disk medium, driven through their consoles, with the whole stack from
// UDP and ICMPv6 down to the radio.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/engine.h"
#include "sim/node.h"
#include "sim/radio/medium.h"
#include "sim/radio/rf231-chip.h"
#include "sim/time.h"

namespace {

using sim::Time;

// The byte sum the test image reports for a payload of len bytes.
unsigned payload_sum(unsigned len) {
  unsigned sum = 0;
  for(unsigned i = 0; i < len; i++) {
    sum += static_cast<uint8_t>(i * 7 + 1);
  }
  return sum & 0xffff;
}

class Ipv6Air : public ::testing::Test {
 protected:
  struct Place {
    uint16_t id;
    double x;
  };

  // Boots the nodes and waits until each has brought its stack up.
  void start(const std::vector<Place> &places, const std::string &out_dir = "") {
    sim::EngineOptions options;
    options.seed = 1;
    options.radio_factory = [this](sim::Node &node) { return world_->factory()(node); };
    engine_ = std::make_unique<sim::Engine>(options);
    sim::radio::RadioConfig radio;
    radio.model = sim::radio::PathLossModel::UnitDisk;
    radio.range_m = 15.0;
    world_ = std::make_unique<sim::radio::RadioWorld>(*engine_, radio, out_dir);
    for(const auto &p : places) {
      sim::NodeConfig config;
      config.image = IPV6_TEST_IMAGE;
      config.id = p.id;
      config.position = {p.x, 0.0, 0.0};
      engine_->add_node(config);
    }
    ASSERT_TRUE(run_until(sim::from_seconds(1.2)));
    for(const auto &p : places) {
      ASSERT_NE(node(p.id).console().find("IP;ready;" + std::to_string(p.id)), std::string::npos)
          << node(p.id).console();
    }
    // Commands start once the link layer has settled after boot.
    now_ = sim::from_seconds(1.5);
  }

  void TearDown() override {
    engine_.reset();
    world_.reset();
  }

  sim::Node &node(uint16_t id) { return *engine_->find_node(id); }

  // Types a command on a node's console, 50 ms after the previous one.
  void command(uint16_t id, const std::string &text) {
    now_ += sim::from_seconds(0.05);
    engine_->schedule(now_, [this, id, text] { node(id).inject_console(text + "\n"); });
  }

  testing::AssertionResult run_for(double seconds) {
    now_ += sim::from_seconds(seconds);
    return run_until(now_);
  }

  testing::AssertionResult run_until(Time t) {
    const auto r = engine_->run_until(t);
    if(!r) {
      return testing::AssertionFailure() << r.error;
    }
    return testing::AssertionSuccess();
  }

  // The node's console lines that start with prefix.
  std::vector<std::string> lines(uint16_t id, const std::string &prefix) {
    std::vector<std::string> out;
    std::istringstream in(node(id).console());
    std::string line;
    while(std::getline(in, line)) {
      if(line.rfind(prefix, 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Two neighbours that know each other.
  void pair() {
    start({{1, 0.0}, {2, 10.0}});
    command(1, "n 2");
    command(2, "n 1");
  }

  std::unique_ptr<sim::radio::RadioWorld> world_;
  std::unique_ptr<sim::Engine> engine_;
  Time now_ = 0;
};

TEST_F(Ipv6Air, LinkLocalEchoRequestIsAnswered) {
  pair();
  command(1, "p l 2 16");
  ASSERT_TRUE(run_for(2.0));
  EXPECT_EQ(lines(2, "IP;icmp;"), std::vector<std::string>{"IP;icmp;128;0;fe80::1;64"})
      << node(2).console();
  EXPECT_EQ(lines(1, "IP;icmp;"), std::vector<std::string>{"IP;icmp;129;0;fe80::2;64"})
      << node(1).console();
}

TEST_F(Ipv6Air, UdpDatagramReachesTheSocket) {
  pair();
  command(1, "u l 2 5678 20");
  ASSERT_TRUE(run_for(2.0));
  EXPECT_EQ(lines(2, "IP;udp;"), std::vector<std::string>{"IP;udp;fe80::1;8765;20;64;" +
                                                          std::to_string(payload_sum(20))})
      << node(2).console();
}

TEST_F(Ipv6Air, LargestDatagramIsFragmentedAndReassembled) {
  pair();
  command(1, "u l 2 5678 1232");
  ASSERT_TRUE(run_for(6.0));
  EXPECT_EQ(lines(2, "IP;udp;"), std::vector<std::string>{"IP;udp;fe80::1;8765;1232;64;" +
                                                          std::to_string(payload_sum(1232))})
      << node(2).console();
}

TEST_F(Ipv6Air, DatagramToAClosedPortIsAnsweredWithDestinationUnreachable) {
  pair();
  command(1, "u l 2 9999 10");
  ASSERT_TRUE(run_for(2.0));
  EXPECT_EQ(lines(1, "IP;icmp;"), std::vector<std::string>{"IP;icmp;1;4;fe80::2;106"})
      << node(1).console();
  EXPECT_TRUE(lines(2, "IP;udp;").empty());
}

TEST_F(Ipv6Air, NeighborSolicitationIsAnswered) {
  start({{1, 0.0}, {2, 10.0}});
  // Node 2 does not know node 1: the solicitation's address option teaches it.
  command(1, "s 2");
  ASSERT_TRUE(run_for(2.0));
  EXPECT_EQ(lines(2, "IP;icmp;"), std::vector<std::string>{"IP;icmp;135;0;fe80::1;80"})
      << node(2).console();
  EXPECT_EQ(lines(1, "IP;icmp;"), std::vector<std::string>{"IP;icmp;136;0;fe80::2;80"})
      << node(1).console();
}

TEST_F(Ipv6Air, MiddleNodeForwardsAlongItsRouteAndDecrementsTheHopLimit) {
  // 1 and 3 cannot hear each other.
  start({{1, 0.0}, {2, 10.0}, {3, 20.0}});
  for(const char *c : {"g", "n 2", "d 2"}) {
    command(1, c);
    command(3, c);
  }
  for(const char *c : {"g", "n 1", "n 3", "r 1 1", "r 3 3"}) {
    command(2, c);
  }
  command(1, "u g 3 5678 30");
  ASSERT_TRUE(run_for(3.0));
  EXPECT_EQ(lines(3, "IP;udp;"), std::vector<std::string>{"IP;udp;fd00::1;8765;30;63;" +
                                                          std::to_string(payload_sum(30))})
      << node(3).console() << node(2).console();
}

}  // namespace

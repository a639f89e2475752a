// The IPv6 layer on the simulated air: nodes running the IPv6 test image on a
// unit-disk medium, driven through their consoles, with the whole stack from
// UDP and ICMPv6 down to the radio.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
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
    // Scripts are typed once the link layer has settled after boot.
    now_ = sim::from_seconds(1.5);
  }

  void TearDown() override {
    engine_.reset();
    world_.reset();
  }

  sim::Node &node(uint16_t id) { return *engine_->find_node(id); }

  // Types a script of commands on a node's console at once; the image runs
  // them in order. Typing everything before the traffic starts keeps the
  // console out of the way of the radio.
  void script(uint16_t id, const std::vector<std::string> &commands) {
    std::string text;
    for(const auto &c : commands) {
      text += c + "\n";
    }
    engine_->schedule(now_, [this, id, text] { node(id).inject_console(text); });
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

  // Two neighbours that know each other; node 1 then runs its commands.
  void pair(const std::vector<std::string> &node1) {
    start({{1, 0.0}, {2, 10.0}});
    std::vector<std::string> commands{"n 2", "w 20"};
    commands.insert(commands.end(), node1.begin(), node1.end());
    script(1, commands);
    script(2, {"n 1"});
  }

  // Three nodes in a line, 1 and 3 out of each other's range, with global
  // addresses and routes through 2; node 1 then runs its commands.
  void line(const std::vector<std::string> &node1, const std::string &out_dir = "") {
    start({{1, 0.0}, {2, 10.0}, {3, 20.0}}, out_dir);
    std::vector<std::string> commands{"g", "n 2", "d 2", "w 20"};
    commands.insert(commands.end(), node1.begin(), node1.end());
    script(1, commands);
    script(2, {"g", "n 1", "n 3", "r 1 1", "r 3 3"});
    script(3, {"g", "n 2", "d 2"});
  }

  std::unique_ptr<sim::radio::RadioWorld> world_;
  std::unique_ptr<sim::Engine> engine_;
  Time now_ = 0;
};

TEST_F(Ipv6Air, LinkLocalEchoRequestIsAnswered) {
  pair({"p l 2 16"});
  ASSERT_TRUE(run_for(2.0));
  EXPECT_EQ(lines(2, "IP;icmp;"), std::vector<std::string>{"IP;icmp;128;0;fe80::1;64"})
      << node(2).console();
  EXPECT_EQ(lines(1, "IP;icmp;"), std::vector<std::string>{"IP;icmp;129;0;fe80::2;64"})
      << node(1).console();
}

TEST_F(Ipv6Air, UdpDatagramReachesTheSocket) {
  pair({"u l 2 5678 20"});
  ASSERT_TRUE(run_for(2.0));
  EXPECT_EQ(lines(2, "IP;udp;"), std::vector<std::string>{"IP;udp;fe80::1;8765;20;64;" +
                                                          std::to_string(payload_sum(20))})
      << node(2).console();
}

TEST_F(Ipv6Air, LargestDatagramIsFragmentedAndReassembled) {
  pair({"u l 2 5678 1232"});
  ASSERT_TRUE(run_for(6.0));
  EXPECT_EQ(lines(2, "IP;udp;"), std::vector<std::string>{"IP;udp;fe80::1;8765;1232;64;" +
                                                          std::to_string(payload_sum(1232))})
      << node(2).console();
}

TEST_F(Ipv6Air, DatagramToAClosedPortIsAnsweredWithDestinationUnreachable) {
  pair({"u l 2 9999 10"});
  ASSERT_TRUE(run_for(2.0));
  EXPECT_EQ(lines(1, "IP;icmp;"), std::vector<std::string>{"IP;icmp;1;4;fe80::2;106"})
      << node(1).console();
  EXPECT_TRUE(lines(2, "IP;udp;").empty());
}

TEST_F(Ipv6Air, NeighborSolicitationIsAnswered) {
  start({{1, 0.0}, {2, 10.0}});
  // Node 2 does not know node 1: the solicitation's address option teaches it.
  script(1, {"w 20", "s 2"});
  ASSERT_TRUE(run_for(2.0));
  EXPECT_EQ(lines(2, "IP;icmp;"), std::vector<std::string>{"IP;icmp;135;0;fe80::1;80"})
      << node(2).console();
  EXPECT_EQ(lines(1, "IP;icmp;"), std::vector<std::string>{"IP;icmp;136;0;fe80::2;80"})
      << node(1).console();
}

TEST_F(Ipv6Air, MiddleNodeForwardsAlongItsRouteAndDecrementsTheHopLimit) {
  line({"u g 3 5678 30"});
  ASSERT_TRUE(run_for(3.0));
  EXPECT_EQ(lines(3, "IP;udp;"), std::vector<std::string>{"IP;udp;fd00::1;8765;30;63;" +
                                                          std::to_string(payload_sum(30))})
      << node(3).console() << node(2).console();
}

}  // namespace

namespace {

using test_support::command_output;

TEST_F(Ipv6Air, CapturedFramesDecodeAsSixlowpanIpv6IcmpAndUdp) {
  if(command_output("command -v tshark").empty()) {
    GTEST_SKIP() << "tshark is not installed";
  }
  const std::string dir = std::string(TSHARK_OUT_DIR) + "/capture";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  line({"p l 2 16", "w 50", "u l 2 5678 20", "w 50", "u l 2 5678 300", "w 300", "s 2",
        "w 100", "u g 3 5678 30"},
       dir);
  ASSERT_TRUE(run_for(8.0));
  world_->finish();
  ASSERT_EQ(lines(2, "IP;udp;").size(), 2u) << node(1).console() << node(2).console();
  ASSERT_EQ(lines(3, "IP;udp;").size(), 1u) << node(3).console();
  // One line per frame: frame type; 6LoWPAN dispatch; IPv6 source,
  // destination, hop limit; ICMPv6 type and checksum status; UDP length and
  // checksum status (1: good); expert notes (malformed packets and the like).
  const std::string decoded = command_output(
      "tshark -r " + dir + "/radio.pcap -o 6lowpan.context0:fd00::/64 -o udp.check_checksum:TRUE"
      " -T fields -E separator=';' -e wpan.frame_type -e 6lowpan.pattern -e ipv6.src"
      " -e ipv6.dst -e ipv6.hlim -e icmpv6.type -e icmpv6.checksum.status -e udp.length"
      " -e udp.checksum.status -e _ws.expert 2>/dev/null");
  std::set<std::string> packets;
  std::istringstream in(decoded);
  std::string frame;
  int data_frames = 0;
  while(std::getline(in, frame)) {
    std::vector<std::string> f;
    std::istringstream fields(frame);
    std::string field;
    while(std::getline(fields, field, ';')) {
      f.push_back(field);
    }
    f.resize(10);
    EXPECT_EQ(f[9], "") << frame;  // no expert notes
    if(f[0] != "0x0001") {
      continue;  // acknowledgements
    }
    data_frames++;
    // IPHC, or a fragment header in front of it.
    EXPECT_TRUE(f[1] == "0x03" || f[1] == "0x18,0x03" || f[1] == "0x1c") << frame;
    if(f[2].empty()) {
      continue;  // a fragment that does not complete its datagram
    }
    EXPECT_TRUE(f[6] == "1" || f[8] == "1") << "checksum not good: " << frame;
    packets.insert(f[2] + ">" + f[3] + ";" + f[4] + ";" + f[5] + f[7]);
  }
  EXPECT_GT(data_frames, 0) << decoded;
  const std::set<std::string> expected{
      "fe80::1>fe80::2;64;128",  // echo request
      "fe80::2>fe80::1;64;129",  // echo reply
      "fe80::1>fe80::2;64;28",   // UDP, 20 bytes of data
      "fe80::1>fe80::2;64;308",  // UDP, 300 bytes of data, reassembled from fragments
      "fd00::1>fd00::3;64;38",   // UDP to node 3, first hop
      "fd00::1>fd00::3;63;38",   // and forwarded by node 2
      "fe80::1>ff02::1:ff00:2;255;135",  // neighbour solicitation
      "fe80::2>fe80::1;255;136",         // and its answer
  };
  EXPECT_EQ(packets, expected) << decoded;
}

}  // namespace

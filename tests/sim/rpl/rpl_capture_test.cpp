// The RPL messages on the air, decoded by tshark from a run's radio.pcap on
// the line (baseline and legacy): DIS, DIO with its configuration and prefix
// options, DAO with target and transit, DAO-ACK, and the hop-by-hop RPL
// option of datagrams; the decoded values agree with what the nodes hold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "rpl_air.h"
#include "support/command.h"

namespace {

using rplair::Network;
using rplair::State;
using test_support::command_output;

// One frame as tshark decodes it; fields in the order of kFields.
const char *const kFields[] = {
    "wpan.src64", "wpan.seq_no", "wpan.fcs_ok", "frame.protocols", "ipv6.src", "ipv6.dst",
    "icmpv6.type", "icmpv6.code", "icmpv6.checksum.status",
    // DIO
    "icmpv6.rpl.dio.instance", "icmpv6.rpl.dio.version", "icmpv6.rpl.dio.rank",
    "icmpv6.rpl.dio.dtsn", "icmpv6.rpl.dio.dagid", "icmpv6.rpl.dio.flag.mop",
    "icmpv6.rpl.dio.flag.g", "icmpv6.rpl.opt.config.interval_double",
    "icmpv6.rpl.opt.config.interval_min", "icmpv6.rpl.opt.config.redundancy",
    "icmpv6.rpl.opt.config.max_rank_inc", "icmpv6.rpl.opt.config.min_hop_rank_inc",
    "icmpv6.rpl.opt.config.ocp", "icmpv6.rpl.opt.config.def_lifetime",
    "icmpv6.rpl.opt.config.lifetime_unit", "icmpv6.rpl.opt.prefix",
    "icmpv6.rpl.opt.prefix.length", "icmpv6.rpl.opt.prefix.flag",
    // DAO and DAO-ACK
    "icmpv6.rpl.dao.instance", "icmpv6.rpl.dao.sequence", "icmpv6.rpl.dao.dodagid",
    "icmpv6.rpl.dao.flag.d", "icmpv6.rpl.opt.target.prefix", "icmpv6.rpl.opt.target.prefix_length",
    "icmpv6.rpl.opt.transit.pathlifetime", "icmpv6.rpl.daoack.instance",
    "icmpv6.rpl.daoack.sequence", "icmpv6.rpl.daoack.status",
    // The hop-by-hop RPL option, and the datagram under it
    "ipv6.opt.rpl.instance_id", "ipv6.opt.rpl.sender_rank", "ipv6.opt.rpl.flag.o",
    "ipv6.opt.rpl.flag.r", "ipv6.opt.rpl.flag.f", "udp.dstport", "udp.checksum.status"};

using Frame = std::map<std::string, std::string>;

std::vector<Frame> decode(const std::string &pcap) {
  std::string cmd = "tshark -r " + pcap +
                    " -o 6lowpan.context0:fd00::/64 -o udp.check_checksum:TRUE"
                    " -T fields -E separator='|' -E occurrence=f";
  for(const char *f : kFields) {
    cmd += std::string(" -e ") + f;
  }
  const std::string out = command_output(cmd + " 2>/dev/null");
  std::vector<Frame> frames;
  std::istringstream in(out);
  std::string line;
  while(std::getline(in, line)) {
    Frame f;
    std::istringstream fields(line);
    std::string v;
    for(const char *name : kFields) {
      if(!std::getline(fields, v, '|')) {
        v.clear();
      }
      f[name] = v;
    }
    frames.push_back(f);
  }
  return frames;
}

// The board id in the last two bytes of a link address aa:bb:...:yy:zz.
unsigned node_of(const std::string &src64) {
  const size_t last = src64.rfind(':');
  return static_cast<unsigned>(std::stoul(src64.substr(last - 2, 2), nullptr, 16) << 8 |
                               std::stoul(src64.substr(last + 1), nullptr, 16));
}

unsigned num(const std::string &s) { return static_cast<unsigned>(std::stoul(s, nullptr, 0)); }

class RplCapture : public ::testing::TestWithParam<const char *> {};

TEST_P(RplCapture, TsharkDecodesEveryRplMessageAndTheValuesAgreeWithTheNodes) {
  if(command_output("command -v tshark").empty()) {
    GTEST_SKIP() << "tshark is not installed";
  }
  const bool legacy = std::string(GetParam()).find("legacy") != std::string::npos;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("rpl-capture-" + std::string(legacy ? "legacy" : "baseline") + "-" +
                    std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::map<uint16_t, State> states, before_down, before_up;
  {
    Network run(GetParam(), dir.string());
    run.start();
    ASSERT_TRUE(run.run_until(60));
    // Datagrams down to node 7 and back, each node showing its state as the
    // first of each leaves; then a DAO-ACK and the state again.
    run.command(1, "listen 5678");
    run.command(7, "listen 5678");
    ASSERT_TRUE(run.run_until(run.now() + 0.5));
    run.command(1, "udp 7 5678 20");
    before_down = run.states(run.ids());
    ASSERT_TRUE(run.run_until(run.now() + 2));
    run.command(7, "udp 1 5678 20");
    before_up = run.states(run.ids());
    ASSERT_TRUE(run.run_until(run.now() + 2));
    // Legacy links lose some: a few more.
    for(int i = 0; i < 4; i++) {
      run.command(1, "udp 7 5678 20");
      ASSERT_TRUE(run.run_until(run.now() + 2));
      run.command(7, "udp 1 5678 20");
      ASSERT_TRUE(run.run_until(run.now() + 2));
    }
    run.command(2, "daoack 1 5");
    ASSERT_TRUE(run.run_until(run.now() + 1));
    states = run.states(run.ids());
    ASSERT_FALSE(run.lines(7, "UDP;recv;").empty()) << run.console(7);
    ASSERT_FALSE(run.lines(1, "UDP;recv;").empty()) << run.console(1);
    run.finish();
  }
  const auto frames = decode((dir / "radio.pcap").string());
  ASSERT_FALSE(frames.empty());

  // Each frame once: the MAC repeats a frame with the same sequence number.
  std::set<std::pair<std::string, std::string>> seen;
  std::map<unsigned, Frame> last_dio;  // by sender
  std::map<std::pair<unsigned, std::string>, Frame> last_dao;  // by sender and target
  std::map<std::pair<unsigned, std::string>, std::set<unsigned>> dao_seqs;
  std::set<unsigned> root_dtsns;
  int dis = 0, dio = 0, dao = 0, daoack = 0, down = 0, up = 0;
  std::set<std::pair<bool, unsigned>> first_hop;  // (down, sender) of the first datagram's hops
  for(const Frame &f : frames) {
    SCOPED_TRACE(f.at("frame.protocols") + " from " + f.at("wpan.src64"));
    EXPECT_EQ(f.at("frame.protocols").find("malformed"), std::string::npos);
    EXPECT_EQ(f.at("wpan.fcs_ok"), "1");
    if(f.at("wpan.src64").empty() || !seen.insert({f.at("wpan.src64"), f.at("wpan.seq_no")}).second) {
      continue;  // acknowledgement or repeated copy
    }
    const unsigned from = node_of(f.at("wpan.src64"));
    if(f.at("icmpv6.type") == "155") {
      EXPECT_EQ(f.at("icmpv6.checksum.status"), "1") << "ICMPv6 checksum";
      const unsigned code = num(f.at("icmpv6.code"));
      if(code == 0) {
        dis++;
      } else if(code == 1) {
        dio++;
        EXPECT_EQ(f.at("icmpv6.rpl.dio.instance"), "30");
        EXPECT_EQ(f.at("icmpv6.rpl.dio.dagid"), "fd00::1");
        EXPECT_EQ(num(f.at("icmpv6.rpl.dio.flag.mop")), 2u);
        EXPECT_EQ(num(f.at("icmpv6.rpl.dio.flag.g")), 0u);
        // The configuration every node took from the root.
        EXPECT_EQ(f.at("icmpv6.rpl.opt.config.interval_double"), "8");
        EXPECT_EQ(f.at("icmpv6.rpl.opt.config.interval_min"), "12");
        EXPECT_EQ(f.at("icmpv6.rpl.opt.config.redundancy"), "10");
        EXPECT_EQ(f.at("icmpv6.rpl.opt.config.max_rank_inc"), "896");
        EXPECT_EQ(f.at("icmpv6.rpl.opt.config.min_hop_rank_inc"), "128");
        EXPECT_EQ(f.at("icmpv6.rpl.opt.config.ocp"), "1");
        EXPECT_EQ(f.at("icmpv6.rpl.opt.config.def_lifetime"), "30");
        EXPECT_EQ(f.at("icmpv6.rpl.opt.config.lifetime_unit"), "60");
        EXPECT_EQ(f.at("icmpv6.rpl.opt.prefix"), "fd00::");
        EXPECT_EQ(f.at("icmpv6.rpl.opt.prefix.length"), "64");
        EXPECT_EQ(num(f.at("icmpv6.rpl.opt.prefix.flag")) & 0x40, 0x40u) << "autonomous";
        if(from == 1) {
          EXPECT_EQ(f.at("icmpv6.rpl.dio.rank"), "128");
        }
        if(f.at("ipv6.dst") == "ff02::1a") {
          last_dio[from] = f;
        }
        if(from == 1) {
          root_dtsns.insert(num(f.at("icmpv6.rpl.dio.dtsn")));
        }
      } else if(code == 2) {
        dao++;
        EXPECT_EQ(f.at("icmpv6.rpl.dao.instance"), "30");
        EXPECT_EQ(f.at("icmpv6.rpl.dao.dodagid"), "fd00::1");
        EXPECT_EQ(num(f.at("icmpv6.rpl.dao.flag.d")), 1u);
        EXPECT_EQ(f.at("icmpv6.rpl.opt.target.prefix_length"), "128");
        const std::string lifetime = f.at("icmpv6.rpl.opt.transit.pathlifetime");
        EXPECT_TRUE(lifetime == "30" || lifetime == "0") << lifetime;
        last_dao[{from, f.at("icmpv6.rpl.opt.target.prefix")}] = f;
        dao_seqs[{from, f.at("icmpv6.rpl.opt.target.prefix")}].insert(
            num(f.at("icmpv6.rpl.dao.sequence")));
      } else if(code == 3) {
        daoack++;
        EXPECT_EQ(from, 2u);
        EXPECT_EQ(f.at("icmpv6.rpl.daoack.instance"), "30");
        EXPECT_EQ(f.at("icmpv6.rpl.daoack.sequence"), "5");
        EXPECT_EQ(f.at("icmpv6.rpl.daoack.status"), "0");
      }
    }
    if(f.at("udp.dstport") == "5678") {
      EXPECT_EQ(f.at("udp.checksum.status"), "1") << "UDP checksum";
      ASSERT_FALSE(f.at("ipv6.opt.rpl.instance_id").empty()) << "every hop carries the RPL option";
      EXPECT_EQ(num(f.at("ipv6.opt.rpl.instance_id")), 30u);
      EXPECT_EQ(num(f.at("ipv6.opt.rpl.flag.r")), 0u);
      EXPECT_EQ(num(f.at("ipv6.opt.rpl.flag.f")), 0u);
      // The direction is that of the datagram; each hop writes its own rank
      // (the first datagram each way: later ones follow the ETX it taught).
      const bool going_down = f.at("ipv6.dst") == "fd00::7";
      EXPECT_EQ(num(f.at("ipv6.opt.rpl.flag.o")), going_down ? 1u : 0u);
      (going_down ? down : up)++;
      if(first_hop.insert({going_down, from}).second) {
        const auto &held = going_down ? before_down : before_up;
        EXPECT_EQ(num(f.at("ipv6.opt.rpl.sender_rank")), held.at(static_cast<uint16_t>(from)).rank)
            << "hop " << from;
      }
    }
  }
  EXPECT_GT(dis, 0);
  EXPECT_GT(dio, 0);
  EXPECT_GT(dao, 0);
  EXPECT_EQ(daoack, 1);
  EXPECT_GT(down, 0);
  EXPECT_GT(up, 0);

  // The root's last multicast DIO carried the DTSN before its last increment;
  // its children hold what it carried (on the lossy legacy links: what one of
  // its DIOs carried).
  ASSERT_TRUE(last_dio.count(1));
  const unsigned root_dtsn = num(last_dio[1].at("icmpv6.rpl.dio.dtsn"));
  EXPECT_EQ((root_dtsn + 1) & 0xff, states.at(1).dtsn);
  for(const auto &[id, s] : states) {
    SCOPED_TRACE("node " + std::to_string(id));
    EXPECT_EQ(num(last_dio.at(id).at("icmpv6.rpl.dio.version")), s.version);
    if(s.parents.count(1)) {
      if(legacy) {
        EXPECT_TRUE(root_dtsns.count(s.parents.at(1).dtsn)) << s.parents.at(1).dtsn;
      } else {
        EXPECT_EQ(s.parents.at(1).dtsn, root_dtsn);
      }
      EXPECT_EQ(s.parents.at(1).rank, 128u);
    }
    // A route passed up: received with one sequence number, sent on with another.
    for(const auto &r : s.routes) {
      if(id == 1) {
        continue;  // the root passes nothing on
      }
      const auto out = last_dao.find({id, r.dest});
      ASSERT_NE(out, last_dao.end()) << "DAO for " << r.dest << " sent on";
      EXPECT_EQ(num(out->second.at("icmpv6.rpl.dao.sequence")), r.seq_out) << r.dest;
      // Received: the last one its child sent (or, on lossy links, one of them).
      const auto in = last_dao.find({r.nexthop, r.dest});
      ASSERT_NE(in, last_dao.end()) << "DAO for " << r.dest << " received";
      if(legacy) {
        const std::pair<unsigned, std::string> key{r.nexthop, r.dest};
        EXPECT_TRUE(dao_seqs[key].count(r.seq_in)) << r.dest;
      } else {
        EXPECT_EQ(num(in->second.at("icmpv6.rpl.dao.sequence")), r.seq_in) << r.dest;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Configurations, RplCapture,
                         ::testing::Values("rpl-line.toml", "rpl-line-legacy.toml"),
                         [](const auto &info) {
                           return std::string(info.param).find("legacy") != std::string::npos
                                      ? std::string("legacy")
                                      : std::string("baseline");
                         });

}  // namespace

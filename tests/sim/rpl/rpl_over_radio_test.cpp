// RPL over the simulated radio: the RPL test image on a line of 7 and a 5 x 5
// grid (scenarios/rpl-*.toml), in the baseline and the legacy configuration.
// Joining, ranks, downward routes and datagrams across the DAG, a parent
// switched off, a root repair, DIS without any DAG, and trickle.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "rpl_air.h"

namespace {

using rplair::Network;
using rplair::State;

struct Config {
  const char *name;
  const char *line;
  const char *grid;
  // Virtual seconds after which the layouts have settled.
  double line_settled;
  double grid_settled;
  unsigned routes;  // route table size
  // The line is a chain of neighbours, and the grid's farthest routed node
  // at least this many hops away: legacy frames reach much farther.
  bool chain;
  unsigned far_hops;
};

const Config kBaseline{"baseline", "rpl-line.toml", "rpl-grid.toml", 60, 90, 20, true, 4};
const Config kLegacy{"legacy", "rpl-line-legacy.toml", "rpl-grid-legacy.toml", 60, 90, 10,
                     false, 2};

std::string global(unsigned id) {
  char s[32];
  std::snprintf(s, sizeof s, "fd00::%x", id);
  return s;
}

void PrintTo(const Config &c, std::ostream *os) { *os << c.name; }

class RplOverRadio : public ::testing::TestWithParam<Config> {
 protected:
  const Config &config() const { return GetParam(); }

  // Every node but the root is in the DAG with a global address from the
  // prefix, a preferred parent of lower rank that is also its default
  // router, and a rank as MRHOF gives it through that parent.
  static void expect_joined(Network &run, const std::map<uint16_t, State> &states) {
    for(const auto &[id, s] : states) {
      SCOPED_TRACE("node " + std::to_string(id));
      ASSERT_TRUE(s.joined) << run.console(id);
      EXPECT_EQ(s.instance, 30u);
      EXPECT_EQ(s.dag_id, "fd00::1");
      EXPECT_EQ(s.prefix, "fd00::");
      EXPECT_EQ(s.prefix_len, 64u);
      const auto address = run.lines(id, "RPL;address;");
      ASSERT_EQ(address.size(), 1u);
      EXPECT_EQ(address[0].text, global(id));
      for(const auto &[pid, p] : s.parents) {
        // MRHOF: the advertised rank plus the link's ETX, at least one hop more.
        EXPECT_EQ(p.rank_via,
                  std::min(65535u, std::max(p.rank + p.metric, p.rank + s.min_hoprankinc)))
            << pid;
      }
      if(id == 1) {
        EXPECT_EQ(s.rank, 128u);
        EXPECT_EQ(s.preferred, 0u);
        continue;
      }
      ASSERT_NE(s.preferred, 0u);
      const State::Parent &p = s.parents.at(s.preferred);
      EXPECT_LT(p.rank, s.rank);
      // The rank follows the link estimate at the next recalculation (once a
      // second): it may be one ETX update behind the estimate shown.
      EXPECT_NEAR(s.rank, p.rank_via, 64.0);
      EXPECT_EQ(s.default_router, s.preferred);
      EXPECT_LE(p.metric, 1024u);
    }
  }

  // The root's routes: one per node it holds, each through a neighbour of the
  // root towards it (the first hop on that node's chain of preferred parents).
  static std::set<unsigned> expect_root_routes(const std::map<uint16_t, State> &states) {
    std::set<unsigned> reached;
    for(const auto &r : states.at(1).routes) {
      EXPECT_EQ(r.len, 128u);
      const unsigned dest = static_cast<unsigned>(std::stoul(r.dest.substr(6), nullptr, 16));
      unsigned first = dest;
      while(states.count(static_cast<uint16_t>(first)) &&
            states.at(static_cast<uint16_t>(first)).preferred != 1 && first != 0) {
        first = states.at(static_cast<uint16_t>(first)).preferred;
      }
      EXPECT_EQ(r.nexthop, first) << r.dest;
      EXPECT_GT(r.lifetime, 0u);
      reached.insert(dest);
    }
    return reached;
  }

  // Datagrams from the root to `far` and back; each hop passes them on with
  // the hop limit one lower. Legacy links lose some: up to 10 tries each way.
  static void exchange(Network &run, uint16_t far, unsigned hops) {
    run.command(1, "listen 5678");
    run.command(far, "listen 5678");
    ASSERT_TRUE(run.run_until(run.now() + 0.5));
    const std::string hop_limit = std::to_string(64 - (hops - 1));
    const struct {
      uint16_t from, to;
    } ways[] = {{1, far}, {far, 1}};
    for(const auto &w : ways) {
      SCOPED_TRACE("from " + std::to_string(w.from) + " to " + std::to_string(w.to));
      for(int tries = 0; tries < 10 && run.lines(w.to, "UDP;recv;").empty(); tries++) {
        run.command(w.from, "udp " + std::to_string(w.to) + " 5678 20");
        ASSERT_TRUE(run.run_until(run.now() + 3));
      }
      const auto got = run.lines(w.to, "UDP;recv;");
      ASSERT_FALSE(got.empty()) << run.console(w.to);
      for(const auto &l : got) {
        EXPECT_EQ(l.text, std::to_string(w.from) + ";8765;5678;20;" + hop_limit + ";ok");
      }
    }
  }
};

TEST_P(RplOverRadio, TheLineFormsADagWithRoutesToEveryNodeAndCarriesDatagramsBothWays) {
  Network run(config().line);
  run.start();
  ASSERT_TRUE(run.run_until(config().line_settled));
  const auto states = run.states(run.ids());
  expect_joined(run, states);
  if(config().chain) {
    for(uint16_t id = 2; id <= 7; id++) {
      EXPECT_EQ(states.at(id).preferred, id - 1u) << "the line's only way to the root";
    }
  }
  EXPECT_EQ(expect_root_routes(states), (std::set<unsigned>{2, 3, 4, 5, 6, 7}));
  exchange(run, 7, rplair::hops(states, 7));
}

TEST_P(RplOverRadio, TheGridFormsADagAndTheRootFillsItsRouteTable) {
  Network run(config().grid);
  run.start();
  ASSERT_TRUE(run.run_until(config().grid_settled));
  const auto states = run.states(run.ids());
  expect_joined(run, states);
  const std::set<unsigned> reached = expect_root_routes(states);
  // 24 nodes below the root: as many routes as the table holds.
  EXPECT_EQ(reached.size(), std::min(24u, config().routes));
  // The farthest node the root has a route to.
  uint16_t far = 0;
  unsigned far_hops = 0;
  for(unsigned id : reached) {
    const unsigned h = rplair::hops(states, static_cast<uint16_t>(id));
    if(h > far_hops) {
      far = static_cast<uint16_t>(id);
      far_hops = h;
    }
  }
  ASSERT_GE(far_hops, config().far_hops);
  exchange(run, far, far_hops);
}

TEST_P(RplOverRadio, ANodeWhosePreferredParentIsSwitchedOffTakesAnother) {
  Network run(config().grid);
  run.start();
  ASSERT_TRUE(run.run_until(config().grid_settled));
  // The farthest node and its preferred parent, which goes.
  const auto states = run.states(run.ids());
  const uint16_t node = rplair::farthest(states).first;
  ASSERT_GE(rplair::hops(states, node), 2u);
  const auto gone = static_cast<uint16_t>(states.at(node).preferred);
  run.command(1, "listen 5678");
  ASSERT_TRUE(run.run_until(run.now() + 1));
  const double off_at = run.now();
  run.power_off(gone);
  // The node sends towards the root every second, as the sources do: the
  // failures raise the link's ETX until another parent is clearly better.
  for(int i = 0; i < 30; i++) {
    run.command(node, "udp 1 5678 10");
    ASSERT_TRUE(run.run_until(run.now() + 1));
  }
  const auto changes = run.lines(node, "RPL;preferred;");
  const auto moved = std::find_if(changes.begin(), changes.end(), [&](const auto &l) {
    return l.at > off_at && l.text.rfind(std::to_string(gone) + ";", 0) != 0 &&
           l.text.rfind("0;", 0) != 0;
  });
  ASSERT_NE(moved, changes.end()) << "node " << node << " lost " << gone << "\n"
                                  << run.console(node);
  EXPECT_LT(moved->at - off_at, 15.0);
  // Datagrams sent after the switch arrive.
  int late = 0;
  for(const auto &l : run.lines(1, "UDP;recv;" + std::to_string(node) + ";")) {
    late += l.at > moved->at + 2 ? 1 : 0;
  }
  EXPECT_GE(late, 5);
  const State after = run.states({node}).at(node);
  EXPECT_NE(after.preferred, gone);
  EXPECT_NE(after.preferred, 0u);
  EXPECT_EQ(after.default_router, after.preferred);
}

TEST_P(RplOverRadio, AfterARootRepairEveryNodeFollowsTheNewVersion) {
  Network run(config().line);
  run.start();
  ASSERT_TRUE(run.run_until(config().line_settled));
  const double repaired = run.now();
  run.command(1, "repair");
  ASSERT_TRUE(run.run_until(repaired + (config().line_settled - 2)));
  for(uint16_t id = 1; id <= 7; id++) {
    const auto versions = run.lines(id, "RPL;version;");
    ASSERT_FALSE(versions.empty()) << "node " << id << "\n" << run.console(id);
    EXPECT_EQ(versions.back().text, "241") << id;
  }
  const auto states = run.states(run.ids());
  expect_joined(run, states);
  for(const auto &[id, s] : states) {
    EXPECT_EQ(s.version, 241u) << id;
    if(id != 1) {
      EXPECT_GE(s.stats.at(1), 1u) << "global repairs of node " << id;
    }
  }
  EXPECT_EQ(states.at(1).stats.at(8), 1u) << "root repairs";
}

TEST_P(RplOverRadio, WithoutADagEveryNodeSendsADisAtItsTimes) {
  Network run(config().line);
  run.scenario().actions.clear();  // no root
  run.start();
  ASSERT_TRUE(run.run_until(200));
  // The DIS of each node: broadcast frames (the MAC repeats each one with the
  // same sequence number), nothing else being sent without a DAG.
  std::map<uint16_t, std::vector<double>> dis;
  std::set<std::pair<uint16_t, uint8_t>> seen;
  for(const auto &f : run.air()) {
    if(f.broadcast && seen.insert({f.sender, f.seq}).second) {
      dis[f.sender].push_back(f.at);
    }
  }
  // RPL starts about 1 s after power-on; its first DIS follows 1 to 35 s
  // later, on a second of its periodic timer, and then one every 60 s.
  ASSERT_EQ(dis.size(), 7u);
  std::set<long> first_offsets;
  for(const auto &[id, times] : dis) {
    SCOPED_TRACE("node " + std::to_string(id));
    ASSERT_GE(times.size(), 3u);
    EXPECT_GE(times[0], 1.0 + 1.0);
    EXPECT_LE(times[0], 1.0 + 35.0 + 0.5);
    for(size_t i = 1; i < times.size(); i++) {
      EXPECT_NEAR(times[i] - times[i - 1], 60.0, 0.5);
    }
    first_offsets.insert(std::lround(times[0]));
  }
  EXPECT_GT(first_offsets.size(), 1u) << "nodes draw their own start";
  if(std::string(config().name) == "baseline") {
    for(uint16_t id = 1; id <= 7; id++) {
      EXPECT_EQ(run.lines(id, "DIS").size(), dis[id].size());
    }
  } else {
    EXPECT_TRUE(run.lines(1, "DIS").empty()) << "legacy images print nothing per message";
  }
}

TEST_P(RplOverRadio, TrickleDoublesWhileStableAndRestartsWhenANewNeighbourAsks) {
  Network run(config().line);
  run.start();
  run.power_off(3);
  run.power_off(4);
  run.power_off(5);
  run.power_off(6);
  run.power_off(7);
  // The root's intervals: 2^12 ms from 2 s on, doubling up to 2^20.
  const double stable = 2 + (4.096 + 8.192 + 16.384 + 32.768 + 65.536 + 131.072) + 1;
  ASSERT_TRUE(run.run_until(stable));
  std::vector<std::string> exponents;
  double at = 2.0;
  double interval = 4.096;
  for(const auto &l : run.lines(1, "RPL;trickle;")) {
    exponents.push_back(l.text);
    EXPECT_NEAR(l.at, at, 0.15) << "exponent " << l.text;
    at += interval;
    interval *= 2;
  }
  EXPECT_EQ(exponents, (std::vector<std::string>{"12", "13", "14", "15", "16", "17", "18"}));
  ASSERT_FALSE(run.lines(2, "RPL;joined;").empty()) << run.console(2);
  const std::string node2_before = run.lines(2, "RPL;trickle;").back().text;
  EXPECT_GE(std::stoi(node2_before), 16);

  // Node 3 comes up; its DIS is an inconsistency for node 2, whose interval
  // starts again from the minimum; the root, out of its range on the
  // baseline line, keeps doubling.
  const double on_at = run.now();
  run.power_on(3);
  ASSERT_TRUE(run.run_until(on_at + 40));
  const auto node2 = run.lines(2, "RPL;trickle;");
  const auto reset = std::find_if(node2.begin(), node2.end(),
                                  [&](const auto &l) { return l.at > on_at && l.text == "12"; });
  ASSERT_NE(reset, node2.end()) << run.console(2);
  EXPECT_LT(reset->at - on_at, 1 + 35 + 1.0);
  if(config().chain) {
    EXPECT_EQ(run.lines(1, "RPL;trickle;").back().text, "18");
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, RplOverRadio, ::testing::Values(kBaseline, kLegacy),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// Runs the RPL test image on one of the scenarios/rpl-*.toml layouts over the
// simulated radio, lets a test act on the nodes while the run goes on, and
// reads back what the nodes printed: the reports as they came and the RPL
// state they show on request.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/engine.h"
#include "sim/radio/rf231-chip.h"
#include "sim/scenario.h"
#include "sim/time.h"

namespace rplair {

// One console line of a node, without its "RPL;" or other prefix.
struct Line {
  double at;  // virtual seconds
  std::string text;
};

// A node's RPL state as its "rpl" command prints it.
struct State {
  bool joined = false;
  unsigned instance = 0, version = 0, rank = 0, dtsn = 0;
  std::string dag_id, prefix;
  unsigned prefix_len = 0, intcurrent = 0, intmin = 0, intdoubl = 0, redundancy = 0;
  unsigned max_rankinc = 0, min_hoprankinc = 0, lifetime = 0, lifetime_unit = 0;
  struct Parent {
    unsigned rank, metric, rank_via, preferred, dtsn;
  };
  std::map<unsigned, Parent> parents;  // by board id
  unsigned preferred = 0;              // board id, 0 for none
  unsigned default_router = 0;
  struct Route {
    std::string dest;
    unsigned len, nexthop, lifetime, seq_in, seq_out;
  };
  std::vector<Route> routes;
  std::vector<unsigned> stats;  // local, global, malformed, resets, switches, fwd, looperr, loopwarn, rootrep
};

// A frame on the air: sender's board id and the MAC sequence number.
struct AirFrame {
  double at;
  uint16_t sender;
  uint8_t seq;
  bool broadcast;
  size_t length;
};

class Network {
 public:
  // Loads scenarios/<file>: its nodes, its radio and its "root" action; the
  // other actions are the test's. out_dir empty: no output files.
  explicit Network(const std::string &file, const std::string &out_dir = "");
  ~Network();

  sim::Scenario &scenario() { return scenario_; }
  // Creates the nodes; call once, after any change to scenario().
  void start();
  // Runs on to virtual second t.
  testing::AssertionResult run_until(double t);
  double now() const;

  void command(uint16_t id, const std::string &line);
  void power_off(uint16_t id);
  void power_on(uint16_t id);

  // The node's console lines starting with prefix, prefix removed.
  std::vector<Line> lines(uint16_t id, const std::string &prefix) const;
  // Asks every listed node for its state and runs until all have printed it.
  std::map<uint16_t, State> states(const std::vector<uint16_t> &ids);
  std::vector<uint16_t> ids() const;
  const std::vector<AirFrame> &air() const { return air_; }
  // Flushes radio.pcap and energy.csv.
  void finish();
  std::string console(uint16_t id) const;

 private:
  class Recorder;
  sim::Scenario scenario_;
  std::string out_dir_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<sim::radio::RadioWorld> world_;
  std::unique_ptr<sim::Engine> engine_;
  std::vector<AirFrame> air_;
};

// The board id of the node farthest (in hops of its preferred parents) from
// the root, and that number of hops.
std::pair<uint16_t, unsigned> farthest(const std::map<uint16_t, State> &states);
unsigned hops(const std::map<uint16_t, State> &states, uint16_t id);

}  // namespace rplair

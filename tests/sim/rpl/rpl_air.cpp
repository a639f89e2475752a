/*
 * Drives a simulated RPL network for tests and turns its console output back into data. The
 * constructor loads a scenario and start() builds engine, radio world and nodes, after which the
 * test alternates between queuing commands and running virtual time forward. Console lines collect
 * in the recorder by node id, and data frames collect in a list through the medium's observer.
 * states() builds on these parts: it sends a command to each node, runs on, and parses the lines
 * that came back. The free functions at the end walk the preferred parents found that way.
 */
#include "rpl_air.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "sim/node.h"
#include "sim/radio/medium.h"

namespace rplair {

namespace {

// Empty fields in the middle are kept, so later positions don't shift: "a;;b" gives three fields.
// An empty field at the very end is dropped.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(s);
  while(std::getline(in, field, sep)) {
    out.push_back(field);
  }
  return out;
}

// stoul throws if the text doesn't start with a number, so a garbled field ends the test with an
// exception instead of passing as zero.
unsigned num(const std::string &s) { return static_cast<unsigned>(std::stoul(s)); }

}  // namespace

class Network::Recorder : public sim::Observer {
 public:
  void console_line(const sim::Node &n, sim::Time at, std::string_view line) override {
    by_node[n.id()].push_back({sim::to_seconds(at), std::string(line)});
  }
  void node_event(const sim::Node &, sim::Time, const sim::NodeEvent &) override {}
  std::map<uint16_t, std::vector<Line>> by_node;
};

Network::Network(const std::string &file, const std::string &out_dir)
    : scenario_(sim::load_scenario(std::string(RPL_SCENARIO_DIR) + "/" + file, RPL_IMAGE_DIR)),
      out_dir_(out_dir),
      recorder_(std::make_unique<Recorder>()) {
  // Only console actions whose text is exactly "root\n" survive. Other timed actions in the file
  // would interfere with what the test does itself.
  std::vector<sim::Action> kept;
  for(const sim::Action &a : scenario_.actions) {
    const auto *console = std::get_if<sim::action::Console>(&a.what);
    if(console != nullptr && console->text == "root\n") {
      kept.push_back(a);
    }
  }
  scenario_.actions = kept;
}

Network::~Network() {
  // The nodes' chips refer to the world's medium.
  engine_.reset();
  world_.reset();
}

void Network::start() {
  sim::EngineOptions options;
  options.seed = scenario_.seed;
  options.keep_console = false;
  options.lookahead = sim::radio::kRadioLookahead;
  // Engine and world need each other: the engine's options want a radio factory, and the world is
  // built from the engine. The lambda looks up world_ only when it is called, so world_ has to be
  // set before setup_scenario creates the nodes.
  options.radio_factory = [this](sim::Node &node) { return world_->factory()(node); };
  engine_ = std::make_unique<sim::Engine>(options);
  engine_->add_observer(recorder_.get());
  sim::radio::RadioConfig radio = scenario_.radio;
  radio.seed = scenario_.seed;
  world_ = std::make_unique<sim::radio::RadioWorld>(*engine_, radio, out_dir_);
  world_->medium().set_observer([this](const sim::radio::Transmission &tx) {
    const auto &p = tx.psdu;
    // The low three bits of an IEEE 802.15.4 frame's first byte give its type, and 1 is data.
    // Acknowledgements are left out this way.
    if(p.size() < 5 || (p[0] & 0x7) != 1) {
      return;  // only data frames
    }
    // Bits 2 and 3 of the second byte give the destination address mode, where 2 means a 16-bit
    // address. For 0x88, (0x88 >> 2) & 3 is 2. The address follows the sequence number and the PAN
    // id, and ffff is broadcast.
    const unsigned dst_mode = (p[1] >> 2) & 0x3;
    const bool broadcast = dst_mode == 2 && p[5] == 0xff && p[6] == 0xff;
    air_.push_back({sim::to_seconds(tx.start), static_cast<uint16_t>(tx.sender_id), p[2], broadcast,
                    p.size()});
  });
  sim::setup_scenario(*engine_, scenario_);
}

testing::AssertionResult Network::run_until(double t) {
  const auto r = engine_->run_until(sim::from_seconds(t));
  if(!r) {
    return testing::AssertionFailure() << r.error;
  }
  return testing::AssertionSuccess();
}

double Network::now() const { return sim::to_seconds(engine_->now()); }

void Network::command(uint16_t id, const std::string &line) {
  // Only queues the command at the current virtual time; nothing reaches the node until the engine
  // runs again. The id and the line are captured by value because the caller's string may be gone
  // by then.
  engine_->schedule(engine_->now(), [this, id, line] {
    engine_->find_node(id)->inject_console(line + "\n");
  });
}

void Network::power_off(uint16_t id) {
  engine_->schedule(engine_->now(), [this, id] { engine_->find_node(id)->power_off(); });
}

void Network::power_on(uint16_t id) {
  engine_->schedule(engine_->now(), [this, id] { engine_->find_node(id)->power_on(); });
}

std::vector<Line> Network::lines(uint16_t id, const std::string &prefix) const {
  std::vector<Line> out;
  const auto it = recorder_->by_node.find(id);
  if(it == recorder_->by_node.end()) {
    return out;
  }
  for(const Line &l : it->second) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // With prefix "RPL;" the line "RPL;end" comes back as "end".
    if(l.text.rfind(prefix, 0) == 0) {
      out.push_back({l.at, l.text.substr(prefix.size())});
    }
  }
  return out;
}

std::string Network::console(uint16_t id) const {
  std::string out;
  const auto it = recorder_->by_node.find(id);
  if(it != recorder_->by_node.end()) {
    for(const Line &l : it->second) {
      out += std::to_string(l.at) + " " + l.text + "\n";
    }
  }
  return out;
}

std::vector<uint16_t> Network::ids() const {
  std::vector<uint16_t> out;
  for(const auto &n : scenario_.nodes) {
    out.push_back(n.id);
  }
  return out;
}

// Moves virtual time on by one second, so the test's later timing has to allow for it. The number
// of finished dumps is noted for each node before asking, to tell a new dump from an old one.
std::map<uint16_t, State> Network::states(const std::vector<uint16_t> &ids) {
  std::map<uint16_t, size_t> seen;
  for(uint16_t id : ids) {
    seen[id] = lines(id, "RPL;end").size();
    command(id, "rpl");
  }
  // A dump takes a few milliseconds of console time per node.
  const double until = now() + 1.0;
  EXPECT_TRUE(run_until(until));

  std::map<uint16_t, State> out;
  for(uint16_t id : ids) {
    // The last dump: from its RPL;dag line to its RPL;end.
    const auto all = lines(id, "RPL;");
    // If no dag line turns up, begin stays at the end, the parsing loop does nothing and the node
    // is reported as not joined.
    size_t begin = all.size();
    for(size_t i = all.size(); i-- > 0;) {
      if(all[i].text.rfind("dag;", 0) == 0) {
        begin = i;
        break;
      }
    }
    State s;
    for(size_t i = begin; i < all.size() && all[i].text != "end"; i++) {
      const auto f = split(all[i].text, ';');
      if(f[0] == "dag" && f.size() >= 16) {
        s.joined = true;
        s.instance = num(f[1]);
        s.version = num(f[2]);
        s.rank = num(f[3]);
        s.dtsn = num(f[4]);
        s.dag_id = f[5];
        s.prefix = f[6];
        s.prefix_len = num(f[7]);
        s.intcurrent = num(f[8]);
        s.intmin = num(f[9]);
        s.intdoubl = num(f[10]);
        s.redundancy = num(f[11]);
        s.max_rankinc = num(f[12]);
        s.min_hoprankinc = num(f[13]);
        s.lifetime = num(f[14]);
        s.lifetime_unit = num(f[15]);
      } else if(f[0] == "parent" && f.size() >= 7) {
        // For example, "parent;3;256;128;384;1;7" stores rank 256, metric 128, rank_via 384 and
        // dtsn 7 under id 3. The 1 in the sixth field also makes 3 the preferred parent.
        s.parents[num(f[1])] = {num(f[2]), num(f[3]), num(f[4]), num(f[5]), num(f[6])};
        if(num(f[5]) == 1) {
          s.preferred = num(f[1]);
        }
      } else if(f[0] == "defrt" && f.size() >= 2) {
        s.default_router = num(f[1]);
      } else if(f[0] == "route" && f.size() >= 7) {
        s.routes.push_back({f[1], num(f[2]), num(f[3]), num(f[4]), num(f[5]), num(f[6])});
      } else if(f[0] == "stats") {
        for(size_t k = 1; k < f.size(); k++) {
          s.stats.push_back(num(f[k]));
        }
      }
    }
    out[id] = s;
    // A node that didn't answer, such as one without power, fails here; its entry may then hold an
    // earlier dump.
    EXPECT_GT(lines(id, "RPL;end").size(), seen[id]) << "node " << id << " printed no state";
  }
  return out;
}

void Network::finish() { world_->finish(); }

unsigned hops(const std::map<uint16_t, State> &states, uint16_t id) {
  unsigned n = 0;
  std::set<uint16_t> visited;
  while(true) {
    const auto it = states.find(id);
    // Stops at a node without a preferred parent, at one missing from the map, or on coming back
    // to a node already visited. The last case keeps a routing loop from running forever: if 2 and
    // 3 prefer each other, the count from 2 ends at 2.
    if(it == states.end() || it->second.preferred == 0 || !visited.insert(id).second) {
      return n;
    }
    id = static_cast<uint16_t>(it->second.preferred);
    n++;
  }
}

std::pair<uint16_t, unsigned> farthest(const std::map<uint16_t, State> &states) {
  std::pair<uint16_t, unsigned> best{0, 0};
  for(const auto &[id, s] : states) {
    const unsigned h = hops(states, id);
    // The strict comparison gives a tie to the lowest id, as the map is in ascending order. If no
    // node has a preferred parent, the result is {0, 0}.
    if(h > best.second) {
      best = {id, h};
    }
  }
  return best;
}

}  // namespace rplair

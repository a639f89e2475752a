// Scenario files (TOML): nodes, duration, seed and timed actions; and
// running one with the testbed-style logs as output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/engine.h"
#include "sim/node.h"
#include "sim/radio/radio-config.h"
#include "sim/time.h"

namespace sim {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Action {
    enum class Kind { Reboot, Console, FlashWrite, PowerOff, PowerOn, Link };
    Time at = 0;
    Kind kind = Kind::Reboot;
    std::optional<uint16_t> node;  // all nodes when empty
    std::string text;              // Console: the bytes to send
    uint32_t offset = 0;           // FlashWrite: where, and the bytes set exactly
    std::vector<uint8_t> bytes;
    uint16_t to = 0;                // Link: from node to this one (run_scenario applies it)
    std::optional<double> loss_db;  // Link: the loss; empty: back to the radio model
    bool both_ways = true;
};

struct Scenario {
    Time duration = seconds(60);
    uint64_t seed = 1;
    std::vector<NodeConfig> nodes;
    std::vector<Action> actions;
    radio::RadioConfig radio;  // [radio]; its seed is the scenario's at run time
};

// Image names without a slash are looked up as <image_dir>/<name>.so; other
// paths are relative to base_dir (the scenario file's directory).
Scenario parse_scenario(const std::string& text, const std::string& base_dir,
                        const std::string& image_dir, const std::string& source = "scenario");
Scenario load_scenario(const std::string& path, const std::string& image_dir);

// Writes <out>/serial.log and <out>/events.log, one line per console line
// or event: "<seconds>.<microseconds>;<node>;<text>", in time order. Nodes
// run slightly ahead of each other, so lines are held until flush(t), which
// writes those up to t: after run_until(t) no earlier line can come.
class LogWriter final : public Observer {
public:
    explicit LogWriter(const std::string& out_dir);
    ~LogWriter() override;
    void console_line(const Node& node, Time at, std::string_view line) override;
    void node_event(const Node& node, Time at, std::string_view text) override;
    uint64_t lines() const { return lines_; }
    uint64_t resets() const { return resets_; }
    void flush(Time upto = kNever);

private:
    struct Entry {
        Time at;
        size_t node;
        uint64_t seq;
        std::string text;
        bool operator<(const Entry& o) const {
            return at != o.at ? at < o.at : node != o.node ? node < o.node : seq < o.seq;
        }
    };
    void write(std::FILE* f, std::vector<Entry>& pending, Time upto);

    std::vector<Entry> serial_pending_;
    std::vector<Entry> events_pending_;
    uint64_t seq_ = 0;
    std::vector<std::string> names_;
    std::FILE* serial_ = nullptr;
    std::FILE* events_ = nullptr;
    uint64_t lines_ = 0;
    uint64_t resets_ = 0;
};

// Schedules the scenario's nodes and actions on an engine.
void setup_scenario(Engine& engine, const Scenario& scenario);

struct RunSummary {
    size_t nodes = 0;
    Time virtual_time = 0;
    double wall_seconds = 0;
    uint64_t lines = 0;
    uint64_t resets = 0;
    uint64_t events = 0;
    size_t queued = 0;
    uint64_t board_calls = 0;
    RunResult result{RunStatus::Reached, 0, {}};
};

// Runs a whole scenario into out_dir; progress(now, end) is called about
// every virtual second.
RunSummary run_scenario(const Scenario& scenario, const std::string& out_dir,
                        const std::function<void(Time, Time)>& progress = nullptr,
                        EngineOptions options = {});

}  // namespace sim

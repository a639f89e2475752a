// Scenario files (TOML): nodes, duration, seed, radio, outputs and timed
// actions, read into a Scenario that the runner (scenario.h) executes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "sim/node.h"
#include "sim/radio/radio-config.h"
#include "sim/time.h"

namespace sim {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace action {

struct Reboot {                  // reset, as by the reset button
    bool restore = false;        // the restore marker written into the flash first
};
struct PowerOff {};
struct PowerOn {};
struct PowerCycle {              // off, and on again `off` later
    Time off = seconds(5);
    bool restore = false;        // the restore marker written while the node is off
};
struct Console {                 // bytes sent to the node's console
    std::string text;
};
struct FlashWrite {              // bytes set in the node's flash from outside
    uint32_t offset = 0;
    std::vector<uint8_t> bytes;
    bool flip = false;           // the bytes' 1 bits flip those of the flash instead
};
struct Link {                    // the radio link from the action's node to another
    uint16_t to = 0;
    std::optional<double> loss_db;  // empty: back to the radio model
    bool both_ways = true;
};

}  // namespace action

using ActionKind = std::variant<action::Reboot, action::PowerOff, action::PowerOn, action::PowerCycle,
                                action::Console, action::FlashWrite, action::Link>;

// The restore marker, 0xAB at offset 0 as the firmware's state store reads
// it: the store keeps every byte inverted, so the chip holds 0x54.
inline constexpr uint32_t kRestoreMarkerOffset = 0;
inline constexpr uint8_t kRestoreMarkerRaw = 0x54;

struct Action {
    Time at = 0;
    std::optional<uint16_t> node;  // one node; when empty, `nodes`, or all nodes (a link needs one)
    std::vector<uint16_t> nodes;   // several board ids
    // Random choices, drawn from the run's seed: only `pick` of the nodes (0:
    // all of them), each at its own time in [at, at + within).
    unsigned pick = 0;
    Time within = 0;
    ActionKind what;
};

// The nodes and times an action comes to in a run with this seed, in the
// order of the nodes (index: the action's place in the scenario). An action
// on all nodes at one time is one entry with no node.
struct ActionTarget {
    std::optional<uint16_t> node;
    Time at;
};
std::vector<ActionTarget> action_targets(const Action& action, size_t index, const std::vector<uint16_t>& ids,
                                         uint64_t seed);

// What a run writes besides serial.log, events.log, radio.pcap and energy.csv.
struct OutputOptions {
    bool leds = false;       // LED changes in events.log
    bool radio_log = false;  // radio.csv: one line per frame and receiver
    std::vector<uint16_t> captures;  // radio-<node>.pcap for these board ids
};

struct Scenario {
    Time duration = seconds(60);
    uint64_t seed = 1;
    std::vector<NodeConfig> nodes;
    std::vector<Action> actions;
    radio::RadioConfig radio;  // [radio]; its seed is the scenario's at run time
    OutputOptions output;
    // [flash] allowed: where the firmware may program or erase; writes
    // elsewhere are counted in flash.csv. Empty: the whole chip.
    std::vector<Flash::Range> flash_allowed;
    // ${name} in image and flash paths; [variables] overridden by the caller.
    std::map<std::string, std::string> variables;
    // Where it came from: the file (or a name for text), its text, the
    // directory that image names are looked up in, and the command that ran it.
    std::string source;
    std::string text;
    std::string image_dir;
    std::vector<std::string> command_line;
};

// What the logs and output files call a node: its name, or m3-<board id>.
std::string node_name(const NodeConfig& node);

// Image names without a slash are looked up as <image_dir>/<name>.so; other
// paths are relative to base_dir (the scenario file's directory). Variables
// given here replace the file's own [variables] of the same name.
Scenario parse_scenario(const std::string& text, const std::string& base_dir, const std::string& image_dir,
                        const std::string& source = "scenario",
                        const std::map<std::string, std::string>& variables = {});
Scenario load_scenario(const std::string& path, const std::string& image_dir,
                       const std::map<std::string, std::string>& variables = {});

// Things that are allowed but most likely a mistake (an action after the
// end of the run, or one whose drawn time or power-on can fall after it,
// console text without a final newline, a flash file that does not exist
// yet), one sentence each.
std::vector<std::string> scenario_warnings(const Scenario& scenario);

// Throws ScenarioError for a flash file that is not the whole chip (16 MiB)
// or cannot be read, or that does not exist in a directory that does not
// either (a flash file that does not exist is allowed: the node starts erased).
void check_flash_files(const Scenario& scenario);

// Throws ScenarioError for a node image that cannot be found; for an image
// name, the message lists the images there are.
void check_images(const Scenario& scenario);

// The images in a directory (names without .so), sorted.
std::vector<std::string> list_images(const std::string& image_dir);

}  // namespace sim

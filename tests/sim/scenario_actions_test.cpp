// Scenario actions for reboot experiments: reboots and power cycles with the
// restore marker, on several nodes at once, on nodes and at times drawn from
// the seed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "sim/scenario.h"

namespace sim {
namespace {

// Ids 1 to 10. The list from ids() below has to match, because action_targets is given the board
// ids separately from the scenario.
const std::string kTen = "[[node]]\nimage = \"kernel-test\"\nid = 1\ncount = 10\n";

Scenario parse(const std::string& text) { return parse_scenario(text, "/base", "/images", "t.toml"); }

std::vector<uint16_t> ids() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

TEST(ScenarioActions, ReadsRestoreRebootsPowerCyclesAndNodeLists) {
    const Scenario sc = parse(kTen + R"(
[[action]]
at = 10
node = [2, 3, 4]
type = "reboot"
restore = true
[[action]]
at = 20
node = 5
type = "power_cycle"
off_s = 2.5
restore = true
[[action]]
at = 30
type = "power_cycle"
)");
    ASSERT_EQ(sc.actions.size(), 3u);
    const auto* reboot = std::get_if<action::Reboot>(&sc.actions[0].what);
    ASSERT_NE(reboot, nullptr);
    EXPECT_TRUE(reboot->restore);
    // A list in the text fills 'nodes', whereas a single number fills 'node'.
    EXPECT_EQ(sc.actions[0].nodes, (std::vector<uint16_t>{2, 3, 4}));
    const auto* cycle = std::get_if<action::PowerCycle>(&sc.actions[1].what);
    ASSERT_NE(cycle, nullptr);
    EXPECT_EQ(cycle->off, from_seconds(2.5));
    EXPECT_TRUE(cycle->restore);
    const auto* plain = std::get_if<action::PowerCycle>(&sc.actions[2].what);
    ASSERT_NE(plain, nullptr);
    // No off_s was given for the third action, so the off time is the default of 5 s.
    EXPECT_EQ(plain->off, seconds(5));
    EXPECT_FALSE(plain->restore);

    // The arguments after the action are its index in the scenario, the board ids and the seed.
    // With neither pick nor within there is nothing to draw, so the listed nodes come back in
    // order, each at exactly 10 s.
    const auto listed = action_targets(sc.actions[0], 0, ids(), 1);
    ASSERT_EQ(listed.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i].node, 2 + i);
        EXPECT_EQ(listed[i].at, seconds(10));
    }
    const auto all = action_targets(sc.actions[2], 2, ids(), 1);
    // An action without a node gives one target whose node is empty, not ten targets.
    ASSERT_EQ(all.size(), 1u);  // every node at once
    EXPECT_FALSE(all[0].node.has_value());
}

TEST(ScenarioActions, PicksNodesAndTimesFromTheSeed) {
    const Scenario sc = parse(kTen + R"(
[[action]]
at = 300
within = 60
pick = 4
node = [2, 3, 4, 5, 6, 7, 8, 9, 10]
type = "reboot"
restore = true
[[action]]
at = 300
within = 60
node = 4
type = "reboot"
)");
    const Action& a = sc.actions[0];
    // Collects the distinct draws over all seeds, to show further down that the seed really
    // changes both the nodes and the times.
    std::set<std::vector<uint16_t>> choices;
    std::set<Time> single;  // one node given `within` draws its time as a node of a list does
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        const auto t = action_targets(a, 0, ids(), seed);
        ASSERT_EQ(t.size(), 4u);
        std::vector<uint16_t> nodes;
        for (const ActionTarget& x : t) {
            // Node 1 exists in the scenario but is not in the action's list, so pick must never
            // choose it.
            EXPECT_NE(x.node, 1);
            EXPECT_GE(x.at, seconds(300));
            // The end is excluded: 300 s plus a window of 60 s gives times from 300 up to, but not
            // including, 360 s.
            EXPECT_LT(x.at, seconds(360));
            nodes.push_back(*x.node);
        }
        EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
        // A set drops repeats, so a size of 4 means that four different nodes were picked.
        EXPECT_EQ(std::set<uint16_t>(nodes.begin(), nodes.end()).size(), 4u);
        choices.insert(nodes);
        // The same seed draws the same, whatever else the scenario holds.
        const auto again = action_targets(a, 0, ids(), seed);
        for (size_t i = 0; i < t.size(); ++i) {
            EXPECT_EQ(again[i].node, t[i].node);
            EXPECT_EQ(again[i].at, t[i].at);
        }
        const auto one = action_targets(sc.actions[1], 1, ids(), seed);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].node, 4);
        EXPECT_GE(one[0].at, seconds(300));
        EXPECT_LT(one[0].at, seconds(360));
        single.insert(one[0].at);
    }
    // Four of nine nodes can be chosen in 126 ways, so 20 seeds should rarely agree. Asking for
    // more than 10 distinct results leaves room for chance repeats, yet fails if the seed is
    // ignored.
    EXPECT_GT(choices.size(), 10u);
    EXPECT_GT(single.size(), 10u);
}

TEST(ScenarioActions, RejectsActionsThatCannotBeCarriedOut) {
    struct Case {
        std::string action;
        std::string message;
    };
    // The upper limit of 'pick' is the number of candidates: 2 for the list [2, 3], and all 10
    // nodes when no list is given. A link action joins two single nodes, so a list in 'node'
    // counts as missing. In the console case the doubled backslash leaves the \n escape for the
    // TOML parser to read.
    const Case cases[] = {
        {"type = \"console\"\ntext = \"x\\n\"\nrestore = true\n", "'restore' goes with a reboot or a power_cycle"},
        {"type = \"reboot\"\noff_s = 3\n", "'off_s' goes with a power_cycle"},
        {"type = \"power_cycle\"\noff_s = 0\n", "'off_s' must be more than 0"},
        {"type = \"reboot\"\nnode = [2, 11]\n", "no node with board id 11"},
        {"type = \"reboot\"\nnode = [2, 2]\n", "lists a board id twice"},
        {"type = \"reboot\"\nnode = []\n", "lists no board id"},
        {"type = \"reboot\"\nnode = [2, 3]\npick = 3\n", "'pick' must be between 1 and 2"},
        {"type = \"reboot\"\npick = 0\n", "'pick' must be between 1 and 10"},
        {"type = \"link\"\nnode = [2, 3]\nto = 1\n", "needs 'node' and 'to'"},
        {"type = \"link\"\nnode = 2\nto = 1\nwithin = 5\n", "'within' do not go with it"},
    };
    for (const Case& c : cases) {
        // The shared 'at' and the valid nodes leave the case's own lines as the only reason for a
        // refusal.
        const std::string text = kTen + "[[action]]\nat = 1\n" + c.action;
        try {
            parse(text);
            ADD_FAILURE() << "accepted: " << c.action;
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << "for:\n" << c.action << "got: " << e.what();
        }
    }
}

// Returns the whole file byte for byte, or an empty string if it cannot be opened, which is why
// callers check for empty before they index into it.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// In a run: the marker lands as the raw byte 0x54 (0xAB through the store)
// before the reset, or while a power-cycled node is off.
TEST(ScenarioActions, TheRestoreMarkerIsWrittenAsTheStoreReadsIt) {
    const auto out = std::filesystem::path(::testing::TempDir()) / ("actions-" + std::to_string(getpid()));
    std::filesystem::create_directories(out);  // the flash files' directory must exist
    Scenario sc = parse_scenario(R"(
duration = 8
[[node]]
image = "kernel-test"
id = 2
flash = "two.flash"
[[node]]
image = "kernel-test"
id = 3
flash = "three.flash"
[[action]]
at = 2
node = 2
type = "reboot"
restore = true
[[action]]
at = 3
node = 3
type = "power_cycle"
off_s = 1.5
restore = true
)",
                                 out.string(), RPL_TEST_IMAGE_DIR, "t.toml");
    const RunSummary s = run_scenario(sc, out.string());
    ASSERT_TRUE(s.result) << s.result.error;
    const std::string events = read(out / "events.log");
    // Each expected text is a block of adjacent lines, so a match proves the order as well as the
    // presence: marker before reset for node 2, and for node 3 power off, marker, then boot at 3 +
    // 1.5 = 4.5 s.
    for (const char* line : {"2.000000;m3-2;flash written from outside at offset 0\n2.000000;m3-2;reset (reboot)\n",
                             "3.000000;m3-3;power off\n3.000000;m3-3;flash written from outside at offset 0\n"
                             "4.500000;m3-3;boot\n"}) {
        EXPECT_NE(events.find(line), std::string::npos) << line << "in:\n" << events;
    }
    for (const char* node : {"m3-2", "m3-3"}) {
        // Read from the run's output directory, where the file carries the node's name, not the
        // name given under 'flash' in the scenario.
        const std::string flash = read(out / "flash" / (std::string(node) + ".flash"));
        ASSERT_FALSE(flash.empty()) << node;
        // The marker is the byte at offset 0, and it must still be there at the end of the run,
        // several seconds after each node has started again.
        EXPECT_EQ(static_cast<uint8_t>(flash[0]), kRestoreMarkerRaw) << node;
    }
    std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace sim

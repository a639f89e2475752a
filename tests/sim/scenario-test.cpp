#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace sim {
namespace {

Scenario parse(const std::string& text) { return parse_scenario(text, "/base", "/images", "t.toml"); }

TEST(Scenario, ReadsNodesGroupsAndActions) {
    const Scenario sc = parse(R"(
duration = 12.5
seed = 7
[[node]]
image = "board-test"
id = 1
position = [1.0, 2.0, 3.0]
[[node]]
image = "imgs/other.so"
id = 10
count = 3
position = [0.0, 5.0]
spacing = [2.5, 0.0]
boot = 0.5
[[action]]
at = 1.5
node = 11
type = "console"
text = "r\n"
[[action]]
at = 3
type = "reboot"
[[action]]
at = 4
node = 1
type = "flash"
offset = 16
bytes = [0xAB, 1]
)");
    EXPECT_EQ(sc.duration, from_seconds(12.5));
    EXPECT_EQ(sc.seed, 7u);
    ASSERT_EQ(sc.nodes.size(), 4u);
    EXPECT_EQ(sc.nodes[0].image, "/images/board-test.so");
    EXPECT_EQ(sc.nodes[0].position, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(sc.nodes[1].image, "/base/imgs/other.so");
    EXPECT_EQ(sc.nodes[3].id, 12);
    EXPECT_EQ(sc.nodes[3].position, (std::array<double, 3>{5, 5, 0}));
    EXPECT_EQ(sc.nodes[3].boot_at, from_seconds(0.5));
    ASSERT_EQ(sc.actions.size(), 3u);
    EXPECT_EQ(sc.actions[0].kind, Action::Kind::Console);
    EXPECT_EQ(sc.actions[0].node, 11);
    EXPECT_EQ(sc.actions[0].text, "r\n");
    EXPECT_FALSE(sc.actions[1].node.has_value());  // all nodes
    EXPECT_EQ(sc.actions[2].kind, Action::Kind::FlashWrite);
    EXPECT_EQ(sc.actions[2].offset, 16u);
    EXPECT_EQ(sc.actions[2].bytes, (std::vector<uint8_t>{0xAB, 1}));
}

TEST(Scenario, RejectsMistakesWithTheirLine) {
    const std::string node = "[[node]]\nimage = \"x\"\nid = 1\n";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"duration = 5\n", "no [[node]] entries"},
        {node + "durration = 5\n", "unknown key 'durration'"},
        {"[[node]]\nimage = \"x\"\n", "needs 'image' and 'id'"},
        {"[[node]]\nimage = \"x\"\nid = 70000\n", "'id' must be between 0 and 65535"},
        {node + node, "board id 1 appears twice"},
        {node + "[[action]]\nat = 1\ntype = \"explode\"\n", "unknown action type 'explode'"},
        {node + "[[action]]\nat = 1\nnode = 2\ntype = \"reboot\"\n", "no node with board id 2"},
        {node + "[[action]]\nat = 1\ntype = \"console\"\n", "needs 'text'"},
        {node + "[[action]]\nat = -1\ntype = \"reboot\"\n", "'at' must be between"},
        {node + "[[action]]\nat = 1\ntype = \"flash\"\noffset = 16777215\nbytes = [1, 2]\n",
         "past the end of the flash"},
        {"[[node]\n", "t.toml:1"},
        {"[[node]]\nimage = \"x\"\nid = 1\nuid = \"12\"\n", "24 hexadecimal digits"},
    };
    for (const Case& c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << "for:\n" << c.text << "got: " << e.what();
        }
    }
}

}  // namespace
}  // namespace sim

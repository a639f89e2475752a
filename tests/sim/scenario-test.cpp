/*
 * Checks how scenario text becomes a Scenario, which mistakes are refused, and what a run then
 * does with it. Most tests only parse: they compare the resulting fields, or look for a fragment
 * of the ScenarioError message. Parsing does not look for the image files, so made-up directories
 * do for these tests; check_images is the separate step that needs a real one. scenario_warnings
 * works on a parsed Scenario as it stands, so tests may change its duration first. The last two
 * tests run the simulator and write to temporary directories named after the process id, removed
 * at the end.
 */
#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace sim {
namespace {

// The fixed directories make resolved paths predictable: a bare image name becomes
// /images/<name>.so, while an image given as a path, and a flash file, are taken relative to
// /base. The name t.toml is what a syntax error quotes in front of the line number.
Scenario parse(const std::string& text) { return parse_scenario(text, "/base", "/images", "t.toml"); }

TEST(Scenario, ReadsNodesGroupsAndActions) {
    const Scenario sc = parse(R"(
duration = 12.5
seed = 7
[flash]
allowed = [[0, 1], [0x10000, 0x90000]]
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
    // One single node plus a group of count = 3 gives four entries, in file order, with ids 1, 10,
    // 11 and 12.
    ASSERT_EQ(sc.nodes.size(), 4u);
    EXPECT_EQ(sc.nodes[0].image, "/images/board-test.so");
    EXPECT_EQ(sc.nodes[0].position, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(sc.nodes[1].image, "/base/imgs/other.so");
    // The last of the group is two steps from its first member: id 10 + 2 = 12, x = 0 + 2 * 2.5 =
    // 5 and y = 5 + 2 * 0 = 5. The z left out of the text becomes 0, and the boot time is the same
    // as written for the group.
    EXPECT_EQ(sc.nodes[3].id, 12);
    EXPECT_EQ(sc.nodes[3].position, (std::array<double, 3>{5, 5, 0}));
    EXPECT_EQ(sc.nodes[3].boot_at, from_seconds(0.5));
    ASSERT_EQ(sc.actions.size(), 3u);
    // get_if gives null when the action holds another type, so the assertion after it has to stop
    // the test before the pointer is used.
    const auto* console = std::get_if<action::Console>(&sc.actions[0].what);
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(sc.actions[0].node, 11);
    EXPECT_EQ(console->text, "r\n");
    EXPECT_FALSE(sc.actions[1].node.has_value());  // all nodes
    EXPECT_TRUE(std::holds_alternative<action::Reboot>(sc.actions[1].what));
    EXPECT_EQ(sc.flash_allowed, (std::vector<Flash::Range>{{0, 1}, {0x10000, 0x90000}}));
    const auto* flash = std::get_if<action::FlashWrite>(&sc.actions[2].what);
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->offset, 16u);
    EXPECT_EQ(flash->bytes, (std::vector<uint8_t>{0xAB, 1}));
}

TEST(Scenario, RejectsMistakesWithTheirLine) {
    // A complete, valid node, so what a case adds to it is the only thing wrong. A key appended
    // straight after it, such as 'durration', falls into the [[node]] table, not at the top level;
    // the cases that need [variables], [output] or [flash] open that table themselves.
    const std::string node = "[[node]]\nimage = \"x\"\nid = 1\n";
    struct Case {
        std::string text;
        std::string message;
    };
    // Several cases sit right on a limit. Two bytes at offset 16777215 would end at 16777217, one
    // more than the 16777216 bytes of flash, and the same number is refused as the end of an
    // allowed range. The range [16, 16] is refused because it would hold nothing. The link case
    // gives 'to' but no 'node', and both are needed.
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
        {"[[node]]\nimage = \"fw-${cfg}\"\nid = 1\n", "unknown variable '${cfg}'"},
        {"[[node]]\nimage = \"fw-${cfg\"\nid = 1\n", "without a closing '}'"},
        {"[variables]\n\"a b\" = \"x\"\n" + node, "variable names are"},
        {"[output]\nradio = true\n" + node, "unknown key 'radio' in [output]"},
        {"[output]\ncaptures = [9]\n" + node, "captures: no node with board id 9"},
        {node + "[[action]]\nat = 1\ntype = \"link\"\nto = 1\n", "needs 'node' and 'to'"},
        {node + "[[action]]\nat = 1\ntype = \"reboot\"\nflip = true\n", "'flip' goes with a flash action"},
        {"[flash]\nallowed = [[16, 16]]\n" + node, "must end after it begins"},
        {"[flash]\nallowed = [[0, 16777217]]\n" + node, "'allowed' must be between 1 and 16777216"},
        {"[flash]\nallowed = [0, 16]\n" + node, "array of [begin, end] byte ranges"},
        {"[flash]\nallow = [[0, 16]]\n" + node, "unknown key 'allow' in [flash]"},
    };
    // The cases are independent: ADD_FAILURE records an accepted text and the loop goes on to the
    // next one. Only ScenarioError is caught, so a different exception type fails the whole test.
    for (const Case& c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ScenarioError& e) {
            // A substring match, so a message may carry more, such as the file name and line,
            // without breaking the test.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << "for:\n" << c.text << "got: " << e.what();
        }
    }
}

TEST(Scenario, VariablesNameImagesAndFlashFilesAndTheCallerOverridesThem) {
    const std::string text = R"(
[variables]
config = "baseline"
site = "lab"
[output]
leds = true
[[node]]
image = "sink-${config}"
id = 1
flash = "${site}/${config}.flash"
)";
    struct Case {
        std::map<std::string, std::string> given;
        std::string image, flash;
    };
    // A value given by the caller replaces only the variable of that name: with config alone
    // overridden, site keeps the file's "lab". The expanded image name is looked up under /images,
    // the expanded flash path under /base.
    const Case cases[] = {
        {{}, "/images/sink-baseline.so", "/base/lab/baseline.flash"},
        {{{"config", "legacy"}}, "/images/sink-legacy.so", "/base/lab/legacy.flash"},
        {{{"config", "uid"}, {"site", "x"}}, "/images/sink-uid.so", "/base/x/uid.flash"},
    };
    for (const Case& c : cases) {
        const Scenario sc = parse_scenario(text, "/base", "/images", "t.toml", c.given);
        EXPECT_EQ(sc.nodes[0].image, c.image);
        EXPECT_EQ(sc.nodes[0].flash_file, c.flash);
        EXPECT_TRUE(sc.output.leds);
    }
}

TEST(Scenario, WarnsOfActionsAfterTheEndAndConsoleTextWithoutNewline) {
    const Scenario sc = parse(R"(
duration = 10
[[node]]
image = "x"
id = 1
[[action]]
at = 5
type = "console"
text = "help\n"
[[action]]
at = 6
type = "console"
text = "help"
[[action]]
at = 12
type = "reboot"
)");
    // The action at 5 s ends its text with a newline and falls within the 10 s, so it draws
    // nothing; the one at 6 s lacks the newline and the one at 12 s is late.
    const std::vector<std::string> w = scenario_warnings(sc);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NE(w[0].find("6.000000 s sends console text without a final newline"), std::string::npos) << w[0];
    EXPECT_NE(w[1].find("12.000000 s comes after the end of the run"), std::string::npos) << w[1];

    // A run cut short leaves one warning, however many actions it drops.
    Scenario shorter = sc;
    // With 4 s left, the actions at 5, 6 and 12 s are all late and share one warning that names
    // the first of them. The newline warning for the action at 6 s stays, which makes two in
    // total.
    shorter.duration = seconds(4);
    const std::vector<std::string> cut = scenario_warnings(shorter);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_NE(cut[1].find("3 actions, from 5.000000 s on, come after the end of the run (4.000000 s)"),
              std::string::npos)
        << cut[1];
}

// A run of 100 s: actions that start in it but whose drawn time or power-on
// can fall after its end, and the ones that just fit.
TEST(Scenario, WarnsOfDrawnTimesAndPowerOnsAfterTheEnd) {
    struct Case {
        const char* action;
        const char* warning;  // empty: none
    };
    // A power cycle without off_s stays off for 5 s, so one at 95 s is back at 100 s and just
    // fits, while one at 96 s would be back at 101 s. With within = 15 and off_s = 10, the latest
    // return is 80 + 15 + 10 = 105 s. With within = 30 the draw itself can reach 110 s, past the
    // end, so the node may also not be cycled at all.
    const Case cases[] = {
        {"at = 50\ntype = \"reboot\"\nwithin = 50", ""},  // draws in [50, 100), the end included
        {"at = 50\ntype = \"reboot\"\nwithin = 51",
         "the action at 50.000000 s, drawn within 51.000000 s, can fall after the end of the run (100.000000 s)"},
        {"at = 90\nnode = 2\ntype = \"reboot\"\nwithin = 60", "drawn within 60.000000 s, can fall after"},
        {"at = 95\ntype = \"power_cycle\"", ""},                    // on again at 100 s
        {"at = 96\ntype = \"power_cycle\"",
         "the power cycle at 96.000000 s powers on again at 101.000000 s, after the end of the run (100.000000 s): "
         "its nodes stay off"},
        {"at = 80\ntype = \"power_cycle\"\noff_s = 10\nwithin = 15",
         "the power cycle at 80.000000 s, drawn within 15.000000 s, powers on again up to 105.000000 s, after the "
         "end of the run (100.000000 s): a node drawn late stays off"},
        {"at = 80\ntype = \"power_cycle\"\nwithin = 30", "stays off or is not cycled"},
        {"at = 101\ntype = \"power_cycle\"\nwithin = 30", "comes after the end of the run"},  // warned once, as late
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // The action's keys come last so that they belong to the [[action]] table opened just
        // before them. The count of 3 gives ids 1 to 3, which makes node = 2 valid in the case
        // that names it.
        const Scenario sc = parse(std::string("duration = 100\n[[node]]\nimage = \"x\"\nid = 1\ncount = 3\n"
                                              "[[action]]\n") +
                                  c.action + "\n");
        const std::vector<std::string> w = scenario_warnings(sc);
        if (*c.warning == '\0') {
            EXPECT_EQ(w, std::vector<std::string>{});
        } else {
            // Exactly one warning is wanted, so an action that is late in more than one way must
            // not be reported twice.
            ASSERT_EQ(w.size(), 1u) << ::testing::PrintToString(w);
            EXPECT_NE(w[0].find(c.warning), std::string::npos) << w[0];
        }
    }
}

TEST(Scenario, UnknownImageNameListsTheImagesThereAre) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("scenario-images-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The text file must stay out of the list in the message. The files hold just "x", which is no
    // loadable library, so check_images can only be going by their names.
    for (const char* name : {"sink-a.so", "source-a.so", "notes.txt"}) {
        std::ofstream(dir / name) << "x";
    }
    const Scenario ok = parse_scenario("[[node]]\nimage = \"sink-a\"\nid = 1\n", "/", dir.string());
    EXPECT_NO_THROW(check_images(ok));
    // Parsed outside the try block on purpose: an unknown image name must get through parsing and
    // be refused by check_images alone.
    const Scenario bad = parse_scenario("[[node]]\nimage = \"sink-b\"\nid = 7\n", "/", dir.string());
    try {
        check_images(bad);
        ADD_FAILURE() << "accepted an unknown image";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("board 7: no image 'sink-b'"), std::string::npos) << e.what();
        // The opening parenthesis right after source-a shows that the list ends there, without
        // notes.txt, and that names appear without their .so ending.
        EXPECT_NE(std::string(e.what()).find("there are: sink-a, source-a ("), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(dir);
}

// Every scenario shipped in scenarios/ loads, names images that exist, draws
// no warning and runs its first seconds.
// Bytes set, then flipped (the damage a soak does to a stored state): the
// flip acts on what the flash holds, erased or set.
TEST(Scenario, FlashActionsSetOrFlipBytes) {
    const auto out = std::filesystem::path(::testing::TempDir()) / ("flip-" + std::to_string(getpid()));
    // The directory has to exist before the run, because the scenario is parsed with it as base
    // and its flash file n.flash belongs there. The test never creates that file, so the flash
    // starts out erased.
    std::filesystem::create_directories(out);
    const Scenario sc = parse_scenario(R"(
duration = 2
[[node]]
image = "kernel-test"
id = 1
flash = "n.flash"
[[action]]
at = 1
type = "flash"
offset = 0x800000
bytes = [0x0F, 0x3C]
[[action]]
at = 1.5
type = "flash"
offset = 0x800001
bytes = [0xFF, 0x81]
flip = true
)",
                                       out.string(), RPL_TEST_IMAGE_DIR, "t.toml");
    const RunSummary s = run_scenario(sc, out.string());
    ASSERT_TRUE(s.result) << s.result.error;
    std::ifstream in(out / "flash" / "m3-1.flash", std::ios::binary);
    // Three neighbouring bytes cover the three situations: the first is only set, the second is
    // set at 1 s and flipped at 1.5 s, and the third is only flipped.
    in.seekg(0x800000);
    // Zeroed first, so a missing or short file leaves zeros, which match none of the expected
    // values.
    char bytes[3] = {};
    in.read(bytes, 3);
    // char may be signed, and a byte such as 0xC3 would then compare as a negative number; the
    // cast keeps it in 0 to 255.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x0F);
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xC3);  // 0x3C flipped by 0xFF
    EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 0x7E);  // erased 0xFF flipped by 0x81
    std::filesystem::remove_all(out);
}

TEST(Scenario, ShippedScenariosLoadAndRun) {
    int shipped = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(RPL_SOURCE_DIR) + "/scenarios")) {
        if (entry.path().extension() != ".toml") {
            continue;
        }
        SCOPED_TRACE(entry.path().string());
        ++shipped;
        Scenario sc = load_scenario(entry.path().string(), RPL_TEST_IMAGE_DIR);
        EXPECT_NO_THROW(check_images(sc));
        // Has to come before the duration is cut below, since every action later than the new end
        // would then draw a warning.
        EXPECT_EQ(scenario_warnings(sc), std::vector<std::string>{});
        sc.duration = std::min(sc.duration, seconds(3));
        // The scenario's file name is part of the path, so each run gets an output directory of
        // its own.
        const auto out = std::filesystem::path(::testing::TempDir()) /
                         ("shipped-" + std::to_string(getpid()) + "-" + entry.path().stem().string());
        const RunSummary s = run_scenario(sc, out.string());
        EXPECT_TRUE(s.result) << s.result.error;
        // A run can succeed and still do nothing; this asks for at least one line of output.
        EXPECT_GT(s.lines, 0u);
        std::filesystem::remove_all(out);
    }
    // Without this count, an empty or wrong directory would let the loop pass with nothing
    // checked.
    EXPECT_GE(shipped, 2);
}

}  // namespace
}  // namespace sim

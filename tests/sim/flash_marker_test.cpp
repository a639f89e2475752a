// The image that requests a restore, on a simulated node: the marker lands
// inverted at offset 0 of the flash, as the state store keeps every byte,
// nothing outside its sector changes, and the report says so and repeats.
#include <gtest/gtest.h>

#include <string>

#include "recorder.h"
#include "sim/engine.h"

namespace sim {
namespace {

TEST(FlashMarker, WritesTheRestoreMarkerThroughTheStoreAndReportsIt) {
    test::Recorder rec;
    Engine engine;
    engine.add_observer(&rec);
    NodeConfig c;
    c.image = std::string(RPL_TEST_IMAGE_DIR) + "/flash-marker.so";
    c.id = 4;
    Node& node = engine.add_node(c);
    // As a boot check leaves it (0xBA through the store), with a record of
    // the previous run in sector 1 and a stray byte elsewhere in sector 0.
    node.flash().poke(0x00000, 0x45);
    node.flash().poke(0x0FFFF, 0x00);
    node.flash().poke(0x10000, 0x12);

    ASSERT_TRUE(engine.run_until(seconds(4)));
    const test::Line* report = rec.find_line("m3-4", "flash-marker: ");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->text, "flash-marker: restore requested, 0xab at offset 0 (was 0xba)");
    EXPECT_EQ(node.flash().peek(0x00000), 0x54);
    EXPECT_EQ(node.flash().peek(0x0FFFF), 0xFF);
    EXPECT_EQ(node.flash().peek(0x10000), 0x12);

    ASSERT_TRUE(engine.run_until(seconds(10)));
    int reports = 0;
    for (const test::Line& l : rec.lines) {
        reports += l.node == "m3-4" && l.text == report->text;
    }
    EXPECT_EQ(reports, 2); // at start and 5 s later
    EXPECT_EQ(node.resets(), 0u);
}

} // namespace
} // namespace sim

// Every boot starts from the globals the image was built with: in the first
// copy of an image and in later copies, whose writable pages and file the
// simulator handles differently, after a reboot and after a power cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/engine.h"
#include "sim/image.h"

namespace sim {
namespace {

const std::string kImageDir = RPL_TEST_IMAGE_DIR;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(Globals, EveryCopyBootsWithItsInitialGlobalsAgainAndAgain) {
    Engine engine;
    std::vector<Node*> nodes;
    for (uint16_t id = 1; id <= 3; ++id) {
        NodeConfig c;
        c.image = kImageDir + "/globals-test.so";
        c.id = id;
        c.position = {100.0 * id, 0, 0};
        nodes.push_back(&engine.add_node(c));
    }
    Node& rebooted = *nodes[0];  // the first copy
    Node& cycled = *nodes[2];    // a later one
    engine.schedule(seconds(3), [&] { rebooted.reset(ResetReason::Reboot); });
    engine.schedule(seconds(3), [&] { nodes[1]->reset(ResetReason::Reboot); });
    engine.schedule(seconds(3), [&] { cycled.power_off(); });
    engine.schedule(ms(3500), [&] { cycled.power_on(); });
    engine.schedule(seconds(6), [&] { cycled.reset(ResetReason::Reboot); });
    ASSERT_TRUE(engine.run_until(seconds(9)));

    const size_t boots[] = {2, 2, 3};
    for (size_t i = 0; i < nodes.size(); ++i) {
        const std::string& console = nodes[i]->console();
        EXPECT_EQ(count(console, "globals bad\n"), 0u) << "node " << i + 1 << ": " << console;
        EXPECT_EQ(count(console, "globals ok\n"), boots[i]) << "node " << i + 1 << ": " << console;
        EXPECT_EQ(count(console, "globals changed\n"), boots[i]) << "node " << i + 1;
    }
}

// Copies of one image each lie in a 2 MiB slot, at the same offset in every
// slot: the placement that lets them share the host's branch predictions.
TEST(Globals, CopiesOfAnImageLieAtTheSameOffsetWithin2MiB) {
    const auto file = std::make_shared<const ImageFile>(kImageDir + "/globals-test.so");
    std::vector<ImageCopyHandle> copies;
    for (int i = 0; i < 4; ++i) {
        copies.push_back(acquire_image_copy(file));
    }
    const auto at = [&](size_t i) { return reinterpret_cast<uintptr_t>(copies[i]->main()); };
    for (size_t i = 1; i < copies.size(); ++i) {
        EXPECT_NE(at(i), at(0));
        EXPECT_EQ((at(i) - at(0)) % (uintptr_t{2} << 20), 0u) << "copy " << i;
    }
}

}  // namespace
}  // namespace sim

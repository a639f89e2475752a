// A node's heap: its blocks go with every reset and power cycle, a double
// free stops the run naming the node, and an image whose static
// constructors allocate is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "sim/engine.h"
#include "sim/heap.h"

namespace sim {
namespace {

// One test drives a bare NodeHeap; the rest run images in an Engine through the HeapRun fixture.
// There, console letters are scheduled at absolute simulated times, and nothing happens until a
// later run_until passes them. A test therefore alternates scheduling, running and checking, and
// its times must keep rising from step to step.
const std::string kImageDir = RPL_TEST_IMAGE_DIR;

TEST(NodeHeap, KeepsItsBlocksAndFreesThemAllAtOnce) {
    NodeHeap heap;
    struct Case {
        size_t size, align;
    };
    // A size of 0 still yields a distinct block counted as 1 byte, so the total is 1 + 1 + 100 +
    // 4096 + 10 = 4208. The last case asks for an alignment far above its size.
    const Case cases[] = {{1, 16}, {0, 16}, {100, 8}, {4096, 64}, {10, 4096}};
    void* blocks[std::size(cases)];
    size_t total = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        blocks[i] = heap.allocate(cases[i].size, cases[i].align);
        ASSERT_NE(blocks[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % cases[i].align, 0u) << cases[i].align;
        EXPECT_EQ(heap.size_of(blocks[i]), cases[i].size == 0 ? 1 : cases[i].size);
        total += heap.size_of(blocks[i]);
    }
    EXPECT_EQ(heap.blocks(), std::size(cases));
    EXPECT_EQ(heap.bytes(), total);
    EXPECT_TRUE(heap.release(blocks[2]));
    EXPECT_FALSE(heap.release(blocks[2])) << "a second free of the same block";
    int not_ours = 0;
    EXPECT_FALSE(heap.release(&not_ours));
    EXPECT_EQ(heap.size_of(&not_ours), 0u);
    // Four blocks are still held here, so a request for the whole limit cannot fit.
    EXPECT_EQ(heap.allocate(NodeHeap::kLimit, 16), nullptr) << "past the node's share";
    heap.clear();
    EXPECT_EQ(heap.blocks(), 0u);
    EXPECT_EQ(heap.bytes(), 0u);
}

class HeapRun : public ::testing::Test {
protected:
    Node& add(const std::string& image) {
        NodeConfig c;
        c.image = kImageDir + "/" + image + ".so";
        c.id = 1;
        return engine.add_node(c);
    }
    // Returns true only if the text ended the run; reaching the limit gives false. It searches the
    // whole console, so clear old output before waiting for the same text again.
    bool run_until_console(Node& n, const std::string& text, Time limit) {
        auto r = engine.run_until(limit, [&] { return n.console().find(text) != std::string::npos; });
        EXPECT_TRUE(r) << r.error;
        return r.status == RunStatus::Condition;
    }
    void command(Node& n, Time at, const char* letter) {
        // The lambda runs later and keeps only the pointer, so pass a string literal.
        engine.schedule(at, [&n, letter] { n.inject_console(letter); });
    }
    Engine engine;
};

TEST_F(HeapRun, BlocksGoWithEveryResetAndPowerCycle) {
    Node& n = add("heap-test");
    command(n, seconds(2), "a");
    // The image holds one pending letter, so the second comes 100 ms later; each adds 100 values.
    command(n, ms(2100), "a");
    ASSERT_TRUE(run_until_console(n, "values 200\n", seconds(3)));
    EXPECT_GT(n.heap().blocks(), 0u);

    engine.schedule(seconds(4), [&n] { n.reset(ResetReason::Reboot); });
    ASSERT_TRUE(engine.run_until(seconds(4)));
    EXPECT_EQ(n.heap().blocks(), 0u);
    n.clear_console();
    command(n, seconds(6), "a");
    ASSERT_TRUE(run_until_console(n, "values ", seconds(7)));
    EXPECT_NE(n.console().find("values 100\n"), std::string::npos) << "the vector starts over: " << n.console();

    engine.schedule(seconds(8), [&n] { n.power_off(); });
    engine.schedule(ms(8500), [&n] { n.power_on(); });
    // Stops before the power-on at 8.5 s, so the heap is checked while the node is off.
    ASSERT_TRUE(engine.run_until(seconds(8)));
    EXPECT_EQ(n.heap().blocks(), 0u);
    n.clear_console();
    command(n, seconds(10), "a");
    ASSERT_TRUE(run_until_console(n, "values ", seconds(11)));
    EXPECT_NE(n.console().find("values 100\n"), std::string::npos) << n.console();
}

TEST_F(HeapRun, DoubleFreeStopsTheRunNamingTheNode) {
    Node& n = add("heap-test");
    command(n, seconds(2), "d");
    const RunResult r = engine.run_until(seconds(3));
    EXPECT_EQ(r.status, RunStatus::Failed);
    EXPECT_NE(r.error.find("m3-1: free of "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("not a heap block of this node (freed twice?)"), std::string::npos) << r.error;
    // The image prints this after its second delete, so its absence shows the run stopped inside
    // that delete.
    EXPECT_EQ(n.console().find("freed twice\n"), std::string::npos);
}

TEST_F(HeapRun, ImageThatAllocatesWhileLoadingIsRefused) {
    try {
        // The refusal comes from add_node itself, before any run; the image's three-element global
        // vector is the one block reported.
        add("heap-at-load");
        ADD_FAILURE() << "the image was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("heap-at-load.so takes 1 heap block(s) in static constructors"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace sim

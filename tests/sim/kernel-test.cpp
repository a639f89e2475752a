// Runs of the kernel test image: the start-up of the real firmware and its
// timers in virtual time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "recorder.h"
#include "sim/engine.h"

namespace sim {
namespace {

// Boots the kernel test image on a simulated engine and checks what its nodes print and when.
// Tests add nodes, advance virtual time with run_until, type console commands between runs, and
// then read either a node's own console or the recorder, which keeps console lines and events such
// as resets with their times. Commands are typed only after a first run has let the nodes boot.
// The repeatability check builds its own engine for each run, so that two runs share nothing but
// the seed.
const std::string kImage = std::string(RPL_TEST_IMAGE_DIR) + "/kernel-test.so";

using test::Line;
using test::Recorder;

class KernelTest : public ::testing::Test {
protected:
    KernelTest() { engine.add_observer(&rec); }
    Node& add(uint16_t id) {
        NodeConfig c;
        c.image = kImage;
        c.id = id;
        return engine.add_node(c);
    }
    // Declared before the engine, so it is built first and destroyed last: the engine holds a
    // pointer to it as observer.
    Recorder rec;
    Engine engine;
};

TEST_F(KernelTest, BootsWithTheStartLinesInOrder) {
    Node& n = add(5);
    ASSERT_TRUE(engine.run_until(seconds(3)));
    const std::string& out = n.console();
    size_t at = 0;
    for (const char* expected : {"\n\nPlatform starting in 1... \nGO!\n",
                                 "[in clock_init() DEBUG] Starting systick timer at 100Hz\n",
                                 " Starting 'kernel test'\n", "kernel-test id=5\n"}) {
        const size_t found = out.find(expected, at);
        ASSERT_NE(found, std::string::npos) << "missing, in order: " << expected << "\nin:\n" << out;
        // The next search starts at this match, so a line that appears only earlier in the output
        // counts as missing.
        at = found;
    }
    // The search above would accept the banner anywhere; this pins it to the very start of the
    // console.
    EXPECT_TRUE(out.starts_with("\n\nPlatform starting in 1... \nGO!\n")) << out;
}

TEST_F(KernelTest, TimersFireAtTheirVirtualTimes) {
    add(1);
    ASSERT_TRUE(engine.run_until(seconds(12)));
    const Line* clock = rec.find_line("m3-1", "[in clock_init() DEBUG]");
    ASSERT_NE(clock, nullptr);
    // The tick starts right after the clock line; the callback timer is due
    // 50 ticks after the application started, the event timer every 200.
    const Line* ctimer = rec.find_line("m3-1", "ctimer clock 50");
    ASSERT_NE(ctimer, nullptr);
    // 50 ticks at 100 Hz are 0.5 s; the tolerance is slightly more than one 10 ms tick.
    EXPECT_NEAR(to_seconds(ctimer->at - clock->at), 0.5, 0.012);
    // For k = 3 the line is "etimer 3 clock 600 seconds 6", due 6 s after the clock line. The
    // tolerance does not grow with k, so accumulated drift would fail the later rounds.
    for (int k = 1; k <= 5; ++k) {
        const std::string text = "etimer " + std::to_string(k) + " clock " + std::to_string(200 * k) +
                                 " seconds " + std::to_string(2 * k);
        const Line* l = rec.find_line("m3-1", text);
        ASSERT_NE(l, nullptr) << text;
        EXPECT_NEAR(to_seconds(l->at - clock->at), 2.0 * k, 0.012) << text;
    }
}

TEST_F(KernelTest, WatchdogResetsANodeWhoseProcessNeverReturns) {
    Node& n = add(1);
    // Never told to hang, so it shows that the reset stays with the node that did.
    Node& other = add(2);
    ASSERT_TRUE(engine.run_until(seconds(3)));
    n.inject_console("hang\n");
    // The command goes in at 3 s and the reset is due about 26.2 s later, near 29.2 s, well inside
    // this run.
    ASSERT_TRUE(engine.run_until(seconds(40)));
    EXPECT_EQ(n.resets(), 1u);
    EXPECT_EQ(other.resets(), 0u);
    const Line* hang = rec.find_line("m3-1", "hanging");
    ASSERT_NE(hang, nullptr);
    const Line* reset = nullptr;
    for (const Line& e : rec.events) {
        if (e.node == "m3-1" && e.text == "reset (watchdog)") {
            reset = &e;
        }
    }
    ASSERT_NE(reset, nullptr);
    EXPECT_NEAR(to_seconds(reset->at - hang->at), 26.2144, 0.01);
    // And it starts over.
    EXPECT_NE(n.console().find("hanging\n\n\nPlatform starting in 1... "), std::string::npos);
}

// Both nodes run in one engine under one seed and differ only in id, so the id must influence the
// numbers drawn.
TEST_F(KernelTest, AnotherBoardDrawsOtherRandomNumbers) {
    Node& a = add(1);
    Node& b = add(2);
    ASSERT_TRUE(engine.run_until(seconds(2)));
    a.inject_console("rand\n");
    b.inject_console("rand\n");
    ASSERT_TRUE(engine.run_until(seconds(3)));
    const Line* ra = rec.find_line("m3-1", "rand ");
    const Line* rb = rec.find_line("m3-2", "rand ");
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_NE(ra->text, rb->text);
}

TEST_F(KernelTest, AccelerometerAnnouncesSamplesAtItsDataRate) {
    Node& n = add(1);
    ASSERT_TRUE(engine.run_until(seconds(2)));
    n.inject_console("acc\n");
    ASSERT_TRUE(engine.run_until(seconds(3)));
    n.inject_console("accstat\n");
    ASSERT_TRUE(engine.run_until(seconds(4)));
    n.inject_console("accstat\n");
    ASSERT_TRUE(engine.run_until(seconds(5)));
    std::vector<std::pair<unsigned, int>> stats;
    for (const Line& l : rec.lines) {
        unsigned count = 0;
        int z = 0;
        // Only a line that yields both numbers counts; other console output is skipped.
        if (std::sscanf(l.text.c_str(), "acc %u z %d", &count, &z) == 2) {
            stats.emplace_back(count, z);
        }
    }
    // Both entries are indexed below, so the test must stop here if one is absent. The two queries
    // are one second apart, and subtracting their counts removes the samples announced before the
    // first.
    ASSERT_EQ(stats.size(), 2u);
    // 100 Hz by default: about 100 announcements a second.
    const unsigned per_second = stats[1].first - stats[0].first;
    EXPECT_GE(per_second, 90u);
    EXPECT_LE(per_second, 110u);
    // At rest: about 1 g on z (16 digits per mg at +-2 g).
    EXPECT_NEAR(stats[1].second, 16000, 1000);
}

// Runs a fixed three-node scenario under the given seed and returns its record as text, console
// lines first and events after them, each with its time and node.
std::string transcript(uint64_t seed) {
    EngineOptions o;
    o.seed = seed;
    Engine e(o);
    Recorder r;
    e.add_observer(&r);
    for (uint16_t id : {1, 2, 3}) {
        NodeConfig c;
        c.image = kImage;
        c.id = id;
        // Boots are staggered: 100, 200 and 300 ms for nodes 1, 2 and 3.
        c.boot_at = ms(100) * id;
        e.add_node(c);
    }
    e.schedule(seconds(2), [&e] {
        for (const auto& n : e.nodes()) {
            n->inject_console("rand\n");
        }
    });
    // Puts a reset in the middle of the run, so that the comparison also covers a restart.
    e.schedule(seconds(5), [&e] { e.find_node(2)->reset(ResetReason::Reboot); });
    EXPECT_TRUE(e.run_until(seconds(12)));
    std::string out;
    for (const Line& l : r.lines) {
        out += format_time(l.at) + ";" + l.node + ";" + l.text + "\n";
    }
    for (const Line& l : r.events) {
        out += format_time(l.at) + ";" + l.node + ";" + l.text + "\n";
    }
    return out;
}

TEST(KernelRepeat, SameSeedGivesTheSameRunByteForByte) {
    const std::string first = transcript(1);
    // Confirms that the scheduled reboot was recorded before the transcripts are compared.
    EXPECT_NE(first.find("reset (reboot)"), std::string::npos);
    EXPECT_EQ(first, transcript(1));
    // Without this, a seed that had no effect would still pass the equality check.
    EXPECT_NE(first, transcript(2));
}

}  // namespace
}  // namespace sim

// Runs of the board-only test image: boot, interrupts, watchdog, safety nets,
// determinism.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recorder.h"
#include "sim/engine.h"
#include "sim/scenario.h"

namespace sim {
namespace {

const std::string kImage = std::string(RPL_TEST_IMAGE_DIR) + "/board-test.so";

using test::Line;
using test::Recorder;

class BoardTest : public ::testing::Test {
protected:
    // The engine receives a pointer to rec and reports to it through every run a test makes.
    // Options go in here because the engine is built from them once, before the test body starts.
    explicit BoardTest(EngineOptions opts = {}) : engine(opts) { engine.add_observer(&rec); }

    // Nodes added before the first run boot at time zero, which is why the tests can compare
    // absolute times such as one second plus a few milliseconds.
    Node& add(uint16_t id) {
        NodeConfig c;
        c.image = kImage;
        c.id = id;
        return engine.add_node(c);
    }
    // Runs until the node's console holds text (or the limit).
    bool run_until_console(Node& n, const std::string& text, Time limit) {
        // The search covers everything printed since the last clear_console(), so text that is
        // already there ends the run at once. Waiting for a second "ready\n" or "rand" therefore
        // needs the console cleared first.
        auto r = engine.run_until(limit, [&] { return n.console().find(text) != std::string::npos; });
        EXPECT_TRUE(r) << r.error;
        // A run that merely reaches its limit also counts as successful in r, so only the status
        // tells whether the text came.
        return r.status == RunStatus::Condition;
    }

    // Declared before the engine, so it is built first and destroyed last, and the pointer the
    // engine holds stays valid for the engine's whole life.
    Recorder rec;
    Engine engine;
};

TEST_F(BoardTest, BootPrintsTheStartLinesAndWaitsOneSecond) {
    Node& n = add(3);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    EXPECT_TRUE(n.console().starts_with("\n\nPlatform starting in 1... \nGO!\nboard-test id=3\n"))
        << n.console();
    const Line* go = rec.find_line("m3-3", "GO!");
    ASSERT_NE(go, nullptr);
    // One second of countdown plus the start lines at 20 us per byte.
    EXPECT_GT(go->at, seconds(1));
    // The start text up to the newline after GO! is 33 bytes, which take 660 us, so 2 ms leaves
    // room without hiding a countdown of the wrong length.
    EXPECT_LT(go->at, seconds(1) + ms(2));
    // The line is stamped when its newline has left: "GO!\n" takes 80 us.
    const Line* countdown = rec.find_line("m3-3", "Platform starting in 1... ");
    ASSERT_NE(countdown, nullptr);
    EXPECT_EQ(go->at - countdown->at, 4 * Costs::kUartByte);
    EXPECT_EQ(rec.events.front().text, "boot");
    EXPECT_EQ(n.leds(), 0);  // set up and switched off
}

TEST_F(BoardTest, CompareThatFiresWhileMaskedRunsAtTheOutermostUnmask) {
    Node& n = add(1);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    // These lines come out before "ready", so they are complete by now. Matching all three as one
    // string also checks that the count stays 0 at the inner unmask and rises to 1 only at the
    // outer one.
    EXPECT_NE(n.console().find("masked fired=0\nnested fired=0\nunmasked fired=1\n"), std::string::npos)
        << n.console();
}

TEST_F(BoardTest, ConsoleInterruptPreemptsTheLowestPriorityCompare) {
    Node& n = add(1);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    n.inject_console("p");
    ASSERT_TRUE(run_until_console(n, "armed\n", engine.now() + ms(10)));
    // The compare fires about 1 ms after arming and spins for 3 ms.
    const Line* armed = rec.find_line("m3-1", "armed");
    ASSERT_NE(armed, nullptr);
    // At 2 ms after "armed" the compare handler has been spinning for about 1 ms and has about 2
    // ms left, so the byte arrives well inside it.
    engine.run_until(armed->at + ms(2));
    n.inject_console("x");
    ASSERT_TRUE(run_until_console(n, "compare-spin", engine.now() + ms(20)));
    EXPECT_NE(n.console().find("compare-spin rx-inside=1"), std::string::npos) << n.console();
}

TEST_F(BoardTest, CompareWaitsForTheConsoleInterruptToFinish) {
    Node& n = add(1);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    n.inject_console("q");
    ASSERT_TRUE(run_until_console(n, "armed\n", engine.now() + ms(10)));
    // Sent as soon as "armed" is seen, about 1 ms before the compare is due, so the console
    // handler is already running at that moment and has about 2 ms of spinning left.
    n.inject_console("Q");  // its handler spins 3 ms; the compare falls due meanwhile
    ASSERT_TRUE(run_until_console(n, "rx-spin", engine.now() + ms(20)));
    EXPECT_NE(n.console().find("rx-spin compare-inside=0"), std::string::npos) << n.console();
}

TEST_F(BoardTest, TimersCountAtTheirNominalRates) {
    Node& n = add(1);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    // A fixed read time is what makes the tick count exact: from 1.001 s to 10 s there are 8.999
    // s, which hold 899 whole ticks of 10 ms.
    engine.run_until(seconds(10));
    n.clear_console();
    n.inject_console("t");
    // With the console just cleared, the first newline is the end of the answer, so the whole line
    // is there to be parsed.
    ASSERT_TRUE(run_until_console(n, "\n", seconds(11)));
    unsigned ticks = 0, timer = 0;
    ASSERT_EQ(std::sscanf(n.console().c_str(), "ticks %u timer %u", &ticks, &timer), 2) << n.console();
    // SysTick started about 1.001 s after boot; TIM3 at boot, 2197 cycles a tick.
    EXPECT_EQ(ticks, 899u);
    // The count was read just before the line went out at 20 us a byte.
    const Time read_at = n.now() - static_cast<Time>(n.console().size()) * Costs::kUartByte;
    // The counter has 16 bits and wraps every 65536 * 2197 = 143982592 cycles, so the expected
    // count is reduced the same way. One count of slack covers a tick boundary falling between the
    // read and the first byte.
    EXPECT_NEAR(timer, (read_at / kTim3CyclesPerTick) & 0xFFFF, 1);
}

TEST_F(BoardTest, WatchdogResetsANodeWhoseMainLoopStops) {
    Node& n = add(1);
    // This node only idles, for longer than the watchdog's timeout, to show that the reset comes
    // from the stopped loop and not from the time passing.
    Node& other = add(2);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    n.inject_console("h");
    ASSERT_TRUE(run_until_console(n, "hanging\n", seconds(4)));
    const Time hang = engine.now();
    // The hang begins by 4 s at the latest, so the reset is due before about 30.3 s and the run
    // covers it as well as the new boot.
    engine.run_until(seconds(40));
    EXPECT_EQ(n.resets(), 1u);
    EXPECT_EQ(other.resets(), 0u) << "an idle node counts as refreshing its watchdog";
    // That is 1048576 ticks of a clock of about 40 kHz.
    const Time timeout = 4096 * 256 * kLsiCyclesPerTick;  // about 26.2 s
    const Line* reset = nullptr;
    for (const Line& e : rec.events) {
        if (e.node == "m3-1" && e.text == "reset (watchdog)") {
            reset = &e;
        }
    }
    ASSERT_NE(reset, nullptr);
    // The hang time is when the text was seen, not when the watchdog was last refreshed, so the
    // reset is only expected within 1 ms of the sum.
    EXPECT_GT(reset->at, hang + timeout - ms(1));
    EXPECT_LT(reset->at, hang + timeout + ms(1));
    // It boots again from the start, with fresh globals.
    EXPECT_NE(n.console().find("hanging\n\n\nPlatform starting in 1... \nGO!\nboard-test id=1\n"),
              std::string::npos);
}

TEST_F(BoardTest, RebootRestartsWithFreshGlobalsAndLedsOff) {
    Node& n = add(1);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    n.inject_console("l");
    engine.run_until(seconds(4));
    EXPECT_EQ(n.leds(), 0b010);
    n.inject_console("r");
    ASSERT_TRUE(run_until_console(n, "rand", seconds(5)));
    const std::string first = n.console().substr(n.console().find("rand"));
    n.reset(ResetReason::Reboot);
    // Checked before the engine runs again: the reset itself switches the LEDs off, not the
    // firmware's new start.
    EXPECT_EQ(n.leds(), 0);
    // Without this, the old "ready\n" and "rand" would satisfy the two waits below immediately.
    n.clear_console();
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(8)));
    n.inject_console("r");
    ASSERT_TRUE(run_until_console(n, "rand", seconds(9)));
    // Gives the rest of the line time to leave before it is compared with the first one.
    engine.run_until(engine.now() + ms(5));
    EXPECT_EQ(n.console().substr(n.console().find("rand")), first) << "the generator starts over";
}

TEST_F(BoardTest, PowerOffSilencesTheNodeUntilPowerOnKeepingTheFlash) {
    Node& n = add(1);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    n.flash().poke(0, 0xAB);
    n.inject_console("l");
    engine.run_until(seconds(4));
    n.power_off();
    EXPECT_FALSE(n.powered());
    EXPECT_EQ(n.leds(), 0);
    // From here on the console can only hold what is printed after the power went off.
    n.clear_console();
    n.inject_console("r");
    engine.run_until(seconds(30));
    EXPECT_EQ(n.console(), "") << "no output and no watchdog while off";
    n.power_on();
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(33)));
    // The banner comes first, so the "r" sent while the node was off got no answer, not even a
    // late one.
    EXPECT_TRUE(n.console().starts_with("\n\nPlatform starting in 1... "));
    EXPECT_EQ(n.flash().peek(0), 0xAB);
}

TEST_F(BoardTest, BoardIdentifiersDrawDifferentRandomNumbers) {
    Node& a = add(1);
    Node& b = add(2);
    engine.run_until(seconds(2));
    a.inject_console("r");
    b.inject_console("r");
    engine.run_until(seconds(3));
    const auto rand_line = [](const Node& n) { return n.console().substr(n.console().find("rand")); };
    EXPECT_NE(rand_line(a), rand_line(b));
    // The seed is bytes 8 and 9 of the unique ID.
    unsigned x = 0;
    std::sscanf(rand_line(a).c_str(), "rand %u", &x);
    // Byte 8 is the low half: bytes 0x34 and 0x12 would give the seed 0x1234.
    uint64_t next = a.uid96()[8] | (a.uid96()[9] << 8);
    next = next * 6364136223846793005ULL + 1;
    // The test repeats one step of the generator, whose product wraps at 64 bits, and takes bits
    // 32 to 62 as the result. The image prints the low 16 bits of that.
    EXPECT_EQ(x, ((next >> 32) & 0x7fffffff) & 0xffff);
}

TEST_F(BoardTest, FaultStopsTheRunNamingNodeAndTime) {
    Node& n = add(7);
    // A second, healthy node makes the name in the error mean something.
    add(8);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    n.inject_console("f");
    const RunResult r = engine.run_until(seconds(5));
    ASSERT_EQ(r.status, RunStatus::Failed);
    EXPECT_NE(r.error.find("m3-7: SIGSEGV"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("at virtual time 1.00"), std::string::npos) << r.error;
    // The failure is kept by the engine, so later runs fail too, even with a limit further ahead.
    EXPECT_FALSE(engine.run_until(seconds(6))) << "a failed engine does not run on";
}

class StallTest : public BoardTest {
protected:
    // Static because its result is passed to the base class constructor, before this object's own
    // part exists.
    static EngineOptions options() {
        EngineOptions o;
        o.stall_timeout_seconds = 0.3;
        return o;
    }
    StallTest() : BoardTest(options()) {}
};

TEST_F(StallTest, NodeThatNeverReachesABoardCallStopsTheRun) {
    Node& n = add(4);
    ASSERT_TRUE(run_until_console(n, "ready\n", seconds(3)));
    n.inject_console("s");
    // The 5 s limit is virtual time, which such a loop does not move on, so only the host clock
    // can end the run.
    const RunResult r = engine.run_until(seconds(5));
    ASSERT_EQ(r.status, RunStatus::Failed);
    EXPECT_NE(r.error.find("m3-4: ran for more than 0.3 s of host time without a board call"),
              std::string::npos)
        << r.error;
}

// A file that cannot be opened gives an empty string, not an error, so callers also check for text
// that must be there.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ScenarioRun, SameScenarioAndSeedGiveIdenticalLogs) {
    // A count of 4 from id 2 makes nodes 2 to 5, five with node 1. Node 3 hangs just after 2 s and
    // its watchdog is due near 28.2 s, inside the 30 s duration.
    const std::string text = R"(
duration = 30
[[node]]
image = ")" + kImage + R"("
id = 1
[[node]]
image = ")" + kImage + R"("
id = 2
count = 4
boot = 0.3
[[action]]
at = 2
type = "console"
text = "r"
[[action]]
at = 2.0001
node = 3
type = "console"
text = "h"
[[action]]
at = 10
node = 4
type = "reboot"
)";
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("sim-determinism-" + std::to_string(getpid()));
    std::string serial[3], events[3];
    for (int i = 0; i < 3; ++i) {
        Scenario sc = parse_scenario(text, "/", "/");
        // Runs 0 and 1 keep the scenario's own seed and must agree; only run 2 differs.
        if (i == 2) {
            sc.seed = 99;
        }
        const auto out = dir / std::to_string(i);
        RunSummary s = run_scenario(sc, out.string());
        ASSERT_TRUE(s.result) << s.result.error;
        EXPECT_EQ(s.resets, 2u);  // the reboot and the watchdog
        EXPECT_EQ(s.counts.resets[static_cast<size_t>(ResetReason::Reboot)], 1u);
        EXPECT_EQ(s.counts.resets[static_cast<size_t>(ResetReason::Watchdog)], 1u);
        // Resets are counted apart from boots, so this stays at the number of nodes although two
        // of them started again.
        EXPECT_EQ(s.counts.boots, 5u);
        serial[i] = slurp(out / "serial.log");
        events[i] = slurp(out / "events.log");
    }
    // Two missing logs would compare equal below, so the first must have content.
    EXPECT_FALSE(serial[0].empty());
    EXPECT_EQ(serial[0], serial[1]);
    EXPECT_EQ(events[0], events[1]);
    EXPECT_NE(serial[0], serial[2]) << "another seed, other unique IDs and random numbers";
    EXPECT_NE(serial[0].find(";m3-3;hanging"), std::string::npos);
    EXPECT_NE(events[0].find(";m3-4;reset (reboot)"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(ScenarioRun, LedChangesAreInEventsLogOnlyWhenAskedFor) {
    for (const bool leds : {false, true}) {
        SCOPED_TRACE(leds);
        // The text "ll" sends the LED command twice, which switches LED 1 on and then off again,
        // so both kinds of event have a cause.
        const std::string text = std::string("duration = 3\n[output]\nleds = ") + (leds ? "true" : "false") +
                                 "\n[[node]]\nimage = \"" + kImage +
                                 "\"\nid = 1\n[[action]]\nat = 2\ntype = \"console\"\ntext = \"ll\"\n";
        const auto out = std::filesystem::path(::testing::TempDir()) /
                         ("sim-leds-" + std::to_string(getpid()) + (leds ? "-on" : "-off"));
        RunSummary s = run_scenario(parse_scenario(text, "/", "/"), out.string());
        ASSERT_TRUE(s.result) << s.result.error;
        const std::string events = slurp(out / "events.log");
        // The boot event is there with either setting, which shows that a log without LED lines
        // was really written.
        EXPECT_NE(events.find(";m3-1;boot"), std::string::npos) << events;
        // Comparing with leds checks both directions: the line must be present when asked for and
        // absent otherwise.
        EXPECT_EQ(events.find(";m3-1;led 1 on") != std::string::npos, leds) << events;
        EXPECT_EQ(events.find(";m3-1;led 1 off") != std::string::npos, leds) << events;
        std::filesystem::remove_all(out);
    }
}

TEST(ScenarioRun, FlashFileIsLoadedAtStartAndItsEndStateSavedInTheOutput) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("sim-flash-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string input = (dir / "node1.flash").string();
    {
        Flash start;
        start.poke(0, 0x5A);
        start.save(input);
    }
    const std::string text = R"(
duration = 2
[[node]]
image = ")" + kImage + R"("
id = 1
flash = ")" + input + R"("
[[action]]
at = 1
type = "flash"
offset = 4096
bytes = [0xAB, 0x01]
)";
    const std::string out = (dir / "out").string();
    RunSummary s = run_scenario(parse_scenario(text, "/", "/"), out);
    ASSERT_TRUE(s.result) << s.result.error;
    Flash saved;
    ASSERT_TRUE(saved.load(out + "/flash/m3-1.flash"));
    EXPECT_EQ(saved.peek(0), 0x5A);
    EXPECT_EQ(saved.peek(4096), 0xAB);
    EXPECT_EQ(saved.peek(4097), 0x01);
    // A byte that neither the input file nor the action touched still reads as erased.
    EXPECT_EQ(saved.peek(1), 0xFF);
    // The run left its input as it was.
    Flash unchanged;
    ASSERT_TRUE(unchanged.load(input));
    EXPECT_EQ(unchanged.peek(0), 0x5A);
    // The action wrote 0xAB here in the node's flash only.
    EXPECT_EQ(unchanged.peek(4096), 0xFF);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim

// Runs of the MAC test image on the AT86RF231 model give the same consoles
// and the same radio.pcap however far the engine lets nodes run ahead of
// each other: every CCA and reception sees exactly the frames that began
// before it, whatever the interleaving.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/engine.h"
#include "sim/node.h"
#include "sim/radio/rf231-chip.h"
#include "sim/time.h"

namespace {

struct Outcome {
    std::vector<std::string> consoles;
    std::string pcap;
    std::string radio_log;
    std::string receiver_capture;
    std::uint64_t frames = 0;
};

// Lossy links: every random draw of the channel models, and the radio log.
sim::radio::RadioConfig lossy() {
    sim::radio::RadioConfig c;
    c.reception = sim::radio::Reception::Ber;
    c.fading = sim::radio::Fading::Rician;
    c.rician_k_db = 3.0;
    c.coherence_time_s = 0.01;
    c.shadowing_drift_sigma_db = 3.0;
    c.shadowing_drift_time_s = 0.2;
    c.gilbert_elliott = sim::radio::GilbertElliott{.p_good_bad = 0.05, .p_bad_good = 0.3, .loss_good = 0.02,
                                                   .loss_bad = 0.7, .step_s = 0.0};
    return c;
}

// One run in this process; writes the consoles next to radio.pcap.
void run_here(sim::Time lookahead, const std::string& dir, const sim::radio::RadioConfig& radio) {
    std::filesystem::create_directories(dir);
    std::unique_ptr<sim::radio::RadioWorld> world;
    sim::EngineOptions options;
    options.seed = 3;
    options.lookahead = lookahead;
    options.radio_factory = [&world](sim::Node& node) { return world->factory()(node); };
    {
        sim::Engine engine(options);
        // log-distance: neighbours 2 m apart hear each other; 1 and 4 do not
        world = std::make_unique<sim::radio::RadioWorld>(engine, radio, dir, sim::radio::RadioOutputs{.radio_log = true, .captures = {3}});
        const double xs[] = {0.0, 2.0, 4.0, 12.0};
        for (int i = 0; i < 4; ++i) {
            sim::NodeConfig n;
            n.image = MAC_TEST_IMAGE;
            n.id = static_cast<uint16_t>(i + 1);
            n.position = {xs[i], 0.0, 0.0};
            n.boot_at = sim::from_seconds(0.0031 * i);
            engine.add_node(n);
        }
        auto command = [&engine](uint16_t id, std::string text, double at) {
            engine.schedule(sim::from_seconds(at), [&engine, id, text] { engine.find_node(id)->inject_console(text); });
        };
        // Broadcasts, unicasts, a burst and two senders at once.
        command(1, "b 20\n", 1.05);
        command(2, "u 3 30\n", 1.05);
        command(4, "u 3 10\n", 1.05);
        command(3, "n 2 3 40\n", 1.2);
        command(1, "u 2 50\n", 1.2005);
        command(4, "b 60\n", 1.201);
        if (!engine.run_until(sim::from_seconds(1.5))) {
            std::_Exit(2);
        }
        world->finish();
        std::ofstream consoles(dir + "/consoles.txt", std::ios::binary);
        for (const auto& n : engine.nodes()) {
            consoles << n->console() << "\n----\n";
        }
        std::ofstream(dir + "/frames.txt") << world->medium().frames_on_air_total();
    }
    world.reset();
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each run in a process of its own: an engine per process, as rpl-sim has.
Outcome run(sim::Time lookahead, const std::string& dir, const sim::radio::RadioConfig& radio) {
    const pid_t pid = fork();
    if (pid == 0) {
        run_here(lookahead, dir, radio);
        std::_Exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run with lookahead " << lookahead;
    Outcome out;
    out.consoles = {slurp(dir + "/consoles.txt")};
    out.pcap = slurp(dir + "/radio.pcap");
    out.radio_log = slurp(dir + "/radio.csv");
    out.receiver_capture = slurp(dir + "/radio-m3-3.pcap");
    out.frames = std::strtoull(slurp(dir + "/frames.txt").c_str(), nullptr, 10);
    return out;
}

TEST(RadioInterleaving, ResultsDoNotDependOnHowFarNodesRunAhead) {
    const struct {
        const char* name;
        sim::radio::RadioConfig radio;
    } cases[] = {{"threshold", {}}, {"lossy", lossy()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = ::testing::TempDir() + "/radio-interleaving-" + std::to_string(getpid()) + c.name;
        const Outcome lockstep = run(0, base + "/0", c.radio);
        ASSERT_GT(lockstep.frames, 50u);  // strobes, acknowledgements
        EXPECT_NE(lockstep.consoles[0].find("MAC;recv;"), std::string::npos) << lockstep.consoles[0];
        EXPECT_NE(lockstep.radio_log.find(",received,"), std::string::npos);
        EXPECT_GT(lockstep.receiver_capture.size(), 1000u);
        for (const sim::Time lookahead : {sim::us(16), sim::radio::kRadioLookahead}) {
            SCOPED_TRACE(lookahead);
            const Outcome other = run(lookahead, base + "/" + std::to_string(lookahead), c.radio);
            EXPECT_EQ(other.frames, lockstep.frames);
            EXPECT_EQ(other.consoles, lockstep.consoles);
            EXPECT_TRUE(other.pcap == lockstep.pcap) << "radio.pcap differs";
            EXPECT_TRUE(other.radio_log == lockstep.radio_log) << "radio.csv differs";
            EXPECT_TRUE(other.receiver_capture == lockstep.receiver_capture) << "radio-m3-3.pcap differs";
        }
        std::filesystem::remove_all(base);
    }
}

}  // namespace

// Benchmark (prints its figures; not a test): idle duty-cycled nodes running
// the MAC test image. Reports the radio duty cycle of an idle node and how
// much faster than real time the simulator runs 25 and 100 of them.
//
//   bench-radio-idle [SECONDS] [NODES...]     defaults: 10 s, 1 25 100 nodes
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sim/engine.h"
#include "sim/node.h"
#include "sim/radio/rf231-chip.h"
#include "sim/time.h"

namespace {

struct Figures {
    double duty_cycle = 0.0;  // mean over the nodes, after start-up
    double ratio = 0.0;       // virtual seconds per wall second
};

Figures run(int nodes, double seconds) {
    using namespace sim;
    std::unique_ptr<radio::RadioWorld> world;
    EngineOptions options;
    options.seed = 1;
    options.keep_console = false;
    options.radio_factory = [&world](Node& node) { return world->factory()(node); };
    options.lookahead = radio::kRadioLookahead;
    Engine engine(options);
    radio::RadioConfig config;  // log-distance, nodes 2 m apart on a grid
    world = std::make_unique<radio::RadioWorld>(engine, config, "");
    for (int i = 0; i < nodes; ++i) {
        NodeConfig n;
        n.image = MAC_TEST_IMAGE;
        n.id = static_cast<uint16_t>(i + 1);
        n.position = {2.0 * (i % 10), 2.0 * (i / 10), 0.0};
        // Boards are not switched on in the same microsecond.
        n.boot_at = from_seconds(0.0137 * i - 0.5 * static_cast<int>(0.0137 * i / 0.5));
        engine.add_node(n);
    }
    const Time settled = from_seconds(2.0);
    if (!engine.run_until(settled)) {
        std::fprintf(stderr, "start-up failed: %s\n", engine.failure().c_str());
        std::exit(1);
    }
    std::vector<radio::EnergyAccount> before;
    for (auto* chip : world->chips()) {
        before.push_back(chip->model().energy());
    }
    const auto wall0 = std::chrono::steady_clock::now();
    if (!engine.run_until(settled + from_seconds(seconds))) {
        std::fprintf(stderr, "run failed: %s\n", engine.failure().c_str());
        std::exit(1);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    Figures f;
    for (std::size_t i = 0; i < world->chips().size(); ++i) {
        radio::EnergyAccount delta = world->chips()[i]->model().energy();
        for (std::size_t s = 0; s < delta.time.size(); ++s) {
            delta.time[s] -= before[i].time[s];
        }
        f.duty_cycle += delta.duty_cycle() / static_cast<double>(nodes);
    }
    f.ratio = seconds / wall;
    if (std::getenv("BENCH_VERBOSE") != nullptr) {
        std::fprintf(stderr, "%d nodes: %llu events, lookahead %lld\n", nodes,
                     static_cast<unsigned long long>(engine.events_run()),
                     static_cast<long long>(engine.options().lookahead));
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) {
        counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) {
        counts = {1, 25, 100};
    }
    std::printf("idle duty-cycled nodes (MAC test image), %.0f virtual seconds after start-up\n", seconds);
    std::printf("%6s %18s %22s\n", "nodes", "radio duty cycle", "virtual/wall (x real)");
    for (int n : counts) {
        const Figures f = run(n, seconds);
        std::printf("%6d %17.2f%% %22.1f\n", n, 100.0 * f.duty_cycle, f.ratio);
        std::fflush(stdout);
    }
    return 0;
}

// rpl-sim: runs a scenario of simulated M3 nodes and writes the testbed-style logs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/scenario.h"

namespace {

std::string default_image_dir(const char* argv0) {
    // Next to the build tree's sim/ directory, where rpl_add_image puts them.
    std::error_code ec;
    const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec) {
        const auto dir = exe.parent_path().parent_path() / "images";
        if (std::filesystem::is_directory(dir)) {
            return dir.string();
        }
    }
    (void)argv0;
    return RPL_SIM_IMAGE_DIR;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"rpl-sim: deterministic simulator of IoT-LAB M3 nodes running firmware images"};
    app.require_subcommand(1);

    CLI::App* run = app.add_subcommand("run", "run a scenario file and write serial.log, events.log, radio.pcap, energy.csv and flash.csv");
    std::string scenario_path;
    std::string out_dir = "out";
    std::optional<uint64_t> seed;
    std::optional<double> duration;
    std::string image_dir = default_image_dir(argv[0]);
    double stall = 5;
    bool quiet = false;
    run->add_option("SCENARIO", scenario_path, "scenario file (TOML, see scenarios/README.md)")
        ->required()
        ->check(CLI::ExistingFile);
    run->add_option("--out", out_dir, "output directory")->capture_default_str();
    run->add_option("--seed", seed, "seed (overrides the scenario's)");
    run->add_option("--duration", duration, "virtual seconds to run (overrides the scenario's)")
        ->check(CLI::Range(0.0, 1e7));
    run->add_option("--images", image_dir, "directory of images named in scenarios")->capture_default_str();
    run->add_option("--stall-timeout", stall,
                    "host seconds a node may run without reaching a board call before the run is stopped")
        ->capture_default_str();
    run->add_flag("-q,--quiet", quiet, "no progress display");

    CLI11_PARSE(app, argc, argv);

    sim::Scenario sc;
    try {
        sc = sim::load_scenario(scenario_path, image_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rpl-sim: %s\n", e.what());
        return 2;
    }
    if (seed) {
        sc.seed = *seed;
    }
    if (duration) {
        sc.duration = sim::from_seconds(*duration);
    }

    const bool show_progress = !quiet && isatty(STDERR_FILENO);
    auto progress = [&](sim::Time now, sim::Time end) {
        if (show_progress) {
            std::fprintf(stderr, "\r  %.0f / %.0f s virtual", sim::to_seconds(now), sim::to_seconds(end));
            std::fflush(stderr);
        }
    };

    sim::RunSummary s;
    try {
        sim::EngineOptions opts;
        opts.stall_timeout_seconds = stall;
        s = sim::run_scenario(sc, out_dir, progress, opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%srpl-sim: %s\n", show_progress ? "\n" : "", e.what());
        return 2;
    }
    if (show_progress) {
        std::fprintf(stderr, "\r\033[K");
    }
    const double ratio = s.wall_seconds > 0 ? sim::to_seconds(s.virtual_time) / s.wall_seconds : 0;
    std::string files;
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out_dir, ec)) {
        if (entry.is_regular_file()) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        files += " " + n;
    }
    std::printf("rpl-sim: %zu nodes, %.3f s virtual in %.2f s (%.0fx real time), %llu console lines, "
                "%llu resets; outputs in %s/:%s\n",
                s.nodes, sim::to_seconds(s.virtual_time), s.wall_seconds, ratio,
                static_cast<unsigned long long>(s.lines), static_cast<unsigned long long>(s.resets),
                out_dir.c_str(), files.c_str());
    if (std::getenv("RPL_SIM_STATS") != nullptr) {
        std::printf("rpl-sim: %llu events, %llu safe points, %zu events queued at the end\n",
                    static_cast<unsigned long long>(s.events), static_cast<unsigned long long>(s.board_calls),
                    s.queued);
    }
    if (!s.result) {
        std::fprintf(stderr, "rpl-sim: run stopped: %s\n", s.result.error.c_str());
        return 1;
    }
    return 0;
}

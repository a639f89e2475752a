// rpl-sim: runs a scenario of simulated M3 nodes and writes the testbed-style logs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/preflight.h"
#include "sim/scenario.h"

namespace {

// Exit status: 0 the run reached its end, 1 it started and stopped short (a
// fault, a stall, an output it could not finish), 2 it could not start (bad
// command line, scenario, images, host limits or output directory).
constexpr int kStopped = 1;
constexpr int kCannotStart = 2;

// Messages are one line, whatever text they quote.
std::string one_line(std::string text) {
    // Line ends at the back go first, so they don't turn into trailing spaces: "a\nb\n" becomes "a
    // b".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

int cannot_start(const std::string& why) {
    std::fprintf(stderr, "rpl-sim: %s\n", one_line(why).c_str());
    return kCannotStart;
}

// Every node keeps its image copy's file open: the soft limit on open files
// (often 1024) goes up to the hard one.
void raise_open_file_limit() {
    rlimit r{};
    // A failure of either call is ignored and leaves the limit as it was.
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Accepts plain decimal digits and nothing else. from_chars skips no leading blanks and takes no
// sign for an unsigned type, a value above 2^64-1 comes back as an error in ec, and "12x" stops at
// the x, so ptr falls short of end.
std::optional<uint64_t> parse_seed(const std::string& text) {
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return v;
}

std::string default_image_dir() {
    // Next to the build tree's sim/ directory, where rpl_add_image puts them.
    std::error_code ec;
    // The link is resolved to the real path of the binary, so <build>/sim/<binary> leads to
    // <build>/images whatever the working directory is. When that fails or there is no such
    // directory, the path compiled in as RPL_SIM_IMAGE_DIR is used.
    const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec) {
        const auto dir = exe.parent_path().parent_path() / "images";
        if (std::filesystem::is_directory(dir)) {
            return dir.string();
        }
    }
    return RPL_SIM_IMAGE_DIR;
}

// rpl-sim images: one entry per image, from the <name>.about file the
// build writes beside it (what it is for, its console commands, its parts).
int list_images(const std::string& image_dir) {
    const std::vector<std::string> names = sim::list_images(image_dir);
    if (names.empty()) {
        std::fprintf(stderr, "rpl-sim: no images in %s (is the build done?)\n", image_dir.c_str());
        return 1;
    }
    // The longest name sets the column width, so the descriptions line up.
    size_t width = 0;
    for (const std::string& n : names) {
        width = std::max(width, n.size());
    }
    std::printf("images in %s (use the name as a node's image):\n", image_dir.c_str());
    for (const std::string& n : names) {
        // A file that can't be opened yields no lines, and the image is then listed with "(no
        // description)".
        std::ifstream about(std::filesystem::path(image_dir) / (n + ".about"));
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(about, line)) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        std::printf("  %-*s  %s\n", static_cast<int>(width), n.c_str(),
                    lines.empty() ? "(no description)" : lines[0].c_str());
        // The first line stands beside the name; later ones get an empty name padded to the same
        // width and two more spaces of indent.
        for (size_t i = 1; i < lines.size(); ++i) {
            std::printf("  %-*s    %s\n", static_cast<int>(width), "", lines[i].c_str());
        }
    }
    return 0;
}

std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Parses the command line, loads the scenario, lays the command-line overrides over it, checks it
// and runs it. For a run, failures before run_scenario leave through cannot_start with status 2,
// and failures from there on return kStopped.
int main(int argc, char** argv) {
    CLI::App app{"rpl-sim: deterministic simulator of IoT-LAB M3 nodes running firmware images"};
    app.require_subcommand(1);
    // Set before the options are bound to it, so capture_default_str can show it in the help. Both
    // subcommands write to this same variable.
    std::string image_dir = default_image_dir();

    CLI::App* run = app.add_subcommand(
        "run", "run a scenario file and write serial.log, events.log, radio.pcap, energy.csv, flash.csv, run.json and "
               "scenario.toml (flash/<node>.flash for nodes with a flash file, radio.csv with --radio-log, "
               "radio-<node>.pcap with --capture-at)");
    std::string scenario_path;
    std::string out_dir = "out";
    // Optional, so that an option left out can be told from one given as 0: only a given value
    // replaces the scenario's.
    std::optional<std::string> seed_text;
    std::optional<double> duration;
    std::vector<std::string> sets;
    std::string config;
    double stall = 5;
    bool quiet = false;
    bool leds = false;
    bool radio_log = false;
    std::vector<uint16_t> capture_at;
    run->add_option("SCENARIO", scenario_path, "scenario file (TOML, see scenarios/README.md)")
        ->required()
        ->check(CLI::ExistingFile);
    run->add_option("--out", out_dir, "output directory")->capture_default_str();
    run->add_option("--seed", seed_text, "seed, 0 to 2^64-1 (overrides the scenario's)");
    run->add_option("--duration", duration, "virtual seconds to run, 0 to 1e7 (overrides the scenario's)");
    run->add_option("--set", sets, "NAME=VALUE: a scenario variable, used as ${NAME} in image and flash names "
                                   "(overrides the scenario's [variables])");
    run->add_option("--config", config,
                    "the firmware configuration of the run (uid, restore, baseline or legacy): "
                    "short for --set config=NAME")
        ->check(CLI::IsMember({"uid", "restore", "baseline", "legacy"}));
    run->add_option("--images", image_dir, "directory of images named in scenarios")->capture_default_str();
    run->add_option("--stall-timeout", stall,
                    "host seconds a node may run without reaching a board call before the run is stopped "
                    "(above 0, at most 1e6)")
        ->capture_default_str();
    run->add_flag("--radio-log", radio_log, "also write radio.csv: every frame at every receiver, with the outcome");
    run->add_option("--capture-at", capture_at,
                    "ID: also write radio-<node>.pcap, what reached that node with the power it arrived with "
                    "(repeatable)");
    run->add_flag("--leds", leds, "also write LED changes into events.log");
    run->add_flag("-q,--quiet", quiet, "no progress display");

    CLI::App* images = app.add_subcommand("images", "list the images, what each is for and its console commands");
    images->add_option("--images", image_dir, "directory of images")->capture_default_str();

    app.footer("Exit status: 0 the run reached its end, 1 it stopped short (a fault, a stall, an output it "
               "could not write), 2 it could not start (bad command line, scenario, images, host limits, output "
               "directory).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a help request as a ParseError too, with a success code; app.exit prints
        // the help and returns 0. Real errors get status 2 in place of the library's own codes.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(e);  // --help
        }
        return cannot_start(std::string(e.what()) + " (rpl-sim --help)");
    }

    // require_subcommand(1) lets exactly one subcommand through, so everything below this block
    // belongs to run.
    if (images->parsed()) {
        return list_images(image_dir);
    }

    std::optional<uint64_t> seed;
    if (seed_text) {
        seed = parse_seed(*seed_text);
        if (!seed) {
            return cannot_start("--seed must be a whole number from 0 to 18446744073709551615, not '" +
                                *seed_text + "'");
        }
    }
    if (out_dir.empty()) {
        return cannot_start("--out must name a directory");
    }
    // The range is tested first and then negated so that NaN is refused: each comparison with NaN
    // is false. The stall check below is built the same way, but excludes 0.
    if (duration && !(*duration >= 0 && *duration <= 1e7)) {
        return cannot_start("--duration must be a number of seconds from 0 to 1e7, not " + number_text(*duration));
    }
    if (!(stall > 0 && stall <= 1e6)) {
        return cannot_start("--stall-timeout must be a number of seconds above 0 and at most 1e6, not " +
                            number_text(stall));
    }

    std::map<std::string, std::string> variables;
    for (const std::string& s : sets) {
        // Splits at the first '=', so "a=b=c" sets a to "b=c". "a=" sets an empty value, "=b" is
        // refused, and a repeated name keeps its last value.
        const size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0) {
            return cannot_start("--set wants NAME=VALUE, not '" + s + "'");
        }
        variables[s.substr(0, eq)] = s.substr(eq + 1);
    }
    if (!config.empty()) {
        const auto set = variables.find("config");
        // Giving the same value both ways is accepted; two different values are an error, so
        // neither silently wins.
        if (set != variables.end() && set->second != config) {
            return cannot_start("--config " + config + " and --set config=" + set->second + " disagree");
        }
        variables["config"] = config;
    }
    sim::Scenario sc;
    try {
        sc = sim::load_scenario(scenario_path, image_dir, variables);
    } catch (const std::exception& e) {
        return cannot_start(e.what());
    }
    sc.command_line.assign(argv, argv + argc);
    // Overrides are applied after loading, so they win over what the file says.
    if (seed) {
        sc.seed = *seed;
    }
    if (duration) {
        sc.duration = sim::from_seconds(*duration);
    }
    // The flags can switch an output on but not off: one the scenario asks for stays on without
    // the flag.
    sc.output.leds = sc.output.leds || leds;
    sc.output.radio_log = sc.output.radio_log || radio_log;
    for (const uint16_t id : capture_at) {
        // Needs the loaded node list, so an unknown id is found here and not while parsing.
        const bool known = std::any_of(sc.nodes.begin(), sc.nodes.end(), [id](const sim::NodeConfig& n) { return n.id == id; });
        if (!known) {
            return cannot_start("--capture-at: no node with board id " + std::to_string(id));
        }
        sc.output.captures.push_back(id);
    }

    // The display redraws one line with a carriage return, which works on a terminal but would
    // clutter a redirected stderr.
    const bool show_progress = !quiet && isatty(STDERR_FILENO);
    auto progress = [&](sim::Time now, sim::Time end) {
        if (show_progress) {
            std::fprintf(stderr, "\r  %.0f / %.0f s virtual", sim::to_seconds(now), sim::to_seconds(end));
            std::fflush(stderr);
        }
    };

    // Comes before the checks and the run, so both work under the raised limit.
    raise_open_file_limit();
    try {
        sim::check_images(sc);
        sim::preflight(sc, out_dir);
    } catch (const std::exception& e) {
        return cannot_start(e.what());
    }
    // Warnings go to stderr and don't stop the run.
    for (const std::string& w : sim::scenario_warnings(sc)) {
        std::fprintf(stderr, "rpl-sim: warning: %s: %s\n", scenario_path.c_str(), one_line(w).c_str());
    }

    sim::RunSummary s;
    try {
        sim::EngineOptions opts;
        opts.stall_timeout_seconds = stall;
        s = sim::run_scenario(sc, out_dir, progress, opts);
    } catch (const std::exception& e) {
        // The progress line has no line end, so a newline goes first to keep the message off it.
        std::fprintf(stderr, "%srpl-sim: %s\n", show_progress ? "\n" : "", one_line(e.what()).c_str());
        return kStopped;
    }
    if (show_progress) {
        // Returns to the start of the progress line and erases it, so the summary starts on a
        // clean line.
        std::fprintf(stderr, "\r\033[K");
    }
    // Virtual seconds per host second: 600 virtual in 2 host seconds gives 300. A wall time of 0
    // gives 0 in place of a division by zero.
    const double ratio = s.wall_seconds > 0 ? sim::to_seconds(s.virtual_time) / s.wall_seconds : 0;
    std::string files;
    std::error_code ec;
    std::vector<std::string> names;
    // If the directory can't be opened, the error lands in ec, the loop body doesn't run and the
    // summary lists no files.
    for (const auto& entry : std::filesystem::directory_iterator(out_dir, ec)) {
        names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    }
    // Directory iteration has no defined order; sorting keeps the summary the same from run to
    // run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        files += " " + n;
    }
    const sim::EventCounts& c = s.counts;
    std::string resets = plural(c.resets_total(), "reset", "resets");
    // The breakdown appears only when there is something to break down: two reboots and one
    // watchdog reset give "3 resets (2 reboot, 1 watchdog, 0 power-on)".
    if (c.resets_total() > 0) {
        resets += " (" + std::to_string(c.resets[static_cast<size_t>(sim::ResetReason::Reboot)]) + " reboot, " +
                  std::to_string(c.resets[static_cast<size_t>(sim::ResetReason::Watchdog)]) + " watchdog, " +
                  std::to_string(c.resets[static_cast<size_t>(sim::ResetReason::PowerOn)]) + " power-on)";
    }
    // The casts match %llu, since uint64_t may be a different type of the same size.
    std::printf("rpl-sim: %zu nodes, %.3f s virtual in %.2f s (%.0fx real time), %llu console lines, %s, %s; "
                "outputs in %s/:%s\n",
                s.nodes, sim::to_seconds(s.virtual_time), s.wall_seconds, ratio,
                static_cast<unsigned long long>(s.lines), resets.c_str(),
                plural(c.power_offs, "power-off", "power-offs").c_str(), out_dir.c_str(), files.c_str());
    // Being set is enough: the value isn't looked at, so an empty one counts too.
    if (std::getenv("RPL_SIM_STATS") != nullptr) {
        std::printf("rpl-sim: %llu events, %llu safe points, %zu events queued at the end\n",
                    static_cast<unsigned long long>(s.events), static_cast<unsigned long long>(s.board_calls),
                    s.queued);
    }
    // A run can also stop short without an exception. Its summary is then already on stdout, and
    // the reason follows on stderr with status 1.
    if (!s.result) {
        std::fprintf(stderr, "rpl-sim: run stopped: %s\n", one_line(s.result.error).c_str());
        return kStopped;
    }
    return 0;
}

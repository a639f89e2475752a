#include "sim/scenario.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "sim/preflight.h"
#include "sim/radio/rf231-chip.h"
#include "sim/run-info.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

// Carries out one action on one node, at the engine's current time.
struct Apply {
    Node& n;
    void operator()(const action::Reboot&) const {
        if (n.powered()) {
            n.reset(ResetReason::Reboot);
        }
    }
    void operator()(const action::PowerOff&) const { n.power_off(); }
    void operator()(const action::PowerOn&) const {
        if (!n.powered()) {
            n.power_on();
        }
    }
    void operator()(const action::Console& c) const { n.inject_console(c.text); }
    void operator()(const action::FlashWrite& w) const {
        for (size_t i = 0; i < w.bytes.size(); ++i) {
            n.flash().poke(w.offset + static_cast<uint32_t>(i), w.bytes[i]);
        }
        n.log_event(event::FlashWritten{w.offset, static_cast<uint32_t>(w.bytes.size())});
    }
    void operator()(const action::Link&) const {}  // the radio medium's
};

}  // namespace

void setup_scenario(Engine& engine, const Scenario& sc) {
    for (const NodeConfig& c : sc.nodes) {
        Node& n = engine.add_node(c);
        if (!sc.flash_allowed.empty()) {
            n.flash().set_allowed(sc.flash_allowed);
        }
    }
    for (const Action& a : sc.actions) {
        if (std::holds_alternative<action::Link>(a.what)) {
            continue;
        }
        engine.schedule(a.at, [&engine, a] {
            for (const auto& n : engine.nodes()) {
                if (!a.node || n->id() == *a.node) {
                    std::visit(Apply{*n}, a.what);
                }
            }
        });
    }
}

std::string flash_output_path(const std::string& out_dir, const NodeConfig& node) {
    return (fs::path(out_dir) / "flash" / (node_name(node) + ".flash")).string();
}

RunSummary run_scenario(const Scenario& sc, const std::string& out_dir,
                        const std::function<void(Time, Time)>& progress, EngineOptions options) {
    check_images(sc);
    preflight(sc, out_dir);
    // Until the nodes are set up, a failure takes the run's files with it.
    OutputGuard guard(out_dir);
    write_run_info(out_dir, sc);
    options.seed = sc.seed;
    options.keep_console = false;
    // Every node's radio is an AT86RF231 on one medium; the world is made
    // once the engine exists, before the nodes (and their chips) are.
    std::unique_ptr<radio::RadioWorld> world;
    if (!options.radio_factory) {
        options.radio_factory = [&world](Node& node) { return world->factory()(node); };
        options.lookahead = radio::kRadioLookahead;  // nodes meet only through the air
    }
    Engine engine(options);
    LogWriter logs(out_dir, LogWriter::Options{.leds = sc.output.leds});
    engine.add_observer(&logs);
    radio::RadioConfig radio_config = sc.radio;
    radio_config.seed = sc.seed;
    world = std::make_unique<radio::RadioWorld>(engine, radio_config, out_dir,
                                                radio::RadioOutputs{.radio_log = sc.output.radio_log,
                                                                    .captures = {sc.output.captures.begin(),
                                                                                 sc.output.captures.end()}});
    for (const Action& a : sc.actions) {
        const auto* link = std::get_if<action::Link>(&a.what);
        if (link == nullptr) {
            continue;
        }
        engine.schedule(a.at, [&engine, &world, from = *a.node, link = *link] {
            world->medium().set_link_loss(from, link.to, link.loss_db, link.both_ways);
            if (Node* n = engine.find_node(from)) {
                n->log_event(event::LinkChanged{link.to, link.loss_db});
            }
        });
    }
    setup_scenario(engine, sc);
    guard.keep();

    const auto start = std::chrono::steady_clock::now();
    RunSummary s;
    s.nodes = sc.nodes.size();
    for (Time t = 0; t < sc.duration;) {
        t = std::min(sc.duration, t + seconds(1));
        s.result = engine.run_until(t);
        if (!s.result) {
            break;
        }
        logs.flush(t);
        if (progress) {
            progress(t, sc.duration);
        }
    }
    s.virtual_time = engine.now();
    s.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logs.flush();
    world->finish();
    s.lines = logs.lines();
    s.counts = logs.counts();
    s.resets = s.counts.resets_total();
    s.events = engine.events_run();
    s.queued = engine.events_queued();
    s.board_calls = engine.progress();
    const fs::path csv_path = fs::path(out_dir) / "flash.csv";
    std::ofstream flash_csv(csv_path);
    flash_csv << Flash::csv_header();
    // A run never changes its inputs: flash contents go into the output.
    for (const auto& n : engine.nodes()) {
        flash_csv << n->flash().csv_row(n->name());
        if (!n->config().flash_file.empty()) {
            const std::string path = flash_output_path(out_dir, n->config());
            std::error_code ec;
            fs::create_directories(fs::path(path).parent_path(), ec);
            n->flash().save(path);
            if (fs::file_size(path, ec) != Flash::kSize || ec) {
                throw std::runtime_error("cannot write " + path + " (the flash of " + n->name() + " at the end)");
            }
        }
    }
    if (!flash_csv.flush()) {
        throw std::runtime_error("cannot write " + csv_path.string());
    }
    return s;
}

}  // namespace sim

/*
 * Turns a scenario into scheduled engine events, steps the engine through the run, and writes what
 * is left at the end. setup_scenario adds the nodes and gives each action callbacks that visit
 * Apply, except link actions, which run_scenario schedules itself because they act on the radio
 * medium. The order in run_scenario matters: checks first, then engine, log observer and radio
 * world, and the nodes last, since adding a node may call the radio factory. After the stepping
 * loop it gathers the summary and saves flash contents.
 */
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

// Bytes go in one by one, but a single event covers the whole write, logged once they are all in
// place.
void write_flash(Node& n, uint32_t offset, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        n.flash().poke(offset + static_cast<uint32_t>(i), bytes[i]);
    }
    n.log_event(event::FlashWritten{offset, static_cast<uint32_t>(bytes.size())});
}

void write_restore_marker(Node& n) { write_flash(n, kRestoreMarkerOffset, {kRestoreMarkerRaw}); }

// Carries out one action on one node, at the engine's current time (a power
// cycle's second half is scheduled apart).
struct Apply {
    Node& n;
    void operator()(const action::Reboot& r) const {
        // A node that is off ignores the action altogether, marker included. Otherwise the marker
        // goes in before the reset, so that the firmware finds it when it starts again.
        if (n.powered()) {
            if (r.restore) {
                write_restore_marker(n);
            }
            n.reset(ResetReason::Reboot);
        }
    }
    void operator()(const action::PowerOff&) const { n.power_off(); }
    void operator()(const action::PowerOn&) const {
        // A node already running is left alone. This matters when a separate power-on falls inside
        // a power cycle: the cycle's own second half then does nothing.
        if (!n.powered()) {
            n.power_on();
        }
    }
    void operator()(const action::PowerCycle& c) const {
        // Only the first half of the cycle. Power goes first so that the marker is written with
        // the firmware stopped; setup_scenario schedules the power-on.
        n.power_off();
        if (c.restore) {
            write_restore_marker(n);
        }
    }
    void operator()(const action::Console& c) const { n.inject_console(c.text); }
    void operator()(const action::FlashWrite& w) const {
        if (!w.flip) {
            write_flash(n, w.offset, w.bytes);
            return;
        }
        // The mask is combined with what the flash holds when the action runs, not when it was
        // scheduled. A mask byte 0x01 over a stored 0x54 writes 0x55, and a mask byte 0 leaves its
        // byte as it was.
        std::vector<uint8_t> flipped = w.bytes;
        for (size_t i = 0; i < flipped.size(); ++i) {
            flipped[i] ^= n.flash().peek(w.offset + static_cast<uint32_t>(i));
        }
        write_flash(n, w.offset, flipped);
    }
    // std::visit needs an overload for each alternative of ActionKind, so this one must exist
    // although setup_scenario skips links.
    void operator()(const action::Link&) const {}  // the radio medium's
};

}  // namespace

void setup_scenario(Engine& engine, const Scenario& sc) {
    std::vector<uint16_t> ids;
    for (const NodeConfig& c : sc.nodes) {
        Node& n = engine.add_node(c);
        if (!sc.flash_allowed.empty()) {
            n.flash().set_allowed(sc.flash_allowed);
        }
        ids.push_back(c.id);
    }
    // The index counts link actions too, because action_targets expects the action's place in the
    // whole scenario. Numbering only the actions handled here would change that index for those
    // after a link.
    for (size_t i = 0; i < sc.actions.size(); ++i) {
        const Action& a = sc.actions[i];
        if (std::holds_alternative<action::Link>(a.what)) {
            continue;
        }
        for (const ActionTarget& target : action_targets(a, i, ids, sc.seed)) {
            // This runs later, from the event queue, so it holds the node id by value and looks
            // the node up then. An empty id applies the action to all nodes. The engine is held by
            // reference and must outlive its events.
            const auto apply = [&engine, node = target.node](const ActionKind& what) {
                for (const auto& n : engine.nodes()) {
                    if (!node || n->id() == *node) {
                        std::visit(Apply{*n}, what);
                    }
                }
            };
            engine.schedule(target.at, [apply, what = a.what] { apply(what); });
            if (const auto* cycle = std::get_if<action::PowerCycle>(&a.what)) {
                // Uses the same target as the power-off: a cycle drawn for 10 s with off = 5 s
                // powers on at 15 s. If that lies beyond the end of the run, the node stays off.
                engine.schedule(target.at + cycle->off, [apply] { apply(action::PowerOn{}); });
            }
        }
    }
}

std::string flash_output_path(const std::string& out_dir, const NodeConfig& node) {
    return (fs::path(out_dir) / "flash" / (node_name(node) + ".flash")).string();
}

RunSummary run_scenario(const Scenario& sc, const std::string& out_dir,
                        const std::function<void(Time, Time)>& progress, EngineOptions options) {
    // Both checks run before the guard exists and before the run info is written, so a scenario
    // rejected here throws ahead of that.
    check_images(sc);
    preflight(sc, out_dir);
    // Until the nodes are set up, a failure takes the run's files with it.
    OutputGuard guard(out_dir);
    write_run_info(out_dir, sc);
    // These two settings replace whatever the caller put in options.
    options.seed = sc.seed;
    options.keep_console = false;
    // Every node's radio is an AT86RF231 on one medium; the world is made
    // once the engine exists, before the nodes (and their chips) are.
    std::unique_ptr<radio::RadioWorld> world;
    // A factory given by the caller is kept, together with its lookahead. The lambda refers to the
    // pointer itself, still null here, so no node may be added before world is assigned below.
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
        // A link action must name its node, as the optional is read unchecked. Only `at` sets its
        // time; `nodes`, `pick` and `within` play no part. The link is copied into the event.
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
    // Steps of one virtual second, the last one cut short: a duration of 2.5 s stops at 1, 2 and
    // 2.5 s. A failed result leaves the loop early, but the summary and flash files below are
    // still written. With a zero duration the loop is skipped and the result keeps its default.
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
    // Taken from the engine rather than the duration, since the run may have stopped early.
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
        // All nodes get a row in flash.csv, but only those that name a flash file have their
        // contents saved.
        if (!n->config().flash_file.empty()) {
            const std::string path = flash_output_path(out_dir, n->config());
            std::error_code ec;
            fs::create_directories(fs::path(path).parent_path(), ec);
            n->flash().save(path);
            // file_size sets ec afresh, so a directory that could not be created shows up here as
            // a missing file. The size comparison also catches a file cut short.
            if (fs::file_size(path, ec) != Flash::kSize || ec) {
                throw std::runtime_error("cannot write " + path + " (the flash of " + n->name() + " at the end)");
            }
        }
    }
    // Stream errors stick, so this one test covers opening the file and writing all its rows.
    if (!flash_csv.flush()) {
        throw std::runtime_error("cannot write " + csv_path.string());
    }
    return s;
}

}  // namespace sim

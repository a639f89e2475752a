#include "sim/scenario.h"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "sim/radio/rf231-chip.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

[[noreturn]] void fail(const std::string& source, const toml::node* where, const std::string& what) {
    std::ostringstream msg;
    msg << source;
    if (where != nullptr && where->source().begin) {
        msg << ":" << where->source().begin.line;
    }
    msg << ": " << what;
    throw ScenarioError(msg.str());
}

void check_keys(const std::string& source, const toml::table& t, const std::set<std::string>& allowed,
                const std::string& what) {
    for (const auto& [key, value] : t) {
        if (!allowed.count(std::string(key.str()))) {
            fail(source, &value, "unknown key '" + std::string(key.str()) + "' in " + what);
        }
    }
}

double number(const std::string& source, const toml::node& n, const std::string& key) {
    if (auto v = n.value<double>()) {
        return *v;
    }
    fail(source, &n, "'" + key + "' must be a number");
}

int64_t integer(const std::string& source, const toml::node& n, const std::string& key, int64_t lo,
                int64_t hi) {
    auto v = n.value<int64_t>();
    if (!v || !n.is_integer()) {
        fail(source, &n, "'" + key + "' must be an integer");
    }
    if (*v < lo || *v > hi) {
        fail(source, &n, "'" + key + "' must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    }
    return *v;
}

std::string text(const std::string& source, const toml::node& n, const std::string& key) {
    if (auto v = n.value<std::string>()) {
        return *v;
    }
    fail(source, &n, "'" + key + "' must be a string");
}

std::array<double, 3> vec3(const std::string& source, const toml::node& n, const std::string& key) {
    const toml::array* a = n.as_array();
    if (a == nullptr || a->size() < 2 || a->size() > 3) {
        fail(source, &n, "'" + key + "' must be an array of 2 or 3 numbers");
    }
    std::array<double, 3> out{0, 0, 0};
    for (size_t i = 0; i < a->size(); ++i) {
        out[i] = number(source, *a->get(i), key);
    }
    return out;
}

Time time_value(const std::string& source, const toml::node& n, const std::string& key) {
    const double s = number(source, n, key);
    if (s < 0 || s > 1e7) {
        fail(source, &n, "'" + key + "' must be between 0 and 1e7 seconds");
    }
    return from_seconds(s);
}

std::string resolve_image(const std::string& name, const std::string& base_dir, const std::string& image_dir) {
    if (name.find('/') == std::string::npos) {
        const std::string file = name.size() > 3 && name.ends_with(".so") ? name : name + ".so";
        return (fs::path(image_dir) / file).string();
    }
    const fs::path p(name);
    return p.is_absolute() ? p.string() : (fs::path(base_dir) / p).string();
}

}  // namespace

Scenario parse_scenario(const std::string& input, const std::string& base_dir, const std::string& image_dir,
                        const std::string& source) {
    toml::table doc;
    try {
        doc = toml::parse(input, source);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        msg << source << ":" << e.source().begin.line << ": " << e.description();
        throw ScenarioError(msg.str());
    }
    check_keys(source, doc, {"duration", "seed", "node", "action", "radio"}, "the scenario");

    Scenario sc;
    if (auto* n = doc.get("duration")) {
        sc.duration = time_value(source, *n, "duration");
    }
    if (auto* n = doc.get("seed")) {
        sc.seed = static_cast<uint64_t>(integer(source, *n, "seed", 0, INT64_MAX));
    }

    const toml::array* nodes = doc["node"].as_array();
    if (nodes == nullptr || nodes->empty()) {
        fail(source, nullptr, "no [[node]] entries");
    }
    std::set<uint16_t> ids;
    for (const toml::node& entry : *nodes) {
        const toml::table* t = entry.as_table();
        if (t == nullptr) {
            fail(source, &entry, "[[node]] must be a table");
        }
        check_keys(source, *t, {"image", "id", "position", "boot", "count", "spacing", "name", "uid", "flash"},
                   "[[node]]");
        NodeConfig base;
        const toml::node* image = t->get("image");
        const toml::node* id = t->get("id");
        if (image == nullptr || id == nullptr) {
            fail(source, &entry, "[[node]] needs 'image' and 'id'");
        }
        base.image = resolve_image(text(source, *image, "image"), base_dir, image_dir);
        base.id = static_cast<uint16_t>(integer(source, *id, "id", 0, 0xFFFF));
        if (auto* n = t->get("position")) base.position = vec3(source, *n, "position");
        if (auto* n = t->get("boot")) base.boot_at = time_value(source, *n, "boot");
        if (auto* n = t->get("name")) base.name = text(source, *n, "name");
        if (auto* n = t->get("flash")) {
            const fs::path p(text(source, *n, "flash"));
            base.flash_file = p.is_absolute() ? p.string() : (fs::path(base_dir) / p).string();
        }
        if (auto* n = t->get("uid")) {
            const std::string hex = text(source, *n, "uid");
            if (hex.size() != 24 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                fail(source, n, "'uid' must be 24 hexadecimal digits (12 bytes)");
            }
            for (size_t i = 0; i < 12; ++i) {
                base.uid96[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
            }
            base.has_uid96 = true;
        }
        int64_t count = 1;
        std::array<double, 3> spacing{0, 0, 0};
        if (auto* n = t->get("count")) count = integer(source, *n, "count", 1, 10000);
        if (auto* n = t->get("spacing")) spacing = vec3(source, *n, "spacing");
        if (count > 1 && (!base.name.empty() || base.has_uid96 || !base.flash_file.empty())) {
            fail(source, &entry, "'name', 'uid' and 'flash' need a single node (no 'count')");
        }
        if (base.id + count - 1 > 0xFFFF) {
            fail(source, &entry, "board ids past 65535");
        }
        for (int64_t i = 0; i < count; ++i) {
            NodeConfig c = base;
            c.id = static_cast<uint16_t>(base.id + i);
            for (int k = 0; k < 3; ++k) {
                c.position[k] = base.position[k] + spacing[k] * static_cast<double>(i);
            }
            if (!ids.insert(c.id).second) {
                fail(source, &entry, "board id " + std::to_string(c.id) + " appears twice");
            }
            sc.nodes.push_back(std::move(c));
        }
    }

    if (const toml::node* radio = doc.get("radio")) {
        if (!radio->is_table()) {
            fail(source, radio, "'radio' must be a [radio] table");
        }
        try {
            sc.radio = radio::parse_radio_config(*radio->as_table(), sc.seed);
        } catch (const std::runtime_error& e) {
            fail(source, radio, e.what());
        }
        for (const radio::LinkOverride& link : sc.radio.links) {
            for (radio::NodeId id : {link.from, link.to}) {
                if (!ids.count(static_cast<uint16_t>(id)) || id > 0xFFFF) {
                    fail(source, radio, "[[radio.link]]: no node with board id " + std::to_string(id));
                }
            }
        }
    }

    if (const toml::node* actions = doc.get("action")) {
        const toml::array* list = actions->as_array();
        if (list == nullptr) {
            fail(source, actions, "'action' must be [[action]] tables");
        }
        for (const toml::node& entry : *list) {
            const toml::table* t = entry.as_table();
            if (t == nullptr) {
                fail(source, &entry, "[[action]] must be a table");
            }
            check_keys(source, *t, {"at", "node", "type", "text", "offset", "bytes", "to", "loss_db", "both_ways"},
                       "[[action]]");
            Action a;
            const toml::node* at = t->get("at");
            const toml::node* type = t->get("type");
            if (at == nullptr || type == nullptr) {
                fail(source, &entry, "[[action]] needs 'at' and 'type'");
            }
            a.at = time_value(source, *at, "at");
            if (auto* n = t->get("node")) {
                if (n->is_string() && text(source, *n, "node") == "all") {
                    a.node.reset();
                } else {
                    a.node = static_cast<uint16_t>(integer(source, *n, "node", 0, 0xFFFF));
                    if (!ids.count(*a.node)) {
                        fail(source, n, "no node with board id " + std::to_string(*a.node));
                    }
                }
            }
            const std::string kind = text(source, *type, "type");
            if (kind == "reboot") {
                a.kind = Action::Kind::Reboot;
            } else if (kind == "power_off") {
                a.kind = Action::Kind::PowerOff;
            } else if (kind == "power_on") {
                a.kind = Action::Kind::PowerOn;
            } else if (kind == "console") {
                a.kind = Action::Kind::Console;
                const toml::node* s = t->get("text");
                if (s == nullptr) {
                    fail(source, &entry, "a console action needs 'text'");
                }
                a.text = text(source, *s, "text");
            } else if (kind == "flash") {
                a.kind = Action::Kind::FlashWrite;
                const toml::node* off = t->get("offset");
                const toml::node* bytes = t->get("bytes");
                if (off == nullptr || bytes == nullptr || !bytes->is_array()) {
                    fail(source, &entry, "a flash action needs 'offset' and 'bytes' (an array)");
                }
                a.offset = static_cast<uint32_t>(integer(source, *off, "offset", 0, Flash::kSize - 1));
                for (const toml::node& b : *bytes->as_array()) {
                    a.bytes.push_back(static_cast<uint8_t>(integer(source, b, "bytes", 0, 255)));
                }
                if (a.offset + a.bytes.size() > Flash::kSize) {
                    fail(source, &entry, "flash bytes past the end of the flash");
                }
            } else if (kind == "link") {
                // Radio link change between node and to; loss_db absent: back to the model.
                a.kind = Action::Kind::Link;
                const toml::node* to = t->get("to");
                if (!a.node || to == nullptr) {
                    fail(source, &entry, "a link action needs 'node' and 'to' (board ids)");
                }
                a.to = static_cast<uint16_t>(integer(source, *to, "to", 0, 0xFFFF));
                if (!ids.count(a.to)) {
                    fail(source, to, "no node with board id " + std::to_string(a.to));
                }
                if (const toml::node* loss = t->get("loss_db")) {
                    auto v = loss->value<double>();
                    if (!v) {
                        fail(source, loss, "'loss_db' must be a number");
                    }
                    a.loss_db = *v;
                }
                if (const toml::node* both = t->get("both_ways")) {
                    auto v = both->value<bool>();
                    if (!v) {
                        fail(source, both, "'both_ways' must be true or false");
                    }
                    a.both_ways = *v;
                }
            } else {
                fail(source, type,
                     "unknown action type '" + kind + "' (reboot, power_off, power_on, console, flash, link)");
            }
            sc.actions.push_back(std::move(a));
        }
    }
    return sc;
}

Scenario load_scenario(const std::string& path, const std::string& image_dir) {
    std::ifstream in(path);
    if (!in) {
        throw ScenarioError("cannot read " + path);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string base = fs::absolute(path).parent_path().string();
    return parse_scenario(ss.str(), base, image_dir, path);
}

LogWriter::LogWriter(const std::string& out_dir) {
    fs::create_directories(out_dir);
    const std::string serial = (fs::path(out_dir) / "serial.log").string();
    const std::string events = (fs::path(out_dir) / "events.log").string();
    serial_ = std::fopen(serial.c_str(), "w");
    events_ = std::fopen(events.c_str(), "w");
    if (serial_ == nullptr || events_ == nullptr) {
        if (serial_) std::fclose(serial_);
        if (events_) std::fclose(events_);
        throw std::runtime_error("cannot write logs in " + out_dir);
    }
}

LogWriter::~LogWriter() {
    flush();
    std::fclose(serial_);
    std::fclose(events_);
}

void LogWriter::write(std::FILE* f, std::vector<Entry>& pending, Time upto) {
    std::sort(pending.begin(), pending.end());
    size_t n = 0;
    for (; n < pending.size() && pending[n].at <= upto; ++n) {
        const Entry& e = pending[n];
        std::fprintf(f, "%s;%s;%s\n", format_time(e.at).c_str(), names_[e.node].c_str(), e.text.c_str());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    std::fflush(f);
}

void LogWriter::flush(Time upto) {
    write(serial_, serial_pending_, upto);
    write(events_, events_pending_, upto);
}

void LogWriter::console_line(const Node& node, Time at, std::string_view line) {
    if (names_.size() <= node.index()) {
        names_.resize(node.index() + 1);
    }
    names_[node.index()] = node.name();
    serial_pending_.push_back(Entry{at, node.index(), seq_++, std::string(line)});
    ++lines_;
}

void LogWriter::node_event(const Node& node, Time at, std::string_view text) {
    if (names_.size() <= node.index()) {
        names_.resize(node.index() + 1);
    }
    names_[node.index()] = node.name();
    events_pending_.push_back(Entry{at, node.index(), seq_++, std::string(text)});
    if (text.starts_with("reset")) {
        ++resets_;
    }
}

void setup_scenario(Engine& engine, const Scenario& sc) {
    for (const NodeConfig& c : sc.nodes) {
        engine.add_node(c);
    }
    for (const Action& a : sc.actions) {
        if (a.kind == Action::Kind::Link) {
            continue;  // the radio medium's: run_scenario applies them
        }
        engine.schedule(a.at, [&engine, a] {
            for (const auto& n : engine.nodes()) {
                if (a.node && n->id() != *a.node) {
                    continue;
                }
                switch (a.kind) {
                case Action::Kind::Reboot:
                    if (n->powered()) {
                        n->reset(ResetReason::Reboot);
                    }
                    break;
                case Action::Kind::PowerOff:
                    n->power_off();
                    break;
                case Action::Kind::PowerOn:
                    if (!n->powered()) {
                        n->power_on();
                    }
                    break;
                case Action::Kind::Console:
                    n->inject_console(a.text);
                    break;
                case Action::Kind::FlashWrite:
                    for (size_t i = 0; i < a.bytes.size(); ++i) {
                        n->flash().poke(a.offset + static_cast<uint32_t>(i), a.bytes[i]);
                    }
                    n->log_event("flash written from outside at offset " + std::to_string(a.offset));
                    break;
                case Action::Kind::Link:
                    break;
                }
            }
        });
    }
}

RunSummary run_scenario(const Scenario& sc, const std::string& out_dir,
                        const std::function<void(Time, Time)>& progress, EngineOptions options) {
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
    LogWriter logs(out_dir);
    engine.add_observer(&logs);
    radio::RadioConfig radio_config = sc.radio;
    radio_config.seed = sc.seed;
    world = std::make_unique<radio::RadioWorld>(engine, radio_config, out_dir);
    for (const Action& a : sc.actions) {
        if (a.kind != Action::Kind::Link) {
            continue;
        }
        engine.schedule(a.at, [&engine, &world, a] {
            world->medium().set_link_loss(*a.node, a.to, a.loss_db, a.both_ways);
            if (Node* n = engine.find_node(*a.node)) {
                char text[64];
                if (a.loss_db) {
                    std::snprintf(text, sizeof text, "link to %u: %.1f dB", a.to, *a.loss_db);
                } else {
                    std::snprintf(text, sizeof text, "link to %u: radio model", a.to);
                }
                n->log_event(text);
            }
        });
    }
    setup_scenario(engine, sc);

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
    s.resets = logs.resets();
    s.events = engine.events_run();
    s.queued = engine.events_queued();
    s.board_calls = engine.progress();
    std::ofstream flash_csv(fs::path(out_dir) / "flash.csv");
    flash_csv << Flash::csv_header();
    for (const auto& n : engine.nodes()) {
        flash_csv << n->flash().csv_row(n->name());
        if (!n->config().flash_file.empty()) {
            n->flash().save(n->config().flash_file);
        }
    }
    return s;
}

}  // namespace sim

/*
 * Turns the TOML text of a scenario into a checked Scenario, and works out from one which nodes an
 * action hits and when, what deserves a warning, and whether its files are usable. parse_scenario
 * reads in an order that later steps need: variables first, because image, flash and trace paths
 * may contain them, then the nodes, because captures, links, trace points and actions name boards
 * that must exist. Its helpers share one Reader, which turns a bad value into a ScenarioError with
 * its place. Image and flash paths are resolved while parsing, but looked up on disk by the
 * separate checks.
 */
#include "sim/scenario-file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "sim/random.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

// What the random draws of actions are for (sim/random.h).
constexpr uint64_t kActionPick = 0xAC7109C4ull;
// Must differ from kActionPick, so that the choice of nodes and the choice of times of one action
// come from different keys. A new value for either changes what a given seed produces.
constexpr uint64_t kActionTime = 0xAC7171E0ull;

// With a node that has a known position the message reads "file:12: what"; with a null node, or
// one without a position, the line is left out.
[[noreturn]] void fail(const std::string& source, const toml::node* where, const std::string& what) {
    std::ostringstream msg;
    msg << source;
    if (where != nullptr && where->source().begin) {
        msg << ":" << where->source().begin.line;
    }
    msg << ": " << what;
    throw ScenarioError(msg.str());
}

// Reads the values of one TOML table; every error names the file and line.
class Reader {
public:
    // Keeps a reference, not a copy: the source string must outlive the reader.
    explicit Reader(const std::string& source) : source_(source) {}

    [[noreturn]] void fail(const toml::node* where, const std::string& what) const {
        sim::fail(source_, where, what);
    }
    // Makes a misspelt key an error instead of a setting that silently has no effect. The position
    // reported is that of the key's value.
    void check_keys(const toml::table& t, const std::set<std::string>& allowed, const std::string& what) const {
        for (const auto& [key, value] : t) {
            if (!allowed.count(std::string(key.str()))) {
                fail(&value, "unknown key '" + std::string(key.str()) + "' in " + what);
            }
        }
    }
    // TOML has nan and inf; no value of the format means either.
    double number(const toml::node& n, const std::string& key) const {
        // toml++ converts whole numbers here, so 10 and 10.0 are both accepted.
        if (auto v = n.value<double>()) {
            if (!std::isfinite(*v)) {
                fail(&n, "'" + key + "' must be a finite number, not " + (std::isnan(*v) ? "nan" : "inf"));
            }
            return *v;
        }
        fail(&n, "'" + key + "' must be a number");
    }
    int64_t integer(const toml::node& n, const std::string& key, int64_t lo, int64_t hi) const {
        auto v = n.value<int64_t>();
        // value<int64_t>() alone would also take a float without a fraction, such as 3.0;
        // is_integer refuses it. Both limits below are inclusive, and callers choose them so that
        // their casts to narrower types lose nothing.
        if (!v || !n.is_integer()) {
            fail(&n, "'" + key + "' must be an integer");
        }
        if (*v < lo || *v > hi) {
            fail(&n, "'" + key + "' must be between " + std::to_string(lo) + " and " + std::to_string(hi));
        }
        return *v;
    }
    std::string text(const toml::node& n, const std::string& key) const {
        if (auto v = n.value<std::string>()) {
            return *v;
        }
        fail(&n, "'" + key + "' must be a string");
    }
    bool boolean(const toml::node& n, const std::string& key) const {
        if (auto v = n.value<bool>()) {
            return *v;
        }
        fail(&n, "'" + key + "' must be true or false");
    }
    // With two numbers the third coordinate stays 0: [3, 4] gives (3, 4, 0).
    std::array<double, 3> vec3(const toml::node& n, const std::string& key) const {
        const toml::array* a = n.as_array();
        if (a == nullptr || a->size() < 2 || a->size() > 3) {
            fail(&n, "'" + key + "' must be an array of 2 or 3 numbers");
        }
        std::array<double, 3> out{0, 0, 0};
        for (size_t i = 0; i < a->size(); ++i) {
            out[i] = number(*a->get(i), key);
        }
        return out;
    }
    Time time_value(const toml::node& n, const std::string& key) const {
        const double s = number(n, key);
        // No time in a scenario is negative, and the upper limit also bounds later sums: start,
        // draw window and off time together stay within 3e7 seconds.
        if (!(s >= 0 && s <= 1e7)) {
            fail(&n, "'" + key + "' must be between 0 and 1e7 seconds");
        }
        return from_seconds(s);
    }

private:
    const std::string& source_;
};

// A '}' cannot be part of a name, so substitute may take the first one it finds as the end. The
// casts are needed because the character functions are undefined for negative char values.
bool valid_variable_name(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// Replaces every ${name} in value; an unknown name is an error.
std::string substitute(const Reader& r, const toml::node& where, const std::string& value,
                       const std::map<std::string, std::string>& variables) {
    std::string out;
    // One pass from left to right. Text put in for a variable is not scanned again, so a value
    // that itself contains "${" stays as it is and cannot cause a loop. In "${config}.so" the
    // brace is at 8, the name is "config", and reading goes on at 9.
    for (size_t i = 0; i < value.size();) {
        // A '$' without a brace after it, even as the last character, is copied like other text.
        if (value.compare(i, 2, "${") != 0) {
            out.push_back(value[i++]);
            continue;
        }
        // "${}" yields an empty name. No variable can have one, so it ends as an unknown variable
        // below.
        const size_t close = value.find('}', i + 2);
        if (close == std::string::npos) {
            r.fail(&where, "'${' without a closing '}' in \"" + value + "\"");
        }
        const std::string name = value.substr(i + 2, close - i - 2);
        const auto it = variables.find(name);
        if (it == variables.end()) {
            r.fail(&where, "unknown variable '${" + name + "}' in \"" + value +
                               "\" (define it in [variables] or on the command line)");
        }
        out += it->second;
        i = close + 1;
    }
    return out;
}

// Node names appear in every log line ("<time>;<name>;<text>"), in the CSV
// files and in output file names (flash/<name>.flash, radio-<name>.pcap).
constexpr size_t kMaxNameLength = 64;

// Keeps out ';', which separates the fields of a log line, and '/', which would move an output
// file to another directory. Refusing a leading '.' also excludes "." and "..".
bool valid_node_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength || name[0] == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

std::string resolve_image(const std::string& name, const std::string& base_dir, const std::string& image_dir) {
    // A bare name means the image directory, with or without the ending: "udp" and "udp.so" both
    // give <image_dir>/udp.so. A name with a '/' is a path, relative to base_dir unless absolute,
    // and gets no ending added.
    if (name.find('/') == std::string::npos) {
        const std::string file = name.size() > 3 && name.ends_with(".so") ? name : name + ".so";
        return (fs::path(image_dir) / file).string();
    }
    const fs::path p(name);
    return p.is_absolute() ? p.string() : (fs::path(base_dir) / p).string();
}

// Appends to sc.nodes in file order; sc.variables and sc.image_dir must be filled in before. An
// entry with a count stands for a row of boards: id 10, count 3, position [0, 0] and spacing [5,
// 0] give boards 10, 11 and 12 at x = 0, 5 and 10.
void read_nodes(const Reader& r, const toml::table& doc, const std::string& base_dir, Scenario& sc) {
    const toml::array* nodes = doc["node"].as_array();
    if (nodes == nullptr || nodes->empty()) {
        r.fail(nullptr, "no [[node]] entries");
    }
    std::set<uint16_t> ids;
    std::set<std::string> names;  // as the logs name them
    for (const toml::node& entry : *nodes) {
        const toml::table* t = entry.as_table();
        if (t == nullptr) {
            r.fail(&entry, "[[node]] must be a table");
        }
        r.check_keys(*t, {"image", "id", "position", "boot", "count", "spacing", "name", "uid", "flash"}, "[[node]]");
        NodeConfig base;
        const toml::node* image = t->get("image");
        const toml::node* id = t->get("id");
        if (image == nullptr || id == nullptr) {
            r.fail(&entry, "[[node]] needs 'image' and 'id'");
        }
        // Variables go in before the path is resolved, so a value containing a '/' moves the
        // lookup from the image directory to base_dir.
        base.image = resolve_image(substitute(r, *image, r.text(*image, "image"), sc.variables), base_dir,
                                   sc.image_dir);
        base.id = static_cast<uint16_t>(r.integer(*id, "id", 0, 0xFFFF));
        if (auto* n = t->get("position")) base.position = r.vec3(*n, "position");
        if (auto* n = t->get("boot")) base.boot_at = r.time_value(*n, "boot");
        if (auto* n = t->get("name")) {
            base.name = r.text(*n, "name");
            if (!valid_node_name(base.name)) {
                r.fail(n, "'name' must be 1 to " + std::to_string(kMaxNameLength) +
                              " letters, digits, '-', '_' or '.', not starting with '.'");
            }
        }
        if (auto* n = t->get("flash")) {
            const fs::path p(substitute(r, *n, r.text(*n, "flash"), sc.variables));
            base.flash_file = p.is_absolute() ? p.string() : (fs::path(base_dir) / p).string();
        }
        if (auto* n = t->get("uid")) {
            const std::string hex = r.text(*n, "uid");
            // With length and digits checked here, stoul below can neither throw nor stop early.
            // The bytes are in the order of the text: "0A1b..." starts with 0x0A, 0x1B.
            if (hex.size() != 24 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                r.fail(n, "'uid' must be 24 hexadecimal digits (12 bytes)");
            }
            for (size_t i = 0; i < 12; ++i) {
                base.uid96[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
            }
            base.has_uid96 = true;
        }
        int64_t count = 1;
        std::array<double, 3> spacing{0, 0, 0};
        if (auto* n = t->get("count")) count = r.integer(*n, "count", 1, 10000);
        if (auto* n = t->get("spacing")) spacing = r.vec3(*n, "spacing");
        // These three belong to one board; copies of the entry would share them. A count of 1 is
        // fine.
        if (count > 1 && (!base.name.empty() || base.has_uid96 || !base.flash_file.empty())) {
            r.fail(&entry, "'name', 'uid' and 'flash' need a single node (no 'count')");
        }
        // Computed in 64 bits, before the loop narrows the ids, so nothing wraps: id 65530 with
        // count 6 ends at 65535 and passes, count 7 does not.
        if (base.id + count - 1 > 0xFFFF) {
            r.fail(&entry, "board ids past 65535");
        }
        for (int64_t i = 0; i < count; ++i) {
            NodeConfig c = base;
            c.id = static_cast<uint16_t>(base.id + i);
            for (int k = 0; k < 3; ++k) {
                c.position[k] = base.position[k] + spacing[k] * static_cast<double>(i);
                // Finite inputs can still overflow: a spacing of 1e308 reaches infinity at the
                // third board.
                if (!std::isfinite(c.position[k])) {
                    r.fail(&entry, "'spacing' puts board " + std::to_string(c.id) + " beyond any finite position");
                }
            }
            // Both sets live across the entries, so a clash between two [[node]] tables is found
            // as well as one within a row.
            if (!ids.insert(c.id).second) {
                r.fail(&entry, "board id " + std::to_string(c.id) + " appears twice");
            }
            // Compares the names as they will be shown, defaults included: a node called "m3-5"
            // clashes with an unnamed board 5.
            const std::string name = node_name(c);
            if (!names.insert(name).second) {
                r.fail(&entry, "two nodes are named " + name);
            }
            sc.nodes.push_back(std::move(c));
        }
    }
}

// [flash] allowed = [[begin, end], ...]: byte ranges, end exclusive.
void read_flash_table(const Reader& r, const toml::node& node, Scenario& sc) {
    const toml::table* t = node.as_table();
    if (t == nullptr) {
        r.fail(&node, "'flash' must be a [flash] table");
    }
    r.check_keys(*t, {"allowed"}, "[flash]");
    const toml::node* allowed = t->get("allowed");
    // Without the key no range is added. An empty array, in contrast, is an error below.
    if (allowed == nullptr) {
        return;
    }
    const toml::array* ranges = allowed->as_array();
    if (ranges == nullptr || ranges->empty()) {
        r.fail(allowed, "'allowed' must be an array of [begin, end] byte ranges");
    }
    for (const toml::node& range : *ranges) {
        const toml::array* pair = range.as_array();
        if (pair == nullptr || pair->size() != 2) {
            r.fail(&range, "'allowed' must be an array of [begin, end] byte ranges");
        }
        // The limits differ because the end is exclusive: the last valid begin is kSize - 1, while
        // an end of kSize takes in the last byte. Ranges are stored in file order; overlapping
        // ones are neither merged nor refused.
        const auto begin = static_cast<uint32_t>(r.integer(*pair->get(0), "allowed", 0, Flash::kSize - 1));
        const auto end = static_cast<uint32_t>(r.integer(*pair->get(1), "allowed", 1, Flash::kSize));
        if (end <= begin) {
            r.fail(&range, "an allowed flash range must end after it begins");
        }
        sc.flash_allowed.push_back(Flash::Range{begin, end});
    }
}

// Knows just the nodes read so far, so call it after read_nodes.
bool has_node(const Scenario& sc, uint32_t id) {
    return std::any_of(sc.nodes.begin(), sc.nodes.end(), [id](const NodeConfig& c) { return c.id == id; });
}

// Reads the fields that several types share first, then those of the type itself. sc.nodes must be
// complete, since board ids are checked against it and it sets the limit for 'pick'.
Action read_action(const Reader& r, const toml::node& entry, const Scenario& sc) {
    const toml::table* t = entry.as_table();
    if (t == nullptr) {
        r.fail(&entry, "[[action]] must be a table");
    }
    r.check_keys(*t, {"at", "node", "type", "text", "offset", "bytes", "to", "loss_db", "both_ways", "restore",
                      "off_s", "within", "pick", "flip"},
                 "[[action]]");
    Action a;
    const toml::node* at = t->get("at");
    const toml::node* type = t->get("type");
    if (at == nullptr || type == nullptr) {
        r.fail(&entry, "[[action]] needs 'at' and 'type'");
    }
    a.at = r.time_value(*at, "at");
    const auto board_id = [&](const toml::node& n) {
        const auto id = static_cast<uint16_t>(r.integer(n, "node", 0, 0xFFFF));
        if (!has_node(sc, id)) {
            r.fail(&n, "no node with board id " + std::to_string(id));
        }
        return id;
    };
    // Three outcomes, which action_targets tells apart: one id sets a.node, a list sets a.nodes,
    // and "all" sets neither, the same as leaving the key out.
    if (auto* n = t->get("node")) {
        if (const toml::array* list = n->as_array()) {
            if (list->empty()) {
                r.fail(n, "'node' lists no board id");
            }
            for (const toml::node& id : *list) {
                a.nodes.push_back(board_id(id));
            }
            // A repeated id would give that node two targets in action_targets.
            if (std::set<uint16_t>(a.nodes.begin(), a.nodes.end()).size() != a.nodes.size()) {
                r.fail(n, "'node' lists a board id twice");
            }
        } else if (!(n->is_string() && r.text(*n, "node") == "all")) {
            a.node = board_id(*n);
        }
    }
    if (auto* n = t->get("within")) {
        a.within = r.time_value(*n, "within");
    }
    if (auto* n = t->get("pick")) {
        // Needs 'node' to have been read. The limit is the number of nodes the action names: 1 for
        // a single id, the length of a list, or the whole scenario. The lower limit is 1 because
        // a.pick == 0 means that no choice is to be made.
        const size_t listed = a.node ? 1 : !a.nodes.empty() ? a.nodes.size() : sc.nodes.size();
        a.pick = static_cast<unsigned>(r.integer(*n, "pick", 1, static_cast<int64_t>(listed)));
    }
    const std::string kind = r.text(*type, "type");
    const toml::node* restore = t->get("restore");
    // Checked by presence, not value: "restore = false" on a console action is refused too. The
    // same holds for 'off_s' and 'flip' below.
    if (restore != nullptr && kind != "reboot" && kind != "power_cycle") {
        r.fail(restore, "'restore' goes with a reboot or a power_cycle");
    }
    const toml::node* off = t->get("off_s");
    if (off != nullptr && kind != "power_cycle") {
        r.fail(off, "'off_s' goes with a power_cycle");
    }
    if (const toml::node* flip = t->get("flip"); flip != nullptr && kind != "flash") {
        r.fail(flip, "'flip' goes with a flash action");
    }
    if (kind == "reboot") {
        a.what = action::Reboot{.restore = restore != nullptr && r.boolean(*restore, "restore")};
    } else if (kind == "power_cycle") {
        action::PowerCycle cycle;
        cycle.restore = restore != nullptr && r.boolean(*restore, "restore");
        // Without the key the cycle keeps the off time that PowerCycle starts with.
        if (off != nullptr) {
            cycle.off = r.time_value(*off, "off_s");
            // Tested after the conversion, so a positive number of seconds that comes out as zero
            // is refused as well.
            if (cycle.off <= 0) {
                r.fail(off, "'off_s' must be more than 0 seconds");
            }
        }
        a.what = cycle;
    } else if (kind == "power_off") {
        a.what = action::PowerOff{};
    } else if (kind == "power_on") {
        a.what = action::PowerOn{};
    } else if (kind == "console") {
        const toml::node* s = t->get("text");
        if (s == nullptr) {
            r.fail(&entry, "a console action needs 'text'");
        }
        a.what = action::Console{r.text(*s, "text")};
    } else if (kind == "flash") {
        const toml::node* off = t->get("offset");
        const toml::node* bytes = t->get("bytes");
        if (off == nullptr || bytes == nullptr || !bytes->is_array()) {
            r.fail(&entry, "a flash action needs 'offset' and 'bytes' (an array)");
        }
        action::FlashWrite w;
        w.offset = static_cast<uint32_t>(r.integer(*off, "offset", 0, Flash::kSize - 1));
        for (const toml::node& b : *bytes->as_array()) {
            w.bytes.push_back(static_cast<uint8_t>(r.integer(b, "bytes", 0, 255)));
        }
        // The write may reach the last byte but not pass it: at offset kSize - 1 one byte fits and
        // two do not. An empty array is accepted.
        if (w.offset + w.bytes.size() > Flash::kSize) {
            r.fail(&entry, "flash bytes past the end of the flash");
        }
        if (const toml::node* flip = t->get("flip")) {
            w.flip = r.boolean(*flip, "flip");
        }
        a.what = std::move(w);
    } else if (kind == "link") {
        const toml::node* to = t->get("to");
        // A link needs one definite sender, so a list and "all" both fail here: neither sets
        // a.node.
        if (!a.node || to == nullptr) {
            r.fail(&entry, "a link action needs 'node' and 'to' (one board id each)");
        }
        if (a.pick != 0 || a.within != 0) {
            r.fail(&entry, "a link action has one node and one time ('pick' and 'within' do not go with it)");
        }
        action::Link link;
        link.to = static_cast<uint16_t>(r.integer(*to, "to", 0, 0xFFFF));
        if (!has_node(sc, link.to)) {
            r.fail(to, "no node with board id " + std::to_string(link.to));
        }
        if (const toml::node* loss = t->get("loss_db")) {
            link.loss_db = r.number(*loss, "loss_db");
        }
        if (const toml::node* both = t->get("both_ways")) {
            link.both_ways = r.boolean(*both, "both_ways");
        }
        a.what = link;
    } else {
        r.fail(type, "unknown action type '" + kind +
                         "' (reboot, power_off, power_on, power_cycle, console, flash, link)");
    }
    return a;
}

}  // namespace

// Depends on nothing but its arguments, so the same seed and index give the same targets again.
// The index goes into both keys, so that two otherwise equal actions draw separately. Targets come
// in node order, not sorted by time.
std::vector<ActionTarget> action_targets(const Action& action, size_t index, const std::vector<uint16_t>& ids,
                                         uint64_t seed) {
    // One node at a fixed time leaves nothing to draw; a 'pick' can be no more than 1 here.
    if (action.node && action.within == 0) {
        return {{action.node, action.at}};
    }
    // A target without an id stands for all nodes at once. It works only while they share one time
    // and none is left out; otherwise each node gets a target of its own below.
    if (!action.node && action.nodes.empty() && action.pick == 0 && action.within == 0) {
        return {{std::nullopt, action.at}};
    }
    std::vector<uint16_t> chosen = action.node            ? std::vector<uint16_t>{*action.node}
                                   : action.nodes.empty() ? ids
                                                          : action.nodes;
    // A pick equal to the number of nodes takes them all and needs no shuffle. The test also
    // guarantees at least two nodes inside, so size() - 1 below does not wrap.
    if (action.pick != 0 && action.pick < chosen.size()) {
        // The first `pick` of a shuffle drawn for this action, kept in node order.
        uint64_t state = random::key(seed, {kActionPick, index});
        std::vector<uint16_t> shuffled = chosen;
        // Fisher-Yates from the back: place i swaps with one of the places 0 to i. With four nodes
        // i runs 3, 2, 1. The shuffle must be complete before the cut, since the front places are
        // settled last.
        for (size_t i = shuffled.size() - 1; i > 0; --i) {
            std::swap(shuffled[i], shuffled[random::next(state) % (i + 1)]);
        }
        shuffled.resize(action.pick);
        // Filters the unshuffled list, which keeps its order: from 1, 2, 3, 4 shuffled to 3, 1, 4,
        // 2 with a pick of 2, nodes 1 and 3 remain, in that order.
        std::erase_if(chosen, [&](uint16_t id) {
            return std::find(shuffled.begin(), shuffled.end(), id) == shuffled.end();
        });
    }
    std::vector<ActionTarget> out;
    for (uint16_t id : chosen) {
        Time at = action.at;
        if (action.within > 0) {
            // The node's id is part of the key, so its time does not depend on which other nodes
            // were chosen or on their order.
            const double u = random::unit(random::key(seed, {kActionTime, index, id}));
            // u lies in (0, 1], so 1 - u can be 0 but not 1, and the delay runs from 0 to within -
            // 1. For a window of 1000 ticks, u = 0.25 gives 750 and u = 1 gives 0. The min holds
            // the upper end should the product round up to the full window.
            at += std::min(action.within - 1, static_cast<Time>((1.0 - u) * static_cast<double>(action.within)));
        }
        out.push_back({id, at});
    }
    return out;
}

// Board 5 without a name becomes "m3-5". Uniqueness is not looked at here; read_nodes sees to it.
std::string node_name(const NodeConfig& node) {
    return node.name.empty() ? "m3-" + std::to_string(node.id) : node.name;
}

Scenario parse_scenario(const std::string& input, const std::string& base_dir, const std::string& image_dir,
                        const std::string& source, const std::map<std::string, std::string>& variables) {
    toml::table doc;
    try {
        doc = toml::parse(input, source);
    } catch (const toml::parse_error& e) {
        std::ostringstream msg;
        // The document does not exist yet, so the position comes from the exception rather than
        // from a node through the Reader.
        msg << source << ":" << e.source().begin.line << ": " << e.description();
        throw ScenarioError(msg.str());
    }
    const Reader r(source);
    r.check_keys(doc, {"duration", "seed", "node", "action", "radio", "output", "variables", "flash"},
                 "the scenario");

    Scenario sc;
    sc.source = source;
    sc.text = input;
    sc.image_dir = image_dir;
    if (auto* n = doc.get("duration")) {
        sc.duration = r.time_value(*n, "duration");
    }
    if (auto* n = doc.get("seed")) {
        // Limited to what a signed TOML integer can hold. It has to be read before [radio], whose
        // parser is given the seed.
        sc.seed = static_cast<uint64_t>(r.integer(*n, "seed", 0, INT64_MAX));
    }
    if (const toml::node* vars = doc.get("variables")) {
        const toml::table* t = vars->as_table();
        if (t == nullptr) {
            r.fail(vars, "'variables' must be a [variables] table");
        }
        for (const auto& [key, value] : *t) {
            if (!valid_variable_name(std::string(key.str()))) {
                r.fail(&value, "variable names are letters, digits, '_' and '-': '" + std::string(key.str()) + "'");
            }
            sc.variables[std::string(key.str())] = r.text(value, std::string(key.str()));
        }
    }
    // Comes after the file's own table so that the caller's values win; names the file does not
    // define are added. These have no line in the file, so an error names just the source.
    for (const auto& [name, value] : variables) {
        if (!valid_variable_name(name)) {
            throw ScenarioError(source + ": variable names are letters, digits, '_' and '-': '" + name + "'");
        }
        sc.variables[name] = value;
    }
    const toml::node* output_captures = nullptr;  // read once the nodes are known
    if (const toml::node* out = doc.get("output")) {
        const toml::table* t = out->as_table();
        if (t == nullptr) {
            r.fail(out, "'output' must be an [output] table");
        }
        r.check_keys(*t, {"leds", "radio_log", "captures"}, "[output]");
        if (auto* n = t->get("leds")) sc.output.leds = r.boolean(*n, "leds");
        if (auto* n = t->get("radio_log")) sc.output.radio_log = r.boolean(*n, "radio_log");
        output_captures = t->get("captures");
    }

    if (const toml::node* flash = doc.get("flash")) {
        read_flash_table(r, *flash, sc);
    }
    read_nodes(r, doc, base_dir, sc);
    if (output_captures != nullptr) {
        const toml::array* ids = output_captures->as_array();
        if (ids == nullptr) {
            r.fail(output_captures, "'captures' must be an array of board ids");
        }
        for (const toml::node& id : *ids) {
            const auto v = static_cast<uint16_t>(r.integer(id, "captures", 0, 0xFFFF));
            if (!has_node(sc, v)) {
                r.fail(&id, "captures: no node with board id " + std::to_string(v));
            }
            sc.output.captures.push_back(v);
        }
    }

    if (const toml::node* radio = doc.get("radio")) {
        if (!radio->is_table()) {
            r.fail(radio, "'radio' must be a [radio] table");
        }
        try {
            sc.radio = radio::parse_radio_config(*radio->as_table(), sc.seed);
        } catch (const std::runtime_error& e) {
            // Only the message is passed on, so the error points to the [radio] table as a whole.
            r.fail(radio, e.what());
        }
        for (const radio::LinkOverride& link : sc.radio.links) {
            for (radio::NodeId id : {link.from, link.to}) {
                if (!has_node(sc, id)) {
                    r.fail(radio, "[[radio.link]]: no node with board id " + std::to_string(id));
                }
            }
        }
        if (!sc.radio.trace_file.empty()) {
            const toml::node* where = radio->as_table()->get("trace");
            // The resolved path replaces the one in the file, so later messages and run.json show
            // the file that was really read. It is read right away, and a bad trace is reported at
            // the line of its 'trace' key.
            const fs::path p(substitute(r, *where, sc.radio.trace_file, sc.variables));
            sc.radio.trace_file = p.is_absolute() ? p.string() : (fs::path(base_dir) / p).string();
            try {
                sc.radio.trace = radio::read_link_trace(sc.radio.trace_file);
            } catch (const std::runtime_error& e) {
                r.fail(where, e.what());
            }
            for (const radio::TracePoint& t : sc.radio.trace) {
                for (radio::NodeId id : {t.from, t.to}) {
                    if (!has_node(sc, id)) {
                        r.fail(where, sc.radio.trace_file + ": no node with board id " + std::to_string(id));
                    }
                }
            }
        }
    }

    if (const toml::node* actions = doc.get("action")) {
        const toml::array* list = actions->as_array();
        if (list == nullptr) {
            r.fail(actions, "'action' must be [[action]] tables");
        }
        for (const toml::node& entry : *list) {
            sc.actions.push_back(read_action(r, entry, sc));
        }
    }
    return sc;
}

Scenario load_scenario(const std::string& path, const std::string& image_dir,
                       const std::map<std::string, std::string>& variables) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ScenarioError("cannot read " + path);
    }
    std::stringstream ss;
    // An empty file gives empty text, which is valid TOML and then fails for want of nodes.
    ss << in.rdbuf();
    // Made absolute first: for a plain file name parent_path would be empty. Relative paths in the
    // scenario thus start at its own directory, not at the current one.
    const std::string base = fs::absolute(path).parent_path().string();
    return parse_scenario(ss.str(), base, image_dir, path, variables);
}

// Collects what is allowed but may surprise; nothing here stops a run. Actions that start after
// the end are counted together, while those that may be cut off by the end get a warning each.
std::vector<std::string> scenario_warnings(const Scenario& sc) {
    std::vector<std::string> out;
    for (const Action& a : sc.actions) {
        const std::string where = "the action at " + format_time(a.at) + " s";
        // Empty text is reported too, as it has no newline either.
        if (const auto* c = std::get_if<action::Console>(&a.what); c != nullptr && !c->text.ends_with('\n')) {
            out.push_back(where + " sends console text without a final newline: the node sees no complete line");
        }
    }
    // One warning for all the actions past the end: a run shortened with
    // --duration may leave many behind.
    size_t late = 0;
    Time first_late = kNever;
    for (const Action& a : sc.actions) {
        // Strictly later: an action at exactly the end of the run is not counted. The same
        // comparison below keeps the two loops from reporting one action twice.
        if (a.at > sc.duration) {
            ++late;
            first_late = std::min(first_late, a.at);
        }
    }
    if (late == 1) {
        out.push_back("the action at " + format_time(first_late) + " s comes after the end of the run (" +
                      format_time(sc.duration) + " s) and does not happen");
    } else if (late > 1) {
        out.push_back(std::to_string(late) + " actions, from " + format_time(first_late) +
                      " s on, come after the end of the run (" + format_time(sc.duration) + " s) and do not happen");
    }
    // Actions that start in the run but may not happen whole in it: a time
    // drawn past the end, or a power cycle's power-on after it.
    for (const Action& a : sc.actions) {
        if (a.at > sc.duration) {
            continue;
        }
        const bool drawn = a.within > 0;
        // The latest time action_targets can draw. With a run of 100 ticks, an action at 90 within
        // 20 may fall as late as 109 and is reported.
        const Time last = a.at + (drawn ? a.within - 1 : 0);
        const auto* cycle = std::get_if<action::PowerCycle>(&a.what);
        // For a power cycle the end that matters is the power-on. In a run of 100 ticks, a cycle
        // at 80 within 10 and off for 15 starts by 89 at the latest, but may come back at 104: it
        // is reported as staying off, not as skipped.
        const Time last_on = cycle != nullptr ? last + cycle->off : last;
        if (last_on <= sc.duration) {
            continue;
        }
        const std::string end = "the end of the run (" + format_time(sc.duration) + " s)";
        const std::string drawn_within = drawn ? ", drawn within " + format_time(a.within) + " s," : "";
        if (cycle == nullptr) {
            out.push_back("the action at " + format_time(a.at) + " s" + drawn_within + " can fall after " + end +
                          ": on a node drawn after it, it does not happen");
        } else if (!drawn) {
            // Without a window all its nodes share this one time, so the outcome is certain and
            // the text says so.
            out.push_back("the power cycle at " + format_time(a.at) + " s powers on again at " +
                          format_time(last_on) + " s, after " + end + ": its nodes stay off");
        } else {
            const Time latest_on = a.at + a.within + cycle->off;  // the bound of the draw, not its last tick
            out.push_back("the power cycle at " + format_time(a.at) + " s" + drawn_within + " powers on again up to " +
                          format_time(latest_on) + " s, after " + end + ": a node drawn late stays off" +
                          (last > sc.duration ? " or is not cycled" : ""));
        }
    }
    for (const NodeConfig& n : sc.nodes) {
        std::error_code ec;
        // The error code keeps exists from throwing; a path that cannot be examined is reported as
        // missing.
        if (!n.flash_file.empty() && !fs::exists(n.flash_file, ec)) {
            out.push_back("flash file " + n.flash_file + " does not exist: board " + std::to_string(n.id) +
                          " starts with an erased flash");
        }
    }
    return out;
}

std::vector<std::string> list_images(const std::string& image_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A directory that cannot be opened gives an empty list, not an exception. The order of a
    // directory's entries is unspecified, hence the sort below.
    for (const auto& entry : fs::directory_iterator(image_dir, ec)) {
        if (entry.path().extension() == ".so") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Stops at the first flash file that cannot be used. A file that is not there yet is accepted,
// provided its directory exists.
void check_flash_files(const Scenario& sc) {
    for (const NodeConfig& n : sc.nodes) {
        if (n.flash_file.empty()) {
            continue;
        }
        const std::string where = sc.source + ": board " + std::to_string(n.id) + ": flash file " + n.flash_file;
        std::error_code ec;
        const fs::file_status st = fs::status(n.flash_file, ec);
        if (!fs::exists(st)) {
            const fs::path dir = fs::path(n.flash_file).parent_path();
            // An empty parent means the current directory, which needs no check.
            if (!dir.empty() && !fs::is_directory(dir, ec)) {
                throw ScenarioError(where + ": directory " + dir.string() + " does not exist");
            }
            continue;
        }
        // fs::status follows symbolic links, so a link to a regular file passes.
        if (!fs::is_regular_file(st)) {
            throw ScenarioError(where + " is not a file");
        }
        const uintmax_t size = fs::file_size(n.flash_file, ec);
        // The size has to match exactly; a shorter file is not padded and a longer one not cut. On
        // an error the size is meaningless, so the message says "unreadable" instead.
        if (ec || size != Flash::kSize) {
            throw ScenarioError(where + " is " + (ec ? "unreadable" : std::to_string(size) + " bytes") +
                                "; a flash file holds the whole chip, " + std::to_string(Flash::kSize) +
                                " bytes (16 MiB)");
        }
        // Type and size can be known without permission to read the contents, so opening the file
        // is a test of its own.
        if (!std::ifstream(n.flash_file, std::ios::binary)) {
            throw ScenarioError(where + " cannot be read");
        }
    }
}

void check_images(const Scenario& sc) {
    std::set<std::string> checked;
    for (const NodeConfig& n : sc.nodes) {
        // Nodes often share an image. Each path is looked at once, and an error names the first
        // board that uses it.
        if (!checked.insert(n.image).second) {
            continue;
        }
        std::error_code ec;
        if (fs::is_regular_file(n.image, ec)) {
            continue;
        }
        const fs::path p(n.image);
        // Such a path usually comes from a bare name that resolve_image completed, so the message
        // answers with the names that would work. For an image elsewhere the path alone is given.
        // The comparison is of the path text, not of the directories on disk.
        if (!sc.image_dir.empty() && fs::path(sc.image_dir) == p.parent_path()) {
            std::string known;
            for (const std::string& name : list_images(sc.image_dir)) {
                known += (known.empty() ? "" : ", ") + name;
            }
            throw ScenarioError(sc.source + ": board " + std::to_string(n.id) + ": no image '" +
                                p.stem().string() + "' in " + sc.image_dir +
                                (known.empty() ? " (there are none: is the build done?)"
                                               : "; there are: " + known + " ('rpl-sim images' says what each is)"));
        }
        throw ScenarioError(sc.source + ": board " + std::to_string(n.id) + ": no image file " + n.image);
    }
}

}  // namespace sim

/*
 * Turns a scenario's [radio] table into a RadioConfig and a link trace CSV into a list of points
 * sorted by time. The parser refuses unknown keys first, then lays the given values over the
 * struct's defaults, and checks ranges on the merged result, so a bad value ends in an exception
 * and no half-filled config is returned. The to_string() functions hold the spelling of the enum
 * values, and parsing compares against them, so names are not kept in a second table. The trace is
 * a separate step: the parser stores its file name, and the caller has to load the points into the
 * config.
 */
#include "sim/radio/radio-config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "sim/radio/phy.h"

namespace sim::radio {
namespace {

// Being [[noreturn]], it can end helpers that return a value, such as number() and choice(),
// without a dummy return after it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("[radio] " + what); }

// Times in seconds become 64-bit counts of CPU cycles: no longer than a run.
constexpr double kMaxTimeS = 1e7;

// Without this check a misspelt key would go unnoticed and leave the default in force. The
// transparent comparator std::less<> lets the set be searched with the key's string view, without
// building a string for each lookup.
void check_keys(const toml::table& t, const std::set<std::string, std::less<>>& keys, const std::string& where) {
    for (const auto& [key, value] : t) {
        if (!keys.contains(key.str())) {
            fail(where + "unknown key " + std::string(key.str()));
        }
    }
}

// The fallback is for an absent key; a key that is there with an unusable value is an error.
// Callers pass the field's current value as the fallback, which keeps the defaults in the struct
// alone.
double number(const toml::table& t, std::string_view key, double fallback, const std::string& where = "") {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        return fallback;
    }
    if (auto v = n->value<double>()) {  // integers convert too
        if (!std::isfinite(*v)) {  // TOML has nan and inf; no parameter means either
            fail(where + std::string(key) + " must be a finite number");
        }
        return *v;
    }
    fail(where + std::string(key) + " must be a number");
}

// As in number(), a present key that does not convert to a bool fails instead of taking the
// fallback.
bool boolean(const toml::table& t, std::string_view key, bool fallback, const std::string& where = "") {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        return fallback;
    }
    if (auto v = n->value<bool>()) {
        return *v;
    }
    fail(where + std::string(key) + " must be true or false");
}

// Reads one end of a link. There is no fallback, because a link without both ends means nothing.
NodeId node_ref(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        fail("link: " + std::string(key) + " is missing");
    }
    auto v = n->value<std::int64_t>();
    // The range is tested on the 64-bit value, before the cast to 32 bits: 4294967296 would
    // otherwise wrap to node 0, and -1 to 4294967295.
    if (!v || *v < 0 || *v > 0xFFFFFFFF) {
        fail("link: " + std::string(key) + " must be a node id");
    }
    return static_cast<NodeId>(*v);
}

// Matches the key's string against to_string() of the options and returns the first that fits. The
// list for the error message grows along the way, so it is complete once no option has matched:
// for reception it reads "threshold", "ber".
template <typename E>
E choice(const toml::table& t, std::string_view key, E fallback, std::initializer_list<E> options) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        return fallback;
    }
    // A value that is not a string leaves this empty; nothing matches then, and the error lists
    // the accepted names.
    const auto name = n->value<std::string>();
    std::string names;
    for (E e : options) {
        if (name && to_string(e) == *name) {
            return e;
        }
        names += (names.empty() ? "\"" : ", \"") + to_string(e) + "\"";
    }
    fail(std::string(key) + " must be one of " + names);
}

// Serves both the [radio] table and a single link. Keys left out take the struct's defaults, also
// on a link: its table does not inherit from the radio-wide one.
GilbertElliott read_gilbert_elliott(const toml::node& node, const std::string& where) {
    const toml::table* t = node.as_table();
    if (t == nullptr) {
        fail(where + "gilbert_elliott must be a table");
    }
    const std::string in = where + "gilbert_elliott: ";
    check_keys(*t, {"p_good_bad", "p_bad_good", "loss_good", "loss_bad", "step"}, in);
    GilbertElliott ge;
    ge.p_good_bad = number(*t, "p_good_bad", ge.p_good_bad, in);
    ge.p_bad_good = number(*t, "p_bad_good", ge.p_bad_good, in);
    ge.loss_good = number(*t, "loss_good", ge.loss_good, in);
    ge.loss_bad = number(*t, "loss_bad", ge.loss_bad, in);
    for (double p : {ge.p_good_bad, ge.p_bad_good, ge.loss_good, ge.loss_bad}) {
        if (!(p >= 0.0 && p <= 1.0)) {
            fail(in + "probabilities must be between 0 and 1");
        }
    }
    // The mean stay in the bad state is 1 / p_bad_good steps, so with 0 a link that once went bad
    // would stay so for the rest of the run.
    if (ge.p_good_bad > 0.0 && ge.p_bad_good == 0.0) {
        fail(in + "p_bad_good must be above 0 when the link can go bad");
    }
    // The step is either the word "frame" or a number, so number() cannot read it. "frame" is
    // stored as 0, which is why a numeric 0 is refused; the two bounds also keep out nan and inf.
    if (const toml::node* step = t->get("step")) {
        if (step->value<std::string>() == "frame") {
            ge.step_s = 0.0;
        } else if (auto s = step->value<double>(); s && *s > 0.0 && *s <= kMaxTimeS) {
            ge.step_s = *s;
        } else {
            fail(in + "step must be \"frame\" or a number of seconds above 0 and at most 1e7");
        }
    }
    return ge;
}

}  // namespace

// This looks at the loaded trace points, not at trace_file: a config fresh from the parser with
// just a trace named does not count as dropping until the points are filled in. A link that
// overrides only loss_db does not count either.
bool RadioConfig::drops() const {
    if (gilbert_elliott || !trace.empty()) {
        return true;
    }
    return std::any_of(links.begin(), links.end(), [](const LinkOverride& l) { return l.gilbert_elliott.has_value(); });
}

// These strings are also the words a scenario must use, since choice() compares with them;
// changing one changes the input format. The switch has no default, so compilers can warn about an
// enumerator left out.
std::string to_string(PathLossModel model) {
    switch (model) {
    case PathLossModel::LogDistance: return "log-distance";
    case PathLossModel::FreeSpace: return "free-space";
    case PathLossModel::UnitDisk: return "unit-disk";
    }
    return "?";
}

std::string to_string(Reception reception) {
    switch (reception) {
    case Reception::Threshold: return "threshold";
    case Reception::Ber: return "ber";
    }
    return "?";
}

// A new enumerator needs its name here and a place in the option list in parse_radio_config(), or
// choice() will not accept it.
std::string to_string(Fading fading) {
    switch (fading) {
    case Fading::None: return "none";
    case Fading::Rayleigh: return "rayleigh";
    case Fading::Rician: return "rician";
    }
    return "?";
}

// The inverse of to_string(), by exact match including case. An unknown name gives nullopt, so the
// caller decides whether that is an error.
std::optional<PathLossModel> path_loss_model_from_string(const std::string& name) {
    for (PathLossModel m : {PathLossModel::LogDistance, PathLossModel::FreeSpace, PathLossModel::UnitDisk}) {
        if (to_string(m) == name) {
            return m;
        }
    }
    return std::nullopt;
}

// The seed comes from the caller; "seed" is not an accepted key of the table.
RadioConfig parse_radio_config(const toml::table& radio, std::uint64_t seed) {
    // A key read below must also be listed here, or it is rejected before it can be read.
    check_keys(radio,
               {"model", "reference_loss_db", "reference_distance_m", "exponent", "shadowing_sigma_db", "range_m",
                "noise_floor_dbm", "capture_threshold_db", "cca_status_wait", "link", "reception", "fading",
                "rician_k_db", "coherence_time_s", "shadowing_drift_sigma_db", "shadowing_drift_time_s",
                "gilbert_elliott", "trace"},
               "");
    RadioConfig c;
    c.seed = seed;
    c.model = choice(radio, "model", c.model,
                     {PathLossModel::LogDistance, PathLossModel::FreeSpace, PathLossModel::UnitDisk});
    c.reference_loss_db = number(radio, "reference_loss_db", c.reference_loss_db);
    c.reference_distance_m = number(radio, "reference_distance_m", c.reference_distance_m);
    c.exponent = number(radio, "exponent", c.exponent);
    c.shadowing_sigma_db = number(radio, "shadowing_sigma_db", c.shadowing_sigma_db);
    c.range_m = number(radio, "range_m", c.range_m);
    c.noise_floor_dbm = number(radio, "noise_floor_dbm", c.noise_floor_dbm);
    c.capture_threshold_db = number(radio, "capture_threshold_db", c.capture_threshold_db);
    c.cca_status_wait = boolean(radio, "cca_status_wait", c.cca_status_wait);
    c.reception = choice(radio, "reception", c.reception, {Reception::Threshold, Reception::Ber});
    c.fading = choice(radio, "fading", c.fading, {Fading::None, Fading::Rayleigh, Fading::Rician});
    c.rician_k_db = number(radio, "rician_k_db", c.rician_k_db);
    c.coherence_time_s = number(radio, "coherence_time_s", c.coherence_time_s);
    c.shadowing_drift_sigma_db = number(radio, "shadowing_drift_sigma_db", c.shadowing_drift_sigma_db);
    c.shadowing_drift_time_s = number(radio, "shadowing_drift_time_s", c.shadowing_drift_time_s);
    // The reference distance divides the distance inside a logarithm in the path loss formula, so
    // zero or less has no meaning.
    if (c.reference_distance_m <= 0.0) {
        fail("reference_distance_m must be positive");
    }
    if (c.exponent <= 0.0) {
        fail("exponent must be positive");
    }
    // Zero is allowed: a drift sigma of 0, for example, turns the drift off in varies().
    if (c.shadowing_sigma_db < 0.0 || c.range_m < 0.0 || c.shadowing_drift_sigma_db < 0.0) {
        fail("shadowing_sigma_db, shadowing_drift_sigma_db and range_m must not be negative");
    }
    // The two differ at zero: a coherence time of 0 means a fresh draw for every frame, while the
    // drift's correlation time must be above 0 even if the drift is off.
    if (!(c.coherence_time_s >= 0.0) || !(c.shadowing_drift_time_s > 0.0)) {
        fail("coherence_time_s must not be negative and shadowing_drift_time_s must be positive");
    }
    // At 72 MHz, 1e7 s is 7.2e14 cycles, far below the limit of a signed 64-bit count (about
    // 9.2e18).
    if (c.coherence_time_s > kMaxTimeS || c.shadowing_drift_time_s > kMaxTimeS) {
        fail("coherence_time_s and shadowing_drift_time_s must be at most 1e7 seconds");
    }
    if (std::abs(c.rician_k_db) > 100.0) {  // 10^(K/10) must stay a finite power ratio
        fail("rician_k_db must be between -100 and 100");
    }
    if (const toml::node* ge = radio.get("gilbert_elliott")) {
        c.gilbert_elliott = read_gilbert_elliott(*ge, "");
    }
    // An empty string is what trace_file holds when no trace is given, so an empty name could not
    // be told from that.
    if (const toml::node* trace = radio.get("trace")) {
        auto v = trace->value<std::string>();
        if (!v || v->empty()) {
            fail("trace must name a file");
        }
        c.trace_file = *v;
    }
    // A single-bracket [radio.link] makes a table, not an array, and is refused here. An array of
    // other things, such as link = [1, 2], passes this test and is caught per element.
    if (const toml::node* links = radio.get("link")) {
        const toml::array* arr = links->as_array();
        if (arr == nullptr) {
            fail("link must be an array of tables ([[radio.link]])");
        }
        for (const toml::node& item : *arr) {
            const toml::table* t = item.as_table();
            if (t == nullptr) {
                fail("link must be an array of tables ([[radio.link]])");
            }
            check_keys(*t, {"from", "to", "loss_db", "both_ways", "gilbert_elliott"}, "link: ");
            LinkOverride link;
            link.from = node_ref(*t, "from");
            link.to = node_ref(*t, "to");
            // Tested first so that an absent loss stays unset, which is not the same as a loss of
            // 0 dB.
            if (t->contains("loss_db")) {
                link.loss_db = number(*t, "loss_db", 0.0, "link: ");
            }
            if (const toml::node* ge = t->get("gilbert_elliott")) {
                link.gilbert_elliott = read_gilbert_elliott(*ge, "link: ");
            }
            if (!link.loss_db && !link.gilbert_elliott) {
                fail("link: needs loss_db or gilbert_elliott");
            }
            link.both_ways = boolean(*t, "both_ways", link.both_ways, "link: ");
            // Entries keep the scenario's order, and two for the same pair of nodes are both kept.
            c.links.push_back(link);
        }
    }
    return c;
}

// The header line fixes which column is which, so columns may come in any order, and rows need not
// be sorted by time.
std::vector<TracePoint> read_link_trace(const std::string& path) {
    std::error_code ec;
    // On some platforms a directory opens as a stream and just fails to read, which would look
    // like a file with no header. With the error code, a missing path gives false here and is
    // reported by the open below.
    if (std::filesystem::is_directory(path, ec)) {
        throw std::runtime_error("link trace " + path + " is a directory");
    }
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read link trace " + path);
    }
    std::string line;
    int number = 0;
    // Captures the line counter by reference, so the message carries the line being read at that
    // moment. In this function "number" is that counter and hides the helper of the same name.
    auto bad = [&](const std::string& what) -> std::runtime_error {
        return std::runtime_error(path + ":" + std::to_string(number) + ": " + what);
    };
    auto fields = [](const std::string& text) {  // comma-separated, an empty last field included
        std::vector<std::string> out;
        size_t begin = 0;
        for (;;) {
            const size_t comma = text.find(',', begin);
            std::string f = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
            // Trimming \r as well accepts files with Windows line ends. A blank field becomes
            // empty: "1.5, 2,3," gives "1.5", "2", "3" and "".
            f.erase(0, f.find_first_not_of(" \t\r"));
            f.erase(f.find_last_not_of(" \t\r") + 1);
            out.push_back(f);
            if (comma == std::string::npos) {
                return out;
            }
            begin = comma + 1;
        }
    };
    // The header names the columns.
    int col_time = -1, col_from = -1, col_to = -1, col_prr = -1, col_loss = -1;
    std::vector<std::string> header;
    // Skips blank lines and # comments up to the first real line. If the file ends before one, the
    // header stays empty and the check for required columns below reports it.
    while (header.empty() && std::getline(in, line)) {
        ++number;
        if (line.find_first_not_of(" \t\r") != std::string::npos && line[line.find_first_not_of(" \t")] != '#') {
            header = fields(line);
        }
    }
    for (int i = 0; i < static_cast<int>(header.size()); ++i) {
        int* col = header[i] == "time_s" ? &col_time
                   : header[i] == "from" ? &col_from
                   : header[i] == "to"   ? &col_to
                   : header[i] == "prr"  ? &col_prr
                   : header[i] == "loss_db" ? &col_loss
                                            : nullptr;
        // Unknown names are errors, not ignored; a comma at the end of the header also lands here,
        // as a column with an empty name.
        if (col == nullptr) {
            throw bad("unknown column '" + header[i] + "' (time_s, from, to, prr, loss_db)");
        }
        *col = i;
    }
    if (col_time < 0 || col_from < 0 || col_to < 0 || (col_prr < 0 && col_loss < 0)) {
        throw bad("the header must name time_s, from, to and prr or loss_db");
    }
    std::vector<TracePoint> points;
    while (std::getline(in, line)) {
        ++number;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const std::vector<std::string> f = fields(line);
        // The column indexes come from the header, so equal sizes are what keeps f[col] within the
        // row.
        if (f.size() != header.size()) {
            throw bad("expected " + std::to_string(header.size()) + " fields");
        }
        // Gives nullopt for an absent column or an empty field. Otherwise the whole field must be
        // a number: for "0.9x" stod stops after 3 of 4 characters, and the row is refused.
        auto real = [&](int col, const char* name) -> std::optional<double> {
            if (col < 0 || f[col].empty()) {
                return std::nullopt;
            }
            size_t used = 0;
            double v = 0;
            try {
                v = std::stod(f[col], &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != f[col].size() || !std::isfinite(v)) {
                throw bad(std::string(name) + " must be a number");
            }
            return v;
        };
        TracePoint p;
        const double t = *real(col_time, "time_s");
        const auto from = real(col_from, "from"), to = real(col_to, "to");
        if (!(t >= 0.0 && t <= 1e7)) {
            throw bad("time_s must be between 0 and 1e7");
        }
        // Ids pass through a double, so a whole value such as 3.0 is accepted, while 3.5 or an
        // empty field is not.
        auto node_id = [](const std::optional<double>& v) { return v && *v >= 0 && *v <= 0xFFFF && *v == std::floor(*v); };
        if (!node_id(from) || !node_id(to)) {
            throw bad("from and to must be board ids (0 to 65535)");
        }
        // Rounds to the nearest microsecond, then scales to cycles: 1.25 s becomes 1250000 us, or
        // 90000000 cycles at 72 MHz. Adding 0.5 rounds correctly because t is not negative.
        p.at = static_cast<std::int64_t>(t * 1e6 + 0.5) * kCyclesPerUs;
        p.from = static_cast<NodeId>(*from);
        p.to = static_cast<NodeId>(*to);
        // A row does not carry over values from the link's earlier rows: an empty prr or loss_db
        // is stored as unset, even if both are.
        p.prr = real(col_prr, "prr");
        p.loss_db = real(col_loss, "loss_db");
        if (p.prr && !(*p.prr >= 0.0 && *p.prr <= 1.0)) {
            throw bad("prr must be between 0 and 1");
        }
        points.push_back(p);
    }
    // The stable sort keeps rows with equal times in file order.
    std::stable_sort(points.begin(), points.end(),
                     [](const TracePoint& a, const TracePoint& b) { return a.at < b.at; });
    return points;
}

}  // namespace sim::radio

#include "sim/radio/radio-config.h"

#include <toml++/toml.h>

#include <set>
#include <stdexcept>

namespace sim::radio {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("[radio] " + what); }

double number(const toml::table& t, std::string_view key, double fallback) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        return fallback;
    }
    if (auto v = n->value<double>()) {  // integers convert too
        return *v;
    }
    fail(std::string(key) + " must be a number");
}

NodeId node_ref(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        fail("link: " + std::string(key) + " is missing");
    }
    auto v = n->value<std::int64_t>();
    if (!v || *v < 0 || *v > 0xFFFFFFFF) {
        fail("link: " + std::string(key) + " must be a node id");
    }
    return static_cast<NodeId>(*v);
}

}  // namespace

std::string to_string(PathLossModel model) {
    switch (model) {
    case PathLossModel::LogDistance: return "log-distance";
    case PathLossModel::FreeSpace: return "free-space";
    case PathLossModel::UnitDisk: return "unit-disk";
    }
    return "?";
}

std::optional<PathLossModel> path_loss_model_from_string(const std::string& name) {
    for (PathLossModel m : {PathLossModel::LogDistance, PathLossModel::FreeSpace, PathLossModel::UnitDisk}) {
        if (to_string(m) == name) {
            return m;
        }
    }
    return std::nullopt;
}

RadioConfig parse_radio_config(const toml::table& radio, std::uint64_t seed) {
    static const std::set<std::string, std::less<>> kKeys = {
        "model",    "reference_loss_db", "reference_distance_m", "exponent",
        "shadowing_sigma_db", "range_m", "noise_floor_dbm", "capture_threshold_db", "cca_status_wait",
        "link"};
    for (const auto& [key, value] : radio) {
        if (!kKeys.contains(key.str())) {
            fail("unknown key " + std::string(key.str()));
        }
    }
    RadioConfig c;
    c.seed = seed;
    if (const toml::node* m = radio.get("model")) {
        auto name = m->value<std::string>();
        auto model = name ? path_loss_model_from_string(*name) : std::nullopt;
        if (!model) {
            fail("model must be \"log-distance\", \"free-space\" or \"unit-disk\"");
        }
        c.model = *model;
    }
    c.reference_loss_db = number(radio, "reference_loss_db", c.reference_loss_db);
    c.reference_distance_m = number(radio, "reference_distance_m", c.reference_distance_m);
    c.exponent = number(radio, "exponent", c.exponent);
    c.shadowing_sigma_db = number(radio, "shadowing_sigma_db", c.shadowing_sigma_db);
    c.range_m = number(radio, "range_m", c.range_m);
    c.noise_floor_dbm = number(radio, "noise_floor_dbm", c.noise_floor_dbm);
    c.capture_threshold_db = number(radio, "capture_threshold_db", c.capture_threshold_db);
    if (const toml::node* w = radio.get("cca_status_wait")) {
        auto v = w->value<bool>();
        if (!v) {
            fail("cca_status_wait must be true or false");
        }
        c.cca_status_wait = *v;
    }
    if (c.reference_distance_m <= 0.0) {
        fail("reference_distance_m must be positive");
    }
    if (c.exponent <= 0.0) {
        fail("exponent must be positive");
    }
    if (c.shadowing_sigma_db < 0.0 || c.range_m < 0.0) {
        fail("shadowing_sigma_db and range_m must not be negative");
    }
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
            for (const auto& [key, value] : *t) {
                if (key.str() != "from" && key.str() != "to" && key.str() != "loss_db" &&
                    key.str() != "both_ways") {
                    fail("link: unknown key " + std::string(key.str()));
                }
            }
            LinkOverride link;
            link.from = node_ref(*t, "from");
            link.to = node_ref(*t, "to");
            if (!t->contains("loss_db")) {
                fail("link: loss_db is missing");
            }
            link.loss_db = number(*t, "loss_db", 0.0);
            if (const toml::node* b = t->get("both_ways")) {
                auto v = b->value<bool>();
                if (!v) {
                    fail("link: both_ways must be true or false");
                }
                link.both_ways = *v;
            }
            c.links.push_back(link);
        }
    }
    return c;
}

}  // namespace sim::radio

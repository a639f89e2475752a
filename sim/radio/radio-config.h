// Parameters of the radio medium as a scenario gives them ([radio] table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace sim::radio {

using NodeId = std::uint32_t;  // the scenario's node identifier

enum class PathLossModel {
    LogDistance,  // PL(d) = PL(d0) + 10 n log10(d / d0)
    FreeSpace,    // the same with n = 2 and PL(1 m) at 2.4 GHz
    UnitDisk,     // no loss within range_m, nothing beyond (for tests)
};

struct LinkOverride {
    NodeId from = 0;
    NodeId to = 0;
    double loss_db = 0.0;     // replaces path loss and shadowing on this link
    bool both_ways = true;
};

struct RadioConfig {
    PathLossModel model = PathLossModel::LogDistance;
    double reference_loss_db = 40.0;     // loss at the reference distance (2.4 GHz, 1 m: ~40 dB)
    double reference_distance_m = 1.0;
    double exponent = 3.0;               // indoor, obstructed
    double shadowing_sigma_db = 0.0;     // fixed per-link log-normal shadowing, drawn from the seed
    double range_m = 10.0;               // unit-disk range
    double noise_floor_dbm = -105.0;     // thermal noise in 2 MHz (-111 dBm) plus a 6 dB noise figure
    double capture_threshold_db = 3.0;   // SINR a frame needs to be synchronised on and to survive
    // A TRX_STATUS read during a CCA lasts until the CCA result is there or
    // the next event aimed at the node, whichever is first: it stands for the
    // polling reads in between, which could only have read "not done" and
    // during which nothing could interrupt the node. A polling loop then
    // needs one or a few reads instead of about fifty; it sees the result up
    // to one poll period sooner. Results do not depend on the interleaving.
    bool cca_status_wait = true;
    std::vector<LinkOverride> links;
    std::uint64_t seed = 1;
};

// Reads a [radio] table; throws std::runtime_error naming the bad key.
RadioConfig parse_radio_config(const toml::table& radio, std::uint64_t seed);

std::string to_string(PathLossModel model);
std::optional<PathLossModel> path_loss_model_from_string(const std::string& name);

}  // namespace sim::radio

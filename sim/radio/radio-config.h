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

// How a frame's reception is decided once the receiver has synchronised.
enum class Reception {
    Threshold,  // the SINR must stay at or above capture_threshold_db to the last byte
    Ber,        // bit errors of 802.15.4 O-QPSK at the SINR of each stretch of the frame, drawn from the seed
};

// Variation of the received power from frame to frame (block fading: the
// same over one frame), on top of the path loss.
enum class Fading {
    None,
    Rayleigh,  // no direct path
    Rician,    // a direct path rician_k_db stronger than the scattered ones
};

// A two-state link: each step it may change state; a frame sent in a
// state is lost with that state's probability. Mean time in the bad state
// is 1 / p_bad_good steps; the long-run share of steps in it is
// p_good_bad / (p_good_bad + p_bad_good).
struct GilbertElliott {
    double p_good_bad = 0.0;
    double p_bad_good = 1.0;
    double loss_good = 0.0;
    double loss_bad = 1.0;
    double step_s = 0.0;  // 0: one step per frame the link's sender puts on air; else seconds per step
};

struct LinkOverride {
    NodeId from = 0;
    NodeId to = 0;
    std::optional<double> loss_db;  // replaces path loss and shadowing on this link
    std::optional<GilbertElliott> gilbert_elliott;  // replaces [radio.gilbert_elliott] on this link
    bool both_ways = true;
};

// One row of a link trace: from time `at` on, until the link's next row,
// a frame on the link is received with probability prr (1 if not given)
// and the link has loss_db (the radio model's loss if not given).
struct TracePoint {
    std::int64_t at = 0;  // virtual time (72 MHz cycles)
    NodeId from = 0;
    NodeId to = 0;
    std::optional<double> prr;
    std::optional<double> loss_db;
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

    Reception reception = Reception::Threshold;
    Fading fading = Fading::None;
    double rician_k_db = 6.0;
    // Fading: 0 draws every frame afresh; otherwise the channel drifts, with
    // about this correlation time.
    double coherence_time_s = 0.0;
    // Slow variation of every link's loss in time (log-normal, the same in
    // both directions), and its correlation time.
    double shadowing_drift_sigma_db = 0.0;
    double shadowing_drift_time_s = 30.0;
    std::optional<GilbertElliott> gilbert_elliott;  // every link without its own
    std::string trace_file;           // as the scenario names it; read into trace
    std::vector<TracePoint> trace;    // in time order

    // Whether a frame's power at a receiver varies from frame to frame, and
    // whether links drop frames by themselves.
    bool varies() const { return fading != Fading::None || shadowing_drift_sigma_db > 0.0; }
    bool drops() const;
};

// Reads a [radio] table; throws std::runtime_error naming the bad key. A
// trace file is only named (trace_file): read_link_trace reads it.
RadioConfig parse_radio_config(const toml::table& radio, std::uint64_t seed);

// A link trace (CSV): a header naming the columns time_s, from, to and
// prr and/or loss_db, then one row per change. Throws std::runtime_error
// with the file and line of a bad row.
std::vector<TracePoint> read_link_trace(const std::string& path);

std::string to_string(PathLossModel model);
std::string to_string(Reception reception);
std::string to_string(Fading fading);
std::optional<PathLossModel> path_loss_model_from_string(const std::string& name);

}  // namespace sim::radio

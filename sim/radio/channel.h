// What the channel does to a frame beyond the path loss: the bit errors of
// 802.15.4 O-QPSK at a given SINR, received power that varies from frame to
// frame (fading, shadowing that drifts in time), and links that lose frames
// by themselves (Gilbert-Elliott, measured traces). Every draw is a pure
// function of the seed and of what it is for (see sim/random.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sim/radio/phy.h"
#include "sim/radio/radio-config.h"

namespace sim::radio {

// Bit error rate of 2.4 GHz O-QPSK (250 kb/s) in white noise at a linear
// SINR (IEEE 802.15.4-2006, E.4.1.7); 0.5 at no signal.
double oqpsk_ber(double sinr_linear);

// Probability that `bits` bits all arrive at a steady SINR.
double bits_success(double sinr_db, double bits);

// One bit on air at 250 kb/s.
constexpr Time kBitTime = kByteTime / 8;

// Received power variation of one link, in dB (0 on average over the
// fading's power, which has mean 1): fading and drifting shadowing at the
// time a frame starts. Both directions of a link see the same channel,
// except for fading drawn afresh per frame.
class PowerVariation {
public:
    explicit PowerVariation(const RadioConfig& config);
    bool active() const { return active_; }
    double db(NodeId from, NodeId to, Time start) const;
    // A bound the variation exceeds about once in ten million frames, or
    // never: receivers farther below the sensitivity floor are left out.
    double reach_db() const { return reach_db_; }

private:
    struct Knots {
        bool valid = false;
        Time k = 0;
        std::array<double, 2> a{}, b{};
    };
    std::array<double, 2> smooth_gaussians(std::uint64_t purpose, std::uint64_t link, Time t, Time period) const;
    double fading_power(NodeId from, NodeId to, Time start) const;
    double drift_db(NodeId from, NodeId to, Time start) const;

    mutable std::unordered_map<std::uint64_t, Knots> knots_;  // a cache: values depend on the arguments only

    std::uint64_t seed_;
    Fading fading_;
    double los_amplitude_;      // rician: the direct path's amplitude; scattered power 1 - los^2
    double scatter_power_;
    Time coherence_;            // 0: independent per frame
    double drift_sigma_db_;
    Time drift_time_;
    bool active_;
    double reach_db_;
};

// The state of one directed Gilbert-Elliott link, walked forward step by
// step: the chain is a sequence of good and bad periods whose lengths (in
// steps) are drawn from the seed, so the state at a step is fixed whatever
// asks for it when.
class GilbertElliottWalk {
public:
    bool bad_at(std::uint64_t link_key, std::int64_t step, const GilbertElliott& p);

private:
    void start(std::uint64_t link_key, const GilbertElliott& p);
    std::int64_t length(std::uint64_t link_key, const GilbertElliott& p) const;

    bool started_ = false;
    bool bad_ = false;
    std::uint64_t period_ = 0;
    std::int64_t begin_ = 0;
    std::int64_t end_ = 0;  // first step after the period
};

// Frames lost by the links themselves: Gilbert-Elliott per link and trace
// PRRs. lost() is asked once per frame and receiver, in the order in which
// each sender puts its frames on air.
class LinkLosses {
public:
    explicit LinkLosses(const RadioConfig& config);
    bool active() const { return active_; }
    // Whether the frame that `from` starts at `start` (its `frame`-th on
    // air) is lost on the way to `to`.
    bool lost(NodeId from, NodeId to, std::uint64_t frame, Time start);
    // The trace's loss for the link at `start`, if it sets one then.
    std::optional<double> trace_loss_db(NodeId from, NodeId to, Time start) const;

private:
    const GilbertElliott* chain_for(NodeId from, NodeId to) const;
    const TracePoint* trace_at(NodeId from, NodeId to, Time start) const;

    std::uint64_t seed_;
    std::optional<GilbertElliott> every_link_;
    std::unordered_map<std::uint64_t, GilbertElliott> per_link_;
    std::unordered_map<std::uint64_t, GilbertElliottWalk> walks_;
    std::unordered_map<std::uint64_t, std::vector<TracePoint>> traces_;  // per link, in time order
    bool active_;
};

}  // namespace sim::radio

/*
 * Works out what a link does to a frame beyond its path loss: bit errors from the SINR, a power
 * variation in dB, and outright losses. The draws are keyed by the seed, a purpose, the link and a
 * time or period number, so the cached knots and chain walks change the cost of an answer and not
 * its value. Fading and drift both read smooth curves joined from keyed Gaussians. LinkLosses asks
 * a link's Gilbert-Elliott chain first and its trace row second, and either can lose the frame.
 */
#include "sim/radio/channel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "sim/random.h"

namespace sim::radio {
namespace {

// What each draw is for, so that draws for different purposes never coincide.
enum Purpose : std::uint64_t {
    // These numbers go into the keys, so reordering them changes the results a given seed gives.
    kFadingFresh = 1,
    kFadingDrift,
    kShadowDrift,
    kChainStart,
    kChainPeriod,
    kChainLoss,
    kTraceLoss,
};

// The sender fills the upper 32 bits, so 1 to 2 gives 0x100000002 and 2 to 1 gives 0x200000001.
std::uint64_t directed(NodeId from, NodeId to) { return (static_cast<std::uint64_t>(from) << 32) | to; }
std::uint64_t undirected(NodeId a, NodeId b) { return directed(std::min(a, b), std::max(a, b)); }

}  // namespace

double oqpsk_ber(double sinr) {
    // 8/15 x 1/16 x sum over k = 2..16 of (-1)^k C(16, k) exp(20 SINR (1/k - 1)).
    double sum = 0.0;
    double binomial = 16.0;  // C(16, 1)
    for (int k = 2; k <= 16; ++k) {
        // C(16, k) from C(16, k - 1): 16 x 15 / 2 = 120 at k = 2, then 120 x 14 / 3 = 560 at k =
        // 3.
        binomial = binomial * (16 - k + 1) / k;
        sum += (k % 2 == 0 ? 1.0 : -1.0) * binomial * std::exp(20.0 * sinr * (1.0 / k - 1.0));
    }
    // Large terms of alternating sign cancel here, and rounding may leave a result slightly below
    // 0, which bits_success() would turn into a probability above 1. At SINR 0 the sum is 15,
    // which gives exactly the upper bound 0.5.
    return std::clamp(8.0 / 15.0 / 16.0 * sum, 0.0, 0.5);
}

double bits_success(double sinr_db, double bits) {
    const double ber = oqpsk_ber(std::pow(10.0, sinr_db / 10.0));
    // This is (1 - ber)^bits. log1p keeps error rates so small that 1 - ber would round to 1, and
    // bits may be a fraction.
    return std::exp(bits * std::log1p(-ber));
}

// Two standard normal processes in time (parts 0 and 1 of one purpose and
// link): independent values at multiples of `period`, joined so that the
// variance stays 1 at every instant (g_k cos + g_k+1 sin of a quarter turn
// across the period). The values around the last instant asked for are kept
// per purpose and link.
std::array<double, 2> PowerVariation::smooth_gaussians(std::uint64_t purpose, std::uint64_t link, Time t,
                                                       Time period) const {
    // The period must not be 0: a coherence time of 0 takes the other branch of fading_power(),
    // and the drift time is at least 1.
    const Time k = t / period;
    Knots& knots = knots_[random::key(purpose, {link})];
    if (!knots.valid || knots.k != k) {
        for (std::uint64_t part = 0; part < 2; ++part) {
            auto value = [&](Time i) {
                return random::gaussian(random::key(seed_, {purpose, link, part, static_cast<std::uint64_t>(i)}));
            };
            // One period further on, the old right knot becomes the left one, so it has to be read
            // before the next line overwrites it. Other jumps, backwards too, draw both values
            // again from their index.
            knots.a[part] = knots.valid && knots.k + 1 == k ? knots.b[part] : value(k);
            knots.b[part] = value(k + 1);
        }
        knots.k = k;
        knots.valid = true;
    }
    const double u = static_cast<double>(t - k * period) / static_cast<double>(period);
    const double c = std::cos(u * std::numbers::pi / 2), s = std::sin(u * std::numbers::pi / 2);
    return {knots.a[0] * c + knots.b[0] * s, knots.a[1] * c + knots.b[1] * s};
}

// Times are cut to whole microseconds: a coherence time of 0.5 us becomes 0 and so selects a fresh
// draw per frame.
PowerVariation::PowerVariation(const RadioConfig& c)
    : seed_(c.seed),
      fading_(c.fading),
      coherence_(static_cast<Time>(c.coherence_time_s * 1e6) * kCyclesPerUs),
      drift_sigma_db_(c.shadowing_drift_sigma_db),
      drift_time_(std::max<Time>(1, static_cast<Time>(c.shadowing_drift_time_s * 1e6) * kCyclesPerUs)),
      active_(c.varies()) {
    // Without a direct path k is 0, leaving amplitude 0 and scattered power 1. At 0 dB k is 1, and
    // the two paths carry half the power each.
    const double k = c.fading == Fading::Rician ? std::pow(10.0, c.rician_k_db / 10.0) : 0.0;
    los_amplitude_ = std::sqrt(k / (k + 1.0));
    scatter_power_ = 1.0 / (k + 1.0);
    // Fading gains above 12 dB (Rayleigh: e^-15.8) and drifts beyond 5.3 sigma.
    reach_db_ = (fading_ != Fading::None ? 12.0 : 0.0) + 5.3 * drift_sigma_db_;
}

double PowerVariation::fading_power(NodeId from, NodeId to, Time start) const {
    // The scattered paths as a complex gain (x + iy) / sqrt 2 of mean power 1.
    double x, y;
    if (coherence_ == 0) {
        const std::uint64_t k = random::key(seed_, {kFadingFresh, directed(from, to), static_cast<std::uint64_t>(start)});
        x = random::gaussian(k);
        y = random::gaussian(random::mix(k ^ 0x5851F42D4C957F2Dull));
    } else {
        const auto g = smooth_gaussians(kFadingDrift, undirected(from, to), start, coherence_);
        x = g[0];
        y = g[1];
    }
    // x and y have variance 1, so s^2 (x^2 + y^2) averages scatter_power_, and with the direct
    // path the mean power is 1.
    const double s = std::sqrt(scatter_power_ / 2.0);
    const double re = los_amplitude_ + s * x, im = s * y;
    return re * re + im * im;
}

double PowerVariation::drift_db(NodeId from, NodeId to, Time start) const {
    return drift_sigma_db_ * smooth_gaussians(kShadowDrift, undirected(from, to), start, drift_time_)[0];
}

double PowerVariation::db(NodeId from, NodeId to, Time start) const {
    double v = 0.0;
    if (fading_ != Fading::None) {
        // The floor of 1e-12 limits a fade to -120 dB and keeps log10 away from 0.
        v += 10.0 * std::log10(std::max(fading_power(from, to, start), 1e-12));
    }
    if (drift_sigma_db_ > 0.0) {
        v += drift_db(from, to, start);
    }
    return v;
}

std::int64_t GilbertElliottWalk::length(std::uint64_t link_key, const GilbertElliott& p) const {
    const double leave = bad_ ? p.p_bad_good : p.p_good_bad;
    if (leave >= 1.0) {
        return 1;
    }
    if (leave <= 0.0) {
        // Stands for a period without end; half the range leaves room for adding begin_.
        return std::numeric_limits<std::int64_t>::max() / 2;
    }
    // Geometric: steps until the first change, each step changing with `leave`.
    const double u = random::unit(random::key(link_key, {kChainPeriod, period_}));
    // With leave = 0.5, u = 0.3 gives floor(1.74) + 1 = 2 steps and u = 0.6 gives 1.
    return 1 + static_cast<std::int64_t>(std::floor(std::log(u) / std::log1p(-leave)));
}

void GilbertElliottWalk::start(std::uint64_t link_key, const GilbertElliott& p) {
    // The first state from the chain's long-run shares.
    bad_ = p.p_good_bad > 0.0 && random::unit(random::key(link_key, {kChainStart})) <=
                                     p.p_good_bad / (p.p_good_bad + p.p_bad_good);
    period_ = 0;
    begin_ = 0;
    // length() reads bad_ and period_, so both must be set before this call.
    end_ = length(link_key, p);
    started_ = true;
}

bool GilbertElliottWalk::bad_at(std::uint64_t link_key, std::int64_t step, const GilbertElliott& p) {
    // A step before the current period restarts the walk at step 0, and the keyed draws then
    // repeat the same periods.
    if (!started_ || step < begin_) {
        start(link_key, p);
    }
    while (step >= end_) {
        bad_ = !bad_;
        ++period_;
        begin_ = end_;
        end_ = begin_ + length(link_key, p);
    }
    return bad_;
}

LinkLosses::LinkLosses(const RadioConfig& c) : seed_(c.seed), every_link_(c.gilbert_elliott) {
    for (const LinkOverride& l : c.links) {
        if (l.gilbert_elliott) {
            per_link_[directed(l.from, l.to)] = *l.gilbert_elliott;
            if (l.both_ways) {
                per_link_[directed(l.to, l.from)] = *l.gilbert_elliott;
            }
        }
    }
    bool prr = false;
    for (const TracePoint& t : c.trace) {
        traces_[directed(t.from, t.to)].push_back(t);  // the config's trace is in time order
        prr = prr || t.prr.has_value();
    }
    active_ = every_link_.has_value() || !per_link_.empty() || prr;
}

const GilbertElliott* LinkLosses::chain_for(NodeId from, NodeId to) const {
    if (const auto it = per_link_.find(directed(from, to)); it != per_link_.end()) {
        return &it->second;
    }
    return every_link_ ? &*every_link_ : nullptr;
}

const TracePoint* LinkLosses::trace_at(NodeId from, NodeId to, Time start) const {
    const auto it = traces_.find(directed(from, to));
    if (it == traces_.end()) {
        return nullptr;
    }
    const std::vector<TracePoint>& rows = it->second;
    const auto after = std::upper_bound(rows.begin(), rows.end(), start,
                                        [](Time t, const TracePoint& p) { return t < p.at; });
    // A row holds until the next one: with rows at 10 and 20, a start of 15 finds the first, 20
    // the second and 5 none.
    return after == rows.begin() ? nullptr : &*std::prev(after);
}

bool LinkLosses::lost(NodeId from, NodeId to, std::uint64_t frame, Time start) {
    const std::uint64_t link = directed(from, to);
    if (const GilbertElliott* p = chain_for(from, to)) {
        const std::uint64_t link_key = random::key(seed_, {link});
        // Steps count time if the chain has a step length, otherwise the sender's frames. With 10
        // ms steps, a frame at 25 ms falls in step 2.
        const std::int64_t step = p->step_s > 0.0
                                      ? start / std::max<Time>(1, static_cast<Time>(p->step_s * 1e6) * kCyclesPerUs)
                                      : static_cast<std::int64_t>(frame);
        const bool bad = walks_[link].bad_at(link_key, step, *p);
        const double loss = bad ? p->loss_bad : p->loss_good;
        if (loss > 0.0 &&
            random::unit(random::key(seed_, {kChainLoss, link, static_cast<std::uint64_t>(start)})) <= loss) {
            return true;
        }
    }
    if (const TracePoint* row = trace_at(from, to, start); row != nullptr && row->prr) {
        const double u = random::unit(random::key(seed_, {kTraceLoss, link, static_cast<std::uint64_t>(start)}));
        // A PRR of 0.9 loses the frame when u is above 0.9.
        return u > *row->prr;
    }
    return false;
}

std::optional<double> LinkLosses::trace_loss_db(NodeId from, NodeId to, Time start) const {
    const TracePoint* row = trace_at(from, to, start);
    // A row without a loss yields nothing, even if an earlier row had set one.
    return row != nullptr ? row->loss_db : std::nullopt;
}

}  // namespace sim::radio

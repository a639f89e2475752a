// The channel models: the O-QPSK error curve (alone and in the chip's
// receptions), Gilbert-Elliott links and link traces over many frames, and
// the received power's variation.
#include "sim/radio/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/sim/radio/radio-fixture.h"
#include "tests/temp-path.h"

namespace sim::radio::testing {
namespace {

constexpr Time seconds(std::int64_t n) { return usec(n * 1'000'000); }
constexpr Time ms(std::int64_t n) { return usec(n * 1'000); }

TEST(ErrorModel, FrameSuccessFollowsThePublishedCurve) {
    // Frame success against SINR for 20- and 127-byte frames (IEEE 802.15.4
    // annex E curve, as ns-3's lr-wpan error model computes it).
    const struct {
        unsigned bytes;
        double sinr_db, success;
    } points[] = {
        {20, -2, 0.43}, {20, -1, 0.83}, {20, 0, 0.97}, {20, 1, 0.998},
        {127, -2, 0.005}, {127, -1, 0.31}, {127, 0, 0.85}, {127, 1, 0.987},
    };
    for (const auto& p : points) {
        // bits_success takes the SINR in dB and the length in bits, so 20 bytes become 160.
        EXPECT_NEAR(bits_success(p.sinr_db, 8.0 * p.bytes), p.success, 0.006) << p.bytes << " bytes at " << p.sinr_db;
    }
    EXPECT_DOUBLE_EQ(oqpsk_ber(0.0), 0.5);  // no signal: a coin toss per bit
    // Unlike bits_success, oqpsk_ber takes a linear ratio: 10^0.4 is about 2.5, or 4 dB.
    EXPECT_LT(oqpsk_ber(std::pow(10.0, 0.4)), 1e-6);
}

class BerReception : public RadioFixture {
protected:
    // Every frame reaches the receiver at the same power (no path loss) and
    // sinr_db above the noise; synchronisation does not limit.
    static RadioConfig at_sinr(double sinr_db) {
        RadioConfig c = unit_disk(10.0);
        c.reception = Reception::Ber;
        // For a SINR of -1 dB the floor becomes 4 dBm, and 3 - 4 = -1.
        c.noise_floor_dbm = 3.0 - sinr_db;  // the sender's +3 dBm arrive whole
        // Lies well below the SINRs tested, so that bit errors alone decide whether a frame is
        // received.
        c.capture_threshold_db = -10.0;
        return c;
    }
};

TEST_F(BerReception, ReceptionRatioAtASteadySinrMatchesTheCurve) {
    for (const double sinr : {-1.0, 0.0}) {
        SCOPED_TRACE(sinr);
        // The noise floor is part of the configuration given at construction, so each SINR needs
        // its own bench, which also starts the counters afresh.
        RadioBench bench(at_sinr(sinr));
        At86rf231& a = bench.add(0);
        At86rf231& b = bench.add(1);
        bench.configure_all();
        a.reg_write(RF2XX_REG__PHY_TX_PWR, 0x0);
        b.reg_write(RF2XX_REG__TRX_CTRL_2, 0);  // no safe mode: no need to read each frame
        bench.listen(b);
        constexpr int kFrames = 600;
        for (int i = 0; i < kFrames; ++i) {
            a.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
            bench.clock_.advance(usec(5));
            bench.send(a, data_frame(static_cast<std::uint8_t>(i), 1, 9));  // 20-byte PSDU with the FCS
            // A 20-byte frame is on air for 832 µs with its preamble and length byte, so it has
            // ended well before the next one starts.
            bench.clock_.advance(usec(2000));
        }
        const double ratio = static_cast<double>(b.stats().frames_received) / kFrames;
        // Each frame must end as received or corrupted. One missed at synchronisation would be in
        // neither count and would lower the ratio for a reason other than bit errors.
        EXPECT_EQ(b.stats().frames_received + b.stats().frames_corrupted, static_cast<std::uint64_t>(kFrames));
        // The 160 bits are the 20-byte PSDU. With 600 frames the ratio's standard deviation is
        // about 0.015 at -1 dB, which the tolerance leaves room for.
        EXPECT_NEAR(ratio, bits_success(sinr, 160), 0.04);
    }
}

// Losses of a link over many frames, every 10 ms.
struct Losses {
    double ratio = 0;
    double mean_burst = 0;  // consecutive lost frames
};

// Counts a burst at its first lost frame. If frames 3, 4, 5 and 9 are lost, that is 4 losses in 2
// bursts, a mean of 2. With no loss the mean is 0, which avoids dividing by zero.
Losses measure(LinkLosses& losses, int frames) {
    int lost = 0, bursts = 0;
    bool in_burst = false;
    for (int i = 0; i < frames; ++i) {
        const bool l = losses.lost(1, 2, static_cast<std::uint64_t>(i), static_cast<Time>(i) * usec(10'000));
        lost += l;
        bursts += l && !in_burst;
        // Must follow the burst count, which needs the previous frame's outcome.
        in_burst = l;
    }
    return {static_cast<double>(lost) / frames, bursts > 0 ? static_cast<double>(lost) / bursts : 0.0};
}

TEST(GilbertElliott, LongRunLossAndBurstLengthMatchTheParameters) {
    // The long-run share of bad steps is p_good_bad / (p_good_bad + p_bad_good), and a bad period
    // lasts 1 / p_bad_good steps on average. For the first case that is 0.05 / 0.30 and 1 / 0.25 =
    // 4.
    const struct {
        GilbertElliott p;
        double ratio, burst;  // expected: burst 0 when not checked
    } cases[] = {
        // Per frame: 1/6 of the steps bad, bad periods of 4 frames.
        {{.p_good_bad = 0.05, .p_bad_good = 0.25, .loss_good = 0.0, .loss_bad = 1.0}, 0.05 / 0.30, 4.0},
        {{.p_good_bad = 0.02, .p_bad_good = 0.5, .loss_good = 0.0, .loss_bad = 1.0}, 0.02 / 0.52, 2.0},
        // Losses in both states.
        {{.p_good_bad = 0.1, .p_bad_good = 0.1, .loss_good = 0.1, .loss_bad = 0.7}, 0.5 * 0.1 + 0.5 * 0.7, 0.0},
        // Steps of 50 ms under frames every 10 ms: bad periods of 5 steps are 25 frames.
        {{.p_good_bad = 0.1, .p_bad_good = 0.2, .loss_good = 0.0, .loss_bad = 1.0, .step_s = 0.05}, 1.0 / 3.0, 25.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.p.p_good_bad << " " << c.p.p_bad_good << " step " << c.p.step_s);
        RadioConfig config;
        config.seed = 11;
        config.gilbert_elliott = c.p;
        LinkLosses losses(config);
        const Losses m = measure(losses, 400'000);
        // The tolerance is 0.02 up to a ratio of 0.2 and grows in proportion above it, to 0.04 for
        // the expected ratio of 0.4.
        EXPECT_NEAR(m.ratio, c.ratio, 0.02 * std::max(1.0, c.ratio / 0.2));
        if (c.burst > 0) {
            EXPECT_NEAR(m.mean_burst, c.burst, 0.06 * c.burst);
        }
        // The same frames give the same losses, however they are asked for.
        LinkLosses again(config);
        // The older object has already been asked about 400,000 frames and now goes back to frame
        // 0, while the new one starts there. Equal ratios show that earlier queries leave no trace
        // in the result.
        EXPECT_EQ(measure(again, 5000).ratio, measure(losses, 5000).ratio);
    }
}

TEST(GilbertElliott, PerLinkChainsReplaceTheCommonOne) {
    RadioConfig config;
    // The common chain stays in its good state, as p_good_bad is 0, and loses each frame there. A
    // delivered frame can thus only come from the link's own chain.
    config.gilbert_elliott = GilbertElliott{.p_good_bad = 0.0, .p_bad_good = 1.0, .loss_good = 1.0};
    LinkOverride clean;
    clean.from = 1;
    clean.to = 2;
    clean.gilbert_elliott = GilbertElliott{};
    // Limits the override to 1 to 2, so the opposite direction must still lose its frame to the
    // common chain.
    clean.both_ways = false;
    config.links.push_back(clean);
    LinkLosses losses(config);
    EXPECT_FALSE(losses.lost(1, 2, 0, 0));
    EXPECT_TRUE(losses.lost(2, 1, 0, 0));
    EXPECT_TRUE(losses.lost(1, 3, 0, 0));
}

class LinkTrace : public ::testing::Test {
protected:
    std::string write(const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the path is returned. Each call replaces the previous contents.
        std::ofstream(trace_.str()) << text;
        return trace_;
    }

private:
    rpl_test::TempPath trace_{"trace.csv"};
};

TEST_F(LinkTrace, PrrAndLossFollowTheRowsOfEachLink) {
    RadioConfig config;
    // The row for 5 s comes last on purpose, to show that rows are sorted by time. The empty
    // loss_db fields stand for no value, not for 0 dB.
    config.trace = read_link_trace(write("# a measured trace\n"
                                         "time_s, from, to, prr, loss_db\n"
                                         "10, 1, 2, 0.25,\n"
                                         "20, 1, 2, 1.0, 80\n"
                                         "5, 2, 1, 0,\n"));
    ASSERT_EQ(config.trace.size(), 3u);
    EXPECT_EQ(config.trace[0].at, seconds(5));  // in time order
    LinkLosses losses(config);
    int lost[3] = {};
    for (int i = 0; i < 3000; ++i) {
        const Time t = static_cast<Time>(i) * usec(10'000);  // 0 to 30 s
        // Integer division sorts the frames into three spans of 10 s with 1000 frames each: 12.5 s
        // falls into lost[1], where a prr of 0.25 should lose about 750.
        lost[t / seconds(10)] += losses.lost(1, 2, static_cast<std::uint64_t>(i), t);
    }
    EXPECT_EQ(lost[0], 0);                  // before the link's first row
    EXPECT_NEAR(lost[1] / 1000.0, 0.75, 0.05);
    EXPECT_EQ(lost[2], 0);
    EXPECT_TRUE(losses.lost(2, 1, 0, seconds(6)));
    // The row in force at 15 s leaves loss_db empty, so there is no loss to report even though the
    // row sets a prr.
    EXPECT_FALSE(losses.trace_loss_db(1, 2, seconds(15)).has_value());
    EXPECT_EQ(losses.trace_loss_db(1, 2, seconds(25)), 80.0);
}

TEST_F(LinkTrace, BadFilesAreRefusedWithTheirLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"time_s,from,to\n1,1,2\n", ":1: the header must name"},
        {"time_s,from,to,rssi\n", "unknown column 'rssi'"},
        {"time_s,from,to,prr\n1,1,2\n", ":2: expected 4 fields"},
        {"time_s,from,to,prr\n1,1,2,1.5\n", ":2: prr must be between 0 and 1"},
        {"time_s,from,to,prr\n\n1,x,2,1\n", ":3: from must be a number"},
        {"time_s,from,to,prr\n-1,1,2,1\n", "time_s must be between"},
    };
    for (const auto& c : cases) {
        try {
            read_link_trace(write(c.text));
            // Reached only if the reader throws nothing. It records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(PowerVariation, FadingAndDriftHaveTheirDistributionAndMemory) {
    RadioConfig rayleigh;
    rayleigh.fading = Fading::Rayleigh;
    const PowerVariation fresh(rayleigh);
    double mean = 0;
    int deep = 0;
    constexpr int kN = 200'000;
    for (int i = 0; i < kN; ++i) {
        const double db = fresh.db(1, 2, static_cast<Time>(i) * usec(5000));
        // Averaged as linear gain, because it is the mean power that stays at 1; the mean of the
        // dB values would be lower.
        mean += std::pow(10.0, db / 10.0);
        deep += db < -10.0;
    }
    EXPECT_NEAR(mean / kN, 1.0, 0.01);                                // mean power kept
    // The power gain of a Rayleigh channel is exponentially distributed, so the share below 0.1
    // (-10 dB) is 1 - e^-0.1, about 0.095 or 19,000 of the samples.
    EXPECT_NEAR(static_cast<double>(deep) / kN, 1 - std::exp(-0.1), 0.003);  // P(gain < 0.1)
    EXPECT_NE(fresh.db(1, 2, 0), fresh.db(2, 1, 0)) << "fresh per frame and direction";

    RadioConfig slow = rayleigh;
    slow.coherence_time_s = 1.0;
    const PowerVariation drifting(slow);
    EXPECT_DOUBLE_EQ(drifting.db(1, 2, seconds(3)), drifting.db(2, 1, seconds(3))) << "one channel both ways";
    // One millisecond is a thousandth of the coherence time, so the gain may hardly move.
    EXPECT_NEAR(drifting.db(1, 2, seconds(3)), drifting.db(1, 2, seconds(3) + ms(1)), 0.5);

    RadioConfig rician = rayleigh;
    rician.fading = Fading::Rician;
    rician.rician_k_db = 10.0;
    const PowerVariation direct(rician);
    int rician_deep = 0;
    for (int i = 0; i < kN; ++i) {
        rician_deep += direct.db(1, 2, static_cast<Time>(i) * usec(5000)) < -10.0;
    }
    // With about 19,000 deep Rayleigh fades this allows about 950 here.
    EXPECT_LT(rician_deep, deep / 20) << "a strong direct path rarely fades deeply";

    RadioConfig shadow;
    shadow.shadowing_drift_sigma_db = 4.0;
    shadow.shadowing_drift_time_s = 10.0;
    const PowerVariation drift(shadow);
    double sum = 0, sum2 = 0;
    for (int i = 0; i < kN; ++i) {
        // Takes 50 links in turn over 7400 s, or 740 drift times, so that the samples cover many
        // nearly independent values. A short run on one link would see too few to estimate the
        // spread.
        const double v = drift.db(static_cast<NodeId>(i % 50), 99, static_cast<Time>(i) * ms(37));
        sum += v;
        sum2 += v * v;
    }
    // The standard deviation from the running sums, as the root of the mean square less the
    // squared mean.
    EXPECT_NEAR(std::sqrt(sum2 / kN - (sum / kN) * (sum / kN)), 4.0, 0.2);
    EXPECT_NEAR(drift.db(3, 99, seconds(50)), drift.db(3, 99, seconds(50) + ms(100)), 0.3) << "drifts slowly";
}

}  // namespace
}  // namespace sim::radio::testing

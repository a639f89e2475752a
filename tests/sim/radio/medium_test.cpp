#include "sim/radio/medium.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <toml++/toml.h>

#include "sim/radio/radio-config.h"
#include "sim/scenario.h"
#include "tests/sim/radio/radio-fixture.h"
#include "tests/temp-path.h"

namespace sim::radio::testing {
namespace {

class NullListener : public MediumListener {
public:
    void on_frame_header(const Transmission&) override {}
    Time oldest_needed_time() const override { return kNoNeed; }
    EventClock& event_clock() override { return clock; }
    FakeClock clock;
};

TEST(PathLoss, ModelsGiveTheirLossAtADistance) {
    const struct {
        PathLossModel model;
        double distance, expected_db;
    } cases[] = {
        {PathLossModel::LogDistance, 1.0, 40.0},
        {PathLossModel::LogDistance, 10.0, 70.0},   // exponent 3
        {PathLossModel::LogDistance, 0.2, 40.0},    // not below the reference distance
        {PathLossModel::FreeSpace, 10.0, 60.2},
        {PathLossModel::UnitDisk, 9.9, 0.0},
        {PathLossModel::UnitDisk, 10.1, INFINITY},
    };
    for (const auto& k : cases) {
        FakeClock clock;
        RadioConfig config;
        config.model = k.model;
        Medium m(config);
        NullListener a, b;
        const int sa = m.attach(&a, 1, {0, 0, 0});
        const int sb = m.attach(&b, 2, {k.distance, 0, 0});
        const double loss = m.loss_db(sa, sb);
        if (std::isinf(k.expected_db)) {
            EXPECT_TRUE(std::isinf(loss)) << to_string(k.model) << " at " << k.distance;
        } else {
            EXPECT_NEAR(loss, k.expected_db, 1e-9) << to_string(k.model) << " at " << k.distance;
        }
    }
}

TEST(PathLoss, ShadowingIsFixedPerLinkSymmetricAndFollowsTheSeed) {
    auto losses = [](std::uint64_t seed) {
        FakeClock clock;
        RadioConfig config;
        config.shadowing_sigma_db = 6.0;
        config.seed = seed;
        Medium m(config);
        NullListener l[3];
        for (int i = 0; i < 3; ++i) {
            m.attach(&l[i], static_cast<NodeId>(10 + i), {static_cast<double>(i), 0, 0});
        }
        return std::vector<double>{m.loss_db(0, 1), m.loss_db(1, 0), m.loss_db(0, 2), m.loss_db(1, 2)};
    };
    const auto a = losses(1), again = losses(1), other = losses(2);
    EXPECT_EQ(a, again);
    EXPECT_DOUBLE_EQ(a[0], a[1]);
    EXPECT_NE(a[0], other[0]);
    EXPECT_NE(a[0] - 40.0, a[3] - (40.0));  // links draw separately
}

TEST(PathLoss, LinkOverrideReplacesTheModelInOneOrBothDirections) {
    FakeClock clock;
    Medium m(RadioConfig{});
    NullListener a, b;
    m.attach(&a, 1, {0, 0, 0});
    m.attach(&b, 2, {10, 0, 0});
    m.set_link_loss(1, 2, 95.0, false);
    EXPECT_DOUBLE_EQ(m.loss_db(0, 1), 95.0);
    EXPECT_DOUBLE_EQ(m.loss_db(1, 0), 70.0);
    m.set_link_loss(1, 2, 50.0, true);
    EXPECT_DOUBLE_EQ(m.loss_db(1, 0), 50.0);
    m.set_link_loss(1, 2, std::nullopt, true);
    EXPECT_DOUBLE_EQ(m.loss_db(0, 1), 70.0);
}

class MediumTest : public RadioFixture {
protected:
    MediumTest() : RadioFixture(log_distance()) {}
    static RadioConfig log_distance() {
        RadioConfig c;
        c.noise_floor_dbm = -100.0;
        c.capture_threshold_db = 3.0;
        return c;
    }
};

TEST_F(MediumTest, OutputPowerAndSensitivitySettingsDecideReception) {
    // Sender and receiver 10 m apart: 70 dB of loss.
    const struct {
        std::uint8_t tx_pwr, rx_pdt;
        bool received;
    } cases[] = {
        {0x0, 0, true},     // +3 dBm -> -67 dBm
        {0xC, 0, true},     // -7 dBm -> -77 dBm
        {0xC, 11, false},   // below the -61 dBm threshold
        {0x0, 11, false},
        {0x0, 9, true},     // threshold -67 dBm
        {0x1, 9, false},    // +2.8 dBm -> -67.2 dBm
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "TX_PWR " << int(k.tx_pwr) << " RX_PDT " << int(k.rx_pdt));
        chips_.clear();
        edges_.clear();
        At86rf231& a = add(0);
        At86rf231& b = add(10);
        configure_all();
        a.reg_write(RF2XX_REG__PHY_TX_PWR, k.tx_pwr);
        b.reg_write(RF2XX_REG__RX_SYN, k.rx_pdt);
        listen(b);
        clock_.advance(usec(10));
        send(a, data_frame(1, 1));
        clock_.advance(usec(3000));
        EXPECT_EQ(b.stats().frames_received, k.received ? 1u : 0u);
    }
}

TEST_F(MediumTest, EdAndRssiFollowTheReceivedPower) {
    At86rf231& a = add(0);
    At86rf231& b = add(10);
    configure_all();
    a.reg_write(RF2XX_REG__PHY_TX_PWR, 0xC);  // -7 dBm: -77 dBm at b
    listen(b);
    clock_.advance(usec(10));
    const Time air = send(a, data_frame(1, 1, 100));
    clock_.run_until(air + usec(400));
    EXPECT_EQ(b.reg_read(RF2XX_REG__PHY_ED_LEVEL), 14);  // -91 + 14 = -77
    EXPECT_EQ(b.reg_read(RF2XX_REG__PHY_RSSI) & RF2XX_PHY_RSSI_MASK__RSSI, 5);  // -91 + 3 (5 - 1) = -79 <= -77
    clock_.advance(usec(5000));
    EXPECT_EQ(b.reg_read(RF2XX_REG__PHY_RSSI) & RF2XX_PHY_RSSI_MASK__RSSI, 0);  // quiet: noise floor
}

// With no frame on the air the measured power is the noise floor alone:
// the ED level and the energy test must follow it as with a frame.
TEST(QuietChannel, EdLevelAndEnergyTestFollowTheNoiseFloor) {
    const struct {
        double noise_floor_dbm;
        std::uint8_t cca_thres;  // low nibble: threshold -91 + 2 n dBm
        std::uint8_t ed;
        bool idle;
    } cases[] = {
        {-105.0, 0x07, 0, true},
        {-85.0, 0x07, 6, true},    // -85 dBm: ED 6, under the -77 dBm threshold
        {-85.0, 0x02, 6, false},   // over -87 dBm
        {-85.0, 0x03, 6, true},    // at the threshold is not over it
        {-84.5, 0x03, 6, false},
        {-60.0, 0x0F, 31, false},
        {-2.0, 0x0F, 84, false},   // the top of the ED range
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "noise floor " << k.noise_floor_dbm << " CCA_THRES " << int(k.cca_thres));
        RadioConfig config = RadioBench::unit_disk(10.0);
        config.noise_floor_dbm = k.noise_floor_dbm;
        RadioBench bench(config);
        At86rf231& c = bench.add(0);
        bench.add(5);  // a neighbour that stays silent
        bench.configure_all();
        c.reg_write(RF2XX_REG__CCA_THRES, k.cca_thres);
        bench.listen(c);
        bench.clock_.advance(usec(10));
        // Energy only (mode 1).
        c.reg_write(RF2XX_REG__PHY_CC_CCA, RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST | 0x20 | 11);
        bench.clock_.advance(At86rf231::kMeasureResultDelay);
        const std::uint8_t status = c.reg_read(RF2XX_REG__TRX_STATUS);
        ASSERT_TRUE(status & RF2XX_TRX_STATUS_MASK__CCA_DONE);
        EXPECT_EQ((status & RF2XX_TRX_STATUS_MASK__CCA_STATUS) != 0, k.idle);
        EXPECT_EQ(c.reg_read(RF2XX_REG__PHY_ED_LEVEL), k.ed);
    }
}

TEST_F(MediumTest, CcaThresholdSeparatesBusyFromIdle) {
    const struct {
        std::uint8_t cca_thres;  // low nibble: threshold -91 + 2 n dBm
        bool idle;               // with a -77 dBm frame on air
    } cases[] = {{0x07, false}, {0x06, false}, {0x08, true}, {0x0F, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.cca_thres));
        chips_.clear();
        edges_.clear();
        At86rf231& a = add(0);
        At86rf231& b = add(10);
        configure_all();
        a.reg_write(RF2XX_REG__PHY_TX_PWR, 0xC);
        b.reg_write(RF2XX_REG__CCA_THRES, static_cast<std::uint8_t>(0xC0 | k.cca_thres));
        listen(b);
        const Time air = send(a, data_frame(1, 1, 100));
        clock_.run_until(air + usec(500));
        b.reg_write(RF2XX_REG__PHY_CC_CCA, 0x80 | 0x20 | 11);
        clock_.advance(At86rf231::kMeasureResultDelay);
        const std::uint8_t s = b.reg_read(RF2XX_REG__TRX_STATUS);
        ASSERT_TRUE(s & RF2XX_TRX_STATUS_MASK__CCA_DONE);
        EXPECT_EQ((s & RF2XX_TRX_STATUS_MASK__CCA_STATUS) != 0, k.idle);
    }
}

TEST_F(MediumTest, OverlappingFramesCollideUnlessOneCapturesTheReceiver) {
    // Receiver at 0; senders at distances giving their powers; the second
    // frame starts `offset` after the first.
    const struct {
        const char* what;
        double d_first, d_second;
        Time offset;
        std::uint64_t first_ok, second_ok;
    } cases[] = {
        {"equal powers, same start", 10, 10, 0, 0, 0},
        {"equal powers, second later", 10, 10, usec(500), 0, 0},
        {"strong first, weak later: first captured", 2, 20, usec(500), 1, 0},
        {"weak first, strong later: first lost", 20, 2, usec(500), 0, 0},
        {"strong and weak from the same instant", 2, 20, 0, 1, 0},
        {"back to back: no overlap", 10, 10, airtime(21) + usec(100), 1, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        chips_.clear();
        edges_.clear();
        At86rf231& rx = add(0);
        At86rf231& s1 = add(k.d_first);
        At86rf231& s2 = add(-k.d_second);  // the senders do not hear each other's CCA here anyway
        configure_all();
        listen(rx);
        clock_.advance(usec(10));
        const auto f1 = data_frame(1, 1), f2 = data_frame(2, 2);
        send(s1, f1);
        clock_.advance(k.offset);
        if (k.offset >= airtime(21)) {
            // The receiver re-arms for the next frame after reading the first.
            EXPECT_EQ(read_frame(rx), f1);
        }
        send(s2, f2);
        clock_.advance(usec(6000));
        EXPECT_EQ(rx.stats().frames_received, k.first_ok + k.second_ok);
        if (k.first_ok + k.second_ok == 1 && k.offset < airtime(21)) {
            EXPECT_EQ(read_frame(rx), k.first_ok ? f1 : f2);
        }
    }
}

TEST_F(MediumTest, FramesOnOtherChannelsAreNeitherReceivedNorSensed) {
    At86rf231& a = add(0);
    At86rf231& b = add(5);
    configure_all();
    a.reg_write(RF2XX_REG__PHY_CC_CCA, 0x20 | 16);
    clock_.advance(At86rf231::kChannelSwitchTime);
    listen(b);
    const Time air = send(a, data_frame(1, 1, 100));
    clock_.run_until(air + usec(300));
    b.reg_write(RF2XX_REG__PHY_CC_CCA, 0x80 | 0x20 | 11);
    clock_.advance(usec(4000));
    EXPECT_TRUE(b.reg_read(RF2XX_REG__TRX_STATUS) & RF2XX_TRX_STATUS_MASK__CCA_STATUS);
    EXPECT_EQ(b.stats().frames_received + b.stats().frames_corrupted, 0u);
}

TEST_F(MediumTest, NodeOutOfRangeGetsNothing) {
    At86rf231& a = add(0);
    At86rf231& b = add(5000);
    configure_all();
    listen(b);
    send(a, data_frame(1, 1));
    clock_.advance(usec(3000));
    EXPECT_EQ(b.stats().frames_received + b.stats().frames_corrupted, 0u);
}

TEST_F(MediumTest, HiddenSendersCollideAtTheReceiverBetweenThem) {
    medium_.set_link_loss(2, 3, 200.0);  // the two senders do not hear each other
    At86rf231& rx = add(0);
    At86rf231& s1 = add(-8);
    At86rf231& s2 = add(8);
    configure_all();
    listen(rx);
    listen(s2);
    clock_.advance(usec(10));
    send(s1, data_frame(1, 2, 60));
    clock_.advance(usec(300));
    // s2's CCA finds the channel idle: it cannot hear s1.
    s2.reg_write(RF2XX_REG__PHY_CC_CCA, 0x80 | 0x20 | 11);
    clock_.advance(At86rf231::kMeasureResultDelay);
    EXPECT_TRUE(s2.reg_read(RF2XX_REG__TRX_STATUS) & RF2XX_TRX_STATUS_MASK__CCA_STATUS);
    s2.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
    clock_.advance(usec(2));
    send(s2, data_frame(1, 3, 60));
    clock_.advance(usec(6000));
    EXPECT_EQ(rx.stats().frames_received, 0u);
    EXPECT_EQ(rx.stats().frames_corrupted, 1u);
}

TEST_F(MediumTest, EnergyAccountFollowsTheStates) {
    At86rf231& a = add(0);
    a.power_on();
    a.reset();
    a.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__PLL_ON);  // 110 us switching
    clock_.advance(usec(1110));                                   // 1 ms in PLL_ON
    listen(a);                                                    // 1 us switching
    clock_.advance(usec(2001));                                   // 2 ms listening
    const EnergyAccount e = a.energy();
    EXPECT_EQ(e.time[static_cast<std::size_t>(PowerState::Transition)], usec(111));
    EXPECT_EQ(e.time[static_cast<std::size_t>(PowerState::PllOn)], usec(1000));
    EXPECT_EQ(e.time[static_cast<std::size_t>(PowerState::RxOn)], usec(2000));
    EXPECT_EQ(e.total(), usec(3111));
    EXPECT_NEAR(e.duty_cycle(), 2000.0 / 3111.0, 1e-12);
    EXPECT_NEAR(e.energy_mj(), 3.0 * (9.3 * 1.111e-3 + 12.3 * 2e-3), 1e-9);
}

TEST(RadioConfigFile, ReadsEveryKeyAndRejectsMistakes) {
    const auto ok = toml::parse(R"(
        model = "unit-disk"
        range_m = 25
        noise_floor_dbm = -98.5
        capture_threshold_db = 4
        shadowing_sigma_db = 3
        [[link]]
        from = 1
        to = 2
        loss_db = 80
        both_ways = false
    )");
    const RadioConfig c = parse_radio_config(ok, 42);
    EXPECT_EQ(c.model, PathLossModel::UnitDisk);
    EXPECT_DOUBLE_EQ(c.range_m, 25.0);
    EXPECT_DOUBLE_EQ(c.noise_floor_dbm, -98.5);
    EXPECT_DOUBLE_EQ(c.capture_threshold_db, 4.0);
    EXPECT_EQ(c.seed, 42u);
    ASSERT_EQ(c.links.size(), 1u);
    EXPECT_EQ(c.links[0].to, 2u);
    EXPECT_FALSE(c.links[0].both_ways);

    const auto lossy = toml::parse(R"(
        reception = "ber"
        fading = "rician"
        rician_k_db = 9
        coherence_time_s = 0.5
        shadowing_drift_sigma_db = 2
        shadowing_drift_time_s = 60
        trace = "links.csv"
        [gilbert_elliott]
        p_good_bad = 0.1
        p_bad_good = 0.4
        loss_bad = 0.9
        [[link]]
        from = 1
        to = 2
        gilbert_elliott = { p_good_bad = 0.2, step = 0.01 }
    )");
    const RadioConfig l = parse_radio_config(lossy, 1);
    EXPECT_EQ(l.reception, Reception::Ber);
    EXPECT_EQ(l.fading, Fading::Rician);
    EXPECT_DOUBLE_EQ(l.rician_k_db, 9.0);
    EXPECT_DOUBLE_EQ(l.coherence_time_s, 0.5);
    EXPECT_DOUBLE_EQ(l.shadowing_drift_sigma_db, 2.0);
    EXPECT_EQ(l.trace_file, "links.csv");
    ASSERT_TRUE(l.gilbert_elliott.has_value());
    EXPECT_DOUBLE_EQ(l.gilbert_elliott->p_bad_good, 0.4);
    EXPECT_DOUBLE_EQ(l.gilbert_elliott->loss_good, 0.0);
    EXPECT_DOUBLE_EQ(l.gilbert_elliott->step_s, 0.0);  // per frame
    ASSERT_EQ(l.links.size(), 1u);
    EXPECT_FALSE(l.links[0].loss_db.has_value());
    EXPECT_DOUBLE_EQ(l.links[0].gilbert_elliott->step_s, 0.01);
    EXPECT_TRUE(l.varies());
    EXPECT_TRUE(l.drops());
    EXPECT_FALSE(parse_radio_config(toml::parse(""), 1).varies());
    EXPECT_FALSE(parse_radio_config(toml::parse(""), 1).drops());

    const char* bad[] = {
        "reception = \"perfect\"",
        "fading = \"nakagami\"",
        "coherence_time_s = -1",
        "shadowing_drift_time_s = 0",
        "[gilbert_elliott]\np_good_bad = 1.5",
        "[gilbert_elliott]\np_good_bad = 0.1\np_bad_good = 0",
        "[gilbert_elliott]\nstep = \"slot\"",
        "[gilbert_elliott]\nlosss_bad = 1",
        "trace = \"\"",
        "model = \"two-ray\"",
        "exponent = \"three\"",
        "exponent = 0",
        "rnage_m = 3",
        "[[link]]\nfrom = 1\nloss_db = 3",
        "[[link]]\nfrom = 1\nto = 2",
        "[[link]]\nfrom = -1\nto = 2\nloss_db = 1",
        "link = 3",
    };
    for (const char* text : bad) {
        EXPECT_THROW(parse_radio_config(toml::parse(text), 1), std::runtime_error) << text;
    }
}

}  // namespace
}  // namespace sim::radio::testing

namespace sim::radio::testing {
namespace {

using sim::parse_scenario;
using sim::Scenario;
using sim::ScenarioError;

TEST(ScenarioRadioTable, IsReadIntoTheScenarioAndLinksMustNameNodes) {
    const std::string nodes = R"(
        [[node]]
        image = "x.so"
        id = 1
        [[node]]
        image = "x.so"
        id = 2
    )";
    const Scenario sc = parse_scenario(nodes + R"(
        [radio]
        model = "free-space"
        [[radio.link]]
        from = 1
        to = 2
        loss_db = 90
    )", "/", "/");
    EXPECT_EQ(sc.radio.model, PathLossModel::FreeSpace);
    ASSERT_EQ(sc.radio.links.size(), 1u);
    EXPECT_DOUBLE_EQ(*sc.radio.links[0].loss_db, 90.0);

    EXPECT_THROW(parse_scenario(nodes + "[radio]\nmodel = \"flat\"\n", "/", "/"), ScenarioError);
    EXPECT_THROW(parse_scenario(nodes + "[[radio.link]]\nfrom = 1\nto = 3\nloss_db = 1\n", "/", "/"),
                 ScenarioError);
    EXPECT_THROW(parse_scenario(nodes + "radio = 3\n", "/", "/"), ScenarioError);

    // A link trace is read relative to the scenario, and names its nodes.
    const std::string dir = ::testing::TempDir();
    const rpl_test::TempPath trace_path("trace.csv");
    const std::string trace = std::filesystem::path(trace_path.str()).filename().string();
    std::ofstream(dir + "/" + trace) << "time_s,from,to,prr\n1.5,1,2,0.5\n";
    const Scenario traced = parse_scenario(nodes + "[radio]\ntrace = \"" + trace + "\"\n", dir, "/");
    ASSERT_EQ(traced.radio.trace.size(), 1u);
    EXPECT_EQ(traced.radio.trace[0].to, 2u);
    std::ofstream(dir + "/" + trace) << "time_s,from,to,prr\n1.5,1,7,0.5\n";
    EXPECT_THROW(parse_scenario(nodes + "[radio]\ntrace = \"" + trace + "\"\n", dir, "/"), ScenarioError);
    EXPECT_THROW(parse_scenario(nodes + "[radio]\ntrace = \"missing.csv\"\n", dir, "/"), ScenarioError);
}

}  // namespace
}  // namespace sim::radio::testing

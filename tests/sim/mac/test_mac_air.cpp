// The link layer on the simulated air: nodes running the MAC test image on a
// unit-disk medium, driven through their consoles. Each test checks what the
// nodes report and what went on the air.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/engine.h"
#include "sim/node.h"
#include "sim/radio/medium.h"
#include "sim/radio/rf231-chip.h"
#include "sim/time.h"
#include "tests/temp-path.h"

namespace {

using sim::Time;
using sim::radio::Transmission;

// Real-time timer ticks (1/32768 s) in virtual time.
constexpr Time ticks(int64_t n) { return n * sim::kCpuHz / 32768; }
constexpr Time kStrobeTime = ticks(1152);

// A frame seen on the air, decoded enough for these tests.
struct AirFrame {
    uint16_t sender;
    Time start, end;
    std::vector<uint8_t> psdu;  // check sum included
    bool is_ack() const { return psdu.size() == 5 && (psdu[0] & 0x07) == 2; }
    bool is_data() const { return psdu.size() > 5 && (psdu[0] & 0x07) == 1; }
    bool pending() const { return (psdu[0] & 0x10) != 0; }
    uint8_t seq() const { return psdu[2]; }
};

// A line "MAC;sent;DST;TAG;STATUS;NUM_TX" or "MAC;recv;SRC;TAG;LEN".
struct Report {
    std::string kind;
    unsigned a = 0, b = 0, c = 0, d = 0;
};

class MacAir : public ::testing::Test {
protected:
    struct Place {
        uint16_t id;
        double x;
    };

    // Boots the nodes and waits until each has brought its stack up. With an
    // output directory, the air is captured to radio.pcap there.
    void start(const std::vector<Place>& places, double range_m = 15.0,
               const std::string& out_dir = "")
    {
        sim::EngineOptions options;
        options.seed = 1;
        options.radio_factory = [this](sim::Node& node) { return world_->factory()(node); };
        engine_ = std::make_unique<sim::Engine>(options);
        sim::radio::RadioConfig radio;
        radio.model = sim::radio::PathLossModel::UnitDisk;
        radio.range_m = range_m;
        // TRX_STATUS reads answer at once, as on the chip: the driver reads
        // it with interrupts masked, and a read held until the CCA is done
        // would hold back the console's receive interrupt too.
        radio.cca_status_wait = false;
        world_ = std::make_unique<sim::radio::RadioWorld>(*engine_, radio, out_dir);
        world_->medium().set_observer([this](const Transmission& tx) {
            air_.push_back({static_cast<uint16_t>(tx.sender_id), tx.start, tx.end, tx.psdu});
            if (on_air_) {
                on_air_(air_.back());
            }
        });
        for (const auto& p : places) {
            sim::NodeConfig config;
            config.image = MAC_TEST_IMAGE;
            config.id = p.id;
            config.position = {p.x, 0.0, 0.0};
            engine_->add_node(config);
        }
        ASSERT_TRUE(run_until(sim::from_seconds(1.2)));
        for (const auto& p : places) {
            ASSERT_NE(node(p.id).console().find("MAC;ready;" + std::to_string(p.id)),
                      std::string::npos)
                << node(p.id).console();
        }
    }

    void TearDown() override
    {
        if (HasFailure() && engine_) {
            for (const auto& n : engine_->nodes()) {
                std::printf("--- %s\n%s", n->name().c_str(), n->console().c_str());
            }
        }
        // The nodes' chips refer to the world's medium.
        engine_.reset();
        world_.reset();
    }

    sim::Node& node(uint16_t id) { return *engine_->find_node(id); }

    // Types a command on a node's console at time `at`.
    void command(uint16_t id, const std::string& text, Time at)
    {
        engine_->schedule(at, [this, id, text] { node(id).inject_console(text + "\n"); });
    }

    testing::AssertionResult run_until(Time t)
    {
        const auto r = engine_->run_until(t);
        if (!r) {
            return testing::AssertionFailure() << r.error;
        }
        return testing::AssertionSuccess();
    }

    std::vector<Report> reports(uint16_t id, const std::string& kind)
    {
        std::vector<Report> out;
        std::istringstream lines(node(id).console());
        std::string line;
        const std::string prefix = "MAC;" + kind + ";";
        while (std::getline(lines, line)) {
            if (line.rfind(prefix, 0) != 0) {
                continue;
            }
            Report r{kind};
            std::sscanf(line.c_str() + prefix.size(), "%u;%u;%u;%u", &r.a, &r.b, &r.c, &r.d);
            out.push_back(r);
        }
        return out;
    }

    std::vector<AirFrame> frames(uint16_t sender, bool (AirFrame::*what)() const) const
    {
        std::vector<AirFrame> out;
        for (const auto& f : air_) {
            if (f.sender == sender && (f.*what)()) {
                out.push_back(f);
            }
        }
        return out;
    }

    std::unique_ptr<sim::radio::RadioWorld> world_;
    std::unique_ptr<sim::Engine> engine_;
    std::vector<AirFrame> air_;
    std::function<void(const AirFrame&)> on_air_;
};

constexpr int MAC_TX_OK = 0;
constexpr int MAC_TX_NOACK = 2;

TEST_F(MacAir, BroadcastIsStrobedForTheFullLengthAndReportedOk)
{
    start({{1, 0}, {2, 10}});
    command(1, "b 30", sim::from_seconds(1.5));
    ASSERT_TRUE(run_until(sim::from_seconds(2.0)));

    const auto sent = reports(1, "sent");
    ASSERT_EQ(sent.size(), 1u) << node(1).console();
    EXPECT_EQ(sent[0].a, 0u);  // broadcast
    EXPECT_EQ(sent[0].c, unsigned{MAC_TX_OK});
    EXPECT_EQ(sent[0].d, 1u);

    const auto copies = frames(1, &AirFrame::is_data);
    ASSERT_GE(copies.size(), 5u);
    const Time period = copies[1].start - copies[0].start;
    const Time span = copies.back().start - copies.front().start;
    EXPECT_LT(span, kStrobeTime);
    EXPECT_GE(span + period, kStrobeTime);
    for (const auto& c : copies) {
        EXPECT_EQ(c.psdu, copies.front().psdu);
        EXPECT_EQ(c.psdu.size(), 15u + 30u + 2u);
    }
    EXPECT_TRUE(frames(2, &AirFrame::is_ack).empty());

    // Heard, and passed up once although many copies reached the receiver.
    const auto recv = reports(2, "recv");
    ASSERT_EQ(recv.size(), 1u) << node(2).console();
    EXPECT_EQ(recv[0].a, 1u);
    EXPECT_EQ(recv[0].c, 30u);
}

TEST_F(MacAir, IdleNeighbourCatchesEveryBroadcastWhateverItsPhase)
{
    // A broadcast is sent once; the strobe outlasts the receiver's longest
    // pause between channel checks, so every one must arrive.
    start({{1, 0}, {2, 10}});
    Time at = sim::from_seconds(1.5);
    uint32_t lcg = 12345;
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        command(1, "b 20", at);
        lcg = lcg * 1103515245u + 12345u;
        at += sim::ms(120) + sim::us((lcg >> 8) % 20000);
    }
    ASSERT_TRUE(run_until(at + sim::ms(100)));
    EXPECT_EQ(reports(1, "sent").size(), size_t{count});
    EXPECT_EQ(reports(2, "recv").size(), size_t{count});
}

TEST_F(MacAir, UnicastStrobeStopsAtTheFirstAcknowledgement)
{
    start({{1, 0}, {2, 10}});
    command(1, "u 2 30", sim::from_seconds(1.5));
    ASSERT_TRUE(run_until(sim::from_seconds(2.0)));

    const auto sent = reports(1, "sent");
    ASSERT_EQ(sent.size(), 1u) << node(1).console();
    EXPECT_EQ(sent[0].c, unsigned{MAC_TX_OK});
    EXPECT_EQ(sent[0].d, 1u);

    const auto data = frames(1, &AirFrame::is_data);
    const auto acks = frames(2, &AirFrame::is_ack);
    ASSERT_FALSE(data.empty());
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].seq(), data[0].seq());
    EXPECT_LT(acks[0].start - data.front().start, kStrobeTime);
    // The ack answers the last copy: nothing was strobed after it.
    EXPECT_GT(acks[0].start, data.back().end);
    EXPECT_LT(acks[0].start - data.back().end, ticks(32));
    EXPECT_EQ(reports(2, "recv").size(), 1u);
}

TEST_F(MacAir, WrongAcknowledgementEndsTheStrobeAsACollision)
{
    // Node 1 strobes for node 9, which does not exist; node 3 answers with
    // acknowledgements carrying another sequence number.
    start({{1, 0}, {3, 10}});
    command(3, "o", sim::from_seconds(1.3));
    bool jammed = false;
    on_air_ = [&](const AirFrame& f) {
        if (!jammed && f.sender == 1 && f.is_data()) {
            jammed = true;
            // Seen while node 1's chip starts the frame: the answer comes after it.
            command(3, "a " + std::to_string((f.seq() + 1) & 0xFF) + " 40 0", f.end);
        }
    };
    command(1, "u 9 30", sim::from_seconds(1.5));
    ASSERT_TRUE(run_until(sim::from_seconds(4.0)));

    const auto data = frames(1, &AirFrame::is_data);
    const auto acks = frames(3, &AirFrame::is_ack);
    ASSERT_FALSE(acks.empty());
    ASSERT_FALSE(data.empty());
    // The first strobe ended soon after the acknowledgements began, long
    // before its full length.
    Time first_strobe_end = data.front().end;
    for (const auto& d : data) {
        if (d.start - first_strobe_end > ticks(100)) {
            break;
        }
        first_strobe_end = d.end;
    }
    EXPECT_LT(first_strobe_end - data.front().start, kStrobeTime / 2);
    EXPECT_GT(first_strobe_end, acks.front().start - ticks(200));
    // Not taken as delivered: CSMA went on and finally gave up without an
    // acknowledgement, after more strobes.
    const auto sent = reports(1, "sent");
    ASSERT_EQ(sent.size(), 1u) << node(1).console();
    EXPECT_EQ(sent[0].c, unsigned{MAC_TX_NOACK});
    EXPECT_GT(data.back().start, acks.back().end);
}

TEST_F(MacAir, BurstCarriesThePendingBitAndFindsTheReceiverAwake)
{
    start({{1, 0}, {2, 10}});
    command(1, "n 2 3 30", sim::from_seconds(1.5));
    ASSERT_TRUE(run_until(sim::from_seconds(2.5)));

    const auto sent = reports(1, "sent");
    ASSERT_EQ(sent.size(), 3u) << node(1).console();
    for (const auto& s : sent) {
        EXPECT_EQ(s.c, unsigned{MAC_TX_OK});
    }
    const auto recv = reports(2, "recv");
    ASSERT_EQ(recv.size(), 3u) << node(2).console();
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(recv[i].b, i + 1);  // in order
    }

    // One sequence number per packet, the pending bit on all but the last.
    const auto data = frames(1, &AirFrame::is_data);
    std::vector<AirFrame> firsts;
    for (const auto& d : data) {
        if (firsts.empty() || firsts.back().seq() != d.seq()) {
            firsts.push_back(d);
        }
    }
    ASSERT_EQ(firsts.size(), 3u);
    EXPECT_TRUE(firsts[0].pending());
    EXPECT_TRUE(firsts[1].pending());
    EXPECT_FALSE(firsts[2].pending());
    // The receiver kept its radio on: the second and third packets were
    // acknowledged at their first copy.
    for (int i = 1; i < 3; ++i) {
        const auto copies = std::count_if(data.begin(), data.end(),
                                          [&](const AirFrame& d) { return d.seq() == firsts[i].seq(); });
        EXPECT_EQ(copies, 1) << "packet " << i;
    }
    EXPECT_GE(frames(2, &AirFrame::is_ack).size(), 3u);
}

TEST_F(MacAir, RepeatedFrameIsAcknowledgedAgainButPassedUpOnce)
{
    start({{1, 0}, {2, 10}});
    // Node 1 cannot hear node 2: every acknowledgement is lost and CSMA
    // sends the same frame again.
    world_->medium().set_link_loss(2, 1, 1000.0, /*both_ways=*/false);
    command(1, "u 2 30", sim::from_seconds(1.5));
    ASSERT_TRUE(run_until(sim::from_seconds(4.0)));

    const auto sent = reports(1, "sent");
    ASSERT_EQ(sent.size(), 1u) << node(1).console();
    EXPECT_EQ(sent[0].c, unsigned{MAC_TX_NOACK});
    EXPECT_EQ(sent[0].d, 8u);
    const auto data = frames(1, &AirFrame::is_data);
    const auto acks = frames(2, &AirFrame::is_ack);
    ASSERT_FALSE(data.empty());
    EXPECT_GE(acks.size(), 2u);
    for (const auto& a : acks) {
        EXPECT_EQ(a.seq(), data.front().seq());
    }
    EXPECT_EQ(reports(2, "recv").size(), 1u) << node(2).console();
}

TEST_F(MacAir, BusyChannelBeforeSendingIsRetriedByCsma)
{
    start({{1, 0}, {2, 10}, {3, 5}});
    command(3, "o", sim::from_seconds(1.3));
    command(3, "a 0 120 0", sim::from_seconds(1.5));  // some 50 ms of acknowledgements
    command(1, "b 30", sim::from_seconds(1.51));
    ASSERT_TRUE(run_until(sim::from_seconds(3.0)));

    const auto jam = frames(3, &AirFrame::is_ack);
    ASSERT_GE(jam.size(), 100u);
    const auto data = frames(1, &AirFrame::is_data);
    ASSERT_FALSE(data.empty());
    // Nothing went out while the channel was busy: the first attempts found
    // it busy, and a later one went through.
    EXPECT_GT(data.front().start, jam.back().start);
    const auto sent = reports(1, "sent");
    ASSERT_EQ(sent.size(), 1u) << node(1).console();
    EXPECT_EQ(sent[0].c, unsigned{MAC_TX_OK});
    EXPECT_EQ(reports(2, "recv").size(), 1u);
}

TEST_F(MacAir, NodeOutOfRangeGetsNothing)
{
    start({{1, 0}, {2, 10}, {3, 40}});
    command(1, "b 30", sim::from_seconds(1.5));
    command(3, "u 1 30", sim::from_seconds(2.0));
    ASSERT_TRUE(run_until(sim::from_seconds(4.0)));

    EXPECT_EQ(reports(2, "recv").size(), 1u);
    EXPECT_TRUE(reports(3, "recv").empty()) << node(3).console();
    EXPECT_TRUE(reports(1, "recv").empty()) << node(1).console();
    const auto sent = reports(3, "sent");
    ASSERT_EQ(sent.size(), 1u) << node(3).console();
    EXPECT_EQ(sent[0].c, unsigned{MAC_TX_NOACK});
    EXPECT_TRUE(frames(1, &AirFrame::is_ack).empty());
}

TEST_F(MacAir, HiddenSendersCollideAtTheReceiverBetweenThem)
{
    // 1 and 3 cannot hear each other; 2 hears both equally well.
    start({{1, 0}, {2, 10}, {3, 20}});
    command(1, "b 30", sim::from_seconds(1.5));
    command(3, "b 30", sim::from_seconds(1.5));
    ASSERT_TRUE(run_until(sim::from_seconds(2.0)));

    // Both believe they sent; their copies overlap at node 2, which gets neither.
    ASSERT_EQ(reports(1, "sent").size(), 1u);
    ASSERT_EQ(reports(3, "sent").size(), 1u);
    EXPECT_EQ(reports(1, "sent")[0].c, unsigned{MAC_TX_OK});
    EXPECT_EQ(reports(3, "sent")[0].c, unsigned{MAC_TX_OK});
    const auto a = frames(1, &AirFrame::is_data);
    const auto b = frames(3, &AirFrame::is_data);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    for (const auto& f : a) {
        const bool overlapped = std::any_of(b.begin(), b.end(), [&](const AirFrame& g) {
            return g.start < f.end && f.start < g.end;
        });
        EXPECT_TRUE(overlapped);
    }
    EXPECT_TRUE(reports(2, "recv").empty()) << node(2).console();
}

// The radio duty cycle of each node over [from, to).
std::vector<double> duty_cycles(sim::Engine& engine, sim::radio::RadioWorld& world, Time from,
                                Time to)
{
    std::vector<sim::radio::EnergyAccount> before;
    EXPECT_TRUE(engine.run_until(from));
    for (auto* chip : world.chips()) {
        before.push_back(chip->model().energy());
    }
    EXPECT_TRUE(engine.run_until(to));
    std::vector<double> out;
    for (size_t i = 0; i < world.chips().size(); ++i) {
        sim::radio::EnergyAccount window = world.chips()[i]->model().energy();
        for (size_t s = 0; s < window.time.size(); ++s) {
            window.time[s] -= before[i].time[s];
        }
        out.push_back(window.duty_cycle());
    }
    return out;
}

TEST_F(MacAir, RadioIsMostlyOffWhenIdleAndAfterTraffic)
{
    start({{1, 0}, {2, 10}});
    // 16 channel checks per cycle of 15.6 ms, each with the receiver on for
    // the CCA and the switching around it.
    for (double d : duty_cycles(*engine_, *world_, sim::from_seconds(1.5), sim::from_seconds(3.5))) {
        EXPECT_GT(d, 0.05);
        EXPECT_LT(d, 0.25);
    }
    const auto idle = duty_cycles(*engine_, *world_, sim::from_seconds(3.5), sim::from_seconds(5.5));
    command(1, "u 2 30", sim::from_seconds(6.0));
    command(2, "n 1 3 30", sim::from_seconds(6.5));
    command(1, "b 30", sim::from_seconds(7.0));
    ASSERT_TRUE(run_until(sim::from_seconds(8.0)));
    EXPECT_EQ(reports(1, "sent").size(), 2u);
    EXPECT_EQ(reports(2, "sent").size(), 3u);
    // Back to the idle pattern once the traffic is over.
    const auto after = duty_cycles(*engine_, *world_, sim::from_seconds(8.0), sim::from_seconds(10.0));
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_NEAR(after[i], idle[i], 0.01);
    }
}

TEST_F(MacAir, CapturedFramesDecodeAsIeee802154WithGoodCheckSums)
{
    if (std::system("tshark --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const rpl_test::TempPath dir_path(std::string("mac-air-capture-") +
                                      testing::UnitTest::GetInstance()->current_test_info()->name());
    const std::string dir = dir_path;
    std::filesystem::create_directories(dir);
    start({{1, 0}, {2, 10}}, 15.0, dir);
    command(1, "b 20", sim::from_seconds(1.5));
    command(2, "n 1 2 40", sim::from_seconds(1.7));
    ASSERT_TRUE(run_until(sim::from_seconds(2.2)));
    world_->finish();

    const std::string cmd = "tshark -r '" + dir +
                            "/radio.pcap' -T fields -E separator=, -e wpan.frame_type "
                            "-e wpan.dst_pan -e wpan.seq_no -e wpan.fcs_ok 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        out += buf;
    }
    pclose(pipe);

    // The capture is in order of start on the air.
    auto on_air = air_;
    std::stable_sort(on_air.begin(), on_air.end(), [](const AirFrame& x, const AirFrame& y) {
        return x.start != y.start ? x.start < y.start : x.sender < y.sender;
    });
    std::istringstream lines(out);
    std::string line;
    size_t n = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        ASSERT_LT(n, on_air.size());
        const auto& f = on_air[n];
        char expect[64];
        if (f.is_ack()) {  // acknowledgements carry no PAN identifier
            std::snprintf(expect, sizeof expect, "0x0002,,%u,1", unsigned{f.seq()});
        } else {
            std::snprintf(expect, sizeof expect, "0x0001,0xabcd,%u,1", unsigned{f.seq()});
        }
        EXPECT_EQ(line, expect);
        ++n;
    }
    EXPECT_EQ(n, on_air.size()) << out;
    EXPECT_GT(frames(2, &AirFrame::is_ack).size() + frames(1, &AirFrame::is_ack).size(), 0u);
}

}  // namespace

TEST_F(MacAir, ConsoleBytesAreNotLostWhileLongFramesAreRead)
{
    start({{1, 0}, {2, 10}});
    // A frame-buffer read of a long frame takes about 100 us of SPI; the
    // console's receive interrupt must get in meanwhile, as on the board.
    for (int i = 0; i < 10; ++i) {
        command(1, "u 2 100", sim::from_seconds(1.3 + 0.06 * i));
    }
    engine_->schedule(sim::from_seconds(1.3),
                      [this] { node(2).inject_console(std::string(30000, 'x')); });
    ASSERT_TRUE(run_until(sim::from_seconds(2.0)));
    EXPECT_EQ(reports(2, "recv").size(), 10u) << node(2).console();
    EXPECT_EQ(node(2).uart_overruns(), 0u);
}

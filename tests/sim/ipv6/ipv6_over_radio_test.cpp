// The IPv6 stack on the simulated air: nodes running the IPv6 test image
// (6LoWPAN, IPv6, ICMPv6 and UDP over CSMA, RavlinMAC and the AT86RF231
// model), driven through their consoles. Each test checks what the nodes
// report; the last one checks the capture with tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/command.h"
#include "sim/engine.h"
#include "sim/node.h"
#include "sim/radio/medium.h"
#include "sim/radio/rf231-chip.h"
#include "sim/time.h"

namespace {

using sim::Time;
using sim::from_seconds;

constexpr Time kBooted = sim::ms(1200);

// Lines of a node's console that start with a prefix, without it.
std::vector<std::string> lines(const std::string& console, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line.substr(prefix.size()));
        }
    }
    return out;
}

using test_support::command_output;

class Ipv6OverRadio : public ::testing::Test {
protected:
    // Nodes in a line at x metres; unit-disk radio of 15 m, so that nodes
    // 10 m apart hear each other and nodes 20 m apart do not.
    void start(const std::vector<std::pair<uint16_t, double>>& places)
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        out_dir_ = std::filesystem::temp_directory_path() /
                   ("ipv6-over-radio-" + std::string(info->name()) + "-" + std::to_string(getpid()));
        std::filesystem::create_directories(out_dir_);

        sim::EngineOptions options;
        options.seed = 1;
        options.radio_factory = [this](sim::Node& node) { return world_->factory()(node); };
        engine_ = std::make_unique<sim::Engine>(options);
        sim::radio::RadioConfig radio;
        radio.model = sim::radio::PathLossModel::UnitDisk;
        radio.range_m = 15.0;
        world_ = std::make_unique<sim::radio::RadioWorld>(*engine_, radio, out_dir_.string());
        world_->medium().set_observer(
            [this](const sim::radio::Transmission& tx) { air_.push_back({tx.sender_id, tx.psdu}); });
        for (const auto& [id, x] : places) {
            sim::NodeConfig config;
            config.image = IPV6_TEST_CONSOLE_IMAGE;
            config.id = id;
            config.position = {x, 0.0, 0.0};
            engine_->add_node(config);
        }
        ASSERT_TRUE(run_until(kBooted));
        for (const auto& [id, x] : places) {
            ASSERT_EQ(lines(node(id).console(), "IP6;ready;"),
                      std::vector<std::string>{"fe80::" + std::to_string(id)})
                << node(id).console();
        }
        at_ = kBooted;
    }

    void TearDown() override
    {
        if (HasFailure() && engine_) {
            for (const auto& n : engine_->nodes()) {
                std::printf("--- console of node %u\n%s", n->id(), n->console().c_str());
            }
        }
        // The nodes' chips refer to the world's medium.
        engine_.reset();
        world_.reset();
        if (!out_dir_.empty() && !HasFailure()) {
            std::filesystem::remove_all(out_dir_);
        }
    }

    sim::Node& node(uint16_t id) { return *engine_->find_node(id); }

    // Types a command on a node's console `after` seconds after the previous one.
    void command(uint16_t id, const std::string& text, double after = 0.05)
    {
        at_ += from_seconds(after);
        engine_->schedule(at_, [this, id, text] { node(id).inject_console(text + "\n"); });
    }

    // Runs until `seconds` after the last command.
    testing::AssertionResult settle(double seconds)
    {
        return run_until(at_ + from_seconds(seconds));
    }

    testing::AssertionResult run_until(Time t)
    {
        const auto r = engine_->run_until(t);
        if (!r) {
            return testing::AssertionFailure() << r.error;
        }
        return testing::AssertionSuccess();
    }

    std::vector<std::string> report(uint16_t id, const std::string& prefix)
    {
        return lines(node(id).console(), prefix);
    }

    bool has(uint16_t id, const std::string& line)
    {
        return node(id).console().find(line + "\n") != std::string::npos;
    }

    // Link-local neighbours of each other, as the routing protocol would
    // leave them in the neighbour caches.
    void neighbours(uint16_t a, uint16_t b)
    {
        command(a, "nbr fe80::" + std::to_string(b) + " " + std::to_string(b));
        command(b, "nbr fe80::" + std::to_string(a) + " " + std::to_string(a));
    }

    std::string pcap() const { return (out_dir_ / "radio.pcap").string(); }

    struct AirFrame {
        uint32_t sender;
        std::vector<uint8_t> psdu;
    };

    std::filesystem::path out_dir_;
    std::unique_ptr<sim::radio::RadioWorld> world_;
    std::unique_ptr<sim::Engine> engine_;
    std::vector<AirFrame> air_;
    Time at_ = 0;
};

TEST_F(Ipv6OverRadio, LinkLocalEchoRequestIsAnsweredOverTheRadio)
{
    start({{1, 0}, {2, 10}});
    neighbours(1, 2);
    command(1, "ping6 fe80::2 56 7", 0.2);
    ASSERT_TRUE(settle(1.0));

    // 40 + 4 + 4 + 56 bytes each way, addresses exchanged, hop limit 64.
    EXPECT_TRUE(has(2, "ICMP6;recv;128;0;fe80::1;fe80::2;64;104")) << node(2).console();
    EXPECT_TRUE(has(1, "ICMP6;recv;129;0;fe80::2;fe80::1;64;104")) << node(1).console();
    EXPECT_EQ(report(1, "PING;reply;"), std::vector<std::string>{"fe80::2;16962;7;56;ok"});
    EXPECT_TRUE(report(2, "PING;reply;").empty());
}

// Requests at many phases of the receiver's channel checks: each one heard
// and answered from the link-local address.
TEST_F(Ipv6OverRadio, MulticastEchoRequestIsAnsweredAtAnyPhaseOfTheReceiver)
{
    start({{1, 0}, {2, 10}});
    neighbours(1, 2);
    constexpr int kPings = 20;
    for (int seq = 1; seq <= kPings; ++seq) {
        command(1, "ping6 ff02::1 8 " + std::to_string(seq), seq == 1 ? 0.2 : 0.113);
    }
    ASSERT_TRUE(settle(1.0));

    std::vector<std::string> expected;
    for (int seq = 1; seq <= kPings; ++seq) {
        expected.push_back("fe80::2;16962;" + std::to_string(seq) + ";8;ok");
    }
    EXPECT_EQ(report(1, "PING;reply;"), expected);
}

TEST_F(Ipv6OverRadio, UdpDatagramGoesFromOneSocketToAnother)
{
    start({{1, 0}, {2, 10}});
    neighbours(1, 2);
    command(2, "listen 1234");
    command(1, "udp fe80::2 1234 40", 0.2);
    command(2, "udp fe80::1 8765 3", 0.5);  // back to the sender's own socket
    ASSERT_TRUE(settle(1.0));

    EXPECT_EQ(report(2, "UDP;recv;"), std::vector<std::string>{"fe80::1;8765;1234;40;64;ok"})
        << node(2).console();
    EXPECT_EQ(report(1, "UDP;recv;"), std::vector<std::string>{"fe80::2;8765;8765;3;64;ok"})
        << node(1).console();
    EXPECT_TRUE(report(1, "ICMP6;recv;").empty()) << node(1).console();
}

TEST_F(Ipv6OverRadio, LargestDatagramIsFragmentedCarriedAndReassembled)
{
    start({{1, 0}, {2, 10}});
    neighbours(1, 2);
    command(2, "listen 1234");
    command(1, "udp fe80::2 1234 1232", 0.2);
    ASSERT_TRUE(settle(4.0));

    EXPECT_EQ(report(2, "UDP;recv;"), std::vector<std::string>{"fe80::1;8765;1234;1232;64;ok"})
        << node(2).console();
    // 1280 bytes in frames of at most 127: a dozen different data frames.
    std::set<uint8_t> seqs;
    for (const auto& f : air_) {
        EXPECT_LE(f.psdu.size(), 127u);
        if (f.sender == 1 && f.psdu.size() > 5) {
            seqs.insert(f.psdu[2]);
        }
    }
    EXPECT_GE(seqs.size(), 12u);
    EXPECT_LE(seqs.size(), 16u);
}

TEST_F(Ipv6OverRadio, DatagramToAClosedPortIsAnsweredWithDestinationUnreachable)
{
    start({{1, 0}, {2, 10}});
    neighbours(1, 2);
    command(1, "udp fe80::2 999 20", 0.2);
    ASSERT_TRUE(settle(1.0));

    // Port unreachable, quoting the whole 68-byte datagram.
    EXPECT_TRUE(has(1, "ICMP6;recv;1;4;fe80::2;fe80::1;64;116")) << node(1).console();
    EXPECT_EQ(report(1, "ICMP6;error;"), std::vector<std::string>{"1;4;fe80::1;fe80::2;17;999;68"});
    EXPECT_TRUE(report(2, "UDP;recv;").empty());
}

TEST_F(Ipv6OverRadio, NeighborSolicitationIsAnsweredAndTeachesTheSender)
{
    start({{1, 0}, {2, 10}});
    command(2, "nbrs");
    command(1, "ns fe80::2", 0.1);
    command(2, "nbrs", 1.0);
    ASSERT_TRUE(settle(0.2));

    EXPECT_TRUE(has(2, "ICMP6;recv;135;0;fe80::1;ff02::1:ff00:2;255;80")) << node(2).console();
    // Solicited advertisement from a router, with node 2's link address.
    EXPECT_TRUE(has(1, "ICMP6;recv;136;0;fe80::2;fe80::1;255;80")) << node(1).console();
    EXPECT_EQ(report(1, "ND;na;"), std::vector<std::string>{"fe80::2;0xe0;2"});
    // Node 2 learnt node 1 from the solicitation, as STALE.
    EXPECT_EQ(report(2, "NBR;"),
              (std::vector<std::string>{"end;0", "fe80::1;1;2", "end;1"}));
}

TEST_F(Ipv6OverRadio, MiddleNodeForwardsAlongItsRouteWithTheHopLimitDecremented)
{
    // 1 and 3 are out of each other's range; 2 is between them.
    start({{1, 0}, {2, 10}, {3, 20}});
    neighbours(1, 2);
    neighbours(2, 3);
    for (uint16_t id : {1, 2, 3}) {
        command(id, "addr fd00::" + std::to_string(id));
    }
    command(1, "route fd00::3 128 fe80::2");
    command(2, "route fd00::3 128 fe80::3");
    command(2, "route fd00::1 128 fe80::1");
    command(3, "route fd00::1 128 fe80::2");
    command(3, "listen 1234");
    command(1, "udp fd00::3 1234 30", 0.2);
    command(1, "ping6 fd00::3 16 1", 1.0);
    ASSERT_TRUE(settle(1.5));

    for (uint16_t id : {1, 2, 3}) {
        EXPECT_TRUE(report(id, "IP6;fail;").empty()) << node(id).console();
    }
    EXPECT_EQ(report(3, "UDP;recv;"), std::vector<std::string>{"fd00::1;8765;1234;30;63;ok"})
        << node(3).console();
    EXPECT_TRUE(has(3, "ICMP6;recv;128;0;fd00::1;fd00::3;63;64")) << node(3).console();
    EXPECT_TRUE(has(1, "ICMP6;recv;129;0;fd00::3;fd00::1;63;64")) << node(1).console();
    EXPECT_EQ(report(1, "PING;reply;"), std::vector<std::string>{"fd00::3;16962;1;16;ok"});
    // The middle node only passed them on.
    EXPECT_TRUE(report(2, "UDP;recv;").empty());
    EXPECT_TRUE(report(2, "ICMP6;recv;").empty()) << node(2).console();
}

// What tshark makes of one captured frame (the outer headers where an ICMPv6
// error quotes another packet).
struct Decoded {
    std::string protocols, src, dst, hlim, icmp_type, icmp_status, udp_len, udp_status, fcs_ok;
};

std::vector<Decoded> decode(const std::string& pcap)
{
    const std::string out = command_output(
        "tshark -r " + pcap +
        " -o 6lowpan.context0:fd00::/64 -o udp.check_checksum:TRUE"
        " -T fields -E separator=';' -E occurrence=f"
        " -e frame.protocols -e ipv6.src -e ipv6.dst -e ipv6.hlim -e icmpv6.type"
        " -e icmpv6.checksum.status -e udp.length -e udp.checksum.status -e wpan.fcs_ok"
        " 2>/dev/null");
    std::vector<Decoded> frames;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ';')) {
            f.push_back(field);
        }
        f.resize(9);
        frames.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
    }
    return frames;
}

TEST_F(Ipv6OverRadio, TsharkDecodesTheCaptureAsSixlowpanIpv6IcmpAndUdp)
{
    // The scenarios above in one run.
    start({{1, 0}, {2, 10}, {3, 20}});
    command(1, "ns fe80::2");
    command(2, "ns fe80::1", 0.5);
    neighbours(2, 3);
    for (uint16_t id : {1, 2, 3}) {
        command(id, "addr fd00::" + std::to_string(id));
    }
    command(1, "route fd00::3 128 fe80::2");
    command(2, "route fd00::3 128 fe80::3");
    command(2, "listen 1234");
    command(3, "listen 1234");
    command(1, "ping6 fe80::2 56 1", 0.5);
    command(1, "udp fe80::2 1234 40", 0.5);
    command(1, "udp fe80::2 999 20", 0.5);
    command(1, "udp fe80::2 1234 1232", 0.5);
    command(1, "udp fd00::3 1234 30", 4.0);
    ASSERT_TRUE(settle(1.0));
    for (uint16_t id : {1, 2, 3}) {
        EXPECT_TRUE(report(id, "IP6;fail;").empty()) << node(id).console();
    }
    EXPECT_EQ(report(2, "UDP;recv;").size(), 2u) << node(2).console();
    EXPECT_EQ(report(3, "UDP;recv;").size(), 1u) << node(3).console();
    world_->finish();

    const auto frames = decode(pcap());
    ASSERT_FALSE(frames.empty()) << "tshark read nothing from " << pcap();
    std::set<std::string> seen;  // "src>dst hlim what"
    int fragments = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(f.protocols);
        EXPECT_EQ(f.protocols.rfind("wpan", 0), 0u);
        EXPECT_EQ(f.protocols.find("malformed"), std::string::npos);
        EXPECT_EQ(f.fcs_ok, "1");
        const bool data = f.protocols.find("6lowpan") != std::string::npos;
        if (!data) {
            continue;  // acknowledgements
        }
        if (f.protocols.find("ipv6") == std::string::npos) {
            ++fragments;  // before the last fragment of its datagram
            continue;
        }
        std::string what;
        if (f.protocols.find("icmpv6") != std::string::npos) {
            EXPECT_EQ(f.icmp_status, "1") << "ICMPv6 checksum";
            what = "icmpv6 " + f.icmp_type;
        } else if (f.protocols.find("udp") != std::string::npos) {
            EXPECT_EQ(f.udp_status, "1") << "UDP checksum";
            what = "udp " + f.udp_len;
        } else {
            ADD_FAILURE() << "neither ICMPv6 nor UDP";
        }
        seen.insert(f.src + ">" + f.dst + " " + f.hlim + " " + what);
    }
    const std::set<std::string> expected = {
        "fe80::1>ff02::1:ff00:2 255 icmpv6 135",  // solicitations
        "fe80::2>ff02::1:ff00:1 255 icmpv6 135",
        "fe80::2>fe80::1 255 icmpv6 136",         // advertisements
        "fe80::1>fe80::2 255 icmpv6 136",
        "fe80::1>fe80::2 64 icmpv6 128",          // echo
        "fe80::2>fe80::1 64 icmpv6 129",
        "fe80::1>fe80::2 64 udp 48",
        "fe80::1>fe80::2 64 udp 28",              // to a closed port,
        "fe80::2>fe80::1 64 icmpv6 1",            // answered as unreachable
        "fe80::1>fe80::2 64 udp 1240",            // reassembled from its fragments
        "fd00::1>fd00::3 64 udp 38",              // first hop
        "fd00::1>fd00::3 63 udp 38",              // forwarded
    };
    EXPECT_GT(fragments, 0);
    std::string all;
    for (const auto& s : seen) {
        all += s + "\n";
    }
    EXPECT_EQ(seen, expected) << all;
}

}  // namespace

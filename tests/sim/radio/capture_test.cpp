/*
 * Sends frames between simulated radios on one medium and clock, has the medium write them to pcap
 * files, and reads those files back with tshark, libpcap or as raw bytes. Each capture test
 * attaches a PcapWriter to the medium, sends, advances the clock until the frames are over, and
 * calls flush_capture while the writer still exists. The file is read only after the block holding
 * the writer has ended. The last test sends nothing and checks the energy accounts written as CSV.
 */
#include "support/command.h"
#include "sim/radio/pcap-writer.h"

#include <pcap/pcap.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "sim/radio/energy.h"
#include "tests/sim/radio/radio-fixture.h"
#include "tests/temp-path.h"

namespace sim::radio::testing {
namespace {

using test_support::command_output;

// Binary mode keeps the bytes as stored, so two captures can be compared exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CaptureTest : public RadioFixture {
protected:
    // Files under the test's temporary directory, removed when it ends.
    const std::string& path(const char* name) { return made_.emplace_back(name).str(); }

private:
    // A deque leaves its elements in place when it grows at the end, so a reference returned by
    // path() outlives later calls to it.
    std::deque<rpl_test::TempPath> made_;
};

TEST_F(CaptureTest, TsharkDecodesEveryFrameAs802154WithAValidFcs) {
    const std::string file = path("radio-capture-test.pcap");
    {
        PcapWriter pcap(file);
        medium_.set_capture(&pcap);
        At86rf231& a = add(0);
        At86rf231& b = add(3);
        configure_all();
        for (std::uint8_t seq = 0; seq < 5; ++seq) {
            // Even numbers go out from a with source 1, odd ones from b with source 2. The payload
            // grows by 20 bytes a frame: 5, 25, 45, 65, 85.
            At86rf231& s = seq % 2 ? b : a;
            s.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
            // This pause is part of the spacing checked at the end: 5 µs here plus 6000 µs after
            // the send make 6.005 ms between frames.
            clock_.advance(usec(5));
            send(s, data_frame(seq, seq % 2 ? 2 : 1, 5 + seq * 20));
            clock_.advance(usec(6000));
        }
        medium_.flush_capture(Medium::kFlushAll);
        EXPECT_EQ(pcap.frames(), 5u);
    }
    const std::string out =
        command_output("tshark -r " + file + " -T fields -E separator=, -e wpan.frame_type -e wpan.dst_pan "
            "-e wpan.seq_no -e wpan.fcs_ok -e wpan-tap.ch_num -e wpan-tap.fcs_type -e frame.time_relative "
            "2>/dev/null");
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        // rfind with position 0 matches only at the start of the line. The relative time follows
        // the compared prefix and stays out of this check.
        EXPECT_EQ(line.rfind("0x0001,0xabcd," + std::to_string(n) + ",1,11,1,", 0), 0u);
        ++n;
    }
    // Without this count, empty output from tshark would skip the loop and pass.
    EXPECT_EQ(n, 5) << out;
    // Virtual time stamps: the second frame went on air 6.005 ms after the first.
    EXPECT_NE(out.find("0.006005000"), std::string::npos) << out;
}

TEST_F(CaptureTest, ReceiverCaptureHasEveryFrameInReachWithItsPower) {
    const std::string file = path("receiver.pcap");
    RadioBench bench(RadioConfig{});  // log-distance: 40 dB at 1 m, 70 dB at 10 m
    {
        PcapWriter pcap(file);
        At86rf231& a = bench.add(0);
        bench.add(1);
        At86rf231& far = bench.add(10);
        At86rf231& beyond = bench.add(100);  // 100 dB: below the floor at -17 dBm
        // The 1 counts from zero in the order of adding, so it picks the radio at 1 m, not the one
        // whose id is 1.
        bench.medium_.add_receiver_capture(1, &pcap);
        bench.configure_all();
        for (At86rf231* s : {&a, &far, &beyond}) {
            s->reg_write(RF2XX_REG__PHY_TX_PWR, 0xF);  // -17 dBm
            bench.send(*s, data_frame(1, static_cast<std::uint16_t>(s->id())));
            // The longest 802.15.4 frame lasts about 4.3 ms, so 6 ms keep the three transmissions
            // from overlapping.
            bench.clock_.advance(usec(6000));
        }
        bench.medium_.flush_capture(Medium::kFlushAll);
    }
    // From node 1 at 1 m and node 3 at 9 m; node 4's frame is below the floor there.
    EXPECT_EQ(command_output("tshark -r " + file + " -T fields -E separator=, -e wpan.src16 -e wpan-tap.rss 2>/dev/null"),
              "0x0001,-57\n0x0003,-85.6273\n");
}

TEST_F(CaptureTest, FramesStartingTogetherAreWrittenInTheSameOrderWhoeverRegisteredFirst) {
    auto capture = [this](bool reversed, const char* name) {
        const std::string file = path(name);
        RadioBench bench;
        {
            PcapWriter pcap(file);
            bench.medium_.set_capture(&pcap);
            At86rf231& a = bench.add(0);
            At86rf231& b = bench.add(100);  // far apart; both frames start at the same instant
            bench.configure_all();
            if (reversed) {
                bench.send(b, data_frame(2, 2));
                bench.send(a, data_frame(1, 1));
            } else {
                bench.send(a, data_frame(1, 1));
                bench.send(b, data_frame(2, 2));
            }
            bench.clock_.advance(usec(3000));
            bench.medium_.flush_capture(Medium::kFlushAll);
            // The bench outlives this block but the writer does not, so the medium must drop its
            // pointer first.
            bench.medium_.set_capture(nullptr);
        }
        return slurp(file);
    };
    const std::string one = capture(false, "order-a.pcap"), other = capture(true, "order-b.pcap");
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one, other);
}

TEST_F(CaptureTest, FrameCutShortIsStoredWithTheBytesThatWereSent) {
    const std::string file = path("cut.pcap");
    {
        PcapWriter pcap(file);
        medium_.set_capture(&pcap);
        At86rf231& a = add(0);
        configure_all();
        const Time air = send(a, data_frame(1, 1, 60));  // 71 bytes with the FCS
        // Stops the clock ten byte times after the length byte has gone out, in the middle of the
        // 71-byte frame.
        clock_.run_until(air + kPhrEndOffset + 10 * kByteTime);
        a.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_TRX_OFF);
        clock_.advance(usec(5000));
        medium_.flush_capture(Medium::kFlushAll);
        medium_.set_capture(nullptr);
    }
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), error);
    ASSERT_NE(p, nullptr) << error;
    EXPECT_EQ(pcap_datalink(p), PcapWriter::kLinkTypeIeee802154Tap);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    ASSERT_EQ(pcap_next_ex(p, &header, &data), 1);
    ASSERT_GE(header->caplen, 4u);
    // The length is little-endian in bytes 2 and 3, hence the check for at least 4 captured bytes
    // before reading it.
    const unsigned tap = data[2] | data[3] << 8;  // the TAP header's length
    // The record keeps both sizes: len is the frame as announced (71 bytes), caplen what was
    // really sent (10), each with the TAP header added.
    EXPECT_EQ(header->len, tap + 71u);
    EXPECT_EQ(header->caplen, tap + 10u);
    EXPECT_EQ(pcap_next_ex(p, &header, &data), PCAP_ERROR_BREAK);  // nothing else
    pcap_close(p);
}

TEST_F(CaptureTest, EnergyCsvHasOneLinePerNode) {
    At86rf231& a = add(0);
    configure_all();
    listen(a);
    clock_.advance(usec(1000));
    const std::string file = path("energy.csv");
    write_energy_csv(file, {{"m3-1", a.energy()}});
    const std::string text = slurp(file);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "node,off_s,sleep_s,trx_off_s,pll_on_s,rx_on_s,busy_rx_s,busy_tx_s,transition_s,duty_cycle,energy_mj");
    EXPECT_NE(text.find("\nm3-1,"), std::string::npos);
}

}  // namespace
}  // namespace sim::radio::testing

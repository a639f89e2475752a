// Scenario runs with the radio: link changes and power cuts as timed
// actions, and what they leave in serial.log, energy.csv and radio.pcap.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "sim/scenario.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ScenarioRadio, LinkChangesAndPowerCutsTakeEffectAtTheirTime) {
    const std::string out = ::testing::TempDir() + "/scenario-radio";
    std::filesystem::create_directories(out);
    const std::string text = std::string(R"(
        duration = 4.0
        [radio]
        model = "unit-disk"
        range_m = 20
        [[node]]
        image = ")") + MAC_TEST_IMAGE + R"("
        id = 1
        count = 2
        position = [0.0, 0.0]
        spacing = [5.0, 0.0]
        [[action]]
        at = 1.5
        node = 1
        type = "console"
        text = "b 10\n"
        [[action]]
        at = 1.8
        node = 1
        type = "link"
        to = 2
        loss_db = 200
        [[action]]
        at = 2.0
        node = 1
        type = "console"
        text = "b 10\n"
        [[action]]
        at = 2.5
        node = 1
        type = "link"
        to = 2
        [[action]]
        at = 2.6
        node = 1
        type = "console"
        text = "b 10\n"
        [[action]]
        at = 3.0
        node = 2
        type = "power_off"
        [[action]]
        at = 3.2
        node = 1
        type = "console"
        text = "b 10\n"
    )";
    const sim::Scenario sc = sim::parse_scenario(text, "/", "/");
    const sim::RunSummary summary = sim::run_scenario(sc, out);
    ASSERT_TRUE(summary.result) << summary.result.error;
    EXPECT_EQ(summary.counts.power_offs, 1u);
    EXPECT_EQ(summary.counts.boots, 2u);

    const std::string serial = slurp(out + "/serial.log");
    EXPECT_EQ(count(serial, "m3-1;MAC;sent;0;"), 4) << serial;
    // Heard before the link was cut and after it was restored; not while
    // cut, nor once switched off.
    EXPECT_EQ(count(serial, "m3-2;MAC;recv;1;"), 2) << serial;
    EXPECT_NE(serial.find("m3-2;MAC;recv;1;1;10"), std::string::npos);
    EXPECT_NE(serial.find("m3-2;MAC;recv;1;3;10"), std::string::npos);
    const std::string events = slurp(out + "/events.log");
    EXPECT_NE(events.find("link to 2: 200.0 dB"), std::string::npos) << events;
    EXPECT_NE(events.find("link to 2: radio model"), std::string::npos) << events;

    // m3-2 was off for the last second.
    std::istringstream csv(slurp(out + "/energy.csv"));
    std::string header, line1, line2;
    std::getline(csv, header);
    std::getline(csv, line1);
    std::getline(csv, line2);
    ASSERT_EQ(line2.rfind("m3-2,", 0), 0u) << line2;
    const double off = std::stod(line2.substr(5));
    EXPECT_NEAR(off, 1.0, 1e-3);
    EXPECT_EQ(line1.rfind("m3-1,0.000000,", 0), 0u) << line1;

    // Four broadcasts, each strobed for its full length, all in the capture.
    EXPECT_GT(std::filesystem::file_size(out + "/radio.pcap"), 4u * 10 * 30);
}

}  // namespace

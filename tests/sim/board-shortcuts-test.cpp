// The board layer serves the calls that would only advance the clock by
// itself. A run with every call going through the engine instead must give
// the same files, byte for byte: a small RPL network with flash writes, a
// restore reboot and a power cycle on lossy links, beside link-layer nodes
// sending unicasts and kernel nodes with their watchdog and random numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/engine.h"
#include "sim/scenario.h"

namespace sim {
namespace {

constexpr const char* kScenario = R"(
duration = 25
seed = 5

[radio]
reception = "ber"
noise_floor_dbm = -101.4
shadowing_sigma_db = 4.0
shadowing_drift_sigma_db = 2.0
shadowing_drift_time_s = 10.0
fading = "rician"
rician_k_db = 6.0
coherence_time_s = 0.5

[output]
radio_log = true
captures = [1, 21]
leds = true

[[node]]
image = "rpl-eval-sink-restore"
id = 1
position = [0.0, 0.0]

[[node]]
image = "rpl-eval-source-restore"
id = 2
count = 2
position = [2.0, 0.0]
spacing = [2.0, 0.0]

[[node]]
image = "rpl-eval-source-restore"
id = 4
count = 3
position = [0.0, 2.0]
spacing = [2.0, 0.0]

[[node]]
image = "mac-test"
id = 20
count = 3
position = [0.0, 40.0]
spacing = [2.0, 0.0]

[[node]]
image = "kernel-test"
id = 30
count = 2
position = [0.0, 80.0]
spacing = [2.0, 0.0]
boot = 0.25

[[action]]
at = 2.0
node = 30
type = "console"
text = "rand\n"

[[action]]
at = 3.0
node = 20
type = "console"
text = "u 21 40\n"

[[action]]
at = 3.01
node = 22
type = "console"
text = "u 21 30\n"

[[action]]
at = 4.0
node = 21
type = "console"
text = "b 20\n"

[[action]]
at = 12.0
node = 5
type = "flash"
offset = 0
bytes = [0x54]

[[action]]
at = 12.5
node = 5
type = "reboot"

[[action]]
at = 15.0
node = 3
type = "power_off"

[[action]]
at = 17.0
node = 3
type = "power_on"

[[action]]
at = 18.0
node = 31
type = "reboot"
)";

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BoardShortcuts, RunIsTheSameWithEveryCallThroughTheEngine) {
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("sim-board-shortcuts-" + std::to_string(getpid()));
    const char* files[] = {"serial.log", "events.log", "energy.csv", "flash.csv",
                           "radio.pcap", "radio.csv",  "radio-m3-1.pcap", "radio-m3-21.pcap"};
    std::string out[2][std::size(files)];
    for (const bool shortcuts : {true, false}) {
        SCOPED_TRACE(shortcuts);
        EngineOptions options;
        options.board_shortcuts = shortcuts;
        const auto run_dir = dir / (shortcuts ? "on" : "off");
        const RunSummary s =
            run_scenario(parse_scenario(kScenario, "/", RPL_TEST_IMAGE_DIR), run_dir.string(), {}, options);
        ASSERT_TRUE(s.result) << s.result.error;
        for (size_t i = 0; i < std::size(files); ++i) {
            out[shortcuts][i] = slurp(run_dir / files[i]);
        }
    }
    // The run does what it is meant to show.
    const std::string& serial = out[1][0];
    const std::string& events = out[1][1];
    EXPECT_NE(serial.find(";m3-21;MAC;recv;"), std::string::npos) << "a unicast arrived";
    EXPECT_NE(events.find(";m3-5;reset (reboot)"), std::string::npos);
    EXPECT_NE(events.find(";m3-3;power off"), std::string::npos);
    EXPECT_NE(out[1][3].find("page program"), std::string::npos) << "the state store wrote its flash";
    for (size_t i = 0; i < std::size(files); ++i) {
        EXPECT_FALSE(out[1][i].empty()) << files[i];
        EXPECT_TRUE(out[0][i] == out[1][i]) << files[i] << " differs";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim

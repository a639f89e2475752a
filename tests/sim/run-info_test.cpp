// run.json and scenario.toml: what an output directory records of how it
// was made, read back as the analysis tools read it (Python's json module).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/build-id.h"
#include "sim/run-info.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// The build's own image file, used twice: copied under a new name for the run, and hashed to get
// the digest run.json must show for that copy.
const std::string kImage = std::string(RPL_TEST_IMAGE_DIR) + "/board-test.so";

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a Python expression over the parsed run.json (as `r`); its printed value.
std::string query(const std::filesystem::path& run_json, const std::string& expr) {
    // The expression sits between single quotes for the shell, so it must contain none itself; the
    // cases quote their keys with double quotes. The path goes in bare as argv[1], so it must hold
    // no spaces. Sending stderr to the pipe puts a Python error, such as a missing key, into the
    // compared text.
    const std::string cmd = "/usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(" + expr +
                            ")' '" + run_json.string() + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        pclose(p);
    }
    // Python's print ends with a newline, which is dropped so that expected values can be written
    // without one.
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST(RunInfo, RecordsScenarioSeedVariablesBuildNodesAndImageHashes) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("run-info-" + std::to_string(getpid()));
    const std::filesystem::path images = dir / "images";
    std::filesystem::create_directories(images);
    // Only board-test-uid.so exists in this directory. The file's own default, config =
    // "baseline", would name an image that is not there, so the run succeeds only if the caller's
    // value wins.
    std::filesystem::copy_file(kImage, images / "board-test-uid.so");
    const std::string text = R"(duration = 1.5
seed = 4
[variables]
config = "baseline"
[[node]]
image = "board-test-${config}"
id = 7
position = [1.5, 2.0]
boot = 0.25
[[node]]
image = "board-test-${config}"
id = 8
name = "sink"
)";
    Scenario sc = parse_scenario(text, dir.string(), images.string(), "grid.toml", {{"config", "uid"}});
    // Changed after parsing, so the two records must differ: run.json shows the seed used, 9,
    // while the copied scenario.toml still says 4.
    sc.seed = 9;  // as --seed does
    sc.command_line = {"rpl-sim", "run", "grid.toml", "--set", "config=uid"};
    const auto out = dir / "out";
    ASSERT_TRUE(run_scenario(sc, out.string()).result);

    const auto json = out / "run.json";
    EXPECT_EQ(slurp(out / "scenario.toml"), text);
    struct Case {
        std::string expr, expected;
    };
    // Expected values are in Python's printed form: single-quoted strings, True and False, and a
    // space between comma-separated expressions. Node 7 has no name and gets 'm3-7' from its id, a
    // position of two numbers gains a z of 0.0, and two nodes sharing one image leave a single
    // entry in "images".
    const Case cases[] = {
        {"r[\"format\"]", "1"},
        {"r[\"scenario\"]", "{'copy': 'scenario.toml', 'file': 'grid.toml'}"},
        {"r[\"seed\"], r[\"duration_s\"]", "9 1.5"},
        {"r[\"config\"], r[\"variables\"]", "uid {'config': 'uid'}"},
        {"r[\"command_line\"][3:]", "['--set', 'config=uid']"},
        {"r[\"simulator\"][\"describe\"], r[\"simulator\"][\"dirty\"]",
         std::string(build_describe()) + (build_dirty() ? " True" : " False")},
        {"[(n[\"id\"], n[\"name\"], n[\"image\"], n[\"position\"], n[\"boot_s\"]) for n in r[\"nodes\"]]",
         "[(7, 'm3-7', 'board-test-uid', [1.5, 2.0, 0.0], 0.25), (8, 'sink', 'board-test-uid', [0.0, 0.0, 0.0], 0.0)]"},
        {"len(r[\"images\"]), r[\"images\"][0][\"name\"], r[\"images\"][0][\"sha256\"]",
         "1 board-test-uid " + sha256_file(kImage)},
        {"r[\"radio\"][\"model\"], r[\"radio\"][\"links\"]", "log-distance []"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(query(json, c.expr), c.expected) << c.expr;
    }
    std::filesystem::remove_all(dir);
}

TEST(RunInfo, Sha256MatchesAKnownDigest) {
    const auto file = std::filesystem::path(::testing::TempDir()) / ("sha-" + std::to_string(getpid()));
    // The temporary stream closes at the end of this statement, so the three bytes are in the file
    // before it is hashed.
    std::ofstream(file, std::ios::binary) << "abc";
    EXPECT_EQ(sha256_file(file.string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace sim

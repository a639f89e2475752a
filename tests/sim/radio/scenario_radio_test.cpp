// Scenario runs with the radio: link changes and power cuts as timed
// actions, lossy links, and what they leave in serial.log, energy.csv,
// radio.pcap and radio.csv.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scenario.h"
#include "tests/temp-path.h"

namespace {

// Reads in binary mode, so the bytes come back unchanged. A file that can't be opened gives an
// empty string instead of an error, and the failure then shows up in the caller's expectations.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each search resumes one character after the last hit, so overlapping matches count as well: "aa"
// is found twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// radio.csv as rows of named fields.
std::vector<std::map<std::string, std::string>> radio_log(const std::string& path) {
    // The first non-empty line supplies the column names and each later line becomes one row. A
    // row with fewer fields than the header simply lacks the remaining keys, so at() on one of
    // them throws.
    std::istringstream in(slurp(path));
    std::vector<std::string> names;
    std::vector<std::map<std::string, std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, ',')) {
            fields.push_back(f);
        }
        // getline reports no field after a final comma: "a,b," gives only "a" and "b". The empty
        // last column is put back here so that a lookup by its name still works.
        if (!line.empty() && line.back() == ',') {
            fields.emplace_back();
        }
        if (names.empty()) {
            names = fields;
            continue;
        }
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
            row[names[i]] = fields[i];
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs a scenario of mac-test nodes into a directory of its own.
std::string run(const std::string& name, const std::string& body) {
    // The process id keeps test processes running side by side out of each other's directories.
    // Leftovers from an earlier run under the same name and id are cleared before the scenario
    // starts. Removing the directory afterwards is up to the caller.
    const std::string out = ::testing::TempDir() + "/scenario-radio-" + name + "-" + std::to_string(getpid());
    std::filesystem::remove_all(out);
    // The output table goes last because in TOML a key belongs to the most recent table header.
    // Top-level keys such as duration must therefore open the body, ahead of its first table.
    const std::string text = body + "[output]\nradio_log = true\n";
    const sim::RunSummary s = sim::run_scenario(sim::parse_scenario(text, "/", "/"), out);
    // A failed run is recorded without stopping, since ASSERT can't be used in a function that
    // returns a value. The caller still gets the path and carries on with whatever was written.
    EXPECT_TRUE(s.result) << s.result.error;
    return out;
}

std::string node(int id, double x, double y = 0.0) {
    return "[[node]]\nimage = \"" MAC_TEST_IMAGE "\"\nid = " + std::to_string(id) + "\nposition = [" +
           std::to_string(x) + ", " + std::to_string(y) + "]\n";
}

// The doubled backslash leaves the two characters \n in the TOML text. The TOML parser turns them
// into the newline that ends the command.
std::string console(int id, double at, const std::string& text) {
    return "[[action]]\nat = " + std::to_string(at) + "\nnode = " + std::to_string(id) +
           "\ntype = \"console\"\ntext = \"" + text + "\\n\"\n";
}

TEST(ScenarioRadio, LossyLinkShowsInRetransmissionsAndLinkStatistics) {
    const struct {
        const char* name;
        const char* radio;
        bool lossy;
    } cases[] = {
        {"clean", "", false},
        // Bad for 150 ms on average, a third of the time, losing every frame then.
        {"lossy",
         "[[radio.link]]\nfrom = 1\nto = 2\n"
         "gilbert_elliott = { p_good_bad = 0.3, p_bad_good = 0.3, loss_bad = 1.0, step = 0.05 }\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The link snippet comes directly after the [radio] header, and the nodes follow with
        // table headers of their own. For the clean case the snippet is empty, which leaves a bare
        // [radio] table.
        std::string body = std::string("duration = 11\n[radio]\n") + c.radio + node(1, 0) + node(2, 1);
        // The commands go out from 1.2 s to 1.2 + 0.3 * 29 = 9.9 s. That leaves a gap before the
        // statistics are requested at 10.5 s and the run ends at 11 s.
        for (int i = 0; i < 30; ++i) {
            body += console(1, 1.2 + 0.3 * i, "u 2 30");
        }
        body += console(1, 10.5, "l 2");
        const std::string out = run(c.name, body);
        const std::string serial = slurp(out + "/serial.log");

        // MAC;sent;DST;TAG;STATUS;NUM_TX: more than one transmission, or none acknowledged.
        int sent = 0, repeated = 0;
        for (std::size_t at = serial.find(";m3-1;MAC;sent;2;"); at != std::string::npos;
             at = serial.find(";m3-1;MAC;sent;2;", at + 1)) {
            ++sent;
            const std::string line = serial.substr(at, serial.find('\n', at) - at);
            // Cuts out the last two fields by stepping back over two semicolons: a line ending in
            // ";7;0;1" gives "0;1". Anything but status 0 after a single transmission counts as
            // repeated.
            const std::string status_tx = line.substr(line.rfind(';', line.rfind(';') - 1) + 1);
            repeated += status_tx != "0;1";
        }
        EXPECT_GE(sent, 25);
        const std::size_t link = serial.find(";m3-1;MAC;link;2;");
        ASSERT_NE(link, std::string::npos) << serial;
        // atoi stops at the first character that isn't a digit, so just the field right after the
        // matched prefix is read.
        const int etx = std::atoi(serial.c_str() + link + std::string(";m3-1;MAC;link;2;").size());
        int link_losses = 0;
        for (const auto& row : radio_log(out + "/radio.csv")) {
            // Counts rows of the radio log, not commands. Repeated copies of a frame add to it,
            // which is how the lossy case can pass 50 with only 30 commands.
            link_losses += row.at("outcome") == "link_loss";
        }
        if (c.lossy) {
            EXPECT_GE(repeated, 5) << serial;
            // An ETX of one transmission is 128 in these units, so the bound of 256 asks for more
            // than two transmissions per frame on average. The clean link must stay at exactly
            // 128.
            EXPECT_GT(etx, 2 * 128) << "ETX in 1/128";
            EXPECT_GT(link_losses, 50);
        } else {
            EXPECT_EQ(repeated, 0) << serial;
            EXPECT_EQ(etx, 128);
            EXPECT_EQ(link_losses, 0);
        }
        std::filesystem::remove_all(out);
    }
}

TEST(ScenarioRadio, RadioLogGivesEveryFrameAtEveryReceiverItsOutcome) {
    // m3-1 and m3-3 are hidden from each other (4 m) and broadcast at once:
    // their frames collide at m3-2 between them. m3-4 has its radio off,
    // m3-5 is switched off.
    const std::string body = "duration = 2.5\n" + node(1, 0) + node(2, 2) + node(3, 4) + node(4, 0, 1.5) +
                             node(5, 1, 0.5) + console(4, 1.2, "o") +
                             "[[action]]\nat = 1.2\nnode = 5\ntype = \"power_off\"\n" +
                             console(1, 1.5, "b 20") + console(3, 1.5, "b 20");
    const std::string out = run("outcomes", body);
    const auto rows = radio_log(out + "/radio.csv");
    ASSERT_FALSE(rows.empty());
    std::map<std::string, std::string> sender_of;  // frame number -> sender
    for (const auto& r : rows) {
        // The whole frame-to-sender map is built before any row is checked, because a collision
        // row names another frame whose own rows may come later in the log.
        sender_of[r.at("frame")] = r.at("sender");
    }
    std::map<std::string, int> seen;  // "sender>receiver:outcome:detail"
    for (const auto& r : rows) {
        // This compares text, not numbers. It works because the run ends at 2.5 s, so the times
        // have a single digit before the point: "1.499" sorts before "1.5" and "1.500" after it.
        // Rows from before the two broadcasts are skipped.
        if (r.at("time") < "1.5") {
            continue;
        }
        // An empty detail still leaves the final colon, which is why some of the expected keys
        // below end in one.
        ++seen[r.at("sender") + ">" + r.at("receiver") + ":" + r.at("outcome") + ":" + r.at("detail")];
        if (r.at("outcome") == "collision") {
            // With the frame the other hidden node sent at the same time.
            EXPECT_EQ(sender_of[r.at("other_frame")], r.at("sender") == "m3-1" ? "m3-3" : "m3-1");
            EXPECT_EQ(r.at("receiver"), "m3-2");
        }
        // These three hold for every remaining row, so any other kind of frame on the air after
        // 1.5 s fails the test.
        EXPECT_EQ(r.at("channel"), "16");
        EXPECT_EQ(r.at("type"), "data");
        EXPECT_EQ(r.at("length"), "37");
    }
    const struct {
        const char* key;
        bool present;
    } expected[] = {
        {"m3-1>m3-2:collision:at_sync", true},
        {"m3-3>m3-2:collision:at_sync", true},
        {"m3-1>m3-3:below_sensitivity:", true},   // out of range
        {"m3-1>m3-4:not_listening:pll_on", true}, // radio off
        {"m3-1>m3-5:not_listening:off", true},    // no power
        {"m3-3>m3-5:not_listening:off", true},
        {"m3-1>m3-2:received:", false},           // every copy collided or came while m3-2 slept
    };
    for (const auto& e : expected) {
        EXPECT_EQ(seen.count(e.key) > 0, e.present) << e.key;
    }
    std::filesystem::remove_all(out);
}

TEST(ScenarioRadio, LinkChangesAndPowerCutsTakeEffectAtTheirTime) {
    const rpl_test::TempPath out_path("scenario-radio");
    const std::string out = out_path;
    std::filesystem::create_directories(out);
    // The raw string is closed and reopened around MAC_TEST_IMAGE because macros aren't expanded
    // inside a literal. Broadcasts go out at 1.5, 2.0, 2.6 and 3.2 s. The link is cut from 1.8 to
    // 2.5 s and node 2 loses power at 3.0 s, so only the first and third can reach it.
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
    // One boot for each of the two nodes; nothing is powered on again after the cut.
    EXPECT_EQ(summary.counts.boots, 2u);

    const std::string serial = slurp(out + "/serial.log");
    // The sender reports all four broadcasts, whether or not anyone could hear them.
    EXPECT_EQ(count(serial, "m3-1;MAC;sent;0;"), 4) << serial;
    // Heard before the link was cut and after it was restored; not while
    // cut, nor once switched off.
    EXPECT_EQ(count(serial, "m3-2;MAC;recv;1;"), 2) << serial;
    // The field after the sender's id tells the broadcasts apart: 1 and 3 are the ones sent while
    // the link was up and node 2 had power.
    EXPECT_NE(serial.find("m3-2;MAC;recv;1;1;10"), std::string::npos);
    EXPECT_NE(serial.find("m3-2;MAC;recv;1;3;10"), std::string::npos);
    const std::string events = slurp(out + "/events.log");
    EXPECT_NE(events.find("link to 2: 200.0 dB"), std::string::npos) << events;
    // The second link action gives no loss_db, which hands the link back to the radio model
    // instead of setting a fixed loss.
    EXPECT_NE(events.find("link to 2: radio model"), std::string::npos) << events;

    // m3-2 was off for the last second.
    std::istringstream csv(slurp(out + "/energy.csv"));
    std::string header, line1, line2;
    std::getline(csv, header);
    std::getline(csv, line1);
    std::getline(csv, line2);
    // Must stop the test on a mismatch, because the next line skips exactly the five characters of
    // "m3-2,". stod then reads up to the following comma.
    ASSERT_EQ(line2.rfind("m3-2,", 0), 0u) << line2;
    const double off = std::stod(line2.substr(5));
    // Power goes at 3.0 s in a run of 4.0 s, which leaves 1.0 s off.
    EXPECT_NEAR(off, 1.0, 1e-3);
    EXPECT_EQ(line1.rfind("m3-1,0.000000,", 0), 0u) << line1;

    // Four broadcasts, each strobed for its full length, all in the capture.
    EXPECT_GT(std::filesystem::file_size(out + "/radio.pcap"), 4u * 10 * 30);
}

}  // namespace

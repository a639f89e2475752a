// rpl-sim given bad scenarios, bad options, outputs it cannot write and more
// nodes than the host can take: each refuses to start with one line saying
// why and exit status 2, and leaves its directory as it found it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kCannotStart = 2;

const std::string kNode = "[[node]]\nimage = \"kernel-test\"\nid = 1\n";
const std::string kTwoNodes = kNode + "[[node]]\nimage = \"kernel-test\"\nid = 2\nposition = [1.0, 0.0]\n";

// Makes the missing parent directories first, so a case can place a file such as out/flash in one
// call.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Gives an empty string when the file cannot be opened, so a missing file looks the same as an
// empty one.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every entry below dir with its size: what a refused run must not change.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Directories get a trailing slash instead of a size, so an empty directory left behind by
        // a run is noticed too.
        out.push_back(fs::relative(e.path(), dir).string() +
                      (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "/"));
    }
    // Directory iteration has no fixed order; sorting makes two listings comparable with a plain
    // ==.
    std::sort(out.begin(), out.end());
    return out;
}

// Wraps a string in single quotes for the shell. A quote inside it closes the quoting, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'. An empty string becomes '', which
// still reaches the program as an argument.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// What one run left behind. The status stays -1 when the shell did not exit normally, which
// matches neither success nor kCannotStart.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs rpl-sim through the shell, with a separate directory for each case below one directory for
// the test. run() records listings of the case's directory around the command, and the test
// compares them afterwards.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directories. Process ids get reused, so anything left from an earlier run is removed
        // first.
        dir_ = fs::path(::testing::TempDir()) / ("rpl-sim-bad-input-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // A case may have made a directory read-only, which would stop remove_all from deleting
        // what is in it. Owner rights are added to each entry before the iterator descends into
        // it.
        for (const auto& e : fs::recursive_directory_iterator(dir_, ec)) {
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(dir_);
    }

    // Runs rpl-sim on the scenario text in a directory of its own, given
    // prepare(dir) for the files the case needs, with the shell's limits.
    Outcome run(const std::string& name, const std::string& scenario, const std::vector<std::string>& args,
            const std::function<void(const fs::path&)>& prepare = nullptr, const std::string& shell_prefix = "") {
        const fs::path here = dir_ / name;
        // The scenario always has this file name, which is why expected errors can begin with
        // "s.toml:1:".
        write_file(here / "s.toml", scenario);
        if (prepare) {
            prepare(here);
        }
        // From the case's directory: relative outputs land there.
        std::string cmd = "cd " + quoted(here.string()) + " && " + shell_prefix + quoted(RPL_SIM) +
                          " run s.toml --images " + quoted(RPL_TEST_IMAGE_DIR) + " -q";
        // Cases that test --out bring their own value; the others get the directory out inside
        // their own directory, where the listing would show it.
        if (std::find(args.begin(), args.end(), "--out") == args.end()) {
            cmd += " --out out";
        }
        for (const std::string& a : args) {
            cmd += " " + quoted(a);
        }
        // The captured output goes beside the case's directory and not into it, since the
        // redirected files would otherwise count as files written by the run.
        cmd += " >" + quoted((dir_ / (name + ".stdout")).string()) + " 2>" +
               quoted((dir_ / (name + ".stderr")).string());
        // Taken after prepare() and after s.toml is written, so the files set up for the case
        // belong to the expected state.
        before_ = listing(here);
        const int raw = std::system(cmd.c_str());
        Outcome r;
        // std::system returns a wait status, not an exit code, so exit status 2 has to be
        // extracted before it can be compared.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_file(dir_ / (name + ".stdout"));
        r.err = read_file(dir_ / (name + ".stderr"));
        after_ = listing(here);
        return r;
    }

    fs::path dir_;
    // Overwritten by each run(), so they must be compared before the next one starts.
    std::vector<std::string> before_, after_;
};

// One bad input and a piece of the message it must produce. The name is also used as a directory
// and as the stem of the output files, so it must be unique and fit for a file name. The fields
// with defaults come last, so most table rows can stop after the error.
struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> args;
    std::string error;  // in the one line
    std::function<void(const fs::path&)> prepare = nullptr;
    std::string shell_prefix = "";
    bool unprivileged = false;  // the case needs permissions that root does not have to respect
};

void write_trace(const fs::path& dir, const std::string& rows) {
    write_file(dir / "links.csv", "time_s,from,to,prr\n" + rows);
}

// Builds the table at run time, because the last case depends on a limit of the host. Each
// scenario is meant to have a single thing wrong, so that the expected message can only come from
// that.
std::vector<Case> cases() {
    // Names a trace file but does not create it. The cases write it in prepare(), except the one
    // that wants it missing.
    const std::string trace = kTwoNodes + "[radio]\ntrace = \"links.csv\"\n";
    // Ends inside the open table, so a case only has to append the one key it tests.
    const std::string ge = kNode + "[radio.gilbert_elliott]\n";
    const std::string flash_node = "[[node]]\nimage = \"kernel-test\"\nid = 1\nflash = \"n1.flash\"\n";
    // Stops after the equals sign; each case supplies the quoted name and, where two names must
    // clash, a second node.
    const std::string named = "[[node]]\nimage = \"kernel-test\"\nid = 1\nname = ";
    // Several values sit just past a limit: the seed 18446744073709551616 is 2^64, the long name
    // has 65 characters and the long flash file one byte more than the chip. In spacing-overflow
    // board 2 would be at 1e308 + 1e308, which is more than a double can hold. In
    // name-of-another-node the second node has no name and gets m3-2 from its id, which the first
    // node has already taken.
    std::vector<Case> c = {
        // Numbers TOML allows but no time, position or loss can be.
        {"duration-nan", "duration = nan\n" + kNode, {}, "s.toml:1: 'duration' must be a finite number, not nan"},
        {"duration-inf", "duration = inf\n" + kNode, {}, "s.toml:1: 'duration' must be a finite number, not inf"},
        {"at-nan", kNode + "[[action]]\nat = nan\ntype = \"reboot\"\n", {}, ":5: 'at' must be a finite number"},
        // Reboot schedules: restore reboots, node lists, drawn nodes and times.
        {"restore-reboot-unknown-node", kTwoNodes + "[[action]]\nat = 1\nnode = 7\ntype = \"reboot\"\nrestore = true\n",
         {}, "no node with board id 7"},
        {"pick-beyond-list", kTwoNodes + "[[action]]\nat = 1\nnode = [1, 2]\npick = 3\ntype = \"reboot\"\n", {},
         "'pick' must be between 1 and 2"},
        {"within-negative", kNode + "[[action]]\nat = 1\nwithin = -5\ntype = \"reboot\"\n", {},
         "'within' must be between 0 and 1e7 seconds"},
        {"within-nan", kNode + "[[action]]\nat = 1\nwithin = nan\ntype = \"power_cycle\"\n", {},
         "'within' must be a finite number"},
        {"off-s-inf", kNode + "[[action]]\nat = 1\ntype = \"power_cycle\"\noff_s = inf\n", {},
         "'off_s' must be a finite number"},
        {"boot-inf", kNode + "boot = inf\n", {}, ":4: 'boot' must be a finite number"},
        {"position-nan", kNode + "position = [nan, 0.0]\n", {}, "'position' must be a finite number"},
        {"spacing-inf", kNode + "count = 2\nspacing = [-inf, 0.0]\n", {}, "'spacing' must be a finite number"},
        {"spacing-overflow", kNode + "count = 3\nposition = [1e308, 0.0]\nspacing = [1e308, 0.0]\n", {},
         "'spacing' puts board 2 beyond any finite position"},
        {"link-action-loss-nan", kTwoNodes + "[[action]]\nat = 1\nnode = 1\ntype = \"link\"\nto = 2\nloss_db = nan\n",
         {}, "'loss_db' must be a finite number"},
        {"radio-link-loss-inf", kTwoNodes + "[[radio.link]]\nfrom = 1\nto = 2\nloss_db = inf\n", {},
         "[radio] link: loss_db must be a finite number"},
        {"noise-floor-nan", kNode + "[radio]\nnoise_floor_dbm = nan\n", {}, "[radio] noise_floor_dbm must be a finite"},
        {"exponent-inf", kNode + "[radio]\nexponent = inf\n", {}, "[radio] exponent must be a finite number"},
        // The lossy radio's parameters.
        {"gilbert-probability-above-1", ge + "p_good_bad = 1.5\n", {}, "probabilities must be between 0 and 1"},
        {"gilbert-probability-negative", ge + "loss_bad = -0.1\n", {}, "probabilities must be between 0 and 1"},
        {"gilbert-probability-nan", ge + "p_bad_good = nan\n", {}, "p_bad_good must be a finite number"},
        {"gilbert-step-huge", ge + "step = 1e300\n", {}, "step must be \"frame\" or a number of seconds"},
        {"coherence-negative", kNode + "[radio]\ncoherence_time_s = -1\n", {}, "coherence_time_s must not be negative"},
        {"coherence-huge", kNode + "[radio]\ncoherence_time_s = 1e300\n", {}, "at most 1e7 seconds"},
        {"drift-time-zero", kNode + "[radio]\nshadowing_drift_time_s = 0\n", {}, "shadowing_drift_time_s must be positive"},
        {"rician-k-huge", kNode + "[radio]\nrician_k_db = 4000\n", {}, "rician_k_db must be between -100 and 100"},
        {"trace-prr-above-1", trace, {}, "links.csv:2: prr must be between 0 and 1",
         [](const fs::path& d) { write_trace(d, "0,1,2,1.5\n"); }},
        {"trace-prr-nan", trace, {}, "links.csv:2: prr must be a number",
         [](const fs::path& d) { write_trace(d, "0,1,2,nan\n"); }},
        {"trace-id-huge", trace, {}, "links.csv:3: from and to must be board ids",
         [](const fs::path& d) { write_trace(d, "0,1,2,0.5\n1,1e20,2,0.5\n"); }},
        {"trace-time-negative", trace, {}, "links.csv:2: time_s must be between 0 and 1e7",
         [](const fs::path& d) { write_trace(d, "-5,1,2,0.5\n"); }},
        {"trace-short-row", trace, {}, "links.csv:2: expected 4 fields",
         [](const fs::path& d) { write_trace(d, "0,1,2\n"); }},
        {"trace-unknown-node", trace, {}, "links.csv: no node with board id 3",
         [](const fs::path& d) { write_trace(d, "0,1,3,0.5\n"); }},
        {"trace-missing", trace, {}, "cannot read link trace"},
        {"trace-is-a-directory", trace, {}, "links.csv is a directory",
         [](const fs::path& d) { fs::create_directories(d / "links.csv"); }},
        // Flash files: the whole chip or nothing, in a directory that exists.
        {"flash-short", flash_node, {}, "n1.flash is 1000 bytes; a flash file holds the whole chip, 16777216 bytes",
         [](const fs::path& d) { write_file(d / "n1.flash", std::string(1000, '\xff')); }},
        {"flash-long", flash_node, {}, "is 16777217 bytes",
         [](const fs::path& d) { write_file(d / "n1.flash", std::string(16777217, '\xff')); }},
        {"flash-no-directory", "[[node]]\nimage = \"kernel-test\"\nid = 1\nflash = \"nowhere/n1.flash\"\n", {},
         "nowhere does not exist"},
        {"flash-is-a-directory", flash_node, {}, "n1.flash is not a file",
         [](const fs::path& d) { fs::create_directories(d / "n1.flash"); }},
        // Names go into every log line, CSV row and output file name.
        {"name-separator", named + "\"a;b\"\n", {}, "'name' must be 1 to 64 letters, digits"},
        {"name-newline", named + "\"a\\nb\"\n", {}, "'name' must be 1 to 64 letters, digits"},
        {"name-path", named + "\"../x\"\n", {}, "'name' must be 1 to 64 letters, digits"},
        {"name-comma", named + "\"a,b\"\n", {}, "'name' must be 1 to 64 letters, digits"},
        {"name-too-long", named + "\"" + std::string(65, 'n') + "\"\n", {}, "'name' must be 1 to 64"},
        {"name-twice", named + "\"sink\"\n" + "[[node]]\nimage = \"kernel-test\"\nid = 2\nname = \"sink\"\n", {},
         "two nodes are named sink"},
        {"name-of-another-node", named + "\"m3-2\"\n" + "[[node]]\nimage = \"kernel-test\"\nid = 2\n", {},
         "two nodes are named m3-2"},
        {"toml-syntax", "[[node]\n", {}, "s.toml:1:"},
        // The command line.
        {"seed-beyond-64-bits", kNode, {"--seed", "18446744073709551616"}, "--seed must be a whole number from 0 to"},
        {"seed-negative", kNode, {"--seed", "-1"}, "--seed must be a whole number"},
        {"seed-not-a-number", kNode, {"--seed", "0x10"}, "--seed must be a whole number"},
        {"stall-timeout-zero", kNode, {"--stall-timeout", "0"}, "--stall-timeout must be a number of seconds above 0"},
        {"stall-timeout-negative", kNode, {"--stall-timeout", "-2"}, "--stall-timeout must be"},
        {"stall-timeout-nan", kNode, {"--stall-timeout", "nan"}, "--stall-timeout must be"},
        {"stall-timeout-inf", kNode, {"--stall-timeout", "inf"}, "--stall-timeout must be"},
        {"duration-option-nan", kNode, {"--duration", "nan"}, "--duration must be a number of seconds from 0 to 1e7"},
        {"duration-option-inf", kNode, {"--duration", "inf"}, "--duration must be"},
        {"duration-option-negative", kNode, {"--duration", "-1"}, "--duration must be"},
        {"capture-unknown-node", kNode, {"--capture-at", "9"}, "--capture-at: no node with board id 9"},
        {"capture-not-an-id", kNode, {"--capture-at", "70000"}, "--capture-at"},
        {"set-without-value", kNode, {"--set", "config"}, "--set wants NAME=VALUE"},
        {"unknown-option", kNode, {"--sead", "1"}, "--sead"},
        // Images.
        {"image-unknown", "[[node]]\nimage = \"no-such-image\"\nid = 1\n", {}, "no image 'no-such-image'"},
        {"image-refused-by-the-loader", "[[node]]\nimage = \"heap-at-load\"\nid = 1\n", {},
         "takes 1 heap block(s) in static constructors"},
        {"image-not-an-image", "[[node]]\nimage = \"./junk.so\"\nid = 1\n", {}, "cannot load image",
         [](const fs::path& d) { write_file(d / "junk.so", "not an ELF file"); }},
        // Outputs found unwritable before the run, not after it.
        {"out-empty", kNode, {"--out", ""}, "--out must name a directory"},
        {"out-is-a-file", kNode, {}, "out is not a directory",
         [](const fs::path& d) { write_file(d / "out", "x"); }},
        {"out-below-a-file", kNode, {"--out", "in-a-file/out"}, "cannot make output directory in-a-file/out",
         [](const fs::path& d) { write_file(d / "in-a-file", "x"); }},
        {"out-in-a-read-only-directory", kNode, {"--out", "ro/out"}, "cannot make output directory ro/out",
         [](const fs::path& d) {
             // The directory has to exist before it loses its write permission. Root may write to
             // it regardless, hence the true at the end of this case, which skips it for root.
             fs::create_directories(d / "ro");
             fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
         },
         "", true},
        {"serial-log-is-a-directory", kNode, {}, "serial.log: something other than a file is there",
         [](const fs::path& d) { fs::create_directories(d / "out" / "serial.log"); }},
        {"flash-output-directory-is-a-file", flash_node, {}, "is not a writable directory",
         [](const fs::path& d) {
             // The node's flash file has the full, valid size, so the run gets past that check and
             // fails on the output side, where a plain file occupies the place of the flash
             // directory.
             write_file(d / "n1.flash", std::string(16777216, '\xff'));
             write_file(d / "out" / "flash", "x");
         }},
        // More nodes than the process may keep files open for.
        {"more-nodes-than-open-files", "[[node]]\nimage = \"kernel-test\"\nid = 1\ncount = 300\n", {"--duration", "0"},
         "300 nodes need 300 open files, more than this process may open (ulimit -n 200", nullptr,
         "ulimit -n 200 && "},
    };
    // Out of memory maps: as many nodes as the host's limit leaves no room for.
    std::ifstream limit("/proc/sys/vm/max_map_count");
    // Stays 0 if the limit cannot be read, as on a host without this file; the case is then left
    // out.
    size_t max_maps = 0;
    // The node count grows with the limit: with 65530 maps it is 8191 + 2000 = 10191. Hosts whose
    // limit would call for 65000 nodes or more skip the case.
    if (limit >> max_maps && max_maps / 8 + 2000 < 65000) {
        const size_t nodes = max_maps / 8 + 2000;
        std::string text;
        // Spreads the nodes over entries of at most 10000 with consecutive ids. For 10191 nodes
        // the first entry covers ids 1 to 10000 and the second starts at 10001 with a count of
        // 191.
        for (size_t id = 1; id <= nodes; id += 10000) {
            text += "[[node]]\nimage = \"kernel-test\"\nid = " + std::to_string(id) +
                    "\ncount = " + std::to_string(std::min<size_t>(10000, nodes - id + 1)) + "\n";
        }
        // Only the start of the message is expected, since the number in it is computed from the
        // host's limit.
        c.push_back({"more-nodes-than-memory-maps", text, {"--duration", "0"},
                     std::to_string(nodes) + " nodes need "});
    }
    return c;
}

// Checks are EXPECTs inside one loop, so a failing case does not keep the later ones from running;
// the trace and the printed stderr tell which one it was.
TEST_F(BadInput, EachCaseRefusesToStartWithOneLineAndWritesNothing) {
    for (const Case& c : cases()) {
        // Root passes permission checks, so a case that relies on a refused write would not fail
        // as expected.
        if (c.unprivileged && geteuid() == 0) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const Outcome r = run(c.name, c.scenario, c.args, c.prepare, c.shell_prefix);
        EXPECT_EQ(r.status, kCannotStart) << r.err;
        EXPECT_TRUE(r.err.starts_with("rpl-sim: ")) << r.err;
        // Exactly one newline means one complete line: neither a second message nor a line cut off
        // before its end.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Looks for the expected text anywhere in the line, so a case need not spell out paths or
        // the rest of the wording.
        EXPECT_NE(r.err.find(c.error), std::string::npos) << "wanted: " << c.error << "\ngot: " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(after_, before_) << "the run wrote files";
    }
}

// The cases above fail for their own reason: the same inputs, made right, run.
TEST_F(BadInput, TheSameInputsMadeRightRun) {
    // Uses values at the edge of what is allowed: a coherence time of 1e7 seconds, a K factor of
    // 100 dB and probabilities of exactly 1. The name mixes letters and a digit with a dot, a dash
    // and an underscore.
    const std::string scenario = "duration = 2\n[[node]]\nimage = \"kernel-test\"\nid = 1\nname = \"sink.a-1_b\"\n"
                                 "flash = \"n1.flash\"\nposition = [0.0, 0.0]\n" +
                                 std::string("[[node]]\nimage = \"kernel-test\"\nid = 2\nposition = [1.0, 0.0]\n") +
                                 "[radio]\ntrace = \"links.csv\"\ncoherence_time_s = 1e7\nrician_k_db = 100\n"
                                 "[radio.gilbert_elliott]\np_good_bad = 1\np_bad_good = 1\n";
    // The seed is 2^64 - 1, one below the value refused above. The flash file has exactly the
    // chip's size, and the trace includes a prr of exactly 1.
    const Outcome r = run("good", scenario, {"--seed", "18446744073709551615", "--stall-timeout", "1e6"},
                      [](const fs::path& d) {
                          write_file(d / "n1.flash", std::string(16777216, '\xff'));
                          write_trace(d, "0,1,2,0.5\n1,2,1,1\n");
                      });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The flash output is named after the node, not after the input file n1.flash, and again holds
    // the whole chip.
    EXPECT_EQ(fs::file_size(dir_ / "good" / "out" / "flash" / "sink.a-1_b.flash"), 16777216u);
    // The name stands between semicolons in the log, which shows why a name containing a semicolon
    // would break the columns.
    EXPECT_NE(read_file(dir_ / "good" / "out" / "serial.log").find(";sink.a-1_b;"), std::string::npos);
}

}  // namespace

// What a run needs from the host and from its output directory, checked
// before anything is written: a run that cannot start or cannot keep its
// outputs fails at once, with the reason, and leaves no files behind.
#pragma once

#include <string>
#include <vector>

#include "sim/scenario-file.h"

namespace sim {

// What the host allows a run: memory maps (vm.max_map_count) and open files
// (the soft RLIMIT_NOFILE), with what is in use now. Zero where unknown.
struct HostLimits {
    size_t max_maps = 0;
    size_t maps_in_use = 0;
    size_t max_files = 0;
    size_t files_in_use = 0;
    static HostLimits current();
};

// Memory maps one node takes: its copy of the image (one per loaded
// segment, with the relocated and zero-filled parts apart) and its fiber
// stack with the guard page below it.
size_t maps_per_node(const std::string& image_path);

// Throws ScenarioError when the scenario's nodes would not fit the limits:
// how many nodes there are, what they need and what the host allows.
void check_capacity(const Scenario& scenario, const HostLimits& limits);

// Loads one copy of every image the scenario names (later handed to its
// first node), so that an image the loader refuses fails the run now.
void preload_images(const Scenario& scenario);

// The files a run writes into out_dir, relative to it.
std::vector<std::string> output_files(const Scenario& scenario);

// Throws ScenarioError when out_dir or one of the run's files in it cannot
// be written: out_dir (or the directory it would be made in) must be a
// writable directory, and each output that exists a writable file.
void check_outputs(const Scenario& scenario, const std::string& out_dir);

// The flash files (check_flash_files) and everything above, in that order;
// what run_scenario does first.
void preflight(const Scenario& scenario, const std::string& out_dir);

// Removes what a run wrote into out_dir unless keep() is called: the files
// and directories that were not there when it was made, and out_dir itself
// if it was made after.
class OutputGuard {
public:
    explicit OutputGuard(std::string out_dir);
    ~OutputGuard();
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    void keep() { keep_ = true; }

private:
    std::string out_dir_;
    bool existed_ = false;
    std::vector<std::string> before_;
    bool keep_ = false;
};

}  // namespace sim

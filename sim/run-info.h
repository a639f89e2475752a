// run.json: how an output directory was made (scenario, seed, variables,
// the simulator's and the images' build identity, command line, nodes),
// and scenario.toml, a verbatim copy of the scenario.
#pragma once

#include <string>

#include "sim/scenario-file.h"

namespace sim {

// SHA-256 of a file's contents, in hex; throws std::runtime_error if it
// cannot be read.
std::string sha256_file(const std::string& path);

// The run.json text for a scenario.
std::string run_info_json(const Scenario& scenario);

// Writes <out_dir>/run.json and <out_dir>/scenario.toml.
void write_run_info(const std::string& out_dir, const Scenario& scenario);

}  // namespace sim

// Running a scenario (scenario-file.h) into an output directory: the nodes
// and actions on an engine, the radio medium, and every log of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/engine.h"
#include "sim/logs.h"
#include "sim/scenario-file.h"

namespace sim {

// Schedules the scenario's nodes and actions on an engine; link actions
// need the radio medium and are left to run_scenario.
void setup_scenario(Engine& engine, const Scenario& scenario);

struct RunSummary {
    size_t nodes = 0;
    Time virtual_time = 0;
    double wall_seconds = 0;
    uint64_t lines = 0;
    uint64_t resets = 0;  // of every reason
    EventCounts counts;
    uint64_t events = 0;
    size_t queued = 0;
    uint64_t board_calls = 0;
    RunResult result{RunStatus::Reached, 0, {}};
};

// Where a node's flash is saved at the end of a run that loaded it.
std::string flash_output_path(const std::string& out_dir, const NodeConfig& node);

// Runs a whole scenario into out_dir; progress(now, end) is called about
// every virtual second.
RunSummary run_scenario(const Scenario& scenario, const std::string& out_dir,
                        const std::function<void(Time, Time)>& progress = nullptr,
                        EngineOptions options = {});

}  // namespace sim

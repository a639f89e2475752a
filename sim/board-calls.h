// The table of board calls an image's board layer makes into the engine
// (sim-abi.h), each landing on the node's block that handles it.
#pragma once

#include "board/sim/sim-abi.h"

namespace sim {

const rpl_sim_host& board_calls();

}  // namespace sim

// A network layer for link-layer tests: counts the packets that reach it.
#pragma once

#include <vector>

#include "core/net/linkaddr.h"

namespace fake_network {

struct State {
    int inits = 0;
    std::vector<linkaddr_t> senders;  // of every packet input, in order
};

State &state();

} // namespace fake_network

// A duty-cycling layer for MAC tests: it records every list it is handed and
// answers with outcomes the test chose, in the order the real layer would.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/net/linkaddr.h"

namespace fake_rdc {

struct Call {
    linkaddr_t receiver;
    std::vector<uint16_t> seqnos;  // of the whole list handed over, in order
    std::vector<uint16_t> created; // PACKETBUF_ATTR_IS_CREATED_AND_SECURED of each
    uint16_t frame_type;           // of the first packet
};

struct State {
    std::vector<Call> calls;
    // One entry per send_list call: the status of each frame tried, first
    // packet first. The next packet is tried only after MAC_TX_OK. An empty
    // script answers MAC_TX_OK for the first packet.
    std::deque<std::vector<int>> script;
    unsigned short channel_check_interval = 1;
    int on_calls = 0;
    int off_calls = 0;
    int inputs = 0;
};

State &state();

} // namespace fake_rdc

// Test doubles around the 6LoWPAN driver: a security layer that records the
// frames it is given, a framer of fixed header length, a TCP/IP layer that
// records delivered packets and the IPv6 buffer. Time is the kernel's clock,
// driven by the board fake's system tick.
#pragma once

#include <cstdint>
#include <vector>

#include "core/net/ip/tcpip.h"
#include "core/net/linkaddr.h"
#include "core/sys/clock.h"

namespace lowpan_doubles {

struct sent_frame {
    std::vector<uint8_t> bytes;
    linkaddr_t receiver;
};

struct state {
    // Frames handed to the security layer's send, in order.
    std::vector<sent_frame> sent;
    // Status reported synchronously by the security layer's send; -1: no
    // callback from within send.
    int send_status = 0;
    // Status for the nth frame sent (0-based), overriding send_status.
    int fail_frame = -1;
    int fail_status = 0;
    // What the framer's length reports.
    int framer_length = 21;
    // Packets handed to tcpip_input (qip_len bytes of the IPv6 buffer).
    std::vector<std::vector<uint8_t>> delivered;
    tcpip_outputfunc_t outputfunc = nullptr;
    int link_stats_inputs = 0;
    linkaddr_t last_link_stats_sender{};
    int neighbor_callbacks = 0;
    int last_neighbor_status = -1;
    int last_neighbor_numtx = -1;
};

state &doubles();
// Fresh doubles and board; the clock counts from 0 for set_now.
void reset();
void set_now(clock_time_t t);
void advance_now(clock_time_t ticks);

} // namespace lowpan_doubles

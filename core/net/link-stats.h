// Per-neighbour link statistics: ETX from transmission outcomes, smoothed
// signal strength from receptions, and freshness of the ETX estimate.
#pragma once

#include <cstdint>

#include "core/net/linkaddr.h"
#include "core/sys/clock.h"

// ETX fixed point: this many per transmission.
inline constexpr uint16_t LINK_STATS_ETX_DIVISOR = 128;

struct link_stats {
    uint16_t etx;              // 128 = 1.0
    int16_t rssi;
    uint8_t freshness;         // recent transmissions, capped, halved periodically
    clock_time_t last_tx_time;
};

void link_stats_init();
const struct link_stats *link_stats_from_lladdr(const linkaddr_t *lladdr);
int link_stats_is_fresh(const struct link_stats *stats);
// The outcome of a unicast transmission to lladdr (MAC_TX_ status, count).
void link_stats_packet_sent(const linkaddr_t *lladdr, int status, int numtx);
// A frame from lladdr is in the packet buffer.
void link_stats_input_callback(const linkaddr_t *lladdr);

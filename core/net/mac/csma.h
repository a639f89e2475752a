// CSMA: per-receiver transmit queues with sequence numbers, back-off and
// retries over the duty-cycling layer.
#pragma once

#include "core/net/mac/mac.h"

// Receivers with packets pending at once.
inline constexpr unsigned CSMA_MAX_NEIGHBOR_QUEUES = 2;
// Packets pending in total and per receiver.
inline constexpr unsigned CSMA_MAX_PACKETS = 16;
inline constexpr unsigned CSMA_MAX_PACKET_PER_NEIGHBOR = 16;
// Transmissions of one packet unless PACKETBUF_ATTR_MAX_MAC_TRANSMISSIONS says otherwise.
inline constexpr unsigned CSMA_MAX_MAC_TRANSMISSIONS = 8;
// Collisions beyond this count as one transmission.
inline constexpr unsigned CSMA_COLLISIONS_PER_TRANSMISSION = 5;
inline constexpr unsigned CSMA_MAX_BACKOFF_EXPONENT = 4;

extern const struct mac_driver csma_driver;

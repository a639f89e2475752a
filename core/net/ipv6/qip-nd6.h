// Neighbour discovery, reduced to answering Neighbor Solicitations.
#pragma once

#include <cstdint>

#include "core/net/ipv6/qip.h"

inline constexpr uint8_t ICMP6_NS = 135;
inline constexpr uint8_t ICMP6_NA = 136;
inline constexpr uint8_t ND6_OPT_SLLAO = 1;
inline constexpr uint8_t ND6_OPT_TLLAO = 2;
inline constexpr uint8_t ND6_HOP_LIMIT = 255;
inline constexpr uint8_t ND6_NA_FLAG_ROUTER = 0x80;
inline constexpr uint8_t ND6_NA_FLAG_SOLICITED = 0x40;
inline constexpr uint8_t ND6_NA_FLAG_OVERRIDE = 0x20;

// Message bodies, after the 4-byte ICMPv6 header.
struct qip_nd6_ns {
  uint8_t reserved[4];
  qip_ipaddr_t tgtipaddr;
};
static_assert(sizeof(qip_nd6_ns) == 20);

struct qip_nd6_na {
  uint8_t flagsreserved;
  uint8_t reserved[3];
  qip_ipaddr_t tgtipaddr;
};
static_assert(sizeof(qip_nd6_na) == 20);

struct qip_nd6_opt_hdr {
  uint8_t type;
  uint8_t len;  // in units of 8 bytes
};
static_assert(sizeof(qip_nd6_opt_hdr) == 2);

void qip_nd6_init();

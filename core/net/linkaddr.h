// Link-layer addresses: the 8-byte address type and the node's own address.
#pragma once

#include <cstdint>

inline constexpr unsigned LINKADDR_SIZE = 8;

union linkaddr_t {
    uint8_t u8[LINKADDR_SIZE];
};

// This node's address; all zero until set_nodra_addr runs at start-up.
extern linkaddr_t linkaddr_node_addr;
// Eight zero bytes; as a packet's receiver it means broadcast.
extern const linkaddr_t linkaddr_null;

void linkaddr_copy(linkaddr_t *dest, const linkaddr_t *src);
int linkaddr_cmp(const linkaddr_t *addr1, const linkaddr_t *addr2);

// The single packet buffer in which every link-layer frame is built and
// parsed, with its packet attributes and its sender and receiver addresses.
#pragma once

#include <cstdint>

#include "core/net/linkaddr.h"

// Capacity of the buffer: every bound is this, not the 128 bytes of storage.
inline constexpr unsigned PACKETBUF_SIZE = 125;

typedef uint16_t packetbuf_attr_t;

struct packetbuf_attr {
    packetbuf_attr_t val;
};

struct packetbuf_addr {
    linkaddr_t addr;
};

// Attribute numbers 0 to 14 and address numbers 15 and 16.
enum : uint8_t {
    PACKETBUF_ATTR_NONE = 0,
    PACKETBUF_ATTR_CHANNEL = 1,
    PACKETBUF_ATTR_NETWORK_ID = 2,
    PACKETBUF_ATTR_LINK_QUALITY = 3,
    PACKETBUF_ATTR_RSSI = 4,
    PACKETBUF_ATTR_TIMESTAMP = 5,
    PACKETBUF_ATTR_RADIO_TXPOWER = 6,
    PACKETBUF_ATTR_LISTEN_TIME = 7,
    PACKETBUF_ATTR_TRANSMIT_TIME = 8,
    PACKETBUF_ATTR_MAX_MAC_TRANSMISSIONS = 9,
    PACKETBUF_ATTR_MAC_SEQNO = 10,
    PACKETBUF_ATTR_MAC_ACK = 11,
    PACKETBUF_ATTR_IS_CREATED_AND_SECURED = 12,
    PACKETBUF_ATTR_PENDING = 13,
    PACKETBUF_ATTR_FRAME_TYPE = 14,
    PACKETBUF_ADDR_SENDER = 15,
    PACKETBUF_ADDR_RECEIVER = 16,
    PACKETBUF_ATTR_MAX = 17,
};

inline constexpr unsigned PACKETBUF_NUM_ATTRS = PACKETBUF_ADDR_SENDER;
inline constexpr unsigned PACKETBUF_NUM_ADDRS = PACKETBUF_ATTR_MAX - PACKETBUF_ADDR_SENDER;

// Byte view of the word-aligned storage.
extern uint8_t *const packetbuf;

void packetbuf_clear();
int packetbuf_copyfrom(const void *from, uint16_t len);
int packetbuf_copyto(void *to);
int packetbuf_hdralloc(int size);
int packetbuf_hdrreduce(int size);
void packetbuf_set_datalen(uint16_t len);
void *packetbuf_dataptr();
void *packetbuf_hdrptr();
uint16_t packetbuf_datalen();
uint8_t packetbuf_hdrlen();
uint16_t packetbuf_totlen();
// Room left behind the data region.
uint16_t packetbuf_remaininglen();

void packetbuf_attr_clear();
void packetbuf_attr_copyto(struct packetbuf_attr *attrs, struct packetbuf_addr *addrs);
void packetbuf_attr_copyfrom(struct packetbuf_attr *attrs, struct packetbuf_addr *addrs);
int packetbuf_set_attr(uint8_t type, const packetbuf_attr_t val);
// The accessors share their names with the record structs above; refer to
// the structs as `struct packetbuf_attr` and `struct packetbuf_addr`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
packetbuf_attr_t packetbuf_attr(uint8_t type);
int packetbuf_set_addr(uint8_t type, const linkaddr_t *addr);
const linkaddr_t *packetbuf_addr(uint8_t type);
#pragma GCC diagnostic pop
int packetbuf_holds_broadcast();

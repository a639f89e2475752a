// Queue buffers: saved copies of the packet buffer (frame, attributes,
// addresses), from a fixed pool, for layers that keep packets for later.
#pragma once

#include <cstdint>

#include "core/net/packetbuf.h"

inline constexpr unsigned QUEUEBUF_NUM = 16;

struct queuebuf_data {
    uint8_t data[PACKETBUF_SIZE];
    uint16_t len;
    struct packetbuf_attr attrs[PACKETBUF_NUM_ATTRS];
    struct packetbuf_addr addrs[PACKETBUF_NUM_ADDRS];
};

struct queuebuf {
    struct queuebuf_data *ram_ptr;
};

void queuebuf_init();
// A copy of the packet buffer, or null when the pool is empty.
struct queuebuf *queuebuf_new_from_packetbuf();
void queuebuf_update_attr_from_packetbuf(struct queuebuf *buf);
void queuebuf_update_from_packetbuf(struct queuebuf *buf);
// Loads the copy back as plain data (header length 0); ignores foreign pointers.
void queuebuf_to_packetbuf(struct queuebuf *b);
void queuebuf_free(struct queuebuf *buf);
packetbuf_attr_t queuebuf_attr(struct queuebuf *b, uint8_t type);
void *queuebuf_dataptr(struct queuebuf *b);
int queuebuf_datalen(struct queuebuf *b);
const linkaddr_t *queuebuf_addr(struct queuebuf *b, uint8_t type);
int queuebuf_numfree();

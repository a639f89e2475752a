/*
 * Saves the packet buffer into pooled storage and loads it back later. Each saved packet takes a
 * small handle from one pool and space for its contents from another, and the functions that take
 * a handle check it with owned before touching the contents. queuebuf_init resets both pools, so
 * it belongs before the first buffer is taken.
 */
#include "core/net/queuebuf.h"

#include "core/lib/memb.h"

#include <cstring>

namespace {

MEMB(bufmem, struct queuebuf, QUEUEBUF_NUM);
MEMB(buframmem, struct queuebuf_data, QUEUEBUF_NUM);

// True for a queue buffer handed out by the pool and not yet freed.
bool owned(const struct queuebuf *b)
{
    if (b == nullptr || !memb_inmemb(&bufmem, b)) {
        return false;
    }
    const auto offset = reinterpret_cast<const uint8_t *>(b) - static_cast<const uint8_t *>(bufmem.mem);
    const auto i = static_cast<size_t>(offset) / sizeof(struct queuebuf);
    // The pointer must hit the exact start of a handle, and a slot whose count is zero is free.
    return static_cast<size_t>(offset) % sizeof(struct queuebuf) == 0 && bufmem.count[i] > 0 &&
           b->ram_ptr != nullptr;
}

void save_attrs(struct queuebuf_data *d)
{
    packetbuf_attr_copyto(d->attrs, d->addrs);
}

} // namespace

void queuebuf_init()
{
    memb_init(&bufmem);
    memb_init(&buframmem);
}

struct queuebuf *queuebuf_new_from_packetbuf()
{
    auto *buf = static_cast<struct queuebuf *>(memb_alloc(&bufmem));
    if (buf == nullptr) {
        return nullptr;
    }
    auto *d = static_cast<struct queuebuf_data *>(memb_alloc(&buframmem));
    if (d == nullptr) {
        // Hand the handle back, or each failed call would shrink the pool for good.
        memb_free(&bufmem, buf);
        return nullptr;
    }
    buf->ram_ptr = d;
    // Header and data are joined into one run, so the stored length covers both.
    d->len = static_cast<uint16_t>(packetbuf_copyto(d->data));
    save_attrs(d);
    return buf;
}

void queuebuf_update_attr_from_packetbuf(struct queuebuf *buf)
{
    if (owned(buf)) {
        save_attrs(buf->ram_ptr);
    }
}

void queuebuf_update_from_packetbuf(struct queuebuf *buf)
{
    if (owned(buf)) {
        save_attrs(buf->ram_ptr);
        buf->ram_ptr->len = static_cast<uint16_t>(packetbuf_copyto(buf->ram_ptr->data));
    }
}

void queuebuf_to_packetbuf(struct queuebuf *b)
{
    if (owned(b)) {
        // The data goes first, because packetbuf_copyfrom clears the attributes and addresses that
        // the next call restores.
        packetbuf_copyfrom(b->ram_ptr->data, b->ram_ptr->len);
        packetbuf_attr_copyfrom(b->ram_ptr->attrs, b->ram_ptr->addrs);
    }
}

void queuebuf_free(struct queuebuf *buf)
{
    if (owned(buf)) {
        memb_free(&buframmem, buf->ram_ptr);
        // With the pointer cleared and the slot free, owned rejects this handle, so a repeated
        // free does nothing.
        buf->ram_ptr = nullptr;
        memb_free(&bufmem, buf);
    }
}

packetbuf_attr_t queuebuf_attr(struct queuebuf *b, uint8_t type)
{
    if (!owned(b) || type >= PACKETBUF_NUM_ATTRS) {
        return 0;
    }
    return b->ram_ptr->attrs[type].val;
}

void *queuebuf_dataptr(struct queuebuf *b)
{
    return owned(b) ? b->ram_ptr->data : nullptr;
}

int queuebuf_datalen(struct queuebuf *b)
{
    return owned(b) ? b->ram_ptr->len : 0;
}

const linkaddr_t *queuebuf_addr(struct queuebuf *b, uint8_t type)
{
    if (!owned(b) || type < PACKETBUF_ADDR_SENDER || type >= PACKETBUF_ATTR_MAX) {
        return nullptr;
    }
    return &b->ram_ptr->addrs[type - PACKETBUF_ADDR_SENDER].addr;
}

int queuebuf_numfree()
{
    return memb_numfree(&bufmem);
}

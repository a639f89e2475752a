/*
 * Holds one packet at a time as a header region, then bytes already stripped, then the remaining
 * data, tracked by hdrlen, bufptr and buflen. packetbuf_hdralloc makes room in front by moving the
 * content up, while packetbuf_hdrreduce steps past parsed bytes without moving anything.
 * Attributes and addresses sit beside the bytes, and loading new content resets them, so they must
 * be set afterwards.
 */
#include "core/net/packetbuf.h"

#include <cstring>

namespace {

// 32 words are the fewest that hold 125 bytes.
uint32_t packetbuf_aligned[32];
static_assert(sizeof(packetbuf_aligned) >= PACKETBUF_SIZE);

uint8_t hdrlen;   // header region at the very start of the buffer
uint16_t bufptr;  // bytes stripped from the front of the data region
uint16_t buflen;  // length of the data region that remains

struct packetbuf_attr packetbuf_attrs[PACKETBUF_NUM_ATTRS];
struct packetbuf_addr packetbuf_addrs[PACKETBUF_NUM_ADDRS];

} // namespace

uint8_t *const packetbuf = reinterpret_cast<uint8_t *>(packetbuf_aligned);

void packetbuf_clear()
{
    bufptr = 0;
    buflen = 0;
    hdrlen = 0;
    packetbuf_attr_clear();
}

int packetbuf_copyfrom(const void *from, uint16_t len)
{
    packetbuf_clear();
    // Longer input is cut, not refused: 130 bytes are stored as 125, and the return value tells
    // the caller.
    const uint16_t l = len < PACKETBUF_SIZE ? len : PACKETBUF_SIZE;
    if (l > 0) {
        std::memcpy(packetbuf, from, l);
    }
    buflen = l;
    return l;
}

int packetbuf_copyto(void *to)
{
    if (hdrlen + buflen > static_cast<int>(PACKETBUF_SIZE)) {
        return 0;
    }
    auto *out = static_cast<uint8_t *>(to);
    // Stripped bytes between the two regions are left out, so the copy is contiguous.
    std::memcpy(out, packetbuf, hdrlen);
    std::memcpy(out + hdrlen, packetbuf_dataptr(), buflen);
    return hdrlen + buflen;
}

// Stripped bytes count towards the total because they move too: with 100 bytes held, 21 more fit
// but 26 do not.
int packetbuf_hdralloc(int size)
{
    const int tot = packetbuf_totlen();
    if (size < 0 || size + tot > static_cast<int>(PACKETBUF_SIZE)) {
        return 0;
    }
    // Move the whole content up, last byte first (the regions overlap).
    std::memmove(packetbuf + size, packetbuf, static_cast<size_t>(tot));
    hdrlen = static_cast<uint8_t>(hdrlen + size);
    return 1;
}

int packetbuf_hdrreduce(int size)
{
    if (size < 0 || buflen < size) {
        return 0;
    }
    // The stripped bytes stay in storage; only the start of the data advances.
    bufptr = static_cast<uint16_t>(bufptr + size);
    buflen = static_cast<uint16_t>(buflen - size);
    return 1;
}

void packetbuf_set_datalen(uint16_t len)
{
    // A length past the buffer's end would let later copies and parses run
    // off the storage; keep it within what the buffer can hold.
    const uint16_t room = static_cast<uint16_t>(PACKETBUF_SIZE - packetbuf_hdrlen());
    // With the data starting at offset 21, a request for 120 becomes 104.
    buflen = len < room ? len : room;
}

void *packetbuf_dataptr()
{
    return packetbuf + packetbuf_hdrlen();
}

void *packetbuf_hdrptr()
{
    return packetbuf;
}

uint16_t packetbuf_datalen()
{
    return buflen;
}

uint8_t packetbuf_hdrlen()
{
    // Counts stripped bytes as header, which makes the result the offset of the data.
    return static_cast<uint8_t>(bufptr + hdrlen);
}

uint16_t packetbuf_totlen()
{
    return static_cast<uint16_t>(packetbuf_hdrlen() + buflen);
}

uint16_t packetbuf_remaininglen()
{
    const uint16_t tot = packetbuf_totlen();
    return tot < PACKETBUF_SIZE ? static_cast<uint16_t>(PACKETBUF_SIZE - tot) : 0;
}

void packetbuf_attr_clear()
{
    for (auto &a : packetbuf_attrs) {
        a.val = 0;
    }
    for (auto &a : packetbuf_addrs) {
        linkaddr_copy(&a.addr, &linkaddr_null);
    }
}

void packetbuf_attr_copyto(struct packetbuf_attr *attrs, struct packetbuf_addr *addrs)
{
    std::memcpy(attrs, packetbuf_attrs, sizeof(packetbuf_attrs));
    std::memcpy(addrs, packetbuf_addrs, sizeof(packetbuf_addrs));
}

// Both arrays must be full-sized, because every entry is copied.
void packetbuf_attr_copyfrom(struct packetbuf_attr *attrs, struct packetbuf_addr *addrs)
{
    std::memcpy(packetbuf_attrs, attrs, sizeof(packetbuf_attrs));
    std::memcpy(packetbuf_addrs, addrs, sizeof(packetbuf_addrs));
}

int packetbuf_set_attr(uint8_t type, const packetbuf_attr_t val)
{
    if (type >= PACKETBUF_NUM_ATTRS) {
        return 0;
    }
    packetbuf_attrs[type].val = val;
    return 1;
}

packetbuf_attr_t packetbuf_attr(uint8_t type)
{
    return type < PACKETBUF_NUM_ATTRS ? packetbuf_attrs[type].val : 0;
}

int packetbuf_set_addr(uint8_t type, const linkaddr_t *addr)
{
    if (type < PACKETBUF_ADDR_SENDER || type >= PACKETBUF_ATTR_MAX) {
        return 0;
    }
    // Address numbers start at 15, so 15 maps to entry 0 and 16 to entry 1.
    linkaddr_copy(&packetbuf_addrs[type - PACKETBUF_ADDR_SENDER].addr, addr);
    return 1;
}

const linkaddr_t *packetbuf_addr(uint8_t type)
{
    if (type < PACKETBUF_ADDR_SENDER || type >= PACKETBUF_ATTR_MAX) {
        return &linkaddr_null;
    }
    return &packetbuf_addrs[type - PACKETBUF_ADDR_SENDER].addr;
}

// A null receiver address means broadcast, so a freshly cleared buffer also counts as one.
int packetbuf_holds_broadcast()
{
    return linkaddr_cmp(&packetbuf_addrs[PACKETBUF_ADDR_RECEIVER - PACKETBUF_ADDR_SENDER].addr,
                        &linkaddr_null);
}

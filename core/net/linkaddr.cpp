/*
 * Stores the node's address and copies or compares all eight bytes; a compare returns 1 for equal,
 * unlike memcmp.
 */
#include "core/net/linkaddr.h"

#include <cstring>

linkaddr_t linkaddr_node_addr;
const linkaddr_t linkaddr_null = {};

void linkaddr_copy(linkaddr_t *dest, const linkaddr_t *src)
{
    std::memcpy(dest->u8, src->u8, LINKADDR_SIZE);
}

int linkaddr_cmp(const linkaddr_t *addr1, const linkaddr_t *addr2)
{
    return std::memcmp(addr1->u8, addr2->u8, LINKADDR_SIZE) == 0 ? 1 : 0;
}

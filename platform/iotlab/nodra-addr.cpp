/*
 * Writes the link address in place: identifier 0x1A2B makes it end in 1a:2b.
 */
#include "platform/iotlab/nodra-addr.h"

#include "board/api/platform.h"
#include "core/net/linkaddr.h"

#include <cstring>

void set_nodra_addr()
{
    std::memset(linkaddr_node_addr.u8, 0, LINKADDR_SIZE);
    const uint16_t uid = platform_uid();
    // Sets the locally administered bit.
    linkaddr_node_addr.u8[0] = 0x02;
    linkaddr_node_addr.u8[6] = static_cast<uint8_t>(uid >> 8);
    linkaddr_node_addr.u8[7] = static_cast<uint8_t>(uid & 0xFF);
}

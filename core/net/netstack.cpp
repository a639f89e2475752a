/*
 * Calls the init functions of five bound drivers in sequence, from radio up to network.
 */
#include "core/net/netstack.h"

void netstack_init()
{
    NETSTACK_RADIO.init();
    NETSTACK_RDC.init();
    NETSTACK_LLSEC.init();
    NETSTACK_MAC.init();
    NETSTACK_NETWORK.init();
}

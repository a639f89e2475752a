/*
 * Marks outgoing packets before calling the MAC, because CSMA copies the packet buffer into its
 * queue during the call; received packets go straight to the network driver.
 */
#include "core/net/llsec/nullsec.h"

#include "core/net/mac/frame802154.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"

namespace {

void init() {}

void send(mac_callback_t sent, void *ptr)
{
    packetbuf_set_attr(PACKETBUF_ATTR_FRAME_TYPE, FRAME802154_DATAFRAME);
    NETSTACK_MAC.send(sent, ptr);
}

void input()
{
    NETSTACK_NETWORK.input();
}

} // namespace

const struct llsec_driver nullsec_driver = {
    .name = "nullsec",
    .init = init,
    .send = send,
    .input = input,
};

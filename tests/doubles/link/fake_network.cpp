/*
 * Supplies a network driver that notes each packet's sender, copied out of the packet buffer, in a
 * shared state that nothing here resets.
 */
#include "doubles/link/fake_network.h"

#include "core/net/netstack.h"
#include "core/net/packetbuf.h"

namespace fake_network {

State &state()
{
    static State s;
    return s;
}

} // namespace fake_network

namespace {

void init()
{
    fake_network::state().inits++;
}

void input()
{
    fake_network::state().senders.push_back(*packetbuf_addr(PACKETBUF_ADDR_SENDER));
}

} // namespace

const struct network_driver vexalowpan_driver = {
    .name = "fake-network",
    .init = init,
    .input = input,
};

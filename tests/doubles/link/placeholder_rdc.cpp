// Duty cycling that is no duty cycling: frames go to the radio once, received
// frames go up after parsing. Only for linking images before the real layer
// exists.
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/net/queuebuf.h"

namespace {

// Builds the frame in the packet buffer unless that has been done, then sends it once. Any radio
// failure becomes MAC_TX_ERR, while a framing failure is MAC_TX_ERR_FATAL and never reaches the
// radio.
int send_one()
{
    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &linkaddr_node_addr);
    if (!packetbuf_attr(PACKETBUF_ATTR_IS_CREATED_AND_SECURED)) {
        if (NETSTACK_FRAMER.create() < 0) {
            return MAC_TX_ERR_FATAL;
        }
        // Marks the frame so that a later send of the same buffer does not build the header a
        // second time.
        packetbuf_set_attr(PACKETBUF_ATTR_IS_CREATED_AND_SECURED, 1);
    }
    const int r = NETSTACK_RADIO.send(packetbuf_hdrptr(), packetbuf_totlen());
    return r == RADIO_TX_OK ? MAC_TX_OK : MAC_TX_ERR;
}

void init() {}

void send(mac_callback_t sent, void *ptr)
{
    mac_call_sent_callback(sent, ptr, send_one(), 1);
}

void send_list(mac_callback_t sent, void *ptr, struct rdc_buf_list *list)
{
    while (list != nullptr) {
        // Read before the callback, which may free the current item.
        struct rdc_buf_list *next = list->next;
        queuebuf_to_packetbuf(list->buf);
        const int status = send_one();
        mac_call_sent_callback(sent, ptr, status, 1);
        // Stops at the first failure; the rest of the list is neither sent nor reported.
        if (status != MAC_TX_OK) {
            return;
        }
        list = next;
    }
}

void input()
{
    // A frame that fails to parse is dropped without telling the MAC.
    if (NETSTACK_FRAMER.parse() >= 0) {
        NETSTACK_MAC.input();
    }
}

int on() { return NETSTACK_RADIO.on(); }
int off(int keep_radio_on) { return keep_radio_on ? NETSTACK_RADIO.on() : NETSTACK_RADIO.off(); }
unsigned short channel_check_interval() { return 0; }

} // namespace

const struct rdc_driver ravlinmac_driver = {
    .name = "pass-through",
    .init = init,
    .send = send,
    .send_list = send_list,
    .input = input,
    .on = on,
    .off = off,
    .channel_check_interval = channel_check_interval,
};

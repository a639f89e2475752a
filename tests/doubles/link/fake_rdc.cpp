/*
 * Replaces the duty-cycling driver, ravlinmac_driver, with one that logs each list it is given and
 * then reports scripted results to the MAC through its callback. The log and the script share one
 * state, which tests fill and read. placeholder_rdc.cpp defines the same driver symbol, so a
 * program can link only one of them.
 */
#include "doubles/link/fake_rdc.h"

#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/net/queuebuf.h"

namespace fake_rdc {

State &state()
{
    static State s;
    return s;
}

} // namespace fake_rdc

namespace {

using fake_rdc::state;

void init() {}

void send(mac_callback_t sent, void *ptr)
{
    mac_call_sent_callback(sent, ptr, MAC_TX_OK, 1);
}

void send_list(mac_callback_t sent, void *ptr, struct rdc_buf_list *list)
{
    // The log entry is complete before the first callback, because the MAC may free list items
    // from then on.
    fake_rdc::Call call{};
    for (auto *e = list; e != nullptr; e = e->next) {
        call.seqnos.push_back(queuebuf_attr(e->buf, PACKETBUF_ATTR_MAC_SEQNO));
        call.created.push_back(queuebuf_attr(e->buf, PACKETBUF_ATTR_IS_CREATED_AND_SECURED));
        if (e == list) {
            call.frame_type = queuebuf_attr(e->buf, PACKETBUF_ATTR_FRAME_TYPE);
            linkaddr_copy(&call.receiver, queuebuf_addr(e->buf, PACKETBUF_ADDR_RECEIVER));
        }
    }
    state().calls.push_back(call);

    std::vector<int> outcomes = {MAC_TX_OK};
    if (!state().script.empty()) {
        outcomes = state().script.front();
        state().script.pop_front();
    }
    auto *e = list;
    // Outcomes {MAC_TX_OK, MAC_TX_ERR} for three packets report the first two and leave the third
    // untried; outcomes beyond the end of the list are ignored.
    for (int status : outcomes) {
        if (e == nullptr) {
            break;
        }
        struct rdc_buf_list *next = e->next;  // the MAC may free e when told
        queuebuf_to_packetbuf(e->buf);
        // Like the real layer: the frame is built once it has been tried.
        packetbuf_set_attr(PACKETBUF_ATTR_IS_CREATED_AND_SECURED, 1);
        // A deferred frame ends the round without the MAC being told.
        if (status != MAC_TX_DEFERRED) {
            sent(ptr, status, 1);
        }
        if (status != MAC_TX_OK) {
            break;
        }
        e = next;
    }
}

void input()
{
    state().inputs++;
}

int on()
{
    state().on_calls++;
    return 1;
}

int off(int)
{
    state().off_calls++;
    return 1;
}

unsigned short channel_check_interval()
{
    return state().channel_check_interval;
}

} // namespace

const struct rdc_driver ravlinmac_driver = {
    .name = "fake-rdc",
    .init = init,
    .send = send,
    .send_list = send_list,
    .input = input,
    .on = on,
    .off = off,
    .channel_check_interval = channel_check_interval,
};

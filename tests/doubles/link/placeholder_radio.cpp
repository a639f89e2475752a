// A radio that does nothing: sends vanish, nothing is ever received. Only for
// linking images before the real driver exists.
#include "core/net/netstack.h"

namespace {

int init() { return 1; }
// 0 means ready and 1 means failure, the reverse of on and off below; 125 bytes pass, 126 do not.
int prepare(const void *, unsigned short len) { return len > 125 ? 1 : 0; }
int transmit(unsigned short) { return RADIO_TX_OK; }
// An over-long frame fails before transmit, so a sender sees RADIO_TX_ERR for 126 bytes even
// though nothing goes on air.
int send(const void *payload, unsigned short len)
{
    return prepare(payload, len) == 0 ? transmit(len) : RADIO_TX_ERR;
}
int read(void *, unsigned short) { return 0; }
// Reports a free channel at all times, so a sender that listens first is not held up.
int channel_clear() { return 1; }
int receiving_packet() { return 0; }
int pending_packet() { return 0; }
int on() { return 1; }
int off() { return 1; }
// Leaves the output value unset, so callers must look at the result before using it.
radio_result_t get_value(radio_param_t, radio_value_t *) { return RADIO_RESULT_NOT_SUPPORTED; }
radio_result_t set_value(radio_param_t, radio_value_t) { return RADIO_RESULT_NOT_SUPPORTED; }
radio_result_t get_object(radio_param_t, void *, size_t) { return RADIO_RESULT_NOT_SUPPORTED; }
radio_result_t set_object(radio_param_t, const void *, size_t) { return RADIO_RESULT_NOT_SUPPORTED; }

} // namespace

const struct radio_driver rf2xx_driver = {
    .init = init,
    .prepare = prepare,
    .transmit = transmit,
    .send = send,
    .read = read,
    .channel_clear = channel_clear,
    .receiving_packet = receiving_packet,
    .pending_packet = pending_packet,
    .on = on,
    .off = off,
    .get_value = get_value,
    .set_value = set_value,
    .get_object = get_object,
    .set_object = set_object,
};

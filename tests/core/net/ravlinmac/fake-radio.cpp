/*
 * Plays the radio hardware for the tests by keeping one static Radio record and a 16-bit tick
 * count, which the functions in the driver table read and change. An outgoing frame is stored by
 * prepare and logged by transmit, which then moves the clock on by the frame's air time; send does
 * both and keeps an extra copy in sends. Incoming frames are planted by the test in pending and
 * rx_frame and leave through read. Since this state outlives a test, reset has to run before each
 * one.
 */
#include "fake-radio.h"

#include <algorithm>

#include "board/api/timer.h"
#include "core/net/netstack.h"

namespace fake_radio {

namespace {
Radio& the_radio()
{
    static Radio r;
    return r;
}
uint16_t count;

// Air time of a frame: preamble, SFD, length byte, payload and check sum at
// 32 us a byte, in 1/32768 s ticks.
uint16_t air_ticks(size_t len)
{
    // The added 999999 rounds up to a whole tick: 43 bytes give 51 * 32 = 1632 us, or 53.5 ticks,
    // counted as 54.
    return static_cast<uint16_t>(((len + 8) * 32 * 32768 + 999999) / 1000000);
}

int prepare(const void* payload, unsigned short len)
{
    const auto* p = static_cast<const uint8_t*>(payload);
    the_radio().prepared.assign(p, p + len);
    return 0;
}

int transmit(unsigned short len)
{
    Radio& r = the_radio();
    if (len != r.prepared.size()) {
        return RADIO_TX_ERR;
    }
    // An unread frame blocks sending until read clears pending, so an answer planted by after_tx
    // stops the next copy.
    if (r.receiving || r.pending) {
        return RADIO_TX_COLLISION;
    }
    r.tx.push_back({count, r.prepared, r.on});
    // Advanced before after_tx runs, so the callback sees the time at the end of the frame while
    // the log holds its start.
    count = static_cast<uint16_t>(count + air_ticks(len));
    if (r.after_tx) {
        r.after_tx(static_cast<int>(r.tx.size()) - 1);
    }
    return RADIO_TX_OK;
}

int send(const void* payload, unsigned short len)
{
    prepare(payload, len);
    const auto* p = static_cast<const uint8_t*>(payload);
    the_radio().sends.emplace_back(p, p + len);
    return transmit(len);
}

int read(void* buf, unsigned short size)
{
    Radio& r = the_radio();
    if (!r.pending) {
        return 0;
    }
    // Cleared before the size check: a frame too big for the buffer is dropped and does not block
    // later sends.
    r.pending = false;
    if (r.rx_frame.size() > size) {
        return 0;
    }
    std::copy(r.rx_frame.begin(), r.rx_frame.end(), static_cast<uint8_t*>(buf));
    return static_cast<int>(r.rx_frame.size());
}

int channel_clear()
{
    Radio& r = the_radio();
    // The index advances even when the radio is off or receiving, although channel_busy is not
    // asked then.
    const int index = r.cca_calls++;
    r.cca_at.push_back(count);
    if (!r.on) {
        return 1;
    }
    if (r.receiving) {
        return 0;
    }
    return r.channel_busy(index) ? 0 : 1;
}

int receiving_packet() { return the_radio().receiving ? 1 : 0; }
int pending_packet() { return the_radio().pending ? 1 : 0; }

int radio_on()
{
    ++the_radio().on_calls;
    the_radio().on = true;
    return 1;
}

int radio_off()
{
    ++the_radio().off_calls;
    the_radio().on = false;
    return 1;
}

radio_result_t get_value(radio_param_t, radio_value_t*) { return RADIO_RESULT_NOT_SUPPORTED; }
radio_result_t set_value(radio_param_t, radio_value_t) { return RADIO_RESULT_NOT_SUPPORTED; }
radio_result_t get_object(radio_param_t, void*, size_t) { return RADIO_RESULT_NOT_SUPPORTED; }
radio_result_t set_object(radio_param_t, const void*, size_t) { return RADIO_RESULT_NOT_SUPPORTED; }
}  // namespace

Radio& radio() { return the_radio(); }

void reset()
{
    the_radio() = Radio{};
    count = 0;
}

uint16_t& now() { return count; }

}  // namespace fake_radio

const struct radio_driver rf2xx_driver = {
    .init = [] { return 1; },
    .prepare = fake_radio::prepare,
    .transmit = fake_radio::transmit,
    .send = fake_radio::send,
    .read = fake_radio::read,
    .channel_clear = fake_radio::channel_clear,
    .receiving_packet = fake_radio::receiving_packet,
    .pending_packet = fake_radio::pending_packet,
    .on = fake_radio::radio_on,
    .off = fake_radio::radio_off,
    .get_value = fake_radio::get_value,
    .set_value = fake_radio::set_value,
    .get_object = fake_radio::get_object,
    .set_object = fake_radio::set_object,
};

// The real-time clock moves on by one tick at every read, so that busy waits
// end; the test links board_fake_base, which leaves timer_time out.
uint16_t timer_time(hwtimer_t)
{
    const uint16_t t = fake_radio::now();
    fake_radio::now() = static_cast<uint16_t>(t + 1);
    return t;
}

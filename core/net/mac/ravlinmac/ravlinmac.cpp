// RavlinMAC duty cycling. The wake-up routine runs in the real-time timer
// interrupt; sending, receiving and the burst timeout run in the main loop.
// They share the radio through the volatile flags below: while a send or a
// burst reception is under way the wake-up routine leaves the radio alone.
#include "core/net/mac/ravlinmac/ravlinmac.h"

#include <cstring>

#include "core/net/linkaddr.h"
#include "core/net/mac/frame802154.h"
#include "core/net/mac/mac-sequence.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/net/queuebuf.h"
#include "core/sys/clock.h"
#include "core/sys/ctimer.h"
#include "core/sys/pt.h"
#include "core/dev/watchdog.h"

namespace {

// A received frame with the pending bit keeps the radio on this long.
constexpr clock_time_t BURST_RECV_TIMEOUT = 3;

volatile uint8_t ravlinmac_is_on;
volatile uint8_t ravlinmac_keep_radio_on;
volatile uint8_t radio_is_on;
volatile uint8_t we_are_sending;
volatile int we_are_receiving_burst;
volatile rtimer_clock_t cycle_start;
struct rtimer rt;
struct pt pt;
struct ctimer ct;

// Kept across the wake-up routine's yields.
uint8_t count;
uint8_t packet_seen;
rtimer_clock_t start;
uint8_t silence_periods;
uint8_t periods;

bool earlier(rtimer_clock_t a, rtimer_clock_t b) { return RTIMER_CLOCK_LT(a, b); }

rtimer_clock_t now() { return RTIMER_NOW(); }

// Busy-waits on the real-time clock until `ticks` after `from`.
void wait_until(rtimer_clock_t from, rtimer_clock_t ticks)
{
    const rtimer_clock_t until = static_cast<rtimer_clock_t>(from + ticks);
    while (earlier(now(), until)) {
    }
}

void on()
{
    if (ravlinmac_is_on && radio_is_on == 0) {
        radio_is_on = 1;
        NETSTACK_RADIO.on();
    }
}

void off()
{
    if (ravlinmac_is_on && radio_is_on != 0 && ravlinmac_keep_radio_on == 0) {
        radio_is_on = 0;
        NETSTACK_RADIO.off();
    }
}

void powercycle_turn_radio_on()
{
    if (we_are_sending == 0 && we_are_receiving_burst == 0) {
        on();
    }
}

void powercycle_turn_radio_off()
{
    if (we_are_sending == 0 && we_are_receiving_burst == 0) {
        off();
    }
}

void recv_burst_off(void*)
{
    off();
    we_are_receiving_burst = 0;
}

void powercycle_wrapper(struct rtimer* t, void* ptr);

void schedule_powercycle_fixed(struct rtimer* t, rtimer_clock_t fixed_time)
{
    if (!ravlinmac_is_on) {
        return;
    }
    const rtimer_clock_t earliest = static_cast<rtimer_clock_t>(now() + RAVLINMAC_MIN_SCHEDULE_AHEAD);
    if (earlier(fixed_time, earliest)) {
        fixed_time = earliest;
    }
    rtimer_set(t, fixed_time, 1, powercycle_wrapper, nullptr);
}

void schedule_powercycle(struct rtimer* t, rtimer_clock_t time)
{
    if (!ravlinmac_is_on) {
        return;
    }
    rtimer_clock_t next = static_cast<rtimer_clock_t>(t->time + time);
    const rtimer_clock_t earliest = static_cast<rtimer_clock_t>(now() + RAVLINMAC_MIN_SCHEDULE_AHEAD);
    if (earlier(next, earliest)) {
        next = earliest;
    }
    rtimer_set(t, next, 1, powercycle_wrapper, nullptr);
}

// The wake-up routine: a series of channel checks, a listening phase when
// energy was seen, then the next series.
PT_THREAD(powercycle(struct rtimer* t, void*))
{
    PT_BEGIN(&pt);

    cycle_start = now();

    for (;;) {
        packet_seen = 0;
        for (count = 0; count < RAVLINMAC_CCA_COUNT_MAX; ++count) {
            if (we_are_sending == 0 && we_are_receiving_burst == 0) {
                powercycle_turn_radio_on();
                if (NETSTACK_RADIO.channel_clear() == 0) {
                    packet_seen = 1;
                    break;
                }
                powercycle_turn_radio_off();
            }
            schedule_powercycle_fixed(t, static_cast<rtimer_clock_t>(now() + RAVLINMAC_CCA_SLEEP_TIME));
            PT_YIELD(&pt);
        }

        if (packet_seen) {
            start = now();
            silence_periods = 0;
            periods = 0;
            // Listen while the energy looks like a frame on its way.
            while (we_are_sending == 0 && radio_is_on &&
                   earlier(now(), static_cast<rtimer_clock_t>(
                                      start + RAVLINMAC_LISTEN_TIME_AFTER_PACKET_DETECTED))) {
                if (NETSTACK_RADIO.channel_clear()) {
                    ++silence_periods;
                } else {
                    silence_periods = 0;
                }
                ++periods;
                if (NETSTACK_RADIO.receiving_packet()) {
                    silence_periods = 0;
                }
                if (silence_periods > RAVLINMAC_MAX_SILENCE_PERIODS) {
                    powercycle_turn_radio_off();
                    break;
                }
                if (periods > RAVLINMAC_MAX_NONACTIVITY_PERIODS &&
                    !(NETSTACK_RADIO.receiving_packet() || NETSTACK_RADIO.pending_packet())) {
                    powercycle_turn_radio_off();
                    break;
                }
                if (NETSTACK_RADIO.pending_packet()) {
                    // The radio's process delivers it; the radio stays on.
                    break;
                }
                schedule_powercycle(t, RAVLINMAC_LISTEN_POLL_PERIOD);
                PT_YIELD(&pt);
            }
            if (radio_is_on) {
                if (!(NETSTACK_RADIO.receiving_packet() || NETSTACK_RADIO.pending_packet()) ||
                    !earlier(now(), static_cast<rtimer_clock_t>(
                                        start + RAVLINMAC_LISTEN_TIME_AFTER_PACKET_DETECTED))) {
                    powercycle_turn_radio_off();
                }
            }
        }

        cycle_start = static_cast<rtimer_clock_t>(cycle_start + RAVLINMAC_CYCLE_TIME);

        // Sleep until the next cycle starts, so that a series begins every
        // cycle time and no pause between checks outlasts a strobe. A series
        // that overran its cycle (a long listen) is followed by the next one
        // at once, until the series are back in step with the cycle.
        if (earlier(now(), cycle_start)) {
            schedule_powercycle_fixed(t, cycle_start);
            PT_YIELD(&pt);
        }
    }

    PT_END(&pt);
}

void powercycle_wrapper(struct rtimer* t, void* ptr) { powercycle(t, ptr); }

// Sends the packet in the packet buffer by strobing it; a MAC_TX_ code.
int send_packet(bool is_receiver_awake)
{
    if ((ravlinmac_is_on == 0 && ravlinmac_keep_radio_on == 0) || packetbuf_totlen() == 0) {
        return MAC_TX_ERR_FATAL;
    }

    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &linkaddr_node_addr);
    const bool is_broadcast = packetbuf_holds_broadcast() != 0;

    if (packetbuf_attr(PACKETBUF_ATTR_IS_CREATED_AND_SECURED) == 0) {
        packetbuf_set_attr(PACKETBUF_ATTR_MAC_ACK, 1);
        if (NETSTACK_FRAMER.create() < 0) {
            return MAC_TX_ERR_FATAL;
        }
    }

    const unsigned short frame_len = packetbuf_totlen();
    if (NETSTACK_RADIO.prepare(packetbuf_hdrptr(), frame_len) != 0) {
        return MAC_TX_ERR_FATAL;
    }
    we_are_sending = 1;

    if (NETSTACK_RADIO.receiving_packet() || NETSTACK_RADIO.pending_packet()) {
        we_are_sending = 0;
        return MAC_TX_COLLISION;
    }

    off();
    // on() and off() must work for the send even when duty cycling was
    // switched off with the radio kept on.
    const uint8_t was_on = ravlinmac_is_on;
    ravlinmac_is_on = 1;

    if (!is_receiver_awake) {
        for (unsigned i = 0; i < RAVLINMAC_CCA_COUNT_MAX_TX; ++i) {
            rtimer_clock_t t = now();
            on();
            wait_until(t, RAVLINMAC_CCA_CHECK_TIME);
            if (NETSTACK_RADIO.channel_clear() == 0) {
                off();
                we_are_sending = 0;
                ravlinmac_is_on = was_on;
                return MAC_TX_COLLISION;
            }
            off();
            t = now();
            wait_until(t, RAVLINMAC_CCA_SLEEP_TIME);
        }
    }

    // A unicast strobe listens for the acknowledgement between copies; a
    // broadcast is strobed with the receiver off.
    if (!is_broadcast) {
        on();
    }

    const uint8_t seqno = static_cast<uint8_t>(packetbuf_attr(PACKETBUF_ATTR_MAC_SEQNO) & 0xFF);
    bool got_ack = false;
    bool collision = false;
    watchdog_periodic();
    const rtimer_clock_t t0 = now();

    while (earlier(now(), static_cast<rtimer_clock_t>(t0 + RAVLINMAC_STROBE_TIME))) {
        watchdog_periodic();
        if (!is_broadcast && is_receiver_awake &&
            !earlier(now(), static_cast<rtimer_clock_t>(t0 + RAVLINMAC_AWAKE_STROBE_TIME))) {
            break;
        }

        NETSTACK_RADIO.transmit(frame_len);
        wait_until(now(), RAVLINMAC_INTER_PACKET_INTERVAL);

        if (is_broadcast) {
            continue;
        }
        if (NETSTACK_RADIO.receiving_packet() || NETSTACK_RADIO.pending_packet() ||
            NETSTACK_RADIO.channel_clear() == 0) {
            wait_until(now(), RAVLINMAC_AFTER_ACK_DETECTED_WAIT_TIME);
            uint8_t ackbuf[RAVLINMAC_ACK_LEN];
            const int len = NETSTACK_RADIO.read(ackbuf, sizeof ackbuf);
            if (len == static_cast<int>(RAVLINMAC_ACK_LEN) && ackbuf[2] == seqno) {
                got_ack = true;
            } else {
                collision = true;
            }
            break;
        }
    }

    off();
    ravlinmac_is_on = was_on;
    we_are_sending = 0;

    if (collision) {
        return MAC_TX_COLLISION;
    }
    if (!is_broadcast) {
        return got_ack ? MAC_TX_OK : MAC_TX_NOACK;
    }
    return MAC_TX_OK;
}

void qsend_packet(mac_callback_t sent, void* ptr)
{
    const int ret = send_packet(false);
    if (ret != MAC_TX_DEFERRED) {
        mac_call_sent_callback(sent, ptr, ret, 1);
    }
}

void qsend_list(mac_callback_t sent, void* ptr, struct rdc_buf_list* buf_list)
{
    if (buf_list == nullptr) {
        return;
    }
    if (we_are_receiving_burst) {
        // Loaded so that the MAC recognises the packet by its sequence number.
        queuebuf_to_packetbuf(buf_list->buf);
        mac_call_sent_callback(sent, ptr, MAC_TX_COLLISION, 1);
        return;
    }

    // Frame every packet not yet framed; all but the last carry the pending bit.
    for (struct rdc_buf_list* curr = buf_list; curr != nullptr; curr = curr->next) {
        queuebuf_to_packetbuf(curr->buf);
        if (packetbuf_attr(PACKETBUF_ATTR_IS_CREATED_AND_SECURED) == 0) {
            if (curr->next != nullptr) {
                packetbuf_set_attr(PACKETBUF_ATTR_PENDING, 1);
            }
            packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &linkaddr_node_addr);
            packetbuf_set_attr(PACKETBUF_ATTR_MAC_ACK, 1);
            if (NETSTACK_FRAMER.create() < 0) {
                mac_call_sent_callback(sent, ptr, MAC_TX_ERR_FATAL, 1);
                return;
            }
            packetbuf_set_attr(PACKETBUF_ATTR_IS_CREATED_AND_SECURED, 1);
            queuebuf_update_from_packetbuf(curr->buf);
        }
    }

    // Send them; after an acknowledged frame with the pending bit the
    // receiver is awake and the next one goes with a short strobe.
    bool is_receiver_awake = false;
    struct rdc_buf_list* curr = buf_list;
    for (;;) {
        // The sent callback may free curr.
        struct rdc_buf_list* const next = curr->next;
        queuebuf_to_packetbuf(curr->buf);
        const bool pending = packetbuf_attr(PACKETBUF_ATTR_PENDING) != 0;
        const int ret = send_packet(is_receiver_awake);
        if (ret == MAC_TX_DEFERRED) {
            return;
        }
        mac_call_sent_callback(sent, ptr, ret, 1);
        if (ret != MAC_TX_OK || next == nullptr || !pending) {
            return;
        }
        is_receiver_awake = true;
        curr = next;
    }
}

void input_packet()
{
    uint8_t* const original_dataptr = static_cast<uint8_t*>(packetbuf_dataptr());
    const int original_datalen = packetbuf_datalen();

    if (!we_are_receiving_burst) {
        off();
    }

    if (original_datalen == static_cast<int>(RAVLINMAC_ACK_LEN) || original_datalen == 0) {
        return;
    }
    if (NETSTACK_FRAMER.parse() < 0 || packetbuf_datalen() == 0) {
        return;
    }
    if (!linkaddr_cmp(packetbuf_addr(PACKETBUF_ADDR_RECEIVER), &linkaddr_node_addr) &&
        !packetbuf_holds_broadcast()) {
        return;
    }

    we_are_receiving_burst = packetbuf_attr(PACKETBUF_ATTR_PENDING);
    if (we_are_receiving_burst) {
        on();
        ctimer_set(&ct, BURST_RECV_TIMEOUT, recv_burst_off, nullptr);
    } else {
        off();
        ctimer_stop(&ct);
    }

    const int duplicate = mac_sequence_is_duplicate();
    if (!duplicate) {
        mac_sequence_register_seqno();
    }

    // Acknowledge a data frame addressed to this node, repeated ones too.
    frame802154_t info;
    if (frame802154_parse(original_dataptr, original_datalen, &info) != 0 &&
        info.fcf.frame_type == FRAME802154_DATAFRAME && info.fcf.ack_required != 0 &&
        std::memcmp(info.dest_addr, linkaddr_node_addr.u8, LINKADDR_SIZE) == 0) {
        const uint8_t ackdata[RAVLINMAC_ACK_LEN] = {FRAME802154_ACKFRAME, 0, info.seq};
        we_are_sending = 1;
        NETSTACK_RADIO.send(ackdata, sizeof ackdata);
        we_are_sending = 0;
    }

    if (!duplicate) {
        NETSTACK_MAC.input();
    }
}

void init()
{
    radio_is_on = 0;
    PT_INIT(&pt);
    rtimer_set(&rt, static_cast<rtimer_clock_t>(now() + RAVLINMAC_FIRST_WAKEUP), 1,
               powercycle_wrapper, nullptr);
    ravlinmac_is_on = 1;
}

int turn_on()
{
    if (ravlinmac_is_on == 0) {
        ravlinmac_is_on = 1;
        ravlinmac_keep_radio_on = 0;
        rtimer_set(&rt, static_cast<rtimer_clock_t>(now() + RAVLINMAC_CYCLE_TIME), 1,
                   powercycle_wrapper, nullptr);
    }
    return 1;
}

int turn_off(int keep_radio_on)
{
    ravlinmac_is_on = 0;
    ravlinmac_keep_radio_on = keep_radio_on ? 1 : 0;
    if (keep_radio_on) {
        radio_is_on = 1;
        return NETSTACK_RADIO.on();
    }
    radio_is_on = 0;
    return NETSTACK_RADIO.off();
}

// The cycle time in whole clock ticks: 15.625 ms rounds down to one.
unsigned short duty_cycle()
{
    return static_cast<unsigned short>((CLOCK_TICKS_PER_SECOND * RAVLINMAC_CYCLE_TIME) /
                                       RTIMER_TICKS_PER_SECOND);
}

}  // namespace

const struct rdc_driver ravlinmac_driver = {
    .name = "RavlinMAC",
    .init = init,
    .send = qsend_packet,
    .send_list = qsend_list,
    .input = input_packet,
    .on = turn_on,
    .off = turn_off,
    .channel_check_interval = duty_cycle,
};

// A test image for the link layer in the simulator: a small network layer on
// top of null security, CSMA, RavlinMAC and the radio driver, driven by
// console commands, reporting every send outcome and every received frame.
//
// Commands (one per console line):
//   b LEN              broadcast a packet of LEN bytes
//   u ID LEN           unicast a packet of LEN bytes to node ID
//   n ID COUNT LEN     queue COUNT packets for node ID at once (a burst)
//   o                  stop duty cycling, radio off
//   a SEQ COUNT GAP    put COUNT acknowledgement frames carrying SEQ on the
//                      air straight from the radio, GAP real-time ticks apart
//                      (0: back to back); they jam the channel for the CCAs
//   l ID               link statistics of neighbour ID
// Output lines:
//   MAC;sent;DST;TAG;STATUS;NUM_TX   outcome of a packet (DST 0: broadcast)
//   MAC;recv;SRC;TAG;LEN             a packet passed up by the MAC
//   MAC;link;ID;ETX;RSSI;FRESHNESS   link statistics (ETX in 1/128), or MAC;link;ID;none
// Send outcomes and receptions feed the link statistics as the IPv6 layer's
// neighbour callbacks do.
// TAG is the packet's first payload byte, a per-node counter.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dev/serial-line.h"
#include "core/dev/watchdog.h"
#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip.h"
#include "core/net/link-stats.h"
#include "core/net/linkaddr.h"
#include "core/net/mac/frame802154.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/sys/autostart.h"
#include "core/sys/process.h"
#include "core/sys/rtimer.h"

namespace {

uint8_t next_tag = 1;

// Sent callbacks get the tag and destination packed into their context.
void* pack(uint16_t dst, uint8_t tag)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(dst) << 8 | tag);
}

linkaddr_t lladdr_of(uint16_t id)
{
    linkaddr_t a = linkaddr_node_addr;
    a.u8[6] = static_cast<uint8_t>(id >> 8);
    a.u8[7] = static_cast<uint8_t>(id);
    return a;
}

void packet_sent(void* ptr, int status, int num_tx)
{
    const auto v = reinterpret_cast<uintptr_t>(ptr);
    if ((v >> 8) != 0) {
        const linkaddr_t to = lladdr_of(static_cast<uint16_t>(v >> 8));
        link_stats_packet_sent(&to, status, num_tx);
    }
    printf("MAC;sent;%u;%u;%d;%d\n", static_cast<unsigned>(v >> 8),
           static_cast<unsigned>(v & 0xFF), status, num_tx);
}

uint16_t node_id(const linkaddr_t* a) { return static_cast<uint16_t>(a->u8[6] << 8 | a->u8[7]); }

void send_packet(uint16_t dst, unsigned len)
{
    if (len == 0 || len > 100) {
        printf("MAC;error;length\n");
        return;
    }
    packetbuf_clear();
    auto* data = static_cast<uint8_t*>(packetbuf_dataptr());
    const uint8_t tag = next_tag++;
    data[0] = tag;
    for (unsigned i = 1; i < len; ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    packetbuf_set_datalen(static_cast<uint16_t>(len));
    if (dst != 0) {
        const linkaddr_t to = lladdr_of(dst);
        packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, &to);
    }
    NETSTACK_LLSEC.send(packet_sent, pack(dst, tag));
}

void command(const char* line)
{
    char* end = nullptr;
    switch (line[0]) {
    case 'b':
        send_packet(0, static_cast<unsigned>(strtoul(line + 1, &end, 10)));
        break;
    case 'u': {
        const auto dst = static_cast<uint16_t>(strtoul(line + 1, &end, 10));
        send_packet(dst, static_cast<unsigned>(strtoul(end, &end, 10)));
        break;
    }
    case 'n': {
        const auto dst = static_cast<uint16_t>(strtoul(line + 1, &end, 10));
        const auto count = static_cast<unsigned>(strtoul(end, &end, 10));
        const auto len = static_cast<unsigned>(strtoul(end, &end, 10));
        for (unsigned i = 0; i < count; ++i) {
            send_packet(dst, len);
        }
        break;
    }
    case 'o':
        NETSTACK_MAC.off(0);
        printf("MAC;off\n");
        break;
    case 'a': {
        const auto seq = static_cast<uint8_t>(strtoul(line + 1, &end, 10));
        const auto count = static_cast<unsigned>(strtoul(end, &end, 10));
        const auto gap = static_cast<rtimer_clock_t>(strtoul(end, &end, 10));
        const uint8_t ack[3] = {FRAME802154_ACKFRAME, 0, seq};
        for (unsigned i = 0; i < count; ++i) {
            const rtimer_clock_t start = RTIMER_NOW();
            NETSTACK_RADIO.send(ack, sizeof ack);
            while (RTIMER_CLOCK_LT(RTIMER_NOW(), static_cast<rtimer_clock_t>(start + gap))) {
            }
            watchdog_periodic();
        }
        printf("MAC;acks;%u\n", count);
        break;
    }
    case 'l': {
        const auto id = static_cast<uint16_t>(strtoul(line + 1, &end, 10));
        const linkaddr_t a = lladdr_of(id);
        const struct link_stats* st = link_stats_from_lladdr(&a);
        if (st == nullptr) {
            printf("MAC;link;%u;none\n", id);
        } else {
            printf("MAC;link;%u;%u;%d;%u\n", id, st->etx, st->rssi, st->freshness);
        }
        break;
    }
    default:
        printf("MAC;error;command\n");
        break;
    }
}

void net_init() { link_stats_init(); }

void net_input()
{
    link_stats_input_callback(packetbuf_addr(PACKETBUF_ADDR_SENDER));
    const auto* data = static_cast<const uint8_t*>(packetbuf_dataptr());
    const unsigned len = packetbuf_datalen();
    printf("MAC;recv;%u;%u;%u\n", node_id(packetbuf_addr(PACKETBUF_ADDR_SENDER)),
           len > 0 ? unsigned{data[0]} : 0u, len);
}

}  // namespace

// The network layer of this image.
const struct network_driver vexalowpan_driver = {
    .name = "mac-test",
    .init = net_init,
    .input = net_input,
};

// Start-up hands the node address to the IPv6 layer and starts its process;
// this image has no IPv6 layer, so both are stand-ins that keep it (and
// routing traffic) out.
qip_lladdr_t qip_lladdr;
PROCESS(tcpip_process, "TCP/IP stack");
PROCESS_THREAD(tcpip_process, ev, data)
{
    PROCESS_BEGIN();
    PROCESS_END();
}

PROCESS(mac_test_process, "MAC test");
AUTOSTART_PROCESSES(&mac_test_process);

PROCESS_THREAD(mac_test_process, ev, data)
{
    PROCESS_BEGIN();

    NETSTACK_RADIO.set_value(RADIO_PARAM_CHANNEL, 16);
    printf("MAC;ready;%u\n", node_id(&linkaddr_node_addr));

    for (;;) {
        PROCESS_WAIT_EVENT_UNTIL(ev == serial_line_event_message && data != nullptr);
        command(static_cast<const char*>(data));
    }

    PROCESS_END();
}

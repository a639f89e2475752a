// Received 6LoWPAN frames in any order and any shape, with the reassembly
// state kept from one input to the next; now and then a datagram is sent
// and its frames received back, which must rebuild it exactly.
//
// An input is a sequence of records, each starting with a control byte:
//   high nibble: clock ticks to advance, times 8;
//   low nibble 0x0f: send a datagram: 2 length bytes, then its bytes;
//   otherwise: bits 0-1 choose the sender, bit 2 the receiver (unicast or
//   broadcast); then 1 length byte and the frame's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/net/ipv6/qip.h"
#include "core/net/ipv6/sixlowpan.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/sys/clock.h"
#include "tests/core/net/sixlowpan/sixlowpan_doubles.h"

namespace {

using lowpan_doubles::doubles;

const linkaddr_t OWN = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x01}};
const linkaddr_t PEER = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x02}};
// Senders of fuzzed frames; the node's own address is kept for the round trip.
const linkaddr_t SENDERS[4] = {
    {{0x02, 0, 0, 0, 0, 0, 0x00, 0x02}},
    {{0x02, 0, 0, 0, 0, 0, 0x00, 0x03}},
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

void receive(const uint8_t *frame, std::size_t len, const linkaddr_t &sender,
             const linkaddr_t &receiver) {
    packetbuf_clear();
    packetbuf_copyfrom(frame, static_cast<uint16_t>(len));
    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &sender);
    packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, &receiver);
    NETSTACK_NETWORK.input();
}

void check_delivered() {
    for (const auto &p : doubles().delivered) {
        if (p.size() < QIP_IPH_LEN || p.size() > QIP_BUFSIZE) {
            std::abort();
        }
    }
    doubles().delivered.clear();
}

// Sends `len` bytes as an IPv6 datagram, made consistent the way the
// receiver rebuilds it, then receives its frames back.
void round_trip(const uint8_t *data, std::size_t avail, uint16_t len, bool broadcast) {
    std::vector<uint8_t> packet(len, 0);
    std::memcpy(packet.data(), data, avail < len ? avail : len);
    packet[0] = static_cast<uint8_t>(0x60 | (packet[0] & 0x0f));
    qip_write16(&packet[4], static_cast<uint16_t>(len - QIP_IPH_LEN));
    if (packet[6] == QIP_PROTO_UDP && len >= QIP_IPUDPH_LEN) {
        qip_write16(&packet[44], static_cast<uint16_t>(len - QIP_IPH_LEN));
    }
    std::memcpy(qip_aligned_buf.u8, packet.data(), len);
    qip_len = len;

    // Every datagram in reassembly has expired: the first fragment takes
    // an entry for certain.
    lowpan_doubles::advance_now(VEXALOWPAN_REASS_MAXAGE);
    doubles().sent.clear();
    qip_lladdr_t dest;
    std::memcpy(dest.addr, PEER.u8, sizeof dest.addr);
    const uint8_t sent = doubles().outputfunc(broadcast ? nullptr : &dest);
    const auto frames = doubles().sent;
    doubles().sent.clear();
    if (sent == 0) {
        return;
    }
    for (const auto &f : frames) {
        if (f.bytes.size() > PACKETBUF_SIZE) {
            std::abort();
        }
        receive(f.bytes.data(), f.bytes.size(), OWN, f.receiver);
    }
    // The fragment buffers hold at most this many later fragments; a
    // datagram needing more is never completed.
    const bool fits = frames.size() <= 1 + VEXALOWPAN_FRAG_BUFS;
    if (fits ? doubles().delivered.size() != 1 || doubles().delivered[0] != packet
             : !doubles().delivered.empty()) {
        std::abort();
    }
    doubles().delivered.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const bool started = [] {
        lowpan_doubles::reset();
        std::memcpy(qip_lladdr.addr, OWN.u8, sizeof qip_lladdr.addr);
        NETSTACK_NETWORK.init();
        return true;
    }();
    (void)started;

    std::size_t pos = 0;
    while (pos < size) {
        const uint8_t ctrl = data[pos++];
        lowpan_doubles::advance_now(static_cast<clock_time_t>(ctrl >> 4) * 8);
        if ((ctrl & 0x0f) == 0x0f) {
            if (size - pos < 2) {
                break;
            }
            const uint16_t len =
                static_cast<uint16_t>(QIP_IPH_LEN + qip_read16(data + pos) % (QIP_LINK_MTU - QIP_IPH_LEN + 1));
            pos += 2;
            const std::size_t avail = size - pos < len ? size - pos : len;
            round_trip(data + pos, avail, len, (ctrl & 0x10) != 0);
            pos += avail;
            continue;
        }
        if (pos >= size) {
            break;
        }
        std::size_t len = data[pos++];
        if (len > size - pos) {
            len = size - pos;
        }
        receive(data + pos, len, SENDERS[ctrl & 0x03], (ctrl & 0x04) != 0 ? linkaddr_null : OWN);
        pos += len;
        check_delivered();
    }
    return 0;
}

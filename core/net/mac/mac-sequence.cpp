#include "core/net/mac/mac-sequence.h"

#include "core/net/packetbuf.h"
#include "core/sys/clock.h"

namespace {

// How long a remembered sequence number counts.
constexpr clock_time_t SEQNO_LIFETIME = 20 * CLOCK_SECOND;

struct seqno {
    linkaddr_t sender;
    clock_time_t timestamp;
    uint8_t seqno;
};

// Entry 0 is the most recent; at most one entry per sender.
struct seqno received_seqnos[MAX_SEQNOS];

int find_sender(const linkaddr_t *sender)
{
    for (unsigned i = 0; i < MAX_SEQNOS; i++) {
        if (linkaddr_cmp(&received_seqnos[i].sender, sender)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace

int mac_sequence_is_duplicate()
{
    const clock_time_t now = clock_time();
    const int i = find_sender(packetbuf_addr(PACKETBUF_ADDR_SENDER));
    if (i < 0) {
        return 0;
    }
    // Compared as numbers: a suppressed sequence number (0xFFFF) never matches.
    return received_seqnos[i].seqno == packetbuf_attr(PACKETBUF_ATTR_MAC_SEQNO) &&
                   static_cast<clock_time_t>(now - received_seqnos[i].timestamp) <= SEQNO_LIFETIME
               ? 1
               : 0;
}

void mac_sequence_register_seqno()
{
    const linkaddr_t *sender = packetbuf_addr(PACKETBUF_ADDR_SENDER);
    int m = find_sender(sender);
    if (m < 0) {
        m = MAX_SEQNOS - 1;  // the oldest entry drops out
    }
    for (int j = m; j > 0; j--) {
        received_seqnos[j] = received_seqnos[j - 1];
    }
    linkaddr_copy(&received_seqnos[0].sender, sender);
    received_seqnos[0].timestamp = clock_time();
    received_seqnos[0].seqno = static_cast<uint8_t>(packetbuf_attr(PACKETBUF_ATTR_MAC_SEQNO) & 0xFF);
}

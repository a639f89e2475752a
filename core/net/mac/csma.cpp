/*
 * Queues outgoing packets by receiver and sends each queue from a back-off timer. send_packet
 * copies the packet buffer into a queue; when the timer expires, transmit_packet_list hands the
 * queue to the duty-cycling layer, which reports back through packet_sent. That function retries
 * or finishes the packet, and finishing it schedules the next one. A neighbour entry lives only as
 * long as it has packets pending, so a report can arrive for an entry that is already gone.
 */
#include "core/net/mac/csma.h"

#include "core/lib/list.h"
#include "core/lib/memb.h"
#include "core/lib/random.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/net/queuebuf.h"
#include "core/sys/ctimer.h"

#include <cstring>

namespace {

struct qbuf_metadata {
    mac_callback_t sent;
    void *cptr;
    uint8_t max_transmissions;
};

// The packets pending for one receiver (linkaddr_null for broadcast).
struct neighbor_queue {
    // Has to stay the first member, because the list functions link elements through it.
    struct neighbor_queue *next;
    linkaddr_t addr;
    struct ctimer transmit_timer;
    uint8_t transmissions;  // counted for the packet at the head
    uint8_t collisions;     // since the last counted transmission
    LIST_STRUCT(queued_packet_list);
};

MEMB(neighbor_memb, struct neighbor_queue, CSMA_MAX_NEIGHBOR_QUEUES);
MEMB(packet_memb, struct rdc_buf_list, CSMA_MAX_PACKETS);
MEMB(metadata_memb, struct qbuf_metadata, CSMA_MAX_PACKETS);
LIST(neighbor_list);

uint16_t seqno;
bool seqno_initialized;

void packet_sent(void *ptr, int status, int num_transmissions);

struct neighbor_queue *neighbor_queue_from_addr(const linkaddr_t *addr)
{
    for (auto *n = static_cast<struct neighbor_queue *>(list_head(neighbor_list)); n != nullptr;
         n = n->next) {
        if (linkaddr_cmp(&n->addr, addr)) {
            return n;
        }
    }
    return nullptr;
}

// Compares pointers only and does not dereference n, which may have been freed by an earlier
// report.
bool is_active(const struct neighbor_queue *n)
{
    for (auto *m = static_cast<struct neighbor_queue *>(list_head(neighbor_list)); m != nullptr;
         m = m->next) {
        if (m == n) {
            return true;
        }
    }
    return false;
}

clock_time_t backoff_unit()
{
    const unsigned short interval =
        NETSTACK_RDC.channel_check_interval != nullptr ? NETSTACK_RDC.channel_check_interval() : 0;
    // Never 0, so collisions still widen the back-off window when the layer below has no check
    // interval.
    return interval == 0 ? 1 : interval;
}

void transmit_packet_list(void *ptr)
{
    auto *n = static_cast<struct neighbor_queue *>(ptr);
    auto *q = static_cast<struct rdc_buf_list *>(list_head(n->queued_packet_list));
    if (q != nullptr) {
        NETSTACK_RDC.send_list(packet_sent, n, q);
    }
}

void schedule_transmission(struct neighbor_queue *n)
{
    const unsigned exponent =
        n->collisions < CSMA_MAX_BACKOFF_EXPONENT ? n->collisions : CSMA_MAX_BACKOFF_EXPONENT;
    // No collisions give window 0 and an immediate attempt, and the test below avoids a remainder
    // by zero. Three collisions give (8 - 1) = 7 units, so with a unit of 1 the delay is 0 to 6
    // ticks. From four collisions on the window stays at 15 units.
    const clock_time_t window = ((clock_time_t{1} << exponent) - 1) * backoff_unit();
    const clock_time_t delay = window != 0 ? random_rand() % window : 0;
    ctimer_set(&n->transmit_timer, delay, transmit_packet_list, n);
}

// Gives back all three pieces that send_packet took for the packet, after unlinking q while it is
// still valid.
void free_packet(struct neighbor_queue *n, struct rdc_buf_list *q)
{
    list_remove(n->queued_packet_list, q);
    queuebuf_free(q->buf);
    memb_free(&metadata_memb, q->ptr);
    memb_free(&packet_memb, q);
}

void free_neighbor(struct neighbor_queue *n)
{
    // The timer holds n as its argument, so it must not fire once the entry is back in the pool.
    ctimer_stop(&n->transmit_timer);
    list_remove(neighbor_list, n);
    memb_free(&neighbor_memb, n);
}

void tx_done(int status, struct rdc_buf_list *q, struct neighbor_queue *n)
{
    auto *metadata = static_cast<struct qbuf_metadata *>(q->ptr);
    // Copied out first, because the metadata and possibly n are released before the callback runs.
    const mac_callback_t sent = metadata->sent;
    void *const cptr = metadata->cptr;
    const int num_tx = n->transmissions;

    free_packet(n, q);
    if (list_head(n->queued_packet_list) != nullptr) {
        // The counters describe the head packet only, so its successor starts from zero.
        n->transmissions = 0;
        n->collisions = 0;
        schedule_transmission(n);
    } else {
        free_neighbor(n);
    }
    // Comes last so that a packet sent from within the callback finds the slots already released
    // and the queue in order.
    mac_call_sent_callback(sent, cptr, status, num_tx);
}

void retry(struct rdc_buf_list *q, struct neighbor_queue *n)
{
    schedule_transmission(n);
    // The next attempt starts from what the duty-cycling layer set (for
    // instance that the frame is already built).
    queuebuf_update_attr_from_packetbuf(q->buf);
}

void packet_sent(void *ptr, int status, int num_transmissions)
{
    auto *n = static_cast<struct neighbor_queue *>(ptr);
    if (n == nullptr || !is_active(n)) {
        return;  // the receiver's packets are all finished already
    }
    // The report does not name its packet. The sequence number in the packet buffer selects it, so
    // the layer below must report with that packet's attributes still loaded.
    const packetbuf_attr_t seq = packetbuf_attr(PACKETBUF_ATTR_MAC_SEQNO);
    struct rdc_buf_list *q = static_cast<struct rdc_buf_list *>(list_head(n->queued_packet_list));
    while (q != nullptr && queuebuf_attr(q->buf, PACKETBUF_ATTR_MAC_SEQNO) != seq) {
        q = q->next;
    }
    if (q == nullptr || q->ptr == nullptr) {
        return;
    }
    const auto *metadata = static_cast<const struct qbuf_metadata *>(q->ptr);
    const int ntx = num_transmissions > 0 ? num_transmissions : 0;

    switch (status) {
    case MAC_TX_OK:
        n->transmissions = static_cast<uint8_t>(n->transmissions + ntx);
        n->collisions = 0;
        tx_done(MAC_TX_OK, q, n);
        break;
    case MAC_TX_NOACK:
        // Clearing the collisions makes the back-off window 0, so the retry is scheduled without
        // delay. With a limit of 8 and one transmission per report, the eighth missing
        // acknowledgement ends the packet.
        n->collisions = 0;
        n->transmissions = static_cast<uint8_t>(n->transmissions + ntx);
        if (n->transmissions >= metadata->max_transmissions) {
            tx_done(MAC_TX_NOACK, q, n);
        } else {
            retry(q, n);
        }
        break;
    case MAC_TX_COLLISION:
        n->collisions = static_cast<uint8_t>(n->collisions + ntx);
        // With one collision per report, the sixth in a row adds one transmission and restarts the
        // back-off. At a limit of 8 that allows 48 straight collisions before the packet is given
        // up.
        if (n->collisions > CSMA_COLLISIONS_PER_TRANSMISSION) {
            n->collisions = 0;
            n->transmissions++;
        }
        if (n->transmissions >= metadata->max_transmissions) {
            tx_done(MAC_TX_COLLISION, q, n);
        } else {
            retry(q, n);
        }
        break;
    case MAC_TX_DEFERRED:
        // Nothing is decided yet: the packet and its counters stay as they are for a later report.
        break;
    default:
        // Any other status, such as an error, ends the packet without a retry.
        tx_done(status, q, n);
        break;
    }
}

void init()
{
    memb_init(&neighbor_memb);
    memb_init(&packet_memb);
    memb_init(&metadata_memb);
    list_init(neighbor_list);
}

void send_packet(mac_callback_t sent, void *ptr)
{
    if (!seqno_initialized) {
        seqno_initialized = true;
        seqno = random_rand();
    }
    // Tested for every packet and not just at the random start, since the counter wraps from 65535
    // to 0.
    if (seqno == 0) {
        seqno = 1;  // 0 would mean "no sequence number" to the framer
    }
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_SEQNO, seqno++);

    const linkaddr_t *receiver = packetbuf_addr(PACKETBUF_ADDR_RECEIVER);
    struct neighbor_queue *n = neighbor_queue_from_addr(receiver);
    if (n == nullptr) {
        n = static_cast<struct neighbor_queue *>(memb_alloc(&neighbor_memb));
        if (n == nullptr) {
            // A refused packet gets its callback before send_packet returns, so callers must be
            // ready for that.
            mac_call_sent_callback(sent, ptr, MAC_TX_ERR, 1);
            return;
        }
        // Slots are reused, so the counters of an earlier receiver must not carry over.
        std::memset(n, 0, sizeof(*n));
        linkaddr_copy(&n->addr, receiver);
        LIST_STRUCT_INIT(n, queued_packet_list);
        list_add(neighbor_list, n);
    }

    if (list_length(n->queued_packet_list) >= static_cast<int>(CSMA_MAX_PACKET_PER_NEIGHBOR)) {
        mac_call_sent_callback(sent, ptr, MAC_TX_ERR, 1);
        return;
    }

    auto *q = static_cast<struct rdc_buf_list *>(memb_alloc(&packet_memb));
    auto *metadata = static_cast<struct qbuf_metadata *>(memb_alloc(&metadata_memb));
    // The packet is queued only if all three allocations succeed. Otherwise the ones obtained are
    // returned, and so is a neighbour entry with an empty queue, which no later report would
    // remove.
    struct queuebuf *buf = (q != nullptr && metadata != nullptr) ? queuebuf_new_from_packetbuf() : nullptr;
    if (buf == nullptr) {
        if (q != nullptr) {
            memb_free(&packet_memb, q);
        }
        if (metadata != nullptr) {
            memb_free(&metadata_memb, metadata);
        }
        if (list_head(n->queued_packet_list) == nullptr) {
            free_neighbor(n);
        }
        mac_call_sent_callback(sent, ptr, MAC_TX_ERR, 1);
        return;
    }

    metadata->sent = sent;
    metadata->cptr = ptr;
    const auto max_tx = static_cast<uint8_t>(packetbuf_attr(PACKETBUF_ATTR_MAX_MAC_TRANSMISSIONS) & 0xFF);
    // An attribute of 0 selects the default of 8; 3 stays 3.
    metadata->max_transmissions = max_tx != 0 ? max_tx : CSMA_MAX_MAC_TRANSMISSIONS;
    q->buf = buf;
    q->ptr = metadata;
    list_add(n->queued_packet_list, q);
    // Only a packet that found the queue empty arms the timer. Behind another packet it waits for
    // tx_done, and arming here would disturb the back-off already running for the head.
    if (list_head(n->queued_packet_list) == q) {
        schedule_transmission(n);
    }
}

void input_packet()
{
    NETSTACK_LLSEC.input();
}

int on()
{
    return NETSTACK_RDC.on();
}

int off(int keep_radio_on)
{
    return NETSTACK_RDC.off(keep_radio_on);
}

unsigned short channel_check_interval()
{
    return NETSTACK_RDC.channel_check_interval != nullptr ? NETSTACK_RDC.channel_check_interval() : 0;
}

} // namespace

const struct mac_driver csma_driver = {
    .name = "CSMA",
    .init = init,
    .send = send_packet,
    .input = input_packet,
    .on = on,
    .off = off,
    .channel_check_interval = channel_check_interval,
};

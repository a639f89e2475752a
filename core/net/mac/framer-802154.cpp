/*
 * Translates between packet buffer attributes and 802.15.4 headers in both directions. When
 * sending, build turns the attributes into a frame record, which hdr_length only measures and
 * create writes in front of the payload. When receiving, parse strips the header and stores its
 * fields as attributes for the layers above. The sequence counter and its seeded flag are the only
 * state kept between calls.
 */
#include "core/net/mac/framer-802154.h"

#include "core/lib/random.h"
#include "core/net/mac/frame802154.h"
#include "core/net/packetbuf.h"

#include <cstring>

namespace {

constexpr uint16_t mac_pan_id = IEEE802154_PANID;

uint8_t mac_dsn;       // the framer's own sequence counter
bool initialized;      // mac_dsn has been seeded

// Fills the record for the packet now in the buffer; with number_it, also
// picks the sequence number (and seeds the counter on first use).
bool build(frame802154_t *p, bool number_it)
{
    if (mac_pan_id == 0xFFFF) {
        return false;
    }
    *p = {};
    if (number_it && !initialized) {
        initialized = true;
        mac_dsn = static_cast<uint8_t>(random_rand() & 0xFF);
    }
    p->fcf.frame_type = static_cast<uint8_t>(packetbuf_attr(PACKETBUF_ATTR_FRAME_TYPE) & 0x07);
    p->fcf.frame_pending = packetbuf_attr(PACKETBUF_ATTR_PENDING) ? 1 : 0;
    const bool broadcast = packetbuf_holds_broadcast() != 0;
    // A broadcast never requests an acknowledgement, even though RavlinMAC sets the attribute for
    // every frame it has framed.
    p->fcf.ack_required = (!broadcast && packetbuf_attr(PACKETBUF_ATTR_MAC_ACK)) ? 1 : 0;
    p->fcf.sequence_number_suppression = 0;
    p->fcf.panid_compression = 0;
    p->fcf.frame_version = FRAME802154_IEEE802154_2006;

    if (number_it) {
        const packetbuf_attr_t seqno = packetbuf_attr(PACKETBUF_ATTR_MAC_SEQNO);
        // A number already in the attribute is reused, so a packet framed again keeps its number
        // and receivers can recognise the repeat.
        if (seqno != 0) {
            p->seq = static_cast<uint8_t>(seqno & 0xFF);
        } else {
            // Zero in the attribute means no number yet, so the counter skips it: after 255 it
            // wraps to 0 and the next frame gets 1.
            if (mac_dsn == 0) {
                mac_dsn = 1;
            }
            p->seq = mac_dsn++;
            packetbuf_set_attr(PACKETBUF_ATTR_MAC_SEQNO, p->seq);
        }
    }

    p->fcf.src_addr_mode = FRAME802154_LONGADDRMODE;
    p->dest_pid = mac_pan_id;
    p->src_pid = mac_pan_id;
    if (broadcast) {
        p->fcf.dest_addr_mode = FRAME802154_SHORTADDRMODE;
        p->dest_addr[0] = 0xFF;
        p->dest_addr[1] = 0xFF;
    } else {
        p->fcf.dest_addr_mode = FRAME802154_LONGADDRMODE;
        std::memcpy(p->dest_addr, packetbuf_addr(PACKETBUF_ADDR_RECEIVER)->u8, LINKADDR_SIZE);
    }
    std::memcpy(p->src_addr, packetbuf_addr(PACKETBUF_ADDR_SENDER)->u8, LINKADDR_SIZE);
    p->payload = static_cast<uint8_t *>(packetbuf_dataptr());
    p->payload_len = packetbuf_datalen();
    return true;
}

int hdr_length()
{
    // Passing false leaves the counter and the attribute untouched, so asking for the length uses
    // up no sequence number.
    frame802154_t frame;
    if (!build(&frame, false)) {
        return -1;
    }
    return frame802154_hdrlen(&frame);
}

int create()
{
    frame802154_t frame;
    if (!build(&frame, true)) {
        return -1;
    }
    const int len = frame802154_hdrlen(&frame);
    if (!packetbuf_hdralloc(len)) {
        return -1;
    }
    frame802154_create(&frame, static_cast<uint8_t *>(packetbuf_hdrptr()));
    return len;
}

int parse()
{
    frame802154_t frame;
    const int len = frame802154_parse(static_cast<uint8_t *>(packetbuf_dataptr()),
                                      packetbuf_datalen(), &frame);
    // The header is gone from here on, even if the PAN check below rejects the frame; a caller
    // needing the raw bytes must save the pointer and length first.
    if (len <= 0 || !packetbuf_hdrreduce(len)) {
        return -1;
    }
    packetbuf_set_attr(PACKETBUF_ATTR_FRAME_TYPE, frame.fcf.frame_type);

    if (frame.fcf.dest_addr_mode != FRAME802154_NOADDR) {
        if (frame.dest_pid != mac_pan_id && frame.dest_pid != FRAME802154_BROADCASTPANDID) {
            return -1;
        }
        // For a broadcast the receiver attribute is left as it was.
        if (!frame802154_is_broadcast_addr(frame.fcf.dest_addr_mode, frame.dest_addr)) {
            linkaddr_t receiver;
            std::memcpy(receiver.u8, frame.dest_addr, LINKADDR_SIZE);
            packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, &receiver);
        }
    }
    linkaddr_t sender;
    std::memcpy(sender.u8, frame.src_addr, LINKADDR_SIZE);
    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &sender);
    packetbuf_set_attr(PACKETBUF_ATTR_PENDING, frame.fcf.frame_pending);
    // 0xFFFF lies outside the 0 to 255 of real numbers, so a suppressed one stays distinguishable.
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_SEQNO,
                       frame.fcf.sequence_number_suppression ? 0xFFFF : frame.seq);
    return len;
}

} // namespace

const struct framer framer_802154 = {
    .length = hdr_length,
    .create = create,
    .parse = parse,
};

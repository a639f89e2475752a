/*
 * Builds and parses 802.15.4 MAC headers. Both directions rely on frame802154_has_panid to decide
 * which PAN IDs are in the header, so a change there alters what is sent and what is understood
 * alike. For output, field_len turns that decision into field widths shared by frame802154_hdrlen
 * and frame802154_create, which keeps the predicted length equal to the bytes written. Parsing
 * walks the fields in the same order and gives up with 0 at the first one that does not fit.
 */
#include "core/net/mac/frame802154.h"

#include <cstring>

namespace {

// Frame control byte 0 and byte 1 bit positions.
constexpr uint8_t FCF0_TYPE_MASK = 0x07;
constexpr unsigned FCF0_SECURITY = 3;
constexpr unsigned FCF0_PENDING = 4;
constexpr unsigned FCF0_ACK_REQUEST = 5;
constexpr unsigned FCF0_PANID_COMPRESSION = 6;
constexpr unsigned FCF1_SEQNO_SUPPRESSION = 0;
constexpr unsigned FCF1_IE_LIST = 1;
constexpr unsigned FCF1_DEST_MODE = 2;
constexpr unsigned FCF1_VERSION = 4;
constexpr unsigned FCF1_SRC_MODE = 6;

constexpr uint16_t mac_pan_id = IEEE802154_PANID;

// Modes other than short and long take no bytes, and the address loops then do nothing.
uint8_t addr_len(uint8_t mode)
{
    switch (mode) {
    case FRAME802154_SHORTADDRMODE:
        return 2;
    case FRAME802154_LONGADDRMODE:
        return 8;
    default:
        return 0;
    }
}

// Changes p as well as flen: below version 2 the caller's panid_compression is overwritten, and
// this must happen before frame802154_has_panid reads it. Asking only for the header length has
// the same effect.
void field_len(frame802154_t *p, field_length_t *flen)
{
    // Versions 0 and 1 elide the source PAN exactly when both PANs are equal.
    if (p->fcf.frame_version < FRAME802154_IEEE802154_2015) {
        p->fcf.panid_compression =
            (p->fcf.dest_addr_mode != FRAME802154_NOADDR &&
             p->fcf.src_addr_mode != FRAME802154_NOADDR && p->src_pid == p->dest_pid) ? 1 : 0;
    }
    int has_src_pid = 0;
    int has_dest_pid = 0;
    frame802154_has_panid(&p->fcf, &has_src_pid, &has_dest_pid);

    *flen = {};
    flen->seqno_len = p->fcf.sequence_number_suppression ? 0 : 1;
    flen->dest_pid_len = has_dest_pid ? 2 : 0;
    flen->src_pid_len = has_src_pid ? 2 : 0;
    flen->dest_addr_len = addr_len(p->fcf.dest_addr_mode);
    flen->src_addr_len = addr_len(p->fcf.src_addr_mode);
}

// On air an address goes least significant octet first; the record keeps it
// most significant first.
void write_addr(uint8_t *out, const uint8_t *addr, uint8_t len)
{
    for (uint8_t i = 0; i < len; i++) {
        out[i] = addr[len - 1 - i];
    }
}

void read_addr(uint8_t *addr, const uint8_t *in, uint8_t len)
{
    // Clears all eight bytes so that a short address has a defined tail: 34 12 on air becomes 12
    // 34 followed by six zeros.
    std::memset(addr, 0, 8);
    for (uint8_t i = 0; i < len; i++) {
        addr[i] = in[len - 1 - i];
    }
}

} // namespace

uint16_t frame802154_get_pan_id()
{
    return mac_pan_id;
}

// Either output pointer may be null, and a null fcf yields 0 for both.
void frame802154_has_panid(frame802154_fcf_t *fcf, int *has_src_pan_id, int *has_dest_pan_id)
{
    int src = 0;
    int dest = 0;
    if (fcf != nullptr) {
        const bool dest_addr = fcf->dest_addr_mode != FRAME802154_NOADDR;
        const bool src_addr = fcf->src_addr_mode != FRAME802154_NOADDR;
        const bool comp = fcf->panid_compression != 0;
        if (fcf->frame_version == FRAME802154_IEEE802154_2015) {
            // The PAN ID Compression table of version-2 frames.
            if (!dest_addr && !src_addr) {
                // Without addresses the bit works the other way round: set means that a
                // destination PAN ID is present.
                dest = comp;
            } else if (!dest_addr) {
                src = !comp;
            } else if (!src_addr) {
                dest = !comp;
            } else if (fcf->dest_addr_mode == FRAME802154_LONGADDRMODE &&
                       fcf->src_addr_mode == FRAME802154_LONGADDRMODE) {
                // Two long addresses never come with a source PAN ID; with the bit set there is no
                // PAN ID at all.
                dest = !comp;
            } else {
                // With a short address on either side the destination PAN ID is always present,
                // and the bit drops only the source's.
                dest = 1;
                src = !comp;
            }
        } else if (fcf->frame_type != FRAME802154_ACKFRAME) {
            // In the older versions a PAN ID accompanies its address, and the bit drops the
            // source's. Acknowledgements carry neither.
            dest = dest_addr;
            src = src_addr && !comp;
        }
    }
    if (has_src_pan_id != nullptr) {
        *has_src_pan_id = src;
    }
    if (has_dest_pan_id != nullptr) {
        *has_dest_pan_id = dest;
    }
}

int frame802154_is_broadcast_addr(uint8_t mode, uint8_t *addr)
{
    // Any mode but short reads eight bytes, so addr must have that many even when the mode says
    // there is no address.
    const int len = mode == FRAME802154_SHORTADDRMODE ? 2 : 8;
    for (int i = 0; i < len; i++) {
        if (addr[i] != 0xFF) {
            return 0;
        }
    }
    return 1;
}

int frame802154_hdrlen(frame802154_t *p)
{
    field_length_t flen;
    field_len(p, &flen);
    // A version 1 data frame with a sequence number and two long addresses in one PAN takes 2 + 1
    // + 2 + 8 + 0 + 8 = 21 bytes.
    return 2 + flen.seqno_len + flen.dest_pid_len + flen.dest_addr_len + flen.src_pid_len +
           flen.src_addr_len + flen.aux_sec_len;
}

void frame802154_create_fcf(frame802154_fcf_t *fcf, uint8_t *buf)
{
    // The masks keep an oversized value from spilling into its neighbours. Frame type 1 with
    // acknowledgement request and PAN compression gives 1 + 32 + 64 = 0x61; in the second byte,
    // both address modes 3 and version 1 give 12 + 16 + 192 = 0xDC.
    buf[0] = static_cast<uint8_t>((fcf->frame_type & FCF0_TYPE_MASK) |
                                  ((fcf->security_enabled & 1) << FCF0_SECURITY) |
                                  ((fcf->frame_pending & 1) << FCF0_PENDING) |
                                  ((fcf->ack_required & 1) << FCF0_ACK_REQUEST) |
                                  ((fcf->panid_compression & 1) << FCF0_PANID_COMPRESSION));
    buf[1] = static_cast<uint8_t>(((fcf->sequence_number_suppression & 1) << FCF1_SEQNO_SUPPRESSION) |
                                  ((fcf->ie_list_present & 1) << FCF1_IE_LIST) |
                                  ((fcf->dest_addr_mode & 3) << FCF1_DEST_MODE) |
                                  ((fcf->frame_version & 3) << FCF1_VERSION) |
                                  ((fcf->src_addr_mode & 3) << FCF1_SRC_MODE));
}

// Returns the number of bytes written. buf must have room for frame802154_hdrlen(p) bytes, because
// no size is passed in.
int frame802154_create(frame802154_t *p, uint8_t *buf)
{
    field_length_t flen;
    // Must precede the frame control bytes, since it may still change the compression bit they
    // contain.
    field_len(p, &flen);

    frame802154_create_fcf(&p->fcf, buf);
    int pos = 2;
    if (flen.seqno_len == 1) {
        buf[pos++] = p->seq;
    }
    if (flen.dest_pid_len == 2) {
        buf[pos++] = static_cast<uint8_t>(p->dest_pid & 0xFF);
        buf[pos++] = static_cast<uint8_t>(p->dest_pid >> 8);
    }
    write_addr(buf + pos, p->dest_addr, flen.dest_addr_len);
    pos += flen.dest_addr_len;
    if (flen.src_pid_len == 2) {
        buf[pos++] = static_cast<uint8_t>(p->src_pid & 0xFF);
        buf[pos++] = static_cast<uint8_t>(p->src_pid >> 8);
    }
    write_addr(buf + pos, p->src_addr, flen.src_addr_len);
    pos += flen.src_addr_len;
    return pos;
}

void frame802154_parse_fcf(uint8_t *data, frame802154_fcf_t *pfcf)
{
    // Needs two readable bytes at data; frame802154_parse tests for them before calling.
    frame802154_fcf_t fcf = {};
    fcf.frame_type = data[0] & FCF0_TYPE_MASK;
    fcf.security_enabled = (data[0] >> FCF0_SECURITY) & 1;
    fcf.frame_pending = (data[0] >> FCF0_PENDING) & 1;
    fcf.ack_required = (data[0] >> FCF0_ACK_REQUEST) & 1;
    fcf.panid_compression = (data[0] >> FCF0_PANID_COMPRESSION) & 1;
    fcf.sequence_number_suppression = (data[1] >> FCF1_SEQNO_SUPPRESSION) & 1;
    fcf.ie_list_present = (data[1] >> FCF1_IE_LIST) & 1;
    fcf.dest_addr_mode = (data[1] >> FCF1_DEST_MODE) & 3;
    fcf.frame_version = (data[1] >> FCF1_VERSION) & 3;
    fcf.src_addr_mode = (data[1] >> FCF1_SRC_MODE) & 3;
    *pfcf = fcf;
}

// Returns the header length, or 0 when an argument is null or the header is cut short; pf may then
// be partly filled. The payload is not copied but points into data, so data must stay in place
// while pf is in use.
int frame802154_parse(uint8_t *data, int len, frame802154_t *pf)
{
    if (data == nullptr || pf == nullptr || len < 2) {
        return 0;
    }
    *pf = {};
    frame802154_parse_fcf(data, &pf->fcf);
    int c = 2;
    // Every field is checked against the frame's end before it is read.
    auto have = [&](int n) { return len - c >= n; };

    if (!pf->fcf.sequence_number_suppression) {
        if (!have(1)) {
            return 0;
        }
        pf->seq = data[c++];
    }

    int has_src_pid = 0;
    int has_dest_pid = 0;
    frame802154_has_panid(&pf->fcf, &has_src_pid, &has_dest_pid);

    if (has_dest_pid) {
        if (!have(2)) {
            return 0;
        }
        pf->dest_pid = static_cast<uint16_t>(data[c] | (data[c + 1] << 8));
        c += 2;
    }
    const uint8_t dest_len = addr_len(pf->fcf.dest_addr_mode);
    if (!have(dest_len)) {
        return 0;
    }
    read_addr(pf->dest_addr, data + c, dest_len);
    c += dest_len;

    if (pf->fcf.src_addr_mode != FRAME802154_NOADDR) {
        if (has_src_pid) {
            if (!have(2)) {
                return 0;
            }
            pf->src_pid = static_cast<uint16_t>(data[c] | (data[c + 1] << 8));
            c += 2;
            if (!has_dest_pid) {
                // Only the source PAN ID was sent, so the destination takes it over.
                pf->dest_pid = pf->src_pid;
            }
        } else {
            // An elided source PAN ID equals the destination's. If the header had neither, both
            // stay 0 from the clearing above.
            pf->src_pid = pf->dest_pid;
        }
    }
    const uint8_t src_len = addr_len(pf->fcf.src_addr_mode);
    if (!have(src_len)) {
        return 0;
    }
    read_addr(pf->src_addr, data + c, src_len);
    c += src_len;

    pf->payload = data + c;
    // Can be 0 but not negative, since every advance of c was checked against len.
    pf->payload_len = len - c;
    return c;
}

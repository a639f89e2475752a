// The 6LoWPAN network driver: IPHC, FRAG1/FRAGN and reassembly between the
// IPv6 buffer and the packet buffer.
#include "core/net/ipv6/sixlowpan.h"

#include <cstring>
#include <span>

#include "core/dev/watchdog.h"
#include "core/net/ip/tcpip.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip.h"
#include "core/net/ipv6/sixlowpan-iphc.h"
#include "core/net/link-stats.h"
#include "core/net/mac/mac.h"
#include "core/net/packetbuf.h"
#include "core/net/queuebuf.h"

static_assert(VEXALOWPAN_CONTEXT_PREFIX_LEN == lowpan::CONTEXT_PREFIX_LEN);
static_assert(sizeof(linkaddr_t) == lowpan::LL_ADDR_LEN);
static_assert(sizeof(qip_lladdr_t) == lowpan::LL_ADDR_LEN);
static_assert(lowpan::MAX_UNCOMP_HDR_LEN <= VEXALOWPAN_FIRST_FRAG_SIZE);
static_assert(QIP_BUFSIZE <= lowpan::FRAG_MAX_SIZE);
static_assert(QIP_BUFSIZE / 8 <= 0xff, "fragment offsets fit their byte");
static_assert(VEXALOWPAN_REASS_ENTRIES <= 0xff && VEXALOWPAN_FRAG_BUF_SIZE <= 0xff);

namespace {

constexpr int FRAME_ROOM = PACKETBUF_SIZE;
// Room behind a FRAGN header in a frame without its MAC header.
constexpr int FRAGN_ROOM = FRAME_ROOM - static_cast<int>(lowpan::FRAGN_HDR_LEN);

constexpr uint8_t CONTEXT0_PREFIX[VEXALOWPAN_CONTEXT_PREFIX_LEN] = {0xfd, 0, 0, 0, 0, 0, 0, 0};

vexalowpan_addr_context addr_contexts[VEXALOWPAN_CONTEXTS];
vexalowpan_frag_info frag_info[VEXALOWPAN_REASS_ENTRIES];
vexalowpan_frag_buf frag_buf[VEXALOWPAN_FRAG_BUFS];

// The status of the last sent callback, and the tag of the next fragmented
// datagram.
int last_tx_status;
uint16_t my_tag;

lowpan::prefix_view context0() { return lowpan::prefix_view(addr_contexts[0].prefix); }

lowpan::lladdr_view ll_view(const linkaddr_t *a) { return lowpan::lladdr_view(a->u8); }

int round_down8(int n) { return n - n % 8; }

bool tx_failed(int status) {
    return status == MAC_TX_COLLISION || status == MAC_TX_ERR || status == MAC_TX_ERR_FATAL;
}

void packet_sent(void *ptr, int status, int transmissions) {
    (void)ptr;
    qip_ds6_link_neighbor_callback(status, transmissions);
    last_tx_status = status;
}

void send_packet(const linkaddr_t *dest) {
    packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, dest);
    NETSTACK_LLSEC.send(packet_sent, nullptr);
    // A fragmented datagram keeps the main loop here for a while.
    watchdog_periodic();
}

// Sends the frame in the packet buffer from a saved copy, so that the lower
// layers may overwrite the packet buffer; restores it afterwards. False when
// no queue buffer was free or the MAC failed at once.
bool send_fragment(const linkaddr_t *dest) {
    struct queuebuf *q = queuebuf_new_from_packetbuf();
    if (q == nullptr) {
        return false;
    }
    send_packet(dest);
    queuebuf_to_packetbuf(q);
    queuebuf_free(q);
    return !tx_failed(last_tx_status);
}

uint8_t output(const qip_lladdr_t *localdest) {
    linkaddr_t dest = linkaddr_null;
    if (localdest != nullptr) {
        std::memcpy(dest.u8, localdest->addr, sizeof dest.u8);
    }
    // The engine never leaves less than a header or more than its buffer.
    if (qip_len < QIP_IPH_LEN || qip_len > QIP_BUFSIZE) {
        return 0;
    }

    packetbuf_clear();
    uint8_t *packetbuf_ptr = static_cast<uint8_t *>(packetbuf_dataptr());

    uint8_t hdr[lowpan::MAX_IPHC_LEN];
    const auto c = lowpan::iphc_compress(std::span<const uint8_t>(qip_aligned_buf.u8, qip_len),
                                         lowpan::lladdr_view(qip_lladdr.addr), ll_view(&dest),
                                         context0(), hdr);
    if (c.hdr_len == 0) {
        return 0;
    }
    const int uncomp_hdr_len = static_cast<int>(c.uncomp_len);
    int packetbuf_hdr_len = static_cast<int>(c.hdr_len);

    packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, &dest);
    int mac_hdr_len = NETSTACK_FRAMER.length();
    if (mac_hdr_len < 0) {
        mac_hdr_len = VEXALOWPAN_DEFAULT_MAC_HDR_LEN;
    }
    const int room = FRAME_ROOM - mac_hdr_len;
    const int rest = qip_len - uncomp_hdr_len;

    if (rest <= room - packetbuf_hdr_len) {
        std::memcpy(packetbuf_ptr, hdr, packetbuf_hdr_len);
        std::memcpy(packetbuf_ptr + packetbuf_hdr_len, qip_aligned_buf.u8 + uncomp_hdr_len,
                    static_cast<std::size_t>(rest));
        packetbuf_set_datalen(static_cast<uint16_t>(packetbuf_hdr_len + rest));
        send_packet(&dest);
        return 1;
    }

    // Fragments: every one needs a queue buffer, and one stays in reserve.
    const int fragn_room = FRAGN_ROOM - mac_hdr_len;
    if (fragn_room < 8) {
        return 0;
    }
    if (qip_len / fragn_room >= queuebuf_numfree() - 1) {
        return 0;
    }
    packetbuf_hdr_len += static_cast<int>(lowpan::FRAG1_HDR_LEN);
    const int frag1_data = round_down8(room - packetbuf_hdr_len);
    if (frag1_data <= 0) {
        return 0;
    }
    const int fragn_data = round_down8(fragn_room);
    last_tx_status = MAC_TX_OK;
    const uint16_t tag = my_tag++;

    lowpan::write_frag1(std::span<uint8_t, lowpan::FRAG1_HDR_LEN>(packetbuf_ptr,
                                                                 lowpan::FRAG1_HDR_LEN),
                        qip_len, tag);
    std::memcpy(packetbuf_ptr + lowpan::FRAG1_HDR_LEN, hdr, c.hdr_len);
    std::memcpy(packetbuf_ptr + packetbuf_hdr_len, qip_aligned_buf.u8 + uncomp_hdr_len,
                static_cast<std::size_t>(frag1_data));
    packetbuf_set_datalen(static_cast<uint16_t>(packetbuf_hdr_len + frag1_data));
    if (!send_fragment(&dest)) {
        return 0;
    }

    int processed = uncomp_hdr_len + frag1_data;
    while (processed < qip_len) {
        const int len = qip_len - processed < fragn_data ? qip_len - processed : fragn_data;
        // The restored packet buffer holds plain data from its start.
        packetbuf_ptr = static_cast<uint8_t *>(packetbuf_dataptr());
        lowpan::write_fragn(std::span<uint8_t, lowpan::FRAGN_HDR_LEN>(packetbuf_ptr,
                                                                     lowpan::FRAGN_HDR_LEN),
                            qip_len, tag, static_cast<uint8_t>(processed / 8));
        std::memcpy(packetbuf_ptr + lowpan::FRAGN_HDR_LEN, qip_aligned_buf.u8 + processed,
                    static_cast<std::size_t>(len));
        packetbuf_set_datalen(static_cast<uint16_t>(lowpan::FRAGN_HDR_LEN + len));
        if (!send_fragment(&dest)) {
            return 0;
        }
        processed += len;
    }
    return 1;
}

void clear_fragments(unsigned i) {
    frag_info[i].len = 0;
    for (auto &b : frag_buf) {
        if (b.len != 0 && b.index == i) {
            b.len = 0;
        }
    }
}

bool entry_expired(unsigned i) {
    return frag_info[i].len != 0 && timer_expired(&frag_info[i].reass_timer);
}

// Takes an entry for a new datagram; -1 when both are busy.
int add_first_fragment(uint16_t tag, uint16_t size, const linkaddr_t *sender) {
    for (unsigned i = 0; i < VEXALOWPAN_REASS_ENTRIES; ++i) {
        if (entry_expired(i)) {
            clear_fragments(i);
        }
    }
    for (unsigned i = 0; i < VEXALOWPAN_REASS_ENTRIES; ++i) {
        vexalowpan_frag_info &e = frag_info[i];
        if (e.len == 0) {
            e.len = size;
            e.tag = tag;
            e.reassembled_len = 0;
            e.first_frag_len = 0;
            linkaddr_copy(&e.sender, sender);
            timer_set(&e.reass_timer, VEXALOWPAN_REASS_MAXAGE);
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Whether [start, start + len) of entry i's datagram is already held.
bool overlaps_held_data(unsigned i, int start, int len) {
    if (start < frag_info[i].first_frag_len) {
        return true;
    }
    for (const auto &b : frag_buf) {
        if (b.len != 0 && b.index == i) {
            const int b_start = b.offset * 8;
            if (start < b_start + b.len && b_start < start + len) {
                return true;
            }
        }
    }
    return false;
}

int store_fragment(unsigned i, uint8_t offset, const uint8_t *data, int len) {
    for (auto &b : frag_buf) {
        if (b.len == 0) {
            b.index = static_cast<uint8_t>(i);
            b.offset = offset;
            b.len = static_cast<uint8_t>(len);
            std::memcpy(b.data, data, static_cast<std::size_t>(len));
            return 1;
        }
    }
    return 0;
}

// Stores a later fragment in the entry of its datagram; the entry number,
// or -1 when there is none or the data cannot be stored.
int add_later_fragment(uint16_t tag, uint8_t offset, const uint8_t *data, int len,
                       const linkaddr_t *sender) {
    int found = -1;
    for (unsigned i = 0; i < VEXALOWPAN_REASS_ENTRIES; ++i) {
        const vexalowpan_frag_info &e = frag_info[i];
        if (e.len != 0 && e.tag == tag && linkaddr_cmp(&e.sender, sender)) {
            found = static_cast<int>(i);
            break;
        }
    }
    if (found < 0) {
        return -1;
    }
    const unsigned i = static_cast<unsigned>(found);
    const int start = offset * 8;
    // The data must fit a buffer and the announced datagram, and must not
    // cover bytes already held: a repeated or overlapping fragment would
    // otherwise count twice and complete a datagram with holes.
    if (len <= 0 || len > static_cast<int>(VEXALOWPAN_FRAG_BUF_SIZE) ||
        start + len > frag_info[i].len || overlaps_held_data(i, start, len)) {
        return -1;
    }
    if (!store_fragment(i, offset, data, len)) {
        const unsigned other = 1 - i;
        if (!entry_expired(other)) {
            return -1;
        }
        clear_fragments(other);
        if (!store_fragment(i, offset, data, len)) {
            return -1;
        }
    }
    frag_info[i].reassembled_len = static_cast<uint16_t>(frag_info[i].reassembled_len + len);
    return found;
}

// Decodes the IPv6 header at the start of `in` into `out` and puts the data
// behind it; `datagram_len` is the whole datagram's size when known (a first
// fragment), else 0. Returns the bytes written to `out`, or 0 to drop.
std::size_t decompress_into(std::span<const uint8_t> in, std::span<uint8_t> out,
                            uint16_t datagram_len) {
    const linkaddr_t *sender = packetbuf_addr(PACKETBUF_ADDR_SENDER);
    const linkaddr_t *receiver = packetbuf_addr(PACKETBUF_ADDR_RECEIVER);
    const auto d = lowpan::lowpan_decode_header(in, ll_view(sender), ll_view(receiver), context0(),
                                                out);
    if (d.hdr_len == 0) {
        return 0;
    }
    const std::size_t data_len = in.size() - d.hdr_len;
    const std::size_t total = d.uncomp_len + data_len;
    if (total > out.size() || (datagram_len != 0 && total > datagram_len)) {
        return 0;
    }
    std::memcpy(out.data() + d.uncomp_len, in.data() + d.hdr_len, data_len);
    if (in[0] != lowpan::DISPATCH_IPV6) {
        const std::size_t len = datagram_len != 0 ? datagram_len : total;
        lowpan::iphc_set_lengths(out, d.uncomp_len, static_cast<uint16_t>(len - QIP_IPH_LEN));
    }
    return total;
}

void input_first_fragment(const lowpan::frag_header &fh, std::span<const uint8_t> frame) {
    // A datagram too large for the IPv6 buffer, or too small to hold its
    // own header, is never taken into reassembly.
    if (fh.size > QIP_BUFSIZE || fh.size < QIP_IPH_LEN) {
        return;
    }
    const int i = add_first_fragment(fh.tag, fh.size, packetbuf_addr(PACKETBUF_ADDR_SENDER));
    if (i < 0) {
        return;
    }
    vexalowpan_frag_info &e = frag_info[i];
    const std::size_t total =
        decompress_into(frame.subspan(fh.len), std::span<uint8_t>(e.first_frag), fh.size);
    if (total == 0) {
        // Nothing of this datagram is held: the entry is free again at once.
        clear_fragments(static_cast<unsigned>(i));
        return;
    }
    e.first_frag_len = static_cast<uint16_t>(total);
    e.reassembled_len = static_cast<uint16_t>(total);
}

void input_later_fragment(const lowpan::frag_header &fh, std::span<const uint8_t> frame) {
    const std::span<const uint8_t> data = frame.subspan(fh.len);
    if (fh.offset * 8 + data.size() > QIP_BUFSIZE) {
        return;
    }
    const int found = add_later_fragment(fh.tag, fh.offset, data.data(),
                                         static_cast<int>(data.size()),
                                         packetbuf_addr(PACKETBUF_ADDR_SENDER));
    if (found < 0) {
        return;
    }
    const unsigned i = static_cast<unsigned>(found);
    vexalowpan_frag_info &e = frag_info[i];
    if (e.reassembled_len < e.len) {
        return;
    }
    // Complete: every stored piece lies inside the announced size, which
    // is at most the IPv6 buffer's.
    std::memcpy(qip_aligned_buf.u8, e.first_frag, e.first_frag_len);
    for (const auto &b : frag_buf) {
        if (b.len != 0 && b.index == i) {
            std::memcpy(qip_aligned_buf.u8 + b.offset * 8, b.data, b.len);
        }
    }
    qip_len = e.len;
    clear_fragments(i);
    tcpip_input();
}

void input() {
    link_stats_input_callback(packetbuf_addr(PACKETBUF_ADDR_SENDER));
    if (packetbuf_totlen() > PACKETBUF_SIZE) {
        return;
    }
    const std::span<const uint8_t> frame(static_cast<const uint8_t *>(packetbuf_dataptr()),
                                         packetbuf_datalen());

    const lowpan::frag_header fh = lowpan::parse_frag_header(frame);
    switch (fh.kind) {
    case lowpan::frag_kind::short_header:
        return;
    case lowpan::frag_kind::next:
        input_later_fragment(fh, frame);
        return;
    case lowpan::frag_kind::first:
        input_first_fragment(fh, frame);
        return;
    case lowpan::frag_kind::none:
        break;
    }
    const std::size_t total =
        decompress_into(frame, std::span<uint8_t>(qip_aligned_buf.u8, QIP_BUFSIZE), 0);
    if (total == 0) {
        return;
    }
    qip_len = static_cast<uint16_t>(total);
    tcpip_input();
}

} // namespace

void vexalowpan_init() {
    tcpip_set_outputfunc(output);
    addr_contexts[0].used = 1;
    addr_contexts[0].number = 0;
    std::memcpy(addr_contexts[0].prefix, CONTEXT0_PREFIX, sizeof CONTEXT0_PREFIX);
}

const struct network_driver vexalowpan_driver = {
    .name = "vexalowpan",
    .init = vexalowpan_init,
    .input = input,
};

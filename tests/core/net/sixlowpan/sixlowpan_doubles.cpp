/*
 * Surrounds the 6LoWPAN driver with recording replacements for its neighbouring layers. A frame
 * going out ends in llsec_send(), which copies it, overwrites the packet buffer and may call the
 * completion callback before returning; a rebuilt datagram ends in tcpip_input(), which copies it
 * and empties the IPv6 buffer. Everything recorded or configured lives in the one object behind
 * doubles(). As that object and the clock outlast a test, reset() has to run before each one, and
 * the driver be initialised after it, because reset() also forgets the registered output function.
 */
#include "sixlowpan_doubles.h"

#include <cstring>

#include "board_fake.h"
#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip.h"
#include "core/net/link-stats.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"

namespace lowpan_doubles {

state &doubles() {
    static state s;
    return s;
}

} // namespace lowpan_doubles

using lowpan_doubles::doubles;

qip_buf_t qip_aligned_buf;
uint16_t qip_len;
uint8_t qip_ext_len;
qip_lladdr_t qip_lladdr;

namespace {
clock_time_t clock_base; // the kernel's clock when the test began
} // namespace

void lowpan_doubles::reset() {
    doubles() = state{};
    board_fake::reset();
    clock_init();
    clock_base = clock_time();
}

void lowpan_doubles::set_now(clock_time_t t) {
    // Plays only the ticks still missing: at tick 50, set_now(124) plays 74. Time cannot go back,
    // since a negative difference would become a huge unsigned count.
    board_fake::systick(static_cast<unsigned>(clock_base + t - clock_time()));
}

void lowpan_doubles::advance_now(clock_time_t ticks) {
    board_fake::systick(static_cast<unsigned>(ticks));
}

void link_stats_input_callback(const linkaddr_t *lladdr) {
    ++doubles().link_stats_inputs;
    doubles().last_link_stats_sender = *lladdr;
}

void qip_ds6_link_neighbor_callback(int status, int numtx) {
    ++doubles().neighbor_callbacks;
    doubles().last_neighbor_status = status;
    doubles().last_neighbor_numtx = numtx;
}

void tcpip_set_outputfunc(tcpip_outputfunc_t f) { doubles().outputfunc = f; }

void tcpip_input() {
    doubles().delivered.emplace_back(qip_aligned_buf.u8, qip_aligned_buf.u8 + qip_len);
    qip_len = 0;
    qip_ext_len = 0;
}

namespace {

void llsec_init() {}

// Records the frame, then scribbles over the packet buffer as a lower
// layer may, and reports the configured status.
void llsec_send(mac_callback_t sent, void *ptr) {
    auto &d = doubles();
    const auto *data = static_cast<const uint8_t *>(packetbuf_dataptr());
    d.sent.push_back({std::vector<uint8_t>(data, data + packetbuf_datalen()),
                      *packetbuf_addr(PACKETBUF_ADDR_RECEIVER)});
    // Zero-based index of the frame just recorded, so the default fail_frame of -1 matches none.
    const int n = static_cast<int>(d.sent.size()) - 1;
    const int status = n == d.fail_frame ? d.fail_status : d.send_status;
    static const uint8_t junk[PACKETBUF_SIZE] = {0xde, 0xad};
    packetbuf_copyfrom(junk, sizeof junk);
    if (status >= 0) {
        sent(ptr, status, 3);
    }
}

void llsec_input() {}

int framer_length() { return doubles().framer_length; }
int framer_fail() { return -1; }

} // namespace

const struct llsec_driver nullsec_driver = {
    .name = "recording llsec",
    .init = llsec_init,
    .send = llsec_send,
    .input = llsec_input,
};

const struct framer framer_802154 = {
    .length = framer_length,
    .create = framer_fail,
    .parse = framer_fail,
};

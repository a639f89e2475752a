// 6LoWPAN adaptation: compresses outgoing IPv6 packets into 802.15.4 frames,
// fragmenting them when they do not fit, and reassembles and decompresses
// received frames into the IPv6 buffer. The network driver of the stack.
#pragma once

#include <cstdint>

#include "core/net/linkaddr.h"
#include "core/net/netstack.h"
#include "core/sys/timer.h"

// The one compression context: 0 = fd00::/64.
inline constexpr unsigned VEXALOWPAN_CONTEXTS = 1;
inline constexpr unsigned VEXALOWPAN_CONTEXT_PREFIX_LEN = 8;
// Datagrams in reassembly at a time, and the fragment buffers they share.
inline constexpr unsigned VEXALOWPAN_REASS_ENTRIES = 2;
inline constexpr unsigned VEXALOWPAN_FRAG_BUFS = 12;
// Room for a first fragment after decompression, and for a later fragment's data.
inline constexpr unsigned VEXALOWPAN_FIRST_FRAG_SIZE = 148;
inline constexpr unsigned VEXALOWPAN_FRAG_BUF_SIZE = 110;
// How long a datagram in reassembly keeps its entry against newcomers (1.25 s).
inline constexpr clock_time_t VEXALOWPAN_REASS_MAXAGE = 125;
// MAC header length assumed when the framer cannot tell.
inline constexpr int VEXALOWPAN_DEFAULT_MAC_HDR_LEN = 21;

struct vexalowpan_addr_context {
    uint8_t used;
    uint8_t number;
    uint8_t prefix[VEXALOWPAN_CONTEXT_PREFIX_LEN];
};

// One datagram in reassembly; `len` 0 marks a free entry.
struct vexalowpan_frag_info {
    linkaddr_t sender;
    linkaddr_t receiver; // not used
    uint16_t tag;
    uint16_t len;             // announced datagram size
    uint16_t reassembled_len; // bytes of the datagram received so far
    struct timer reass_timer;
    uint16_t first_frag_len;
    // The first fragment, decompressed: IPv6 (and UDP) header, then its data.
    uint8_t first_frag[VEXALOWPAN_FIRST_FRAG_SIZE];
};

// The data of one later fragment; `len` 0 marks a free buffer.
struct vexalowpan_frag_buf {
    uint8_t index;  // the vexalowpan_frag_info entry it belongs to
    uint8_t offset; // in units of 8 bytes of the datagram
    uint8_t len;
    uint8_t data[VEXALOWPAN_FRAG_BUF_SIZE];
};

// Sets context 0 and installs the output function into the TCP/IP layer.
void vexalowpan_init();

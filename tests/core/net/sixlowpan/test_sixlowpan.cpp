// The 6LoWPAN driver between the IPv6 buffer and the packet buffer: frames
// sent for a datagram, and datagrams rebuilt from received frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/net/ipv6/qip.h"
#include "core/net/ipv6/sixlowpan.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/net/queuebuf.h"
#include "board_fake.h"
#include "sixlowpan_doubles.h"

#include "hex.h"

namespace {

using lowpan_test::bytes;
using lowpan_doubles::doubles;

using lowpan_test::hex;

bytes concat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const linkaddr_t OWN = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x01}};
const linkaddr_t PEER = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x02}};
const linkaddr_t OTHER = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x03}};

// Bytes left for 6LoWPAN in one frame when the framer reports its default header length of 21:
// 104.
constexpr int FRAME_ROOM_21 = 125 - 21;

class Sixlowpan : public testing::Test {
protected:
    // The order matters: reset() clears the output function and init() registers it again, which
    // the assertion confirms. Tests that expect tag 0 or free reassembly entries count on starting
    // from a freshly initialised driver.
    void SetUp() override {
        lowpan_doubles::reset();
        std::memcpy(qip_lladdr.addr, OWN.u8, 8);
        NETSTACK_NETWORK.init();
        ASSERT_NE(doubles().outputfunc, nullptr);
    }

    // A UDP datagram fe80::1 port 8765 -> fe80::2 port 5678 with `payload`
    // bytes, put into the IPv6 buffer; returns a copy of it.
    static bytes put_udp(uint16_t payload, const char *dest = "fe80000000000000 0000000000000002") {
        // The same length goes into the IPv6 and the UDP header, as the UDP datagram is the whole
        // IPv6 payload. The packet has 48 + payload bytes, so 152 gives 200. The checksum beef is
        // not computed; the tests only need it carried through unchanged.
        const uint16_t udp_len = static_cast<uint16_t>(8 + payload);
        bytes p = concat(hex("60000000"), {static_cast<uint8_t>(udp_len >> 8),
                                           static_cast<uint8_t>(udp_len), 17, 64});
        p = concat(p, hex("fe800000000000000000000000000001"));
        p = concat(p, hex(dest));
        p = concat(p, hex("223d 162e"));
        p = concat(p, {static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len), 0xbe,
                       0xef});
        for (uint16_t i = 0; i < payload; ++i) {
            // The pattern repeats only after 256 bytes, so a fragment put back 8 or 96 bytes off
            // shows up as a mismatch.
            p.push_back(static_cast<uint8_t>(i * 7 + 1));
        }
        std::memcpy(qip_aligned_buf.u8, p.data(), p.size());
        qip_len = static_cast<uint16_t>(p.size());
        return p;
    }

    static uint8_t send_to(const linkaddr_t &dest) {
        qip_lladdr_t ll;
        std::memcpy(ll.addr, dest.u8, 8);
        return doubles().outputfunc(&ll);
    }

    // The frames the driver sends for a datagram of `payload` UDP bytes.
    static std::vector<bytes> frames_of(bytes &packet, uint16_t payload) {
        // Lets the driver's own sender produce the input for the reassembly tests. The record is
        // cleared before and after, so only this datagram's frames are returned and none are left
        // behind. Each call that fragments uses up one tag, which keeps datagrams made in one test
        // apart.
        packet = put_udp(payload);
        doubles().sent.clear();
        EXPECT_EQ(send_to(PEER), 1);
        std::vector<bytes> frames;
        for (const auto &f : doubles().sent) {
            frames.push_back(f.bytes);
        }
        doubles().sent.clear();
        return frames;
    }

    // The defaults fit frames made by frames_of(): their IP addresses are elided and rebuilt from
    // the link-layer addresses, so they must appear to come from OWN and go to PEER to give back
    // fe80::1 and fe80::2. Frames written by hand mostly pass PEER and OWN instead.
    static void receive(const bytes &frame, const linkaddr_t &sender = OWN,
                        const linkaddr_t &receiver = PEER) {
        packetbuf_clear();
        packetbuf_copyfrom(frame.data(), static_cast<uint16_t>(frame.size()));
        packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &sender);
        packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, &receiver);
        NETSTACK_NETWORK.input();
    }
};

TEST_F(Sixlowpan, SmallDatagramGoesInOneFrame) {
    const bytes packet = put_udp(10);
    EXPECT_EQ(send_to(PEER), 1);
    ASSERT_EQ(doubles().sent.size(), 1u);
    const auto &f = doubles().sent[0];
    // Of the 48 header bytes 9 remain: both addresses follow from the link-layer addresses and the
    // UDP length from the frame size, while ports and checksum travel in full.
    EXPECT_EQ(f.bytes, concat(hex("7e 33 f0 223d 162e beef"), bytes(packet.begin() + 48, packet.end())));
    EXPECT_TRUE(linkaddr_cmp(&f.receiver, &PEER));
    EXPECT_EQ(doubles().neighbor_callbacks, 1);
    EXPECT_EQ(doubles().last_neighbor_status, MAC_TX_OK);
    // The 3 is the transmission count llsec_send() reports, passed on by the driver to the
    // neighbour callback.
    EXPECT_EQ(doubles().last_neighbor_numtx, 3);
    EXPECT_EQ(board_fake::state().watchdog_clears, 1);
}

TEST_F(Sixlowpan, AllNeighboursMeansTheBroadcastAddress) {
    put_udp(10, "ff02000000000000 000000000000001a");
    // A null link-layer address asks for broadcast. In the compressed header the multicast
    // destination shrinks to its last byte, 1a.
    EXPECT_EQ(doubles().outputfunc(nullptr), 1);
    ASSERT_EQ(doubles().sent.size(), 1u);
    EXPECT_TRUE(linkaddr_cmp(&doubles().sent[0].receiver, &linkaddr_null));
    EXPECT_EQ(bytes(doubles().sent[0].bytes.begin(), doubles().sent[0].bytes.begin() + 4),
              hex("7e 3b 1a f0"));
}

TEST_F(Sixlowpan, DatagramThatJustFitsIsNotFragmented) {
    // 9 bytes of compressed header + 95 data bytes = the 104 bytes of room.
    put_udp(95);
    EXPECT_EQ(send_to(PEER), 1);
    ASSERT_EQ(doubles().sent.size(), 1u);
    EXPECT_EQ(doubles().sent[0].bytes.size(), 104u);
    put_udp(96);
    // Sent frames accumulate, so the first datagram's frame must go before the second is counted.
    // With 96 data bytes it needs 105 bytes, one more than fits.
    doubles().sent.clear();
    EXPECT_EQ(send_to(PEER), 1);
    EXPECT_EQ(doubles().sent.size(), 2u);
}

TEST_F(Sixlowpan, TwoHundredBytesMakeAFirstAndALastFragment) {
    const bytes packet = put_udp(152); // 200 bytes in all
    EXPECT_EQ(send_to(PEER), 1);
    // The 91 bytes mentioned below are the 104 of room less 4 for the FRAG1 header and 9 for the
    // compressed header. Offsets count the uncompressed datagram in units of 8 bytes, which is why
    // data is cut at multiples of 8.
    ASSERT_EQ(doubles().sent.size(), 2u);
    // FRAG1: size 200, tag 0; the compressed header; 88 data bytes (91
    // rounded down to a multiple of 8), covering bytes 48 to 136.
    EXPECT_EQ(doubles().sent[0].bytes,
              concat(hex("c0 c8 0000 7e 33 f0 223d 162e beef"),
                     bytes(packet.begin() + 48, packet.begin() + 136)));
    // FRAGN: offset 136 / 8 = 17, the remaining 64 bytes.
    EXPECT_EQ(doubles().sent[1].bytes,
              concat(hex("e0 c8 0000 11"), bytes(packet.begin() + 136, packet.end())));
    for (const auto &f : doubles().sent) {
        EXPECT_TRUE(linkaddr_cmp(&f.receiver, &PEER));
    }
    // Buffers taken while fragmenting must all be back in the pool once the output function
    // returns.
    EXPECT_EQ(queuebuf_numfree(), static_cast<int>(QUEUEBUF_NUM));
}

TEST_F(Sixlowpan, FramerErrorMeansA21ByteHeader) {
    // The sizes expected below are those of the default 21-byte header: 4 + 9 header bytes and 88
    // of data.
    doubles().framer_length = -1;
    put_udp(152);
    EXPECT_EQ(send_to(PEER), 1);
    ASSERT_EQ(doubles().sent.size(), 2u);
    EXPECT_EQ(doubles().sent[0].bytes.size(), 13u + 88u);
}

TEST_F(Sixlowpan, LargestDatagramIsFragmentedAndReassembled) {
    bytes packet;
    const auto frames = frames_of(packet, 1232);
    ASSERT_EQ(packet.size(), 1280u);
    // 88 bytes in the first fragment, then 11 of 96 and a last one of 88.
    ASSERT_EQ(frames.size(), 13u);
    EXPECT_EQ(frames[0].size(), 4u + 9u + 88u);
    // Position in the uncompressed datagram: 48 header bytes and 88 data bytes are covered by the
    // first frame, so the first FRAGN carries 136 / 8 = 17. A FRAGN has 104 - 5 = 99 bytes of
    // room, rounded down to 96, and 136 + 11 * 96 + 88 = 1280.
    std::size_t processed = 48 + 88;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const auto &f = frames[i];
        ASSERT_LE(f.size(), static_cast<std::size_t>(FRAME_ROOM_21));
        EXPECT_EQ(bytes(f.begin(), f.begin() + 5),
                  concat(hex("e5 00 0000"), {static_cast<uint8_t>(processed / 8)}));
        EXPECT_EQ(f.size() - 5, i + 1 < frames.size() ? 96u : 88u);
        EXPECT_EQ(bytes(f.begin() + 5, f.end()),
                  bytes(packet.begin() + static_cast<std::ptrdiff_t>(processed),
                        packet.begin() + static_cast<std::ptrdiff_t>(processed + f.size() - 5)));
        processed += f.size() - 5;
    }
    EXPECT_EQ(processed, 1280u);
    EXPECT_EQ(queuebuf_numfree(), static_cast<int>(QUEUEBUF_NUM));

    // The buffer still holds the datagram put_udp() wrote; wiping it ensures that the delivered
    // bytes come from the fragments.
    std::memset(qip_aligned_buf.u8, 0, sizeof qip_aligned_buf.u8);
    for (const auto &f : frames) {
        receive(f);
    }
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], packet);
    // Link statistics count frames, not datagrams, so each of the 13 fragments is reported.
    EXPECT_EQ(doubles().link_stats_inputs, 13);
    EXPECT_TRUE(linkaddr_cmp(&doubles().last_link_stats_sender, &OWN));
}

TEST_F(Sixlowpan, ConsecutiveDatagramsCarryTagsCountingUp) {
    for (uint16_t tag = 0; tag < 3; ++tag) {
        bytes packet;
        const auto frames = frames_of(packet, 300);
        for (const auto &f : frames) {
            EXPECT_EQ(f[2], tag >> 8);
            EXPECT_EQ(f[3], tag & 0xff);
        }
    }
    // An unfragmented datagram takes no tag.
    put_udp(10);
    // Had this single-frame datagram used a tag, the next fragmented one would carry 4 instead of
    // 3.
    send_to(PEER);
    bytes packet;
    EXPECT_EQ(frames_of(packet, 300)[0][3], 3);
}

TEST_F(Sixlowpan, TooFewQueueBuffersDropTheDatagram) {
    // 1280 / 99 = 12 fragments estimated: needs 12 < free - 1.
    std::vector<struct queuebuf *> held;
    // Stops at 13 free buffers, where 12 < 13 - 1 fails and the datagram is refused before its
    // first frame. Releasing one makes it 12 < 14 - 1 and all 13 fragments go out.
    while (queuebuf_numfree() > 13) {
        held.push_back(queuebuf_new_from_packetbuf());
    }
    put_udp(1232);
    EXPECT_EQ(send_to(PEER), 0);
    EXPECT_TRUE(doubles().sent.empty());
    queuebuf_free(held.back());
    held.pop_back();
    put_udp(1232);
    EXPECT_EQ(send_to(PEER), 1);
    EXPECT_EQ(doubles().sent.size(), 13u);
    // The held buffers go back to the shared pool, whose full count other tests check.
    for (auto *q : held) {
        queuebuf_free(q);
    }
}

// A status reported for the second fragment, and whether the driver then gives up the rest of the
// datagram.
struct failure_case {
    const char *name;
    int status;
    bool stops;
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class SixlowpanSendFailure : public Sixlowpan, public testing::WithParamInterface<failure_case> {};

TEST_P(SixlowpanSendFailure, OnlyImmediateFailuresStopTheFragments) {
    // Index 1 is the second frame. It is recorded before its status is reported, so a stop leaves
    // 2 frames rather than 1. A missing acknowledgement does not stop the sending, unlike a
    // collision or an error.
    doubles().fail_frame = 1;
    doubles().fail_status = GetParam().status;
    put_udp(1232);
    const uint8_t r = send_to(PEER);
    if (GetParam().stops) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(doubles().sent.size(), 2u);
    } else {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(doubles().sent.size(), 13u);
    }
    // Holds on both paths: giving up midway must release the buffers just as finishing does.
    EXPECT_EQ(queuebuf_numfree(), static_cast<int>(QUEUEBUF_NUM));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SixlowpanSendFailure,
    testing::Values(failure_case{"Ok", MAC_TX_OK, false},
                    failure_case{"Collision", MAC_TX_COLLISION, true},
                    failure_case{"NoAck", MAC_TX_NOACK, false},
                    failure_case{"Err", MAC_TX_ERR, true},
                    failure_case{"ErrFatal", MAC_TX_ERR_FATAL, true}),
    [](const testing::TestParamInfo<failure_case> &i) { return i.param.name; });

TEST_F(Sixlowpan, FirstFragmentFailingStopsEverything) {
    doubles().fail_frame = 0;
    doubles().fail_status = MAC_TX_ERR;
    put_udp(1232);
    EXPECT_EQ(send_to(PEER), 0);
    EXPECT_EQ(doubles().sent.size(), 1u);
}

TEST_F(Sixlowpan, LaterFailureOfAnEarlierFragmentDoesNotStopTheRest) {
    // Without a callback during send the driver has no status to stop on, so it sends all 13
    // fragments and reports success.
    doubles().send_status = -1; // no callback from within send
    put_udp(1232);
    EXPECT_EQ(send_to(PEER), 1);
    EXPECT_EQ(doubles().sent.size(), 13u);
}

TEST_F(Sixlowpan, UnfragmentedIphcFrameIsDelivered) {
    receive(hex("7a 33 3a 8000 1234 0001 0002"), PEER, OWN);
    ASSERT_EQ(doubles().delivered.size(), 1u);
    // The payload length 8 is not in the frame; it comes from the 8 bytes after the compressed
    // header. The source fe80::2 and destination fe80::1 come from the link-layer addresses PEER
    // and OWN.
    EXPECT_EQ(doubles().delivered[0],
              hex("60000000 0008 3a 40 fe800000000000000000000000000002"
                  "fe800000000000000000000000000001 8000 1234 0001 0002"));
}

TEST_F(Sixlowpan, UnfragmentedUdpFrameGetsItsLengths) {
    receive(hex("7e 33 f0 223d 162e beef 01 02 03"), PEER, OWN);
    ASSERT_EQ(doubles().delivered.size(), 1u);
    const bytes &p = doubles().delivered[0];
    // 40 + 8 + 3 bytes. The compressed frame has no UDP length, so 8 + 3 = 11 (000b) is worked out
    // from the frame size and written into both headers.
    ASSERT_EQ(p.size(), 51u);
    EXPECT_EQ(bytes(p.begin() + 4, p.begin() + 6), hex("000b"));   // payload length
    EXPECT_EQ(bytes(p.begin() + 40, p.end()), hex("223d 162e 000b beef 010203"));
}

TEST_F(Sixlowpan, UncompressedHeaderIsDeliveredAsItIs) {
    const bytes ip = hex("60000000 0002 3b 05 fe800000000000000000000000000002"
                         "fe800000000000000000000000000001 abcd");
    // The dispatch byte 41 is stripped and the IPv6 header behind it is passed on untouched.
    receive(concat({0x41}, ip), PEER, OWN);
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], ip);
}

struct dropped_case {
    const char *name;
    const char *frame;
};

void PrintTo(const dropped_case &c, std::ostream *os) { *os << c.name; }

class SixlowpanDropped : public Sixlowpan, public testing::WithParamInterface<dropped_case> {};

// Frames that are dropped, still reported to the link statistics first.
TEST_P(SixlowpanDropped, NothingIsDelivered) {
    receive(hex(GetParam().frame), PEER, OWN);
    EXPECT_TRUE(doubles().delivered.empty());
    EXPECT_EQ(doubles().link_stats_inputs, 1);
    EXPECT_TRUE(linkaddr_cmp(&doubles().last_link_stats_sender, &PEER));
}

// The last case is a well-formed later fragment; it is dropped because no first fragment has
// opened an entry for it.
INSTANTIATE_TEST_SUITE_P(
    Frames, SixlowpanDropped,
    testing::Values(dropped_case{"Empty", ""}, dropped_case{"UnknownDispatch", "80 33 3a 00"},
                    dropped_case{"Frag1CutShort", "c0 c8 00"},
                    dropped_case{"FragnCutShort", "e0 c8 0000"},
                    dropped_case{"Frag1WithoutIpHeader", "c0 c8 0000"},
                    dropped_case{"Frag1WithUnknownDispatch", "c0 c8 0000 80 33 3a"},
                    dropped_case{"IphcCutShort", "7a"},
                    dropped_case{"UdpPortsCutShort", "7e 33 f0 223d"},
                    dropped_case{"UncompressedCutShort", "41 6000 0000 0002"},
                    dropped_case{"Context1", "7a f7 11 3a 00"},
                    dropped_case{"UdpChecksumElided", "7e 33 f4 223d 162e 00"},
                    dropped_case{"FragnWithoutEntry", "e0 c8 0000 11 01020304 05060708"}),
    [](const testing::TestParamInfo<dropped_case> &i) { return i.param.name; });

TEST_F(Sixlowpan, FragmentsInAnyOrderAfterTheFirst) {
    bytes packet;
    auto frames = frames_of(packet, 1232);
    receive(frames[0]);
    // Counts down to 1, leaving out the first fragment already given and keeping the unsigned
    // index from wrapping below zero.
    for (std::size_t i = frames.size() - 1; i >= 1; --i) {
        receive(frames[i]);
    }
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], packet);
}

TEST_F(Sixlowpan, LaterFragmentBeforeTheFirstIsLost) {
    bytes packet;
    auto frames = frames_of(packet, 300);
    ASSERT_EQ(frames.size(), 4u);
    // No entry exists yet, so this fragment is not kept. The other three leave bytes 136 to 232
    // missing until it is sent again.
    receive(frames[1]);
    receive(frames[0]);
    receive(frames[2]);
    receive(frames[3]);
    EXPECT_TRUE(doubles().delivered.empty());
    receive(frames[1]);
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], packet);
}

TEST_F(Sixlowpan, RepeatedFragmentDoesNotCompleteTheDatagram) {
    bytes packet;
    auto frames = frames_of(packet, 300);
    receive(frames[0]);
    receive(frames[1]);
    // Merely adding up lengths would give 136 + 96 + 96 + 96 = 424 after the next fragment, more
    // than the 348 announced, and deliver a datagram without its last 20 bytes.
    receive(frames[1]);
    receive(frames[2]);
    EXPECT_TRUE(doubles().delivered.empty());
    receive(frames[3]);
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], packet);
}

TEST_F(Sixlowpan, OverlappingFragmentsAreDropped) {
    bytes packet;
    auto frames = frames_of(packet, 300);
    // Size and tag are copied from a real fragment so that the forged ones match the entry and are
    // refused for their offsets alone.
    const bytes tag_hdr(frames[1].begin(), frames[1].begin() + 4);
    receive(frames[0]);
    receive(frames[1]);
    // Over the first fragment's bytes, then over the end of the first FRAGN.
    receive(concat(concat(tag_hdr, {0x00}), bytes(16, 0xee)));
    // The second FRAGN starts at 29 * 8 = 232. One unit less is 224, so these 16 bytes run over
    // the last 8 of the fragment already held.
    receive(concat(concat(tag_hdr, {static_cast<uint8_t>(frames[2][4] - 1)}), bytes(16, 0xee)));
    EXPECT_TRUE(doubles().delivered.empty());
    receive(frames[2]);
    receive(frames[3]);
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], packet);
}

TEST_F(Sixlowpan, FragmentFromAnotherSenderWithTheSameTagIsDropped) {
    bytes packet;
    auto frames = frames_of(packet, 300);
    receive(frames[0]);
    receive(frames[1]);
    receive(frames[2]);
    // Size, tag and offset all fit the entry; only the sender differs. The same frame from OWN
    // then completes the datagram.
    receive(frames[3], OTHER);
    EXPECT_TRUE(doubles().delivered.empty());
    receive(frames[3]);
    ASSERT_EQ(doubles().delivered.size(), 1u);
}

TEST_F(Sixlowpan, ThirdDatagramWaitsForAnExpiredEntry) {
    bytes a, b, c;
    auto fa = frames_of(a, 300);
    auto fb = frames_of(b, 300);
    auto fc = frames_of(c, 300);
    // A and B each miss their last fragment; B starts later.
    for (std::size_t i = 0; i + 1 < fa.size(); ++i) {
        receive(fa[i]);
    }
    // The later start keeps B alive: at tick 125 A is 125 ticks old and expires, while B is only
    // 75. At 124 neither has expired, so C finds no entry and its fragments are lost.
    lowpan_doubles::set_now(50);
    for (std::size_t i = 0; i + 1 < fb.size(); ++i) {
        receive(fb[i]);
    }
    lowpan_doubles::set_now(124);
    for (const auto &f : fc) {
        receive(f);
    }
    EXPECT_TRUE(doubles().delivered.empty());
    lowpan_doubles::set_now(125);
    for (const auto &f : fc) {
        receive(f);
    }
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], c);
    // C took A's entry; B is still held and completes.
    receive(fa.back());
    receive(fb.back());
    ASSERT_EQ(doubles().delivered.size(), 2u);
    EXPECT_EQ(doubles().delivered[1], b);
}

TEST_F(Sixlowpan, ExpiredEntryStillCompletesUntilItIsReclaimed) {
    bytes packet;
    auto frames = frames_of(packet, 300);
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        receive(frames[i]);
    }
    // Long past the 125 ticks after which an entry may be reclaimed. Age alone discards nothing;
    // an entry goes when another datagram needs its place.
    lowpan_doubles::set_now(1000);
    receive(frames.back());
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], packet);
}

TEST_F(Sixlowpan, FullFragmentBuffersReclaimTheOtherExpiredDatagram) {
    bytes a, b;
    auto fa = frames_of(a, 1232); // 12 later fragments
    auto fb = frames_of(b, 1232);
    // A holds 11 buffers, B the twelfth.
    for (std::size_t i = 0; i + 1 < fa.size(); ++i) {
        receive(fa[i]);
    }
    receive(fb[0]);
    receive(fb[1]);
    receive(fb[2]); // no buffer, A not expired: dropped
    // B was started at tick 0 too and is now as old as A, but the datagram being received is not
    // the one given up. A's 11 buffers are just enough for fragments 2 to 12 of B.
    lowpan_doubles::set_now(125);
    for (std::size_t i = 2; i < fb.size(); ++i) {
        receive(fb[i]); // the first of these frees A
    }
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], b);
    receive(fa.back());
    EXPECT_EQ(doubles().delivered.size(), 1u);
}

// First fragments that are refused leave no entry behind: two good
// datagrams can still be reassembled side by side afterwards.
class SixlowpanRefusedFirst : public Sixlowpan, public testing::WithParamInterface<dropped_case> {};

TEST_P(SixlowpanRefusedFirst, TakesNoEntry) {
    // Two senders are used because there are two entries: if each refused fragment kept one,
    // neither good datagram could be reassembled. Interleaving a and b below needs both entries at
    // the same time.
    receive(hex(GetParam().frame), PEER, OWN);
    receive(hex(GetParam().frame), OTHER, OWN);
    EXPECT_TRUE(doubles().delivered.empty());
    bytes a, b;
    auto fa = frames_of(a, 300);
    auto fb = frames_of(b, 300);
    for (std::size_t i = 0; i < fa.size(); ++i) {
        receive(fa[i]);
        receive(fb[i]);
    }
    ASSERT_EQ(doubles().delivered.size(), 2u);
    EXPECT_EQ(doubles().delivered[0], a);
    EXPECT_EQ(doubles().delivered[1], b);
}

// 40 header bytes and 110 data bytes: more than the 148 bytes of room.
const std::string TOO_LARGE_FIRST = "c1 90 0001 7a 33 3a" + std::string(220, 'a');

// The announced sizes in order: 5dd is 1501; 27 is 39, less than the 40-byte IPv6 header; 30 is
// 48, while the fragment alone covers 40 + 9 = 49. The last case announces 400 but decompresses to
// 150 bytes. Its text is held by pointer, so the string must outlive the cases.
INSTANTIATE_TEST_SUITE_P(
    Frames, SixlowpanRefusedFirst,
    testing::Values(
        dropped_case{"AnnouncedSizeOver1500", "c5 dd 0001 7a 33 3a 0102030405060708"},
        dropped_case{"AnnouncedSizeUnderItsHeader", "c0 27 0001 7a 33 3a 0102030405060708"},
        dropped_case{"AnnouncedSizeUnderItsFirstFragment", "c0 30 0001 7a 33 3a 0102030405060708 09"},
        dropped_case{"HeaderCannotBeDecompressed", "c0 c8 0001 7a f7 11 3a 0102030405060708"},
        dropped_case{"DecompressedTooLargeForTheFirstFragmentBuffer", TOO_LARGE_FIRST.c_str()}),
    [](const testing::TestParamInfo<dropped_case> &i) { return i.param.name; });

TEST_F(Sixlowpan, LaterFragmentLargerThanItsBufferIsDropped) {
    bytes packet;
    auto frames = frames_of(packet, 1232);
    receive(frames[0]);
    // 111 data bytes where the second FRAGN belongs.
    bytes big = concat(bytes(frames[2].begin(), frames[2].begin() + 5), bytes(111, 0xee));
    // Sent ahead of the real fragment for the same offset: if any of it were kept, that one would
    // be refused as an overlap or the delivered bytes would differ.
    receive(big);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        receive(frames[i]);
    }
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], packet);
}

TEST_F(Sixlowpan, FragmentBeyondTheAnnouncedSizeIsDropped) {
    bytes packet;
    auto frames = frames_of(packet, 300); // 348 bytes: last FRAGN ends there
    receive(frames[0]);
    receive(frames[1]);
    receive(frames[2]);
    // Offset 43 * 8 = 344, 8 bytes: ends at 352 > 348.
    receive(concat(bytes(frames[3].begin(), frames[3].begin() + 4), hex("2b 0102030405060708")));
    EXPECT_TRUE(doubles().delivered.empty());
    // Still accepted, which shows that the refused fragment did not claim the bytes from 344 on,
    // also covered by this one.
    receive(frames[3]);
    ASSERT_EQ(doubles().delivered.size(), 1u);
    EXPECT_EQ(doubles().delivered[0], packet);
}

} // namespace

// The framer between packet-buffer attributes and 802.15.4 headers.
#include "core/net/mac/framer-802154.h"

#include "core/net/mac/frame802154.h"
#include "core/net/packetbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Stored most significant byte first, so the headers below show these addresses reversed: self
// ends in 56 78 here and starts with 78 56 on the air.
const linkaddr_t self = {{0x02, 0, 0, 0, 0, 0, 0x56, 0x78}};
const linkaddr_t peer = {{0x02, 0, 0, 0, 0, 0, 0x12, 0x34}};

// A packet of `len` payload bytes as 6LoWPAN and the MAC layers leave it.
void outgoing(uint16_t len, const linkaddr_t *receiver, uint16_t seqno)
{
    // Each byte holds its own index, so a test can tell from a value whether the payload still
    // sits right behind the header.
    std::vector<uint8_t> payload(len);
    for (uint16_t i = 0; i < len; i++) {
        payload[i] = static_cast<uint8_t>(i);
    }
    packetbuf_copyfrom(payload.data(), len);
    packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, receiver);
    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &self);
    packetbuf_set_attr(PACKETBUF_ATTR_FRAME_TYPE, FRAME802154_DATAFRAME);
    // Set for broadcasts as well, leaving it to the framer to drop the request.
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_ACK, 1);
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_SEQNO, seqno);
}

std::vector<uint8_t> frame()
{
    // Reads header and payload as one run of bytes, which relies on the two being adjacent in the
    // packet buffer.
    const auto *p = static_cast<const uint8_t *>(packetbuf_hdrptr());
    return {p, p + packetbuf_totlen()};
}

// A received frame in the packet buffer, as the radio driver leaves it.
void received(const std::vector<uint8_t> &bytes)
{
    // Wipes the attributes and addresses left by create, so a later check sees what parse restored
    // and not leftovers.
    packetbuf_clear();
    packetbuf_copyfrom(bytes.data(), static_cast<uint16_t>(bytes.size()));
}

TEST(Framer, UnicastHeaderIs21Bytes)
{
    outgoing(100, &peer, 0x15A);
    packetbuf_set_attr(PACKETBUF_ATTR_PENDING, 1);
    // Asked before create, so it shows that the length is known without building the header.
    EXPECT_EQ(framer_802154.length(), 21);
    ASSERT_EQ(framer_802154.create(), 21);
    const auto f = frame();
    ASSERT_EQ(f.size(), 121u);
    // Sequence number 0x15A appears as 0x5A, its low byte. The first byte is 0x71 because pending
    // adds 0x10 to the 0x61 of an acknowledged, compressed data frame.
    const std::vector<uint8_t> header = {0x71, 0xDC, 0x5A, 0xCD, 0xAB, 0x34, 0x12, 0, 0, 0, 0, 0, 0x02,
                                         0x78, 0x56, 0, 0, 0, 0, 0, 0x02};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 21), header);
    EXPECT_EQ(f[21], 0);
    EXPECT_EQ(f[120], 99);
}

TEST(Framer, BroadcastHeaderIs15BytesAndAsksNoAck)
{
    outgoing(100, &linkaddr_null, 7);
    // The null receiver is sent as the short address 0xFFFF, giving 2 + 1 + 2 + 2 + 8 = 15 bytes.
    // The first byte is 0x41, without the ack bit 0x20.
    ASSERT_EQ(framer_802154.create(), 15);
    const auto f = frame();
    ASSERT_EQ(f.size(), 115u);
    const std::vector<uint8_t> header = {0x41, 0xD8, 0x07, 0xCD, 0xAB, 0xFF, 0xFF,
                                         0x78, 0x56, 0, 0, 0, 0, 0, 0x02};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 15), header);
}

// The limit is 125 bytes in total: 105 + 21 = 126 is refused and 104 + 21 just fits. A refusal
// leaves the payload length as it was and adds no header.
TEST(Framer, PacketTooLongForItsHeaderIsRefused)
{
    outgoing(105, &peer, 1);
    EXPECT_EQ(framer_802154.create(), -1);
    EXPECT_EQ(packetbuf_hdrlen(), 0);
    EXPECT_EQ(packetbuf_datalen(), 105);
    outgoing(104, &peer, 1);
    EXPECT_EQ(framer_802154.create(), 21);
    EXPECT_EQ(packetbuf_totlen(), 125);
}

TEST(Framer, SendsTheLowByteOfTheSequenceNumber)
{
    // The full number is not zero, so the packet counts as numbered and keeps its number even
    // though the byte sent is 0.
    outgoing(1, &peer, 0x0100);
    ASSERT_EQ(framer_802154.create(), 21);
    EXPECT_EQ(frame()[2], 0);
}

TEST(Framer, NumbersUnnumberedPacketsSkippingZero)
{
    std::vector<uint8_t> seen;
    // More rounds than the 255 usable numbers, so the wrap from 255 to 1 is reached wherever
    // counting starts.
    for (int i = 0; i < 300; i++) {
        outgoing(1, &peer, 0);
        // If asking for the length used up a number, the frames would be numbered in steps of two
        // and the check below would fail.
        EXPECT_EQ(framer_802154.length(), 21);  // asks for no number
        ASSERT_EQ(framer_802154.create(), 21);
        seen.push_back(frame()[2]);
        // The chosen number is written back to the attribute, so other layers see the one that was
        // sent.
        EXPECT_EQ(packetbuf_attr(PACKETBUF_ATTR_MAC_SEQNO), seen.back());
    }
    for (size_t i = 1; i < seen.size(); i++) {
        ASSERT_NE(seen[i], 0);
        const uint8_t expected = seen[i - 1] == 255 ? 1 : static_cast<uint8_t>(seen[i - 1] + 1);
        EXPECT_EQ(seen[i], expected) << i;
    }
}

TEST(Framer, ParseRestoresWhatCreateWrote)
{
    outgoing(10, &peer, 0x33);
    packetbuf_set_attr(PACKETBUF_ATTR_PENDING, 1);
    ASSERT_EQ(framer_802154.create(), 21);
    received(frame());
    ASSERT_EQ(framer_802154.parse(), 21);
    EXPECT_EQ(packetbuf_datalen(), 10);
    EXPECT_EQ(static_cast<uint8_t *>(packetbuf_dataptr())[9], 9);
    EXPECT_EQ(linkaddr_cmp(packetbuf_addr(PACKETBUF_ADDR_RECEIVER), &peer), 1);
    EXPECT_EQ(linkaddr_cmp(packetbuf_addr(PACKETBUF_ADDR_SENDER), &self), 1);
    EXPECT_EQ(packetbuf_attr(PACKETBUF_ATTR_PENDING), 1);
    EXPECT_EQ(packetbuf_attr(PACKETBUF_ATTR_MAC_SEQNO), 0x33);
    EXPECT_EQ(packetbuf_attr(PACKETBUF_ATTR_FRAME_TYPE), FRAME802154_DATAFRAME);

    outgoing(3, &linkaddr_null, 0x34);
    ASSERT_EQ(framer_802154.create(), 15);
    received(frame());
    ASSERT_EQ(framer_802154.parse(), 15);
    // The short address 0xFFFF has to come back as the null receiver for this to hold.
    EXPECT_EQ(packetbuf_holds_broadcast(), 1);
    EXPECT_EQ(packetbuf_attr(PACKETBUF_ATTR_PENDING), 0);
}

// The result is the header length on success and -1 on refusal.
struct ParseCase {
    const char *what;
    std::vector<uint8_t> bytes;
    int result;
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.what;
}

class FramerParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FramerParse, AcceptsOnlyOurPanAndWholeHeaders)
{
    received(GetParam().bytes);
    EXPECT_EQ(framer_802154.parse(), GetParam().result);
}

// Our own PAN 0xABCD and the broadcast PAN 0xFFFF are both accepted. The acknowledgement carries
// no PAN at all, so there is none to reject, and its three bytes are a whole header.
INSTANTIATE_TEST_SUITE_P(
    Frames, FramerParse,
    ::testing::Values(
        ParseCase{"our PAN", {0x41, 0xD8, 1, 0xCD, 0xAB, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 'x'}, 15},
        ParseCase{"broadcast PAN", {0x41, 0xD8, 1, 0xFF, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1}, 15},
        ParseCase{"foreign PAN", {0x41, 0xD8, 1, 0x34, 0x12, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 'x'}, -1},
        ParseCase{"one byte", {0x41}, -1},
        ParseCase{"empty", {}, -1},
        ParseCase{"address runs past the end", {0x41, 0xD8, 1, 0xCD, 0xAB, 0xFF, 0xFF, 8, 7, 6}, -1},
        ParseCase{"acknowledgement", {0x02, 0x00, 0x2A}, 3}));

TEST(Framer, ShortDestinationBecomesAReceiverOfNoNode)
{
    received({0x41, 0x98, 1, 0xCD, 0xAB, 0x34, 0x12, 0x78, 0x56});
    ASSERT_EQ(framer_802154.parse(), 9);
    // A short address fills the first two bytes, high byte first, and the rest is zero. It
    // therefore cannot equal a long address such as peer, which begins with 0x02.
    const linkaddr_t expected = {{0x12, 0x34, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(linkaddr_cmp(packetbuf_addr(PACKETBUF_ADDR_RECEIVER), &expected), 1);
    const linkaddr_t sender = {{0x56, 0x78, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(linkaddr_cmp(packetbuf_addr(PACKETBUF_ADDR_SENDER), &sender), 1);
}

TEST(Framer, SuppressedSequenceNumberReadsAs0xFFFF)
{
    // Version 2, PAN ID compressed, short addresses, no sequence number.
    received({0x41, 0xA9, 0xCD, 0xAB, 0x34, 0x12, 0x78, 0x56, 'p'});
    // Without a sequence number the header is 2 + 2 + 2 + 2 = 8 bytes. The marker 0xFFFF lies
    // outside the one-byte range, so no number from a frame can be mistaken for it.
    ASSERT_EQ(framer_802154.parse(), 8);
    EXPECT_EQ(packetbuf_attr(PACKETBUF_ATTR_MAC_SEQNO), 0xFFFF);
    EXPECT_EQ(packetbuf_datalen(), 1);
}

} // namespace

/*
 * Checks the pool of queue buffers that keep copies of the packet buffer for later. A packet is
 * built in the packet buffer, saved with queuebuf_new_from_packetbuf, and brought back with
 * queuebuf_to_packetbuf; the two update functions refresh a saved copy in place. The pool is
 * global and has QUEUEBUF_NUM entries, so buffers that a test keeps are lost to whatever runs
 * after it in the same process.
 */
#include "core/net/queuebuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Call this before setting attributes or a header, because packetbuf_copyfrom starts the packet
// anew and clears the attributes.
void fill_packetbuf(uint8_t first, uint16_t len)
{
    std::vector<uint8_t> bytes(len);
    for (uint16_t i = 0; i < len; i++) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    packetbuf_copyfrom(bytes.data(), len);
}

TEST(Queuebuf, PoolHoldsSixteenAndRefusesTheSeventeenth)
{
    fill_packetbuf(0, 10);
    std::vector<struct queuebuf *> held;
    // The sixteen allocations succeed only if nothing is held when the test starts.
    for (unsigned i = 0; i < QUEUEBUF_NUM; i++) {
        held.push_back(queuebuf_new_from_packetbuf());
        ASSERT_NE(held.back(), nullptr) << i;
    }
    EXPECT_EQ(queuebuf_new_from_packetbuf(), nullptr);
    EXPECT_EQ(queuebuf_numfree(), 0);
    queuebuf_free(held[5]);
    EXPECT_EQ(queuebuf_numfree(), 1);
    // The count would reach 2 if the pool did not notice that this buffer is free already.
    queuebuf_free(held[5]);  // a second free of the same buffer changes nothing
    EXPECT_EQ(queuebuf_numfree(), 1);
    EXPECT_NE(queuebuf_new_from_packetbuf(), nullptr);
}

TEST(Queuebuf, FramedPacketLoadsBackWithItsHeaderAsData)
{
    fill_packetbuf(10, 20);
    ASSERT_EQ(packetbuf_hdralloc(3), 1);
    std::memcpy(packetbuf_hdrptr(), "\x41\xD8\x07", 3);
    packetbuf_set_attr(PACKETBUF_ATTR_PENDING, 1);
    linkaddr_t r = {{2, 0, 0, 0, 0, 0, 0, 7}};
    packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, &r);
    struct queuebuf *q = queuebuf_new_from_packetbuf();
    ASSERT_NE(q, nullptr);

    packetbuf_clear();
    queuebuf_to_packetbuf(q);
    // The saved copy is flat: 3 header and 20 data bytes come back as 23 data bytes with no
    // header. The first payload byte, 10, is therefore at index 3, and the last, 10 + 19 = 29, at
    // index 22.
    EXPECT_EQ(packetbuf_hdrlen(), 0);
    EXPECT_EQ(packetbuf_totlen(), 23);
    EXPECT_EQ(packetbuf_hdrptr(), packetbuf_dataptr());
    const auto *d = static_cast<const uint8_t *>(packetbuf_dataptr());
    EXPECT_EQ(d[0], 0x41);
    EXPECT_EQ(d[3], 10);
    EXPECT_EQ(d[22], 29);
    EXPECT_EQ(packetbuf_attr(PACKETBUF_ATTR_PENDING), 1);
    EXPECT_EQ(linkaddr_cmp(packetbuf_addr(PACKETBUF_ADDR_RECEIVER), &r), 1);
    EXPECT_EQ(queuebuf_datalen(q), 23);
    EXPECT_EQ(linkaddr_cmp(queuebuf_addr(q, PACKETBUF_ADDR_RECEIVER), &r), 1);
}

TEST(Queuebuf, PointersNotFromThePoolAreIgnored)
{
    fill_packetbuf(0, 5);
    struct queuebuf_data data = {};
    struct queuebuf outside = {&data};
    const int before = queuebuf_numfree();
    queuebuf_free(&outside);
    // If this load were carried out, the packet would shrink from 5 bytes to the empty one in
    // data.
    queuebuf_to_packetbuf(&outside);
    queuebuf_free(nullptr);
    queuebuf_to_packetbuf(nullptr);
    EXPECT_EQ(queuebuf_numfree(), before);
    EXPECT_EQ(packetbuf_datalen(), 5);
    EXPECT_EQ(queuebuf_attr(&outside, PACKETBUF_ATTR_PENDING), 0);

    // Inside the pool's storage but not at the start of a buffer.
    struct queuebuf *q = queuebuf_new_from_packetbuf();
    ASSERT_NE(q, nullptr);
    auto *misaligned = reinterpret_cast<struct queuebuf *>(reinterpret_cast<uint8_t *>(q) + 1);
    queuebuf_free(misaligned);
    // The count stays one below the start because q is still taken; the shifted pointer must not
    // free it.
    EXPECT_EQ(queuebuf_numfree(), before - 1);
}

TEST(Queuebuf, SavedAttributesChangeOnlyWhenUpdated)
{
    fill_packetbuf(0, 8);
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_SEQNO, 5);
    struct queuebuf *q = queuebuf_new_from_packetbuf();
    ASSERT_NE(q, nullptr);
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_SEQNO, 6);
    EXPECT_EQ(queuebuf_attr(q, PACKETBUF_ATTR_MAC_SEQNO), 5);
    // This refreshes attributes only, so the saved length stays at 8.
    queuebuf_update_attr_from_packetbuf(q);
    EXPECT_EQ(queuebuf_attr(q, PACKETBUF_ATTR_MAC_SEQNO), 6);
    EXPECT_EQ(queuebuf_datalen(q), 8);

    fill_packetbuf(100, 30);  // clears the attributes too
    // A full update replaces contents, length and attributes while q remains the same buffer.
    queuebuf_update_from_packetbuf(q);
    EXPECT_EQ(queuebuf_datalen(q), 30);
    EXPECT_EQ(static_cast<uint8_t *>(queuebuf_dataptr(q))[0], 100);
    EXPECT_EQ(queuebuf_attr(q, PACKETBUF_ATTR_MAC_SEQNO), 0);
}

} // namespace

/*
 * Checks the one global packet buffer: a header part and a data part that share 125 bytes, plus
 * attributes and addresses. Since the calls work on the same buffer, the fixture clears it before
 * each test. packetbuf_hdralloc makes room for a header in front of the data, packetbuf_hdrreduce
 * turns leading data into header, and packetbuf_copyto writes both parts out in order. Header
 * requests that do not fit are refused with 0, while overlong copies and data lengths are cut to
 * fit.
 */
#include "core/net/packetbuf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// The bytes count up from first and wrap at 256, so a copy that is shifted by one byte does not
// compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = static_cast<uint8_t>(first + i);
    }
    return v;
}

class Packetbuf : public ::testing::Test {
protected:
    void SetUp() override { packetbuf_clear(); }
};

TEST_F(Packetbuf, ClearLeavesNoAttributesAndABroadcastReceiver)
{
    // Values are set first so that the clear has something to undo. A null receiver is what counts
    // as broadcast.
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_SEQNO, 7);
    linkaddr_t a = {{1, 2, 3, 4, 5, 6, 7, 8}};
    packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, &a);
    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &a);
    EXPECT_EQ(packetbuf_holds_broadcast(), 0);
    packetbuf_clear();
    EXPECT_EQ(packetbuf_holds_broadcast(), 1);
    for (uint8_t t = 0; t < PACKETBUF_NUM_ATTRS; t++) {
        EXPECT_EQ(packetbuf_attr(t), 0) << "attribute " << int(t);
    }
    EXPECT_EQ(linkaddr_cmp(packetbuf_addr(PACKETBUF_ADDR_SENDER), &linkaddr_null), 1);
    EXPECT_EQ(packetbuf_totlen(), 0);
}

TEST_F(Packetbuf, CopyfromTruncatesToTheCapacity)
{
    const auto in = pattern(200);
    // The return value is the number of bytes kept, not the number offered.
    EXPECT_EQ(packetbuf_copyfrom(in.data(), 200), 125);
    EXPECT_EQ(packetbuf_datalen(), 125);
    EXPECT_EQ(std::memcmp(packetbuf_dataptr(), in.data(), 125), 0);
}

TEST_F(Packetbuf, HdrallocUpToTheCapacityAndNotOneByteMore)
{
    const auto in = pattern(100);
    packetbuf_copyfrom(in.data(), 100);
    // 100 + 26 = 126 is one byte too many. The refusal must change nothing, so that the request
    // for 25 then fits exactly.
    EXPECT_EQ(packetbuf_hdralloc(26), 0);
    EXPECT_EQ(packetbuf_hdrlen(), 0);
    EXPECT_EQ(packetbuf_hdralloc(25), 1);
    EXPECT_EQ(packetbuf_hdrlen(), 25);
    EXPECT_EQ(packetbuf_totlen(), 125);
    // The data moved up behind the new header.
    EXPECT_EQ(std::memcmp(packetbuf_dataptr(), in.data(), 100), 0);
    EXPECT_EQ(packetbuf_hdralloc(1), 0);
    EXPECT_EQ(packetbuf_hdralloc(-1), 0);
}

TEST_F(Packetbuf, CopytoGivesHeaderFollowedByData)
{
    const auto in = pattern(10, 100);
    packetbuf_copyfrom(in.data(), 10);
    ASSERT_EQ(packetbuf_hdralloc(3), 1);
    std::memcpy(packetbuf_hdrptr(), "\xAA\xBB\xCC", 3);
    std::array<uint8_t, 128> out{};
    ASSERT_EQ(packetbuf_copyto(out.data()), 13);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[2], 0xCC);
    EXPECT_EQ(std::memcmp(out.data() + 3, in.data(), 10), 0);
}

TEST_F(Packetbuf, HdrreduceStripsFromTheFrontOfTheData)
{
    // Stripping nothing succeeds even on an empty buffer, but one byte is already more than there
    // is.
    EXPECT_EQ(packetbuf_hdrreduce(0), 1);
    EXPECT_EQ(packetbuf_hdrreduce(1), 0);
    const auto in = pattern(30);
    packetbuf_copyfrom(in.data(), 30);
    EXPECT_EQ(packetbuf_hdrreduce(31), 0);
    EXPECT_EQ(packetbuf_hdrreduce(-1), 0);
    EXPECT_EQ(packetbuf_datalen(), 30);
    ASSERT_EQ(packetbuf_hdrreduce(21), 1);
    EXPECT_EQ(packetbuf_hdrlen(), 21);
    EXPECT_EQ(packetbuf_datalen(), 9);
    EXPECT_EQ(packetbuf_totlen(), 30);
    // The 21 stripped bytes still count in the total, and the data now starts at in[21], which is
    // 22.
    EXPECT_EQ(static_cast<uint8_t *>(packetbuf_dataptr())[0], in[21]);
}

TEST_F(Packetbuf, SetDatalenStaysWithinTheBuffer)
{
    packetbuf_set_datalen(40);
    EXPECT_EQ(packetbuf_datalen(), 40);
    packetbuf_set_datalen(0xFFFF);
    EXPECT_EQ(packetbuf_datalen(), 125);
    packetbuf_copyfrom(pattern(20).data(), 20);
    packetbuf_hdrreduce(5);
    // Stripping 5 of the 20 bytes leaves a header of 5, so the data length is cut to 120 and not
    // to 125.
    packetbuf_set_datalen(200);
    EXPECT_EQ(packetbuf_totlen(), 125);
}

TEST_F(Packetbuf, AttributesAndAddressesSaveAndRestore)
{
    packetbuf_set_attr(PACKETBUF_ATTR_PENDING, 1);
    packetbuf_set_attr(PACKETBUF_ATTR_FRAME_TYPE, 1);
    linkaddr_t s = {{2, 0, 0, 0, 0, 0, 0, 9}};
    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &s);
    const linkaddr_t *slot = packetbuf_addr(PACKETBUF_ADDR_SENDER);

    struct packetbuf_attr attrs[PACKETBUF_NUM_ATTRS];
    struct packetbuf_addr addrs[PACKETBUF_NUM_ADDRS];
    // The copy covers the whole attribute and address arrays, so the caller must provide room for
    // the full count of both.
    packetbuf_attr_copyto(attrs, addrs);
    packetbuf_clear();
    EXPECT_EQ(linkaddr_cmp(slot, &linkaddr_null), 1);  // the slot pointer follows changes
    packetbuf_attr_copyfrom(attrs, addrs);
    EXPECT_EQ(packetbuf_attr(PACKETBUF_ATTR_PENDING), 1);
    EXPECT_EQ(packetbuf_attr(PACKETBUF_ATTR_FRAME_TYPE), 1);
    EXPECT_EQ(linkaddr_cmp(slot, &s), 1);
}

TEST_F(Packetbuf, OutOfRangeTypesTouchNothing)
{
    // An address type is not accepted as an attribute type, nor the reverse below, so neither
    // setter can write into the other's array.
    EXPECT_EQ(packetbuf_set_attr(PACKETBUF_ADDR_SENDER, 5), 0);
    EXPECT_EQ(packetbuf_attr(200), 0);
    linkaddr_t a = {{1, 1, 1, 1, 1, 1, 1, 1}};
    EXPECT_EQ(packetbuf_set_addr(PACKETBUF_ATTR_FRAME_TYPE, &a), 0);
    EXPECT_EQ(packetbuf_set_addr(PACKETBUF_ATTR_MAX, &a), 0);
    EXPECT_EQ(packetbuf_holds_broadcast(), 1);
    // An unknown type gives a pointer to a null address and not a null pointer, so the result can
    // be dereferenced.
    EXPECT_EQ(linkaddr_cmp(packetbuf_addr(99), &linkaddr_null), 1);
}

} // namespace

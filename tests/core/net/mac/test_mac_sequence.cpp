/*
 * Checks how repeated frames are recognised by sender and sequence number. Each helper loads both
 * into the shared packet buffer, then either asks about the frame or registers it. Asking records
 * nothing, so a test must call hear() before a repeat can be found.
 */
#include "core/net/mac/mac-sequence.h"

#include "core/net/packetbuf.h"
#include "doubles/link/kernel_clock.h"

#include <gtest/gtest.h>

namespace {

void frame_from(int sender, uint16_t seqno)
{
    packetbuf_clear();
    const linkaddr_t s = {{2, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(sender)}};
    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &s);
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_SEQNO, seqno);
}

bool heard_again(int sender, uint16_t seqno)
{
    frame_from(sender, seqno);
    return mac_sequence_is_duplicate() == 1;
}

void hear(int sender, uint16_t seqno)
{
    frame_from(sender, seqno);
    mac_sequence_register_seqno();
}

class MacSequence : public ::testing::Test {
protected:
    void SetUp() override { kernel_clock::start(); }
};

TEST_F(MacSequence, RepeatCountsForTwentySeconds)
{
    EXPECT_FALSE(heard_again(1, 7));
    hear(1, 7);
    EXPECT_TRUE(heard_again(1, 7));
    EXPECT_FALSE(heard_again(1, 8));
    EXPECT_FALSE(heard_again(2, 7));
    kernel_clock::advance(2000);
    EXPECT_TRUE(heard_again(1, 7));
    // A repeat still counts at exactly 2000 ticks and no longer at 2001. The query just before did
    // not renew the entry.
    kernel_clock::advance(1);
    EXPECT_FALSE(heard_again(1, 7));
}

TEST_F(MacSequence, SuppressedSequenceNumberNeverMatches)
{
    hear(1, 0xFFFF);
    EXPECT_FALSE(heard_again(1, 0xFFFF));
    // The same entry does match 0xFF, the low byte of 0xFFFF.
    EXPECT_TRUE(heard_again(1, 0xFF));
}

TEST_F(MacSequence, SeventeenthSenderPushesOutTheLeastRecent)
{
    for (int s = 1; s <= 16; s++) {
        hear(s, 40);
    }
    // Without this, sender 1 would be the one pushed out.
    hear(1, 41);  // sender 1 heard again: now the most recent, nobody drops
    for (int s = 1; s <= 16; s++) {
        EXPECT_TRUE(heard_again(s, s == 1 ? 41 : 40)) << s;
    }
    hear(17, 40);
    EXPECT_FALSE(heard_again(2, 40));  // the least recent one left
    EXPECT_TRUE(heard_again(1, 41));
    EXPECT_TRUE(heard_again(3, 40));
    EXPECT_TRUE(heard_again(17, 40));
}

} // namespace

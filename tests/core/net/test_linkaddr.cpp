/*
 * Checks link address comparison and copying, the node address built from the board identifier,
 * and the helper that reports a MAC result to its callback. Note that linkaddr_cmp returns 1 for
 * equal addresses, unlike memcmp.
 */
#include "core/net/linkaddr.h"
#include "core/net/mac/mac.h"
#include "platform/iotlab/nodra-addr.h"
#include "board_fake.h"

#include <gtest/gtest.h>

namespace {

TEST(Linkaddr, CompareSeesEveryByte)
{
    const linkaddr_t a = {{2, 0, 0, 0, 0, 0, 0x12, 0x34}};
    for (unsigned i = 0; i < LINKADDR_SIZE; i++) {
        linkaddr_t b = a;
        // One flipped bit in one byte per round must be enough to make the addresses differ.
        b.u8[i] ^= 0x01;
        EXPECT_EQ(linkaddr_cmp(&a, &b), 0) << "byte " << i;
    }
    linkaddr_t c;
    linkaddr_copy(&c, &a);
    EXPECT_EQ(linkaddr_cmp(&a, &c), 1);
    EXPECT_EQ(linkaddr_cmp(&linkaddr_null, &linkaddr_node_addr), 1);  // unset at start
}

TEST(Linkaddr, NodeAddressCarriesTheBoardIdentifier)
{
    for (uint16_t uid : {uint16_t{0x1234}, uint16_t{0xBEEF}, uint16_t{0}}) {
        // The high byte comes first: 0x1234 gives an address that starts with 0x02 and ends in
        // 0x12, 0x34.
        board_fake::state().uid = uid;
        linkaddr_node_addr.u8[3] = 0x99;  // whatever was there is replaced
        set_nodra_addr();
        const linkaddr_t expected = {
            {0x02, 0, 0, 0, 0, 0, static_cast<uint8_t>(uid >> 8), static_cast<uint8_t>(uid)}};
        EXPECT_EQ(linkaddr_cmp(&linkaddr_node_addr, &expected), 1) << uid;
    }
}

struct SentRecord {
    int calls = 0;
    int status = -1;
    int num_tx = -1;
};

void record_sent(void *ptr, int status, int num_tx)
{
    auto *r = static_cast<SentRecord *>(ptr);
    r->calls++;
    r->status = status;
    r->num_tx = num_tx;
}

TEST(MacSentCallback, CalledWithItsContextOrSkippedWhenNull)
{
    SentRecord r;
    mac_call_sent_callback(record_sent, &r, MAC_TX_NOACK, 3);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, MAC_TX_NOACK);
    EXPECT_EQ(r.num_tx, 3);
    // The context is valid here, so only the null function can be the reason for skipping the
    // call.
    mac_call_sent_callback(nullptr, &r, MAC_TX_OK, 1);
    EXPECT_EQ(r.calls, 1);
}

} // namespace

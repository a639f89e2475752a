/*
 * Checks the per-neighbour link statistics: the smoothed ETX, the freshness counter and the
 * smoothed RSSI. Samples enter through link_stats_packet_sent for a transmission result or
 * link_stats_input_callback for a reception, and the tests read the entry back by address. The
 * fixture starts the fake clock and initialises the module before each test, so entries age by
 * advancing ticks and not by waiting.
 */
#include "core/net/link-stats.h"

#include "core/net/mac/mac.h"
#include "core/net/nbr-table.h"
#include "core/net/packetbuf.h"
#include "doubles/link/kernel_clock.h"

#include <gtest/gtest.h>

namespace {

const linkaddr_t peer = {{2, 0, 0, 0, 0, 0, 0, 5}};

class LinkStats : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel_clock::start();
        link_stats_init();
    }
    // Null until a sample has created an entry for peer.
    static const struct link_stats *stats() { return link_stats_from_lladdr(&peer); }
};

struct EtxCase {
    const char *what;
    int warmup_numtx;  // acknowledged transmissions before the sample (0: none)
    int status;
    int numtx;
    uint16_t etx;
};

// GoogleTest finds this overload by argument lookup and prints the case's text when a
// parameterised test fails.
void PrintTo(const EtxCase &c, std::ostream *os)
{
    *os << c.what;
}

class LinkStatsEtx : public LinkStats, public ::testing::WithParamInterface<EtxCase> {};

// One transmission counts as 128 and an entry starts at 256. A new entry weighs the sample by 30
// percent, a fresh one by 15, so one ack gives (128 * 30 + 256 * 70) / 100 = 217, truncated. A
// missing ack counts as 1280 whether numtx is 1 or 3: (1280 * 30 + 256 * 70) / 100 = 563.
TEST_P(LinkStatsEtx, SampleIsSmoothedIntoTheEtx)
{
    const EtxCase &c = GetParam();
    if (c.warmup_numtx > 0) {
        link_stats_packet_sent(&peer, MAC_TX_OK, c.warmup_numtx);
    }
    link_stats_packet_sent(&peer, c.status, c.numtx);
    ASSERT_NE(stats(), nullptr);
    EXPECT_EQ(stats()->etx, c.etx);
}

// A warm-up of 4 acknowledged transmissions makes a new entry fresh at once:
// (512 * 15 + 256 * 85) / 100 = 294.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkStatsEtx,
    ::testing::Values(EtxCase{"new, one ack", 0, MAC_TX_OK, 1, 217},
                      EtxCase{"new, no ack", 0, MAC_TX_NOACK, 1, 563},
                      EtxCase{"new, four tries, now fresh", 0, MAC_TX_OK, 4, 294},
                      EtxCase{"fresh, one ack", 4, MAC_TX_OK, 1, (128 * 15 + 294 * 85) / 100},
                      EtxCase{"fresh, no ack", 4, MAC_TX_NOACK, 3, (1280 * 15 + 294 * 85) / 100}));

TEST_F(LinkStats, CollisionsAndErrorsSayNothingAboutTheLink)
{
    for (int status : {MAC_TX_COLLISION, MAC_TX_ERR, MAC_TX_ERR_FATAL, MAC_TX_DEFERRED}) {
        link_stats_packet_sent(&peer, status, 1);
        EXPECT_EQ(stats(), nullptr) << status;
    }
    link_stats_packet_sent(&peer, MAC_TX_OK, 1);
    const uint16_t etx = stats()->etx;
    // Three attempts that ended in a collision must leave freshness at 1 as well as the ETX.
    link_stats_packet_sent(&peer, MAC_TX_COLLISION, 3);
    EXPECT_EQ(stats()->etx, etx);
    EXPECT_EQ(stats()->freshness, 1);
}

TEST_F(LinkStats, FreshnessSaturatesAndNeedsFourTransmissions)
{
    link_stats_packet_sent(&peer, MAC_TX_OK, 3);
    EXPECT_EQ(link_stats_is_fresh(stats()), 0);
    link_stats_packet_sent(&peer, MAC_TX_OK, 1);
    EXPECT_EQ(link_stats_is_fresh(stats()), 1);
    // A missing ack raises freshness too, since it counts transmissions and not successes; 4 + 200
    // stops at 16.
    link_stats_packet_sent(&peer, MAC_TX_NOACK, 200);
    EXPECT_EQ(stats()->freshness, 16);
    EXPECT_EQ(link_stats_is_fresh(nullptr), 0);
}

TEST_F(LinkStats, FreshnessExpiresTenMinutesAfterTheLastTransmission)
{
    link_stats_packet_sent(&peer, MAC_TX_OK, 4);
    // Ten minutes are 60000 ticks, so the entry is still fresh at 59999 and no longer at exactly
    // 60000.
    kernel_clock::advance(59999);
    EXPECT_EQ(link_stats_is_fresh(stats()), 1);
    kernel_clock::advance(1);
    EXPECT_EQ(link_stats_is_fresh(stats()), 0);
}

TEST_F(LinkStats, FreshnessIsHalvedEveryTwentyMinutes)
{
    link_stats_packet_sent(&peer, MAC_TX_OK, 16);
    kernel_clock::advance(120000);
    EXPECT_EQ(stats()->freshness, 8);
    kernel_clock::advance(120000);
    EXPECT_EQ(stats()->freshness, 4);
    kernel_clock::advance(120000);
    EXPECT_EQ(stats()->freshness, 2);
}

TEST_F(LinkStats, ReceptionCreatesAnEntryThatIsNotFresh)
{
    packetbuf_clear();
    packetbuf_set_attr(PACKETBUF_ATTR_RSSI, static_cast<packetbuf_attr_t>(-60));
    link_stats_input_callback(&peer);
    ASSERT_NE(stats(), nullptr);
    EXPECT_EQ(stats()->etx, 256);
    EXPECT_EQ(stats()->rssi, -60);
    EXPECT_EQ(link_stats_is_fresh(stats()), 0);
    packetbuf_set_attr(PACKETBUF_ATTR_RSSI, static_cast<packetbuf_attr_t>(-80));
    link_stats_input_callback(&peer);
    // The first reading was stored as it came; the second is weighted by 15 percent: (-5100 -
    // 1200) / 100 = -63.
    EXPECT_EQ(stats()->rssi, (-60 * 85 + -80 * 15) / 100);
}

TEST_F(LinkStats, FullNeighbourTableDropsTheSample)
{
    for (unsigned k = 0; k < NBR_TABLE_MAX_NEIGHBORS; k++) {
        // Byte 6 is 1 here and 0 in peer, so no filler address can equal peer, not even at k = 5.
        const linkaddr_t a = {{2, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(k)}};
        link_stats_packet_sent(&a, MAC_TX_OK, 1);
        ASSERT_NE(link_stats_from_lladdr(&a), nullptr);
    }
    link_stats_packet_sent(&peer, MAC_TX_OK, 1);
    link_stats_input_callback(&peer);
    EXPECT_EQ(stats(), nullptr);
}

} // namespace

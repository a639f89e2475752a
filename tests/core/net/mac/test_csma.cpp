// CSMA over a duty-cycling layer that reports chosen outcomes.
#include "core/net/mac/csma.h"

#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "doubles/link/fake_network.h"
#include "doubles/link/fake_rdc.h"
#include "doubles/link/kernel_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Member order matters, because the tests build reports positionally as tag, status and number of
// transmissions. The defaulted equality lets a whole vector of reports be compared at once, which
// checks their count and order as well as their values.
struct Report {
    int tag;
    int status;
    int num_tx;
    bool operator==(const Report &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Report &r)
{
    return os << "{tag " << r.tag << ", status " << r.status << ", tx " << r.num_tx << "}";
}

std::vector<Report> reports;
// Each packet's callback pointer refers to an element here. Static storage keeps that pointer
// valid when the callback runs long after queue() has returned. SetUp() stores i in tags[i], so a
// tag must stay within 0 to 63.
int tags[64];

// Completion callback given with every queued packet. The pointer must be one that queue() passed,
// since it is read back as an int to recover the tag.
void on_sent(void *ptr, int status, int num_tx)
{
    reports.push_back({*static_cast<int *>(ptr), status, num_tx});
}

// Only the low eight bits of k are kept. The leading 2 keeps even addr(0) different from
// linkaddr_null, which stands for broadcast here.
linkaddr_t addr(int k)
{
    return linkaddr_t{{2, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(k)}};
}

class Csma : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel_clock::start();
        NETSTACK_MAC.init();
        for (int i = 0; i < 64; i++) {
            tags[i] = i;
        }
    }

    // Hands one packet for `receiver` (0: broadcast) to the security layer,
    // as 6LoWPAN does; `tag` identifies it in the reports.
    static void queue(int receiver, int tag, uint8_t max_tx = 0)
    {
        // Starts from an empty packet buffer, so attributes and addresses from the previous packet
        // cannot leak into this one.
        packetbuf_clear();
        const uint8_t payload[4] = {0xAA, 0xBB, static_cast<uint8_t>(tag), 0};
        packetbuf_copyfrom(payload, sizeof(payload));
        const linkaddr_t r = receiver == 0 ? linkaddr_null : addr(receiver);
        packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, &r);
        // Zero leaves the choice to the MAC, whose default budget is eight transmissions, as the
        // "eight missing acks" case shows.
        packetbuf_set_attr(PACKETBUF_ATTR_MAX_MAC_TRANSMISSIONS, max_tx);
        NETSTACK_LLSEC.send(on_sent, &tags[tag]);
    }

    // Each scripted vector answers one send_list call, with one outcome per packet of the burst.
    // Tests that script nothing expect MAC_TX_OK.
    static void script(std::vector<int> outcomes) { fake_rdc::state().script.push_back(outcomes); }
    // Scripts that many separate calls of one outcome each, not one burst with several outcomes.
    static void script(int status, int times)
    {
        for (int i = 0; i < times; i++) {
            script(std::vector<int>{status});
        }
    }
    // Long enough for every backoff window.
    static void settle(int ticks = 2000) { kernel_clock::advance(static_cast<clock_time_t>(ticks)); }
    static const std::vector<fake_rdc::Call> &calls() { return fake_rdc::state().calls; }
};

TEST_F(Csma, FirstAttemptGoesOutAtTheNextTimerPass)
{
    queue(1, 0);
    EXPECT_TRUE(calls().empty());
    // The clock is run without being advanced, so this also shows that a first attempt has no
    // backoff delay.
    kernel_clock::run();
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].frame_type, 1);  // null security marked it a data frame
    EXPECT_EQ(reports, (std::vector<Report>{{0, MAC_TX_OK, 1}}));
}

// Broadcast takes up a queue just like a unicast receiver, so tags 0 and 1 fill both places.
TEST_F(Csma, AThirdReceiverIsRefusedWhileTwoArePending)
{
    queue(1, 0);
    queue(0, 1);
    queue(2, 2);
    // The refusal is reported from inside queue(), before the clock moves, and counts as one
    // transmission.
    EXPECT_EQ(reports, (std::vector<Report>{{2, MAC_TX_ERR, 1}}));
    settle(1);
    EXPECT_EQ(reports.size(), 3u);
    queue(2, 3);  // both queues are gone now
    settle(1);
    EXPECT_EQ(reports.back(), (Report{3, MAC_TX_OK, 1}));
}

TEST_F(Csma, ASeventeenthPacketForOneReceiverIsRefused)
{
    for (int i = 0; i < 17; i++) {
        queue(1, i);
    }
    // The refused packet reports first, ahead of the sixteen still waiting. That is why the
    // accepted ones are looked up from index 1 below.
    EXPECT_EQ(reports, (std::vector<Report>{{16, MAC_TX_ERR, 1}}));
    settle();
    ASSERT_EQ(reports.size(), 17u);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(reports[1 + i], (Report{i, MAC_TX_OK, 1}));
    }
}

// Ten packets for one receiver and seven for the other keep both under the limit of sixteen per
// receiver. The refusal of tag 16 can therefore only come from the total of seventeen.
TEST_F(Csma, PacketPoolIsSharedByAllReceivers)
{
    for (int i = 0; i < 10; i++) {
        queue(1, i);
    }
    for (int i = 10; i < 17; i++) {
        queue(2, i);
    }
    EXPECT_EQ(reports, (std::vector<Report>{{16, MAC_TX_ERR, 1}}));
    settle();
    EXPECT_EQ(reports.size(), 17u);
}

struct BudgetCase {
    const char *what;
    std::vector<int> outcomes;  // one send_list call each
    uint8_t max_tx;
    Report final_report;
};

void PrintTo(const BudgetCase &c, std::ostream *os)
{
    *os << c.what;
}

// Uses WithParamInterface because Csma already derives from Test; TestWithParam would add a second
// Test base.
class CsmaBudget : public Csma, public ::testing::WithParamInterface<BudgetCase> {};

// The number of calls must equal the script's length: fewer would mean the MAC gave up early, more
// that it went on after the final outcome. The longer settling time leaves room for the backoffs
// of 48 collisions.
TEST_P(CsmaBudget, RetriesUntilDoneOrBudgetSpent)
{
    const BudgetCase &c = GetParam();
    for (int s : c.outcomes) {
        script(std::vector<int>{s});
    }
    queue(1, 0, c.max_tx);
    settle(6000);
    EXPECT_EQ(calls().size(), c.outcomes.size());
    EXPECT_EQ(reports, std::vector<Report>{c.final_report});
}

// The tail can itself be a repeat(), which chains runs: twelve collisions followed by
// repeat(MAC_TX_NOACK, 6) give eighteen outcomes.
std::vector<int> repeat(int status, int n, std::vector<int> tail = {})
{
    std::vector<int> v(static_cast<size_t>(n), status);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// Six collisions cost one transmission, while a missing ack costs one each. So 48 collisions spend
// 48 / 6 = 8, and twelve collisions with six misses spend 2 + 6 = 8. Five collisions round down to
// none, leaving just the successful attempt. A fatal error is reported with zero transmissions.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CsmaBudget,
    ::testing::Values(
        BudgetCase{"eight missing acks", repeat(MAC_TX_NOACK, 8), 0, {0, MAC_TX_NOACK, 8}},
        BudgetCase{"ack after three misses", repeat(MAC_TX_NOACK, 3, {MAC_TX_OK}), 0, {0, MAC_TX_OK, 4}},
        BudgetCase{"own budget of three", repeat(MAC_TX_NOACK, 3), 3, {0, MAC_TX_NOACK, 3}},
        BudgetCase{"48 collisions", repeat(MAC_TX_COLLISION, 48), 0, {0, MAC_TX_COLLISION, 8}},
        BudgetCase{"six collisions are one transmission",
                   repeat(MAC_TX_COLLISION, 6, {MAC_TX_OK}), 0, {0, MAC_TX_OK, 2}},
        BudgetCase{"five collisions are none", repeat(MAC_TX_COLLISION, 5, {MAC_TX_OK}), 0, {0, MAC_TX_OK, 1}},
        BudgetCase{"collisions then misses",
                   repeat(MAC_TX_COLLISION, 12, repeat(MAC_TX_NOACK, 6)), 0, {0, MAC_TX_NOACK, 8}},
        BudgetCase{"a fatal error ends at once", {MAC_TX_ERR_FATAL}, 0, {0, MAC_TX_ERR_FATAL, 0}}));

TEST_F(Csma, DeferredOutcomeIsIgnored)
{
    script(std::vector<int>{MAC_TX_DEFERRED});
    queue(1, 0);
    settle(100);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Csma, BurstIsReportedInOrder)
{
    // One script entry with three outcomes, because all three packets are queued before the clock
    // runs and leave in a single call.
    script({MAC_TX_OK, MAC_TX_OK, MAC_TX_OK});
    queue(1, 0);
    queue(1, 1);
    queue(1, 2);
    settle();
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].seqnos.size(), 3u);
    EXPECT_EQ(reports, (std::vector<Report>{{0, MAC_TX_OK, 1}, {1, MAC_TX_OK, 1}, {2, MAC_TX_OK, 1}}));
}

TEST_F(Csma, BrokenBurstRetriesTheRestWithTheFrameKept)
{
    // The burst stops at the missing ack, so the third packet gets no outcome in the first call.
    // The second call carries the remaining two packets under their old sequence numbers, and only
    // the one that was tried reports two transmissions.
    script({MAC_TX_OK, MAC_TX_NOACK});
    script({MAC_TX_OK, MAC_TX_OK});
    queue(1, 0);
    queue(1, 1);
    queue(1, 2);
    settle();
    ASSERT_EQ(calls().size(), 2u);
    const auto &first = calls()[0].seqnos;
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(calls()[1].seqnos, (std::vector<uint16_t>{first[1], first[2]}));
    // The retried packet keeps what the duty-cycling layer set on it; the
    // one behind it was never tried.
    EXPECT_EQ(calls()[1].created, (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(reports, (std::vector<Report>{{0, MAC_TX_OK, 1}, {1, MAC_TX_OK, 2}, {2, MAC_TX_OK, 1}}));
}

TEST_F(Csma, EachReceiverHasItsOwnQueue)
{
    script(std::vector<int>{MAC_TX_NOACK});
    queue(1, 0);
    queue(2, 1);
    settle();
    // Whichever receiver went first missed its ack and is retried after the
    // other one's packet went out.
    ASSERT_EQ(calls().size(), 3u);
    EXPECT_EQ(linkaddr_cmp(&calls()[0].receiver, &calls()[2].receiver), 1);
    EXPECT_EQ(linkaddr_cmp(&calls()[0].receiver, &calls()[1].receiver), 0);
    // The test does not assume which queue is served first. It derives the tag from the receiver
    // of the first call: receiver 1 carries tag 0, receiver 2 carries tag 1.
    const int first = calls()[0].receiver.u8[7] == 1 ? 0 : 1;
    EXPECT_EQ(reports, (std::vector<Report>{{1 - first, MAC_TX_OK, 1}, {first, MAC_TX_OK, 2}}));
}

TEST_F(Csma, SequenceNumbersCountUpAndSkipZero)
{
    uint16_t previous = 0;
    bool wrapped = false;
    // A full cycle has 65535 numbers, so 70000 rounds must reach the wrap from any starting point.
    // Running the clock each round empties the queue before the next packet.
    for (int i = 0; i < 70000 && !wrapped; i++) {
        queue(1, 0);
        kernel_clock::run();
        const uint16_t s = calls().back().seqnos[0];
        ASSERT_NE(s, 0);
        // The first number has no predecessor to compare with, and the test makes no assumption
        // about where counting starts.
        if (i > 0) {
            if (previous == 0xFFFF) {
                EXPECT_EQ(s, 1);
                wrapped = true;
            } else {
                ASSERT_EQ(s, previous + 1);
            }
        }
        previous = s;
    }
    EXPECT_TRUE(wrapped);
}

TEST_F(Csma, BackoffFollowsTheChannelCheckInterval)
{
    // Four collisions widen the window to 15 units; with a unit of 10 ticks
    // the retries spread over up to 0 + 10 + 30 + 70 + 150 ticks.
    fake_rdc::state().channel_check_interval = 10;
    script(MAC_TX_COLLISION, 4);
    queue(1, 0);
    clock_time_t elapsed = 0;
    // Advancing one tick at a time makes elapsed the tick of delivery. The cap of 400 lies above
    // the bound of 260, so a packet that is never delivered fails the test instead of hanging it.
    while (reports.empty() && elapsed < 400) {
        kernel_clock::advance(1);
        elapsed++;
    }
    // Four scripted collisions plus the attempt that succeeds.
    EXPECT_EQ(calls().size(), 5u);
    EXPECT_LE(elapsed, 10u + 30 + 70 + 150);
    EXPECT_EQ(NETSTACK_MAC.channel_check_interval(), 10);
}

TEST_F(Csma, InputAndSwitchingPassThrough)
{
    packetbuf_clear();
    const linkaddr_t s = addr(9);
    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &s);
    NETSTACK_MAC.input();
    ASSERT_EQ(fake_network::state().senders.size(), 1u);
    EXPECT_EQ(linkaddr_cmp(&fake_network::state().senders[0], &s), 1);
    NETSTACK_MAC.on();
    NETSTACK_MAC.off(0);
    EXPECT_EQ(fake_rdc::state().on_calls, 1);
    EXPECT_EQ(fake_rdc::state().off_calls, 1);
    EXPECT_STREQ(csma_driver.name, "CSMA");
    EXPECT_STREQ(NETSTACK_LLSEC.name, "nullsec");
}

} // namespace

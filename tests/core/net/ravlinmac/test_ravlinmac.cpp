// RavlinMAC against a scripted radio: strobing, acknowledgements, bursts,
// the receive path with its duplicate filter, and the wake-up routine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_fake.h"
#include "core/net/linkaddr.h"
#include "core/net/mac/frame802154.h"
#include "core/net/mac/ravlinmac/ravlinmac.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/net/queuebuf.h"
#include "core/sys/clock.h"
#include "core/sys/ctimer.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"
#include "core/sys/rtimer.h"
#include "fake-radio.h"

namespace {

// Payloads that reach the MAC layer above.
std::vector<std::vector<uint8_t>> passed_up;

void record_mac_input()
{
    const auto* p = static_cast<const uint8_t*>(packetbuf_dataptr());
    passed_up.emplace_back(p, p + packetbuf_datalen());
}

}  // namespace

// The MAC layer above, reduced to its input.
const struct mac_driver csma_driver = {
    .name = "mac-recorder",
    .init = [] {},
    .send = [](mac_callback_t, void*) {},
    .input = record_mac_input,
    .on = [] { return 1; },
    .off = [](int) { return 1; },
    .channel_check_interval = []() -> unsigned short { return 0; },
};

namespace {

const rdc_driver& rdc = ravlinmac_driver;
fake_radio::Radio& radio() { return fake_radio::radio(); }

constexpr linkaddr_t self = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x01}};
constexpr linkaddr_t peer = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x02}};
constexpr linkaddr_t other = {{0x02, 0, 0, 0, 0, 0, 0x00, 0x03}};

struct Report {
    int status;
    int num_tx;
    packetbuf_attr_t seqno;  // the packet buffer's when the report came
};
std::vector<Report> reports;

void sent(void*, int status, int num_tx)
{
    reports.push_back({status, num_tx, packetbuf_attr(PACKETBUF_ATTR_MAC_SEQNO)});
}

// Puts a data packet for `to` (null: broadcast) into the packet buffer.
void load_packet(const linkaddr_t* to, uint16_t seqno, size_t payload_len = 40)
{
    packetbuf_clear();
    std::vector<uint8_t> payload(payload_len, 0x5A);
    packetbuf_copyfrom(payload.data(), static_cast<uint16_t>(payload.size()));
    packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, to != nullptr ? to : &linkaddr_null);
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_SEQNO, seqno);
    packetbuf_set_attr(PACKETBUF_ATTR_FRAME_TYPE, FRAME802154_DATAFRAME);
}

// A frame as a neighbour would put it on the air.
std::vector<uint8_t> frame_from(const linkaddr_t& from, const linkaddr_t* to, uint8_t seqno,
                                bool pending = false, size_t payload_len = 20)
{
    load_packet(to, seqno, payload_len);
    packetbuf_set_addr(PACKETBUF_ADDR_SENDER, &from);
    packetbuf_set_attr(PACKETBUF_ATTR_MAC_ACK, 1);
    packetbuf_set_attr(PACKETBUF_ATTR_PENDING, pending ? 1 : 0);
    EXPECT_GT(NETSTACK_FRAMER.create(), 0);
    const auto* p = static_cast<const uint8_t*>(packetbuf_hdrptr());
    return {p, p + packetbuf_totlen()};
}

// Hands a received frame to the layer as the radio driver's process does.
void deliver(const std::vector<uint8_t>& frame)
{
    packetbuf_clear();
    std::memcpy(packetbuf_dataptr(), frame.data(), frame.size());
    packetbuf_set_datalen(static_cast<uint16_t>(frame.size()));
    rdc.input();
}

frame802154_t parse(std::vector<uint8_t> frame)
{
    frame802154_t f{};
    EXPECT_GT(frame802154_parse(frame.data(), static_cast<int>(frame.size()), &f), 0);
    return f;
}

std::vector<uint8_t> ack(uint8_t seqno) { return {FRAME802154_ACKFRAME, 0x00, seqno}; }

// The neighbour answers transmission `index` with `reply`.
void answer_tx(int index, std::vector<uint8_t> reply)
{
    radio().after_tx = [index, reply](int i) {
        if (i == index) {
            radio().pending = true;
            radio().rx_frame = reply;
        }
    };
}

class RavlinMac : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_fake::reset();
        fake_radio::reset();
        passed_up.clear();
        reports.clear();
        process_init();
        clock_init();
        rtimer_init();
        process_start(&etimer_process, nullptr);
        ctimer_init();
        linkaddr_copy(&linkaddr_node_addr, &self);
        rdc.init();
    }

    // Runs the wake-up routine's pending real-time timer at its time.
    static void fire_wakeup()
    {
        fake_radio::now() = board_fake::state().compare_value;
        board_fake::fire_compare();
    }

    static void run_processes()
    {
        while (process_run() > 0) {
        }
    }

    static void advance_clock(unsigned ticks)
    {
        board_fake::systick(ticks);
        run_processes();
    }
};

TEST_F(RavlinMac, ChannelCheckIntervalRoundsTheCycleDownToOneClockTick)
{
    EXPECT_EQ(rdc.channel_check_interval(), 1);
    EXPECT_STREQ(rdc.name, "RavlinMAC");
}

TEST_F(RavlinMac, BroadcastIsStrobedForTheFullStrobeTime)
{
    load_packet(nullptr, 7, 100);
    rdc.send(sent, nullptr);

    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, MAC_TX_OK);
    EXPECT_EQ(reports[0].num_tx, 1);
    EXPECT_EQ(radio().cca_calls, 6);  // the channel checks before sending
    const auto& tx = radio().tx;
    ASSERT_GE(tx.size(), 2u);
    const uint16_t t0 = tx.front().at;
    for (const auto& t : tx) {
        EXPECT_FALSE(t.receiver_on);
        EXPECT_EQ(t.frame, tx.front().frame);
        EXPECT_TRUE(RTIMER_CLOCK_LT(t.at, static_cast<rtimer_clock_t>(t0 + RAVLINMAC_STROBE_TIME)));
    }
    // Copies follow each other with the frame's air time plus the pause, and
    // the last one leaves no room for another before the strobe time is up.
    const uint16_t period = static_cast<uint16_t>(tx[1].at - tx[0].at);
    EXPECT_GE(period, RAVLINMAC_INTER_PACKET_INTERVAL + 120);
    EXPECT_GE(static_cast<uint16_t>(tx.back().at + period - t0), RAVLINMAC_STROBE_TIME);
    const auto f = parse(tx.front().frame);
    EXPECT_EQ(f.fcf.ack_required, 0);
    EXPECT_EQ(f.seq, 7);
    EXPECT_FALSE(radio().on);
}

TEST_F(RavlinMac, UnicastStrobeEndsAtTheFirstAnswer)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        int status;
    } const cases[] = {
        {"acknowledgement with the frame's number", ack(0x42), MAC_TX_OK},
        {"acknowledgement with another number", ack(0x43), MAC_TX_COLLISION},
        {"some other frame", std::vector<uint8_t>(30, 0x41), MAC_TX_COLLISION},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        fake_radio::reset();
        reports.clear();
        answer_tx(2, tc.reply);
        load_packet(&peer, 0x142);  // the frame carries the low byte
        rdc.send(sent, nullptr);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].status, tc.status);
        EXPECT_EQ(radio().tx.size(), 3u);
        for (const auto& t : radio().tx) {
            EXPECT_TRUE(t.receiver_on);
        }
        const auto f = parse(radio().tx[0].frame);
        EXPECT_EQ(f.seq, 0x42);
        EXPECT_EQ(f.fcf.ack_required, 1);
        EXPECT_FALSE(radio().on);
    }
}

TEST_F(RavlinMac, UnicastWithoutAnswerIsNotAcknowledged)
{
    load_packet(&peer, 9);
    rdc.send(sent, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, MAC_TX_NOACK);
    const uint16_t strobe = static_cast<uint16_t>(radio().tx.back().at - radio().tx.front().at);
    EXPECT_LT(strobe, RAVLINMAC_STROBE_TIME);
    EXPECT_GT(strobe, RAVLINMAC_STROBE_TIME - 120);
}

TEST_F(RavlinMac, BusyChannelOrRadioBeforeSendingIsACollision)
{
    struct Case {
        const char* what;
        int busy_cca;  // -1: none
        bool receiving;
        bool pending;
        int ccas;
    } const cases[] = {
        {"busy at the first check", 0, false, false, 1},
        {"busy at the last check", 5, false, false, 6},
        {"frame arriving", -1, true, false, 0},
        {"frame waiting", -1, false, true, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        fake_radio::reset();
        reports.clear();
        radio().channel_busy = [busy = tc.busy_cca](int i) { return i == busy; };
        radio().receiving = tc.receiving;
        radio().pending = tc.pending;
        load_packet(&peer, 3);
        rdc.send(sent, nullptr);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].status, MAC_TX_COLLISION);
        EXPECT_TRUE(radio().tx.empty());
        EXPECT_EQ(radio().cca_calls, tc.ccas);
        EXPECT_FALSE(radio().on);
    }
}

TEST_F(RavlinMac, EmptyPacketOrStoppedDutyCyclingIsFatal)
{
    packetbuf_clear();
    rdc.send(sent, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, MAC_TX_ERR_FATAL);

    rdc.off(0);
    load_packet(&peer, 3);
    rdc.send(sent, nullptr);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, MAC_TX_ERR_FATAL);
    EXPECT_TRUE(radio().tx.empty());

    // With the radio kept on, sending still works and the radio stays on.
    rdc.off(1);
    answer_tx(0, ack(3));
    load_packet(&peer, 3);
    rdc.send(sent, nullptr);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].status, MAC_TX_OK);
    EXPECT_TRUE(radio().on);
}

// Three packets queued for one receiver, as CSMA hands them over.
class RavlinMacBurst : public RavlinMac {
protected:
    void SetUp() override
    {
        RavlinMac::SetUp();
        for (int i = 0; i < 3; ++i) {
            load_packet(&peer, static_cast<uint16_t>(10 + i));
            elements[i].buf = queuebuf_new_from_packetbuf();
            ASSERT_NE(elements[i].buf, nullptr);
            elements[i].next = i < 2 ? &elements[i + 1] : nullptr;
        }
    }
    void TearDown() override
    {
        for (auto& e : elements) {
            queuebuf_free(e.buf);
        }
    }
    rdc_buf_list elements[3]{};
};

TEST_F(RavlinMacBurst, AllButTheLastCarryThePendingBit)
{
    radio().after_tx = [](int) {
        // Every copy is acknowledged at once.
        const auto f = parse(radio().tx.back().frame);
        radio().pending = true;
        radio().rx_frame = ack(f.seq);
    };
    rdc.send_list(sent, nullptr, &elements[0]);

    ASSERT_EQ(reports.size(), 3u);
    ASSERT_EQ(radio().tx.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[i].status, MAC_TX_OK);
        EXPECT_EQ(reports[i].seqno, 10 + i);
        const auto f = parse(radio().tx[i].frame);
        EXPECT_EQ(f.seq, 10 + i);
        EXPECT_EQ(f.fcf.frame_pending, i < 2 ? 1 : 0);
    }
    // Only the first frame is preceded by channel checks: the receiver is
    // known to be awake for the others.
    EXPECT_EQ(radio().cca_calls, 6);
    // The framed packets were saved back for a later attempt.
    EXPECT_EQ(queuebuf_attr(elements[0].buf, PACKETBUF_ATTR_IS_CREATED_AND_SECURED), 1);
    EXPECT_EQ(queuebuf_attr(elements[1].buf, PACKETBUF_ATTR_PENDING), 1);
    EXPECT_EQ(queuebuf_attr(elements[2].buf, PACKETBUF_ATTR_PENDING), 0);
}

TEST_F(RavlinMacBurst, UnacknowledgedFrameEndsTheBurstAfterTheShortStrobe)
{
    answer_tx(0, ack(10));
    rdc.send_list(sent, nullptr, &elements[0]);

    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, MAC_TX_OK);
    EXPECT_EQ(reports[1].status, MAC_TX_NOACK);
    EXPECT_EQ(reports[1].seqno, 11);
    // The second packet was strobed for the short limit only; the third never went.
    const auto& tx = radio().tx;
    ASSERT_GE(tx.size(), 2u);
    const uint16_t second_start = tx[1].at;
    for (size_t i = 1; i < tx.size(); ++i) {
        EXPECT_EQ(parse(tx[i].frame).seq, 11);
        EXPECT_TRUE(RTIMER_CLOCK_LT(tx[i].at,
                                    static_cast<rtimer_clock_t>(second_start + RAVLINMAC_AWAKE_STROBE_TIME)));
    }
    EXPECT_GE(static_cast<uint16_t>(fake_radio::now() - second_start), RAVLINMAC_AWAKE_STROBE_TIME);
    EXPECT_LT(static_cast<uint16_t>(fake_radio::now() - second_start), RAVLINMAC_STROBE_TIME);
}

TEST_F(RavlinMacBurst, ARetriedListKeepsItsFramesAndPendingBits)
{
    rdc.send_list(sent, nullptr, &elements[0]);  // nobody answers
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, MAC_TX_NOACK);

    fake_radio::reset();
    reports.clear();
    answer_tx(0, ack(10));
    rdc.send_list(sent, nullptr, &elements[0]);
    ASSERT_GE(radio().tx.size(), 1u);
    const auto f = parse(radio().tx[0].frame);
    EXPECT_EQ(f.seq, 10);
    EXPECT_EQ(f.fcf.frame_pending, 1);
    EXPECT_EQ(radio().tx[0].frame.size(), 21u + 40u);  // not framed twice
}

TEST_F(RavlinMacBurst, ListWhileABurstIsBeingReceivedIsACollision)
{
    deliver(frame_from(other, nullptr, 5, /*pending=*/true));
    rdc.send_list(sent, nullptr, &elements[0]);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, MAC_TX_COLLISION);
    EXPECT_EQ(reports[0].num_tx, 1);
    EXPECT_EQ(reports[0].seqno, 10);  // the head packet is in the packet buffer
    EXPECT_TRUE(radio().tx.empty());
}

TEST_F(RavlinMac, UnicastForThisNodeIsAcknowledgedAndPassedUpOnce)
{
    const auto frame = frame_from(peer, &self, 0x77);
    deliver(frame);
    deliver(frame);  // the sender missed the acknowledgement

    ASSERT_EQ(radio().sends.size(), 2u);
    EXPECT_EQ(radio().sends[0], ack(0x77));
    EXPECT_EQ(radio().sends[1], ack(0x77));
    ASSERT_EQ(passed_up.size(), 1u);
    EXPECT_EQ(passed_up[0], std::vector<uint8_t>(20, 0x5A));

    deliver(frame_from(peer, &self, 0x78));
    EXPECT_EQ(passed_up.size(), 2u);
}

TEST_F(RavlinMac, FramesNotForThisNodeAreIgnored)
{
    std::vector<uint8_t> bad_pan = frame_from(peer, &self, 1);
    bad_pan[3] = 0x34;  // destination PAN 0x1234
    bad_pan[4] = 0x12;
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
    } const cases[] = {
        {"unicast for another node", frame_from(peer, &other, 1)},
        {"acknowledgement", ack(1)},
        {"too short to parse", {0x41}},
        {"header only", frame_from(peer, &self, 2, false, 0)},
        {"other PAN", bad_pan},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        deliver(tc.frame);
        EXPECT_TRUE(radio().sends.empty());
        EXPECT_TRUE(passed_up.empty());
    }
}

TEST_F(RavlinMac, BroadcastIsPassedUpWithoutAcknowledgement)
{
    deliver(frame_from(peer, nullptr, 4));
    EXPECT_TRUE(radio().sends.empty());
    EXPECT_EQ(passed_up.size(), 1u);
}

TEST_F(RavlinMac, PendingBitKeepsTheRadioOnUntilTheBurstTimeout)
{
    deliver(frame_from(peer, nullptr, 4, /*pending=*/true));
    EXPECT_TRUE(radio().on);
    advance_clock(2);
    EXPECT_TRUE(radio().on);
    advance_clock(2);
    EXPECT_FALSE(radio().on);

    // The last frame of a burst switches the radio off at once.
    deliver(frame_from(peer, nullptr, 5, /*pending=*/true));
    EXPECT_TRUE(radio().on);
    deliver(frame_from(peer, nullptr, 6, /*pending=*/false));
    EXPECT_FALSE(radio().on);
    EXPECT_EQ(passed_up.size(), 3u);
}

TEST_F(RavlinMac, WakeUpChecksTheChannelSixteenTimesWithTheRadioOffBetween)
{
    // First wake-up 512 ticks after init.
    EXPECT_EQ(board_fake::state().compare_value, RAVLINMAC_FIRST_WAKEUP);
    std::vector<uint16_t> wakeups;
    for (unsigned i = 0; i < RAVLINMAC_CCA_COUNT_MAX; ++i) {
        wakeups.push_back(board_fake::state().compare_value);
        fire_wakeup();
        EXPECT_FALSE(radio().on);
    }
    EXPECT_EQ(radio().cca_calls, 16);
    EXPECT_EQ(radio().on_calls, 16);
    EXPECT_EQ(radio().off_calls, 16);
    for (size_t i = 1; i < wakeups.size(); ++i) {
        const uint16_t gap = static_cast<uint16_t>(wakeups[i] - wakeups[i - 1]);
        EXPECT_GE(gap, RAVLINMAC_CCA_SLEEP_TIME);
        EXPECT_LE(gap, RAVLINMAC_CCA_SLEEP_TIME + 4);
    }
    // After the series the routine sleeps until the next cycle starts.
    fire_wakeup();
    EXPECT_EQ(radio().cca_calls, 16);
    // (The cycle is anchored at the clock read inside the first wake-up.)
    const uint16_t next = static_cast<uint16_t>(board_fake::state().compare_value - wakeups.front());
    EXPECT_GE(next, RAVLINMAC_CYCLE_TIME);
    EXPECT_LE(next, RAVLINMAC_CYCLE_TIME + 2);
}

// Wake-up times of the series' first checks over `cycles` cycles.
std::vector<uint16_t> series_starts(int cycles)
{
    std::vector<uint16_t> starts;
    for (int c = 0; c < cycles; ++c) {
        starts.push_back(board_fake::state().compare_value);
        for (unsigned i = 0; i <= RAVLINMAC_CCA_COUNT_MAX; ++i) {
            fake_radio::now() = board_fake::state().compare_value;
            board_fake::fire_compare();
        }
    }
    return starts;
}

TEST_F(RavlinMac, WakeUpSeriesStartEveryCycle)
{
    // No pause between checks may outlast a strobe, or broadcasts are missed.
    const auto starts = series_starts(12);
    for (size_t i = 2; i < starts.size(); ++i) {
        EXPECT_EQ(static_cast<uint16_t>(starts[i] - starts[i - 1]), RAVLINMAC_CYCLE_TIME);
    }
}

TEST_F(RavlinMac, SeriesCatchUpWithTheCycleAfterAListen)
{
    // Energy at the first check of the first series: the listen phase makes
    // that series overrun its cycle.
    radio().channel_busy = [](int i) { return i < 8; };
    fire_wakeup();
    int polls = 0;
    while (radio().off_calls == 0 && polls < 40) {
        fire_wakeup();
        ++polls;
    }
    ASSERT_EQ(radio().off_calls, 1);
    // The series that follow run back to back until they are in step again,
    // then start a cycle apart.
    uint16_t last = board_fake::state().compare_value;
    uint16_t longest = 0;
    for (int i = 0; i < 16 * 8; ++i) {
        fire_wakeup();
        const uint16_t next = board_fake::state().compare_value;
        longest = std::max<uint16_t>(longest, static_cast<uint16_t>(next - last));
        last = next;
    }
    EXPECT_LT(longest, RAVLINMAC_CYCLE_TIME);
    EXPECT_LT(longest, RAVLINMAC_STROBE_TIME - RAVLINMAC_CHECK_TIME);
    const auto later = series_starts(4);
    for (size_t i = 1; i < later.size(); ++i) {
        EXPECT_EQ(static_cast<uint16_t>(later[i] - later[i - 1]), RAVLINMAC_CYCLE_TIME);
    }
}

TEST_F(RavlinMac, EnergyKeepsTheRadioOnUntilSilence)
{
    radio().channel_busy = [](int i) { return i >= 2 && i < 4; };
    fire_wakeup();
    fire_wakeup();
    fire_wakeup();  // third check busy: the first listen poll follows at once
    EXPECT_TRUE(radio().on);
    EXPECT_EQ(radio().cca_calls, 4);
    // More than five silent polls end listening.
    int polls = 0;
    while (radio().on && polls < 40) {
        fire_wakeup();
        ++polls;
    }
    EXPECT_FALSE(radio().on);
    EXPECT_EQ(polls, 6);
}

// Energy at the first check; returns the listen polls until the radio went
// off and the ticks they took.
std::pair<int, uint16_t> listen_with_energy(bool frame_arriving)
{
    radio().channel_busy = [](int) { return true; };
    fake_radio::now() = board_fake::state().compare_value;
    board_fake::fire_compare();  // busy at the first check, first poll at once
    EXPECT_TRUE(radio().on);
    radio().receiving = frame_arriving;
    const uint16_t start = fake_radio::now();
    // The channel stays busy, so the next series starts listening again
    // right away: the first switch-off marks the end.
    int polls = 1;
    while (radio().off_calls == 0 && polls < 40) {
        fake_radio::now() = board_fake::state().compare_value;
        board_fake::fire_compare();
        ++polls;
    }
    EXPECT_EQ(radio().off_calls, 1);
    return {polls, static_cast<uint16_t>(fake_radio::now() - start)};
}

TEST_F(RavlinMac, ListeningEndsSoonWithoutAFrame)
{
    EXPECT_EQ(listen_with_energy(false).first, 11);
}

TEST_F(RavlinMac, ListeningForAnArrivingFrameEndsAfterTheListenTime)
{
    const auto [polls, ticks] = listen_with_energy(true);
    // One poll per 20 ticks for 409 ticks, and the one that finds the time up.
    EXPECT_GE(polls, 21);
    EXPECT_LE(polls, 22);
    EXPECT_GE(ticks, RAVLINMAC_LISTEN_TIME_AFTER_PACKET_DETECTED - RAVLINMAC_LISTEN_POLL_PERIOD);
}

TEST_F(RavlinMac, WakeUpLeavesTheRadioAloneWhileSending)
{
    // The wake-up interrupt fires during the strobe.
    radio().after_tx = [](int i) {
        if (i == 1) {
            const int ccas = radio().cca_calls;
            const int ons = radio().on_calls;
            fire_wakeup();
            EXPECT_EQ(radio().cca_calls, ccas);
            EXPECT_EQ(radio().on_calls, ons);
        }
    };
    load_packet(nullptr, 1);
    rdc.send(sent, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, MAC_TX_OK);
}

TEST_F(RavlinMac, StoppedDutyCyclingSchedulesNothingMore)
{
    fire_wakeup();
    rdc.off(0);
    const int sets = board_fake::state().compare_sets;
    fire_wakeup();  // the pending timer still fires once
    EXPECT_EQ(board_fake::state().compare_sets, sets + 1);  // only the disarm
    rdc.on();
    EXPECT_EQ(board_fake::state().compare_value,
              static_cast<uint16_t>(fake_radio::now() - 1 + RAVLINMAC_CYCLE_TIME));
}

}  // namespace

#include "sim/radio/at86rf231.h"

#include <gtest/gtest.h>

#include <optional>

#include "sim/radio/fcs.h"
#include "tests/sim/radio/radio-fixture.h"

namespace sim::radio::testing {
namespace {

using Chip = At86rf231;

TEST(Fcs, MatchesTheItuTCrcOf802154) {
    // CRC-16/KERMIT check value, and an acknowledgement frame as seen on air.
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(fcs16(digits), 0x2189);
    const std::uint8_t ack[] = {0x02, 0x00, 0x5A};
    const std::uint16_t fcs = fcs16(ack);
    const std::uint8_t with_fcs[] = {0x02, 0x00, 0x5A, static_cast<std::uint8_t>(fcs), static_cast<std::uint8_t>(fcs >> 8)};
    EXPECT_TRUE(fcs_valid(with_fcs));
    const std::uint8_t flipped[] = {0x02, 0x01, 0x5A, with_fcs[3], with_fcs[4]};
    EXPECT_FALSE(fcs_valid(flipped));
    EXPECT_FALSE(fcs_valid(std::span<const std::uint8_t>(ack, 1)));
}

class ChipTest : public RadioFixture {};

TEST_F(ChipTest, ResetGivesTrxOffAndTheDatasheetResetValues) {
    Chip& c = add(0);
    c.power_on();
    c.reg_write(RF2XX_REG__PHY_TX_PWR, 0xCC);
    c.reg_write(RF2XX_REG__IRQ_MASK, 0xFF);
    c.reset();
    const struct {
        std::uint8_t reg, value;
    } cases[] = {
        {RF2XX_REG__TRX_STATUS, RF2XX_TRX_STATUS__TRX_OFF},
        {RF2XX_REG__TRX_CTRL_0, 0x19},
        {RF2XX_REG__TRX_CTRL_1, 0x22},
        {RF2XX_REG__PHY_TX_PWR, 0x00},
        {RF2XX_REG__PHY_CC_CCA, 0x2B},
        {RF2XX_REG__CCA_THRES, 0xC7},
        {RF2XX_REG__TRX_CTRL_2, 0x00},
        {RF2XX_REG__IRQ_MASK, 0x00},
        {RF2XX_REG__IRQ_STATUS, 0x00},
        {RF2XX_REG__XOSC_CTRL, 0xF0},
        {RF2XX_REG__RX_SYN, 0x00},
        {RF2XX_REG__PART_NUM, 0x03},
        {RF2XX_REG__VERSION_NUM, 0x02},
        {RF2XX_REG__MAN_ID_0, 0x1F},
        {RF2XX_REG__MAN_ID_1, 0x00},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.reg_read(k.reg), k.value) << "register 0x" << std::hex << int(k.reg);
    }
    // Read-only registers ignore writes.
    c.reg_write(RF2XX_REG__PART_NUM, 0x55);
    EXPECT_EQ(c.reg_read(RF2XX_REG__PART_NUM), 0x03);
}

TEST_F(ChipTest, StateCommandsTakeTheirTransitionTimes) {
    const struct {
        const char* what;
        std::uint8_t from_cmd;  // brings the chip to the start state (from TRX_OFF)
        std::uint8_t cmd;
        Time duration;
        std::uint8_t result;
    } cases[] = {
        {"TRX_OFF -> PLL_ON", RF2XX_TRX_STATE__NOP, RF2XX_TRX_STATE__PLL_ON, Chip::kPllLockTime, RF2XX_TRX_STATUS__PLL_ON},
        {"TRX_OFF -> RX_ON", RF2XX_TRX_STATE__NOP, RF2XX_TRX_STATE__RX_ON, Chip::kPllLockTime, RF2XX_TRX_STATUS__RX_ON},
        {"TRX_OFF -> FORCE_PLL_ON", RF2XX_TRX_STATE__NOP, RF2XX_TRX_STATE__FORCE_PLL_ON, Chip::kPllLockTime, RF2XX_TRX_STATUS__PLL_ON},
        {"PLL_ON -> RX_ON", RF2XX_TRX_STATE__PLL_ON, RF2XX_TRX_STATE__RX_ON, Chip::kRxPllSwitchTime, RF2XX_TRX_STATUS__RX_ON},
        {"RX_ON -> PLL_ON", RF2XX_TRX_STATE__RX_ON, RF2XX_TRX_STATE__PLL_ON, Chip::kRxPllSwitchTime, RF2XX_TRX_STATUS__PLL_ON},
        {"RX_ON -> FORCE_PLL_ON", RF2XX_TRX_STATE__RX_ON, RF2XX_TRX_STATE__FORCE_PLL_ON, Chip::kForcedSwitchTime, RF2XX_TRX_STATUS__PLL_ON},
        {"RX_ON -> FORCE_TRX_OFF", RF2XX_TRX_STATE__RX_ON, RF2XX_TRX_STATE__FORCE_TRX_OFF, Chip::kForcedSwitchTime, RF2XX_TRX_STATUS__TRX_OFF},
        {"PLL_ON -> TRX_OFF", RF2XX_TRX_STATE__PLL_ON, RF2XX_TRX_STATE__TRX_OFF, Chip::kToTrxOffTime, RF2XX_TRX_STATUS__TRX_OFF},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Chip& c = add(0);
        c.power_on();
        c.reset();
        if (k.from_cmd != RF2XX_TRX_STATE__NOP) {
            c.reg_write(RF2XX_REG__TRX_STATE, k.from_cmd);
            clock_.advance(Chip::kPllLockTime);
        }
        c.reg_write(RF2XX_REG__TRX_STATE, k.cmd);
        clock_.advance(k.duration - 1);
        EXPECT_EQ(status(c), RF2XX_TRX_STATUS__STATE_TRANSITION_IN_PROGRESS);
        clock_.advance(1);
        EXPECT_EQ(status(c), k.result);
    }
}

TEST_F(ChipTest, CommandDuringASwitchIsQueuedBehindIt) {
    Chip& c = add(0);
    c.power_on();
    c.reset();
    c.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__PLL_ON);
    clock_.advance(usec(50));
    c.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__RX_ON);
    clock_.advance(Chip::kPllLockTime - usec(50));
    EXPECT_EQ(status(c), RF2XX_TRX_STATUS__STATE_TRANSITION_IN_PROGRESS);
    clock_.advance(Chip::kRxPllSwitchTime);
    EXPECT_EQ(status(c), RF2XX_TRX_STATUS__RX_ON);
}

TEST_F(ChipTest, IrqStatusIsClearedByReadingAndOnlyEnabledSourcesDriveThePin) {
    Chip& c = add(0);
    c.power_on();
    c.reset();
    c.reg_write(RF2XX_REG__IRQ_MASK, RF2XX_IRQ_STATUS_MASK__PLL_LOCK);
    c.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__PLL_ON);
    clock_.advance(Chip::kPllLockTime);
    // The pin rose when the PLL locked, not when the chip was next touched.
    ASSERT_EQ(edges_[0].size(), 1u);
    EXPECT_EQ(edges_[0][0], Chip::kPllLockTime);
    EXPECT_TRUE(c.irq_pin());
    EXPECT_EQ(c.reg_read(RF2XX_REG__IRQ_STATUS), RF2XX_IRQ_STATUS_MASK__PLL_LOCK);
    EXPECT_FALSE(c.irq_pin());
    EXPECT_EQ(c.reg_read(RF2XX_REG__IRQ_STATUS), 0);

    // A masked source is still reported in IRQ_STATUS (IRQ_MASK_MODE at reset)
    // but leaves the pin low.
    c.reg_write(RF2XX_REG__IRQ_MASK, 0);
    c.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__TRX_OFF);
    clock_.advance(usec(5));
    c.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__PLL_ON);
    clock_.advance(Chip::kPllLockTime);
    EXPECT_FALSE(c.irq_pin());
    EXPECT_EQ(c.reg_read(RF2XX_REG__IRQ_STATUS), RF2XX_IRQ_STATUS_MASK__PLL_LOCK);
}

TEST_F(ChipTest, FrameIsSentAndReceivedWithTheDatasheetTiming) {
    Chip& a = add(0);
    Chip& b = add(5);
    configure_all();
    listen(b);
    clock_.advance(usec(10));
    const auto frame = data_frame(7, 0x0001, 20);
    const Time t0 = clock_.now();
    const Time air = send(a, frame);
    EXPECT_EQ(air, t0 + Chip::kTxStartDelay);
    EXPECT_EQ(status(a), RF2XX_TRX_STATUS__BUSY_TX);
    const unsigned psdu = static_cast<unsigned>(frame.size() + kFcsLength);

    clock_.run_until(air + kPhrEndOffset - 1);
    EXPECT_TRUE(edges_[1].empty());
    EXPECT_EQ(status(b), RF2XX_TRX_STATUS__RX_ON);
    clock_.run_until(air + kPhrEndOffset);
    ASSERT_EQ(edges_[1].size(), 1u);
    EXPECT_EQ(status(b), RF2XX_TRX_STATUS__BUSY_RX);
    EXPECT_EQ(b.reg_read(RF2XX_REG__IRQ_STATUS), RF2XX_IRQ_STATUS_MASK__RX_START);

    clock_.run_until(air + airtime(psdu) - 1);
    EXPECT_EQ(edges_[1].size(), 1u);
    clock_.run_until(air + airtime(psdu));
    ASSERT_EQ(edges_[1].size(), 2u);
    EXPECT_EQ(edges_[1][1], air + airtime(psdu));
    EXPECT_EQ(b.reg_read(RF2XX_REG__IRQ_STATUS), RF2XX_IRQ_STATUS_MASK__TRX_END);
    ASSERT_EQ(edges_[0].size(), 1u);  // the sender's TRX_END
    EXPECT_EQ(edges_[0][0], air + airtime(psdu));
    EXPECT_EQ(a.reg_read(RF2XX_REG__IRQ_STATUS), RF2XX_IRQ_STATUS_MASK__TRX_END);

    // Back to PLL_ON 32 us after the frame.
    EXPECT_EQ(status(a), RF2XX_TRX_STATUS__BUSY_TX);
    clock_.advance(Chip::kTxEndToPllOn);
    EXPECT_EQ(status(a), RF2XX_TRX_STATUS__PLL_ON);

    EXPECT_EQ(read_frame(b), frame);
    EXPECT_EQ(b.stats().frames_received, 1u);
    EXPECT_EQ(a.stats().frames_sent, 1u);
}

TEST_F(ChipTest, ReceivedFrameBufferHoldsTheFcsAndLqi) {
    Chip& a = add(0);
    Chip& b = add(5);
    configure_all();
    listen(b);
    clock_.advance(usec(10));
    const auto frame = data_frame(1, 0x0001, 3);
    send(a, frame);
    clock_.advance(usec(5000));
    const std::uint8_t phr = b.fifo_read_first();
    ASSERT_EQ(phr, frame.size() + 2);
    std::vector<std::uint8_t> raw(phr + 1);
    b.fifo_read_remaining(raw.data(), static_cast<std::uint16_t>(raw.size()));
    EXPECT_TRUE(fcs_valid(std::span<const std::uint8_t>(raw).first(phr)));
    EXPECT_EQ(raw[phr], 0xFF);  // LQI
}

TEST_F(ChipTest, FrameLoadedTooLateUnderrunsAndFailsItsCrc) {
    Chip& a = add(0);
    Chip& b = add(5);
    configure_all();
    a.reg_write(RF2XX_REG__IRQ_MASK, RF2XX_IRQ_STATUS_MASK__TRX_UR | RF2XX_IRQ_STATUS_MASK__TRX_END);
    listen(b);
    clock_.advance(usec(10));
    const auto frame = data_frame(2, 0x0001, 30);
    a.fifo_write_first(static_cast<std::uint8_t>(frame.size() + 2));
    a.set_slp_tr(true);
    clock_.advance(usec(400));  // the first bytes were due on air before this
    a.fifo_write_remaining_async(frame.data(), static_cast<std::uint16_t>(frame.size()), nullptr);
    clock_.advance(usec(5000));
    EXPECT_EQ(a.stats().underruns, 1u);
    EXPECT_TRUE(a.reg_read(RF2XX_REG__IRQ_STATUS) & RF2XX_IRQ_STATUS_MASK__TRX_UR);
    EXPECT_TRUE(read_frame(b).empty());
    EXPECT_EQ(b.stats().frames_corrupted, 1u);
}

TEST_F(ChipTest, DmaCompletionRunsItsHandlerWhenTheBytesAreThrough) {
    Chip& a = add(0);
    configure_all();
    const auto frame = data_frame(3, 1, 40);
    Time done_at = -1;
    a.fifo_write_first(static_cast<std::uint8_t>(frame.size() + 2));
    const Time t0 = clock_.now();
    a.fifo_write_remaining_async(frame.data(), static_cast<std::uint16_t>(frame.size()),
                                 [&] { done_at = clock_.now(); });
    EXPECT_EQ(a.spi_busy_until(), t0 + Chip::kDmaSetupTime + Chip::fifo_transfer_time(frame.size()));
    clock_.advance(usec(1000));
    EXPECT_EQ(done_at, t0 + Chip::kDmaSetupTime + Chip::fifo_transfer_time(frame.size()));
}

TEST_F(ChipTest, SafeModeHoldsTheFirstFrameUntilItIsRead) {
    for (const bool safe : {true, false}) {
        SCOPED_TRACE(safe ? "safe mode" : "no safe mode");
        chips_.clear();
        edges_.clear();
        Chip& a = add(0);
        Chip& b = add(5);
        configure_all();
        b.reg_write(RF2XX_REG__TRX_CTRL_2, safe ? RF2XX_TRX_CTRL_2_MASK__RX_SAFE_MODE : 0);
        listen(b);
        clock_.advance(usec(10));
        const auto first = data_frame(1, 1), second = data_frame(2, 1);
        send(a, first);
        clock_.advance(usec(2000));
        a.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
        clock_.advance(usec(10));
        send(a, second);
        clock_.advance(usec(2000));
        EXPECT_EQ(read_frame(b), safe ? first : second);
        // Once read, the buffer takes the next frame.
        a.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
        clock_.advance(usec(10));
        send(a, first);
        clock_.advance(usec(2000));
        EXPECT_EQ(read_frame(b), first);
    }
}

TEST_F(ChipTest, ReceiverMustBeListeningBeforeThePreambleEnds) {
    const struct {
        Time on_after_start;  // receiver turned on this long after the first symbol
        bool received;
    } cases[] = {
        {-usec(20), true},
        {usec(0), true},
        {4 * kByteTime - Chip::kMinPreambleHeard, true},
        {4 * kByteTime - Chip::kMinPreambleHeard + 1, false},
        {usec(150), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.on_after_start);
        chips_.clear();
        edges_.clear();
        Chip& a = add(0);
        Chip& b = add(5);
        configure_all();
        clock_.advance(usec(100));
        const Time air = clock_.now() + Chip::kTxStartDelay;
        // RX_ON from PLL_ON takes effect kRxPllSwitchTime after the command.
        const Time command_at = air + k.on_after_start - Chip::kRxPllSwitchTime;
        if (command_at < clock_.now()) {
            clock_.run_until(command_at);
            listen(b);
            send(a, data_frame(1, 1));
        } else {
            send(a, data_frame(1, 1));
            clock_.run_until(command_at);
            listen(b);
        }
        clock_.advance(usec(3000));
        EXPECT_EQ(b.stats().frames_received, k.received ? 1u : 0u);
    }
}

TEST_F(ChipTest, ForcedStateChangeCutsTheFrameOnAir) {
    Chip& a = add(0);
    Chip& b = add(5);
    configure_all();
    listen(b);
    clock_.advance(usec(10));
    const Time air = send(a, data_frame(1, 1, 60));
    clock_.run_until(air + usec(600));
    a.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
    clock_.advance(Chip::kForcedSwitchTime);
    EXPECT_EQ(status(a), RF2XX_TRX_STATUS__PLL_ON);
    clock_.advance(usec(3000));
    EXPECT_EQ(status(b), RF2XX_TRX_STATUS__RX_ON);  // it waited for the announced length
    EXPECT_TRUE(read_frame(b).empty());
    EXPECT_EQ(b.stats().frames_corrupted, 1u);
    EXPECT_TRUE(edges_[0].empty());  // no TRX_END for an aborted frame
}

TEST_F(ChipTest, NormalCommandWhileReceivingWaitsForTheFrameEnd) {
    Chip& a = add(0);
    Chip& b = add(5);
    configure_all();
    listen(b);
    clock_.advance(usec(10));
    const auto frame = data_frame(1, 1);
    const Time air = send(a, frame);
    clock_.run_until(air + usec(300));
    ASSERT_EQ(status(b), RF2XX_TRX_STATUS__BUSY_RX);
    b.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__PLL_ON);
    EXPECT_EQ(status(b), RF2XX_TRX_STATUS__BUSY_RX);
    clock_.run_until(air + airtime(static_cast<unsigned>(frame.size() + 2)) + Chip::kRxPllSwitchTime);
    EXPECT_EQ(status(b), RF2XX_TRX_STATUS__PLL_ON);
    EXPECT_EQ(read_frame(b), frame);
}

TEST_F(ChipTest, WithoutIrqMaskModeMaskedSourcesAreNotReported) {
    Chip& c = add(0);
    c.power_on();
    c.reset();
    c.reg_write(RF2XX_REG__TRX_CTRL_1, 0x20);  // IRQ_MASK_MODE off
    c.reg_write(RF2XX_REG__IRQ_MASK, RF2XX_IRQ_STATUS_MASK__TRX_END);
    c.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__PLL_ON);
    clock_.advance(Chip::kPllLockTime);
    EXPECT_EQ(c.reg_read(RF2XX_REG__IRQ_STATUS), 0);  // PLL_LOCK was masked
    EXPECT_TRUE(edges_[0].empty());
}

TEST_F(ChipTest, ChangingChannelDuringAReceptionLosesTheFrame) {
    Chip& a = add(0);
    Chip& b = add(5);
    configure_all();
    listen(b);
    clock_.advance(usec(10));
    const Time air = send(a, data_frame(1, 1, 40));
    clock_.run_until(air + usec(400));
    ASSERT_EQ(status(b), RF2XX_TRX_STATUS__BUSY_RX);
    b.reg_write(RF2XX_REG__PHY_CC_CCA, 0x20 | 12);
    clock_.advance(usec(3000));
    EXPECT_TRUE(read_frame(b).empty());
    EXPECT_EQ(b.stats().frames_corrupted, 1u);
}

TEST_F(ChipTest, StateCommandWhileSendingTakesEffectAfterTheFrame) {
    Chip& a = add(0);
    configure_all();
    const auto frame = data_frame(1, 1, 10);
    const Time air = send(a, frame);
    clock_.run_until(air + usec(100));
    a.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__RX_ON);
    EXPECT_EQ(status(a), RF2XX_TRX_STATUS__BUSY_TX);
    clock_.run_until(air + airtime(static_cast<unsigned>(frame.size() + 2)) + Chip::kTxEndToPllOn);
    EXPECT_EQ(status(a), RF2XX_TRX_STATUS__RX_ON);
    EXPECT_EQ(medium_.frames_on_air_total(), 1u);
}

TEST_F(ChipTest, CcaReportsAfterItsDurationAndSeesFramesThatBeganBeforeItsEnd) {
    const struct {
        const char* what;
        std::optional<Time> air_from_request;  // another node's frame, first symbol from the request
        bool idle;
    } cases[] = {
        {"quiet channel", std::nullopt, true},
        {"frame on air already", -usec(100), false},
        {"frame starting inside the window", usec(100), false},
        {"frame starting just after the window", Chip::kMeasureWindow, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        chips_.clear();
        edges_.clear();
        Chip& a = add(0);
        Chip& b = add(5);
        configure_all();
        listen(b);
        clock_.advance(usec(1000));
        const Time request = clock_.now();
        auto request_cca = [&] { b.reg_write(RF2XX_REG__PHY_CC_CCA, RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST | 0x20 | 11); };
        if (!k.air_from_request) {
            request_cca();
        } else {
            const Time slp = request + *k.air_from_request - Chip::kTxStartDelay;
            if (slp <= request) {
                clock_.run_until(slp);
                send(a, data_frame(1, 1, 50));
                clock_.run_until(request);
                request_cca();
            } else {
                request_cca();  // the other node commits to its frame later
                clock_.run_until(slp);
                send(a, data_frame(1, 1, 50));
            }
        }
        clock_.run_until(request + Chip::kMeasureResultDelay - 1);
        EXPECT_FALSE(b.reg_read(RF2XX_REG__TRX_STATUS) & RF2XX_TRX_STATUS_MASK__CCA_DONE);
        clock_.run_until(request + Chip::kMeasureResultDelay);
        const std::uint8_t s = b.reg_read(RF2XX_REG__TRX_STATUS);
        EXPECT_TRUE(s & RF2XX_TRX_STATUS_MASK__CCA_DONE);
        EXPECT_EQ((s & RF2XX_TRX_STATUS_MASK__CCA_STATUS) != 0, k.idle);
    }
}

// The board layer reads and clears IRQ_STATUS in the chip's copy by itself
// when none of the raised bits drives the pin; the chip must take that back.
TEST_F(ChipTest, IrqStatusClearedInTheBoardLayersCopyStaysCleared) {
    rpl_sim_radio mirror{};
    Chip& c = add(0);
    c.set_mirror(&mirror);
    configure_all();
    listen(c);
    clock_.advance(Chip::kRxPllSwitchTime);
    auto cca = [&] {
        c.reg_write(RF2XX_REG__PHY_CC_CCA, RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST | 0x20 | 11);
        clock_.advance(Chip::kMeasureResultDelay);
        EXPECT_TRUE(c.reg_read(RF2XX_REG__TRX_STATUS) & RF2XX_TRX_STATUS_MASK__CCA_DONE);
    };
    cca();
    // CCA_ED_DONE is raised but masked: the pin stays low, and the copy says so.
    EXPECT_EQ(mirror.irq_status, RF2XX_IRQ_STATUS_MASK__CCA_ED_DONE);
    EXPECT_EQ(mirror.irq_status & mirror.irq_mask, 0);
    EXPECT_TRUE(mirror.awake);
    EXPECT_FALSE(c.irq_pin());
    mirror.irq_status = 0;  // the board layer's read
    clock_.advance(usec(10));
    EXPECT_EQ(c.reg_read(RF2XX_REG__IRQ_STATUS), 0);
    // The next result is reported again, by the chip's own read too.
    cca();
    EXPECT_EQ(c.reg_read(RF2XX_REG__IRQ_STATUS), RF2XX_IRQ_STATUS_MASK__CCA_ED_DONE);
    EXPECT_EQ(mirror.irq_status, 0);
}

// The board layer makes a channel check's writes itself (RX_ON, the CCA
// request, FORCE_PLL_ON) and leaves them in the chip's copy; the chip carries
// them out at their times when it is next entered. A chip driven that way
// must end up where one given every write at once does: the same CCA
// results, the same frames heard, the same time in each state.
TEST_F(ChipTest, WritesLeftInTheCopyAreCarriedOutAtTheirTimes) {
    rpl_sim_radio mirror{};
    Chip& direct = add(0);
    Chip& copied = add(0, 1);
    Chip& sender = add(5);
    copied.set_mirror(&mirror);
    configure_all();
    auto write = [&](std::uint8_t addr, std::uint8_t value) {
        direct.reg_write(addr, value);
        ASSERT_TRUE(mirror.plain);
        ASSERT_LT(mirror.writes, RPL_SIM_RF_WRITES);
        mirror.write_at[mirror.writes] = clock_.now();
        mirror.write_addr[mirror.writes] = addr;
        mirror.write_value[mirror.writes++] = value;
    };
    constexpr std::uint8_t kCca = RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST | 0x20 | 11;
    // Checks 2 ms apart; the sender's frame is on the air during the third.
    for (int check = 0; check < 5; ++check) {
        SCOPED_TRACE(check);
        const Time start = clock_.now();
        if (check == 2) {
            send(sender, data_frame(1, 3, 20));
        }
        write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__RX_ON);
        clock_.advance(usec(3));
        write(RF2XX_REG__PHY_CC_CCA, kCca);
        EXPECT_GE(mirror.writes, 2u);  // not taken yet
        clock_.advance(Chip::kMeasureResultDelay + usec(4));
        const std::uint8_t status = direct.reg_read(RF2XX_REG__TRX_STATUS);
        EXPECT_EQ(copied.reg_read(RF2XX_REG__TRX_STATUS), status);
        EXPECT_EQ(mirror.writes, 0u);
        EXPECT_EQ((status & RF2XX_TRX_STATUS_MASK__CCA_STATUS) == 0, check == 2);
        clock_.advance(usec(2));
        if (mirror.plain) {
            write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
        } else {
            // Receiving: the board layer leaves the command to the chip.
            direct.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
            copied.reg_write(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
        }
        clock_.run_until(start + usec(2000));
    }
    EXPECT_EQ(copied.state(), direct.state());
    EXPECT_EQ(copied.stats().ccas, 5u);
    EXPECT_EQ(copied.energy().time, direct.energy().time);
    EXPECT_EQ(mirror.state, RPL_SIM_RF_PLL_ON);
}

// Before the node lets the others run, the chip carries out a logged CCA
// request (the medium must keep the frames its window needs, and the access
// timing follows the measurement); a state switch logged while the copy is
// plain waits for the chip's next entry and is then carried out at its time.
TEST_F(ChipTest, CatchUpCarriesOutALoggedCcaAndLeavesSwitchesForLater) {
    rpl_sim_radio mirror{};
    Chip& direct = add(0);
    Chip& copied = add(0, 1);
    copied.set_mirror(&mirror);
    configure_all();
    auto log = [&](std::uint8_t addr, std::uint8_t value) {
        direct.reg_write(addr, value);
        mirror.write_at[mirror.writes] = clock_.now();
        mirror.write_addr[mirror.writes] = addr;
        mirror.write_value[mirror.writes++] = value;
    };
    log(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__RX_ON);
    ASSERT_TRUE(mirror.plain);
    copied.catch_up();
    EXPECT_EQ(mirror.writes, 1u);
    clock_.advance(usec(3));
    const Time request = clock_.now();
    log(RF2XX_REG__PHY_CC_CCA, RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST | 0x20 | 11);
    mirror.plain = 0;  // as the board layer marks a request it logs
    copied.catch_up();
    EXPECT_EQ(mirror.writes, 0u);
    EXPECT_EQ(copied.oldest_needed_time(), request);
    EXPECT_EQ(copied.measurement_done_at(), request + Chip::kMeasureResultDelay);
    clock_.advance(Chip::kMeasureResultDelay);
    EXPECT_EQ(copied.reg_read(RF2XX_REG__TRX_STATUS), direct.reg_read(RF2XX_REG__TRX_STATUS));
    ASSERT_TRUE(mirror.plain);
    log(RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__FORCE_PLL_ON);
    copied.catch_up();
    EXPECT_EQ(mirror.writes, 1u);
    clock_.advance(usec(500));
    EXPECT_EQ(copied.state(), Chip::State::PllOn);
    EXPECT_EQ(mirror.writes, 0u);
    EXPECT_EQ(copied.energy().time, direct.energy().time);
}

}  // namespace
}  // namespace sim::radio::testing

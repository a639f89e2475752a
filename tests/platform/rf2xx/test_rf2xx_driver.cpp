// The AT86RF231 driver against a fake chip: its state machine, the frame
// paths in both directions and the edge cases the duty-cycling layer meets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/api/firmware-hooks.h"
#include "board/api/rf2xx.h"
#include "board_fake.h"
#include "core/net/netstack.h"
#include "core/net/packetbuf.h"
#include "core/sys/build-options.h"
#include "core/sys/process.h"
#include "fake-at86rf231.h"
#include "platform/openlab/rf2xx-driver.h"

namespace {

// Frames the driver's process hands to the duty-cycling layer.
std::vector<std::vector<uint8_t>> delivered;

// Copies the frame out, because packetbuf is one global buffer that the next frame reuses.
void record_input()
{
    const auto* p = static_cast<const uint8_t*>(packetbuf_dataptr());
    delivered.emplace_back(p, p + packetbuf_datalen());
}

}  // namespace

// The duty-cycling layer above the driver, reduced to its input.
const struct rdc_driver ravlinmac_driver = {
    .name = "rdc-recorder",
    .init = [] {},
    .send = [](mac_callback_t, void*) {},
    .send_list = [](mac_callback_t, void*, rdc_buf_list*) {},
    .input = record_input,
    .on = [] { return 1; },
    .off = [](int) { return 1; },
    .channel_check_interval = []() -> unsigned short { return 0; },
};

namespace {

const radio_driver& radio = rf2xx_driver;

// A counting pattern makes a shifted, lost or repeated byte visible: 125 bytes from 0x40 run up to
// 0xBC without a repeat.
std::vector<uint8_t> bytes(size_t n, uint8_t first = 0x40)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(first + i);
    }
    return v;
}

uint8_t chip_state() { return fake_rf::chip().trx_status; }

// Gives each test a freshly reset board, chip and process system with the driver initialised and
// its receiver off. Output capture starts only after init, so console() leaves out whatever init
// prints.
class Rf2xxDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_fake::reset();
        fake_rf::reset();
        delivered.clear();
        // Has to precede radio.init(), which starts the driver's process; a later process_init()
        // would forget that process.
        process_init();
        ASSERT_EQ(radio.init(), 1);
        testing::internal::CaptureStdout();
    }

    // Googletest allows one stdout capture at a time, so the open one must be ended before the
    // next SetUp starts another.
    void TearDown() override { testing::internal::GetCapturedStdout(); }

    // Lets the driver's process run.
    static void run_processes()
    {
        // process_run() handles a step and returns how much is still waiting, so the loop ends
        // once events and polls are used up.
        while (process_run() > 0) {
        }
    }

    // What the driver printed since SetUp.
    std::string console()
    {
        // Fetching the text ends the capture, so it is started again and the text is kept in
        // printed_. A second call therefore returns the earlier lines as well, and expected
        // strings have to repeat them.
        printed_ += testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return printed_;
    }

private:
    std::string printed_;
};

TEST_F(Rf2xxDriver, InitConfiguresTheChipAndLeavesTheReceiverOff)
{
    const auto& c = fake_rf::chip();
    EXPECT_EQ(c.resets, 1);
    // RX_SYN shows that the driver changes only part of the register: 0x80 from reset with 0x0B
    // added gives 0x8B. Two of the expected values depend on eval_legacy_log.
    struct {
        uint8_t reg;
        uint8_t value;
    } const expected[] = {
        {RF2XX_REG__TRX_CTRL_2, 0x80},
        {RF2XX_REG__PHY_TX_PWR, eval_legacy_log ? uint8_t{0xC0} : uint8_t{0xCC}},
        {RF2XX_REG__TRX_CTRL_0, 0x18},
        {RF2XX_REG__XOSC_CTRL, 0xF0},
        {RF2XX_REG__PHY_CC_CCA, 0x2B},  // CCA mode 1, channel 11
        {RF2XX_REG__IRQ_MASK, 0x0C},
        // Reserved upper bits of the reset value kept, detection level set.
        {RF2XX_REG__RX_SYN, eval_legacy_log ? uint8_t{0x80} : uint8_t{0x8B}},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(c.regs[e.reg], e.value) << "register 0x" << std::hex << int{e.reg};
    }
    // With the receiver off the chip idles in PLL_ON, not TRX_OFF; later tests use this state as
    // the sign of a radio that is off.
    EXPECT_EQ(chip_state(), RF2XX_TRX_STATUS__PLL_ON);
    EXPECT_FALSE(c.line_enabled);
    EXPECT_FALSE(c.slp_tr);
    EXPECT_TRUE(process_is_running(&rf2xx_process));
    EXPECT_STREQ(rf2xx_process.name, "rf2xx driver");
    radio_value_t ch = 0;
    EXPECT_EQ(radio.get_value(RADIO_PARAM_CHANNEL, &ch), RADIO_RESULT_OK);
    EXPECT_EQ(ch, 11);
}

TEST_F(Rf2xxDriver, PrepareTakesAtMost125Bytes)
{
    // With the two check sum bytes, 125 fills the largest frame of 127, so 126 is the first size
    // to be refused.
    const auto frame = bytes(126);
    EXPECT_EQ(radio.prepare(frame.data(), 125), 0);
    EXPECT_EQ(console(), "");

    EXPECT_EQ(radio.prepare(frame.data(), 126), 1);
    EXPECT_EQ(console(), "radio-rf2xx: payload is too big\n");
    // The refused prepare also wiped the 125 accepted before it: the driver compares 126 with a
    // stored length of 0 and sends nothing.
    EXPECT_EQ(radio.transmit(126), RADIO_TX_ERR);
    EXPECT_EQ(console(),
              "radio-rf2xx: payload is too big\n"
              "radio-rf2xx: Length is has changed (was 0 now 126)\n");
    EXPECT_TRUE(fake_rf::chip().sent.empty());
}

TEST_F(Rf2xxDriver, TransmitPutsTheFrameOnTheAirWithRoomForTheCheckSum)
{
    struct Case {
        bool listening;
        uint8_t state_after;
    } const cases[] = {
        {false, RF2XX_TRX_STATUS__PLL_ON},
        {true, RF2XX_TRX_STATUS__RX_ON},
    };
    // Sending must put the receiver back as it was, so the same frame goes out once with it off
    // and once with it on.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.listening ? "listening" : "receiver off");
        fake_rf::chip().sent.clear();
        if (tc.listening) {
            radio.on();
        } else {
            radio.off();
        }
        const auto frame = bytes(125);
        ASSERT_EQ(radio.send(frame.data(), 125), RADIO_TX_OK);
        ASSERT_EQ(fake_rf::chip().sent.size(), 1u);
        // The length byte says 127 although only 125 bytes follow: it counts the check sum, which
        // the driver does not write itself.
        std::vector<uint8_t> expected{127};
        expected.insert(expected.end(), frame.begin(), frame.end());
        EXPECT_EQ(fake_rf::chip().sent[0], expected);
        EXPECT_EQ(chip_state(), tc.state_after);
        EXPECT_FALSE(fake_rf::chip().slp_tr);
        EXPECT_EQ(radio.receiving_packet(), 0);
        EXPECT_EQ(radio.pending_packet(), 0);
    }
}

TEST_F(Rf2xxDriver, TransmitReportsAChipThatDoesNotReachPllOn)
{
    // Commands are ignored from here on, so the chip stays in TRX_OFF whatever the driver asks,
    // and send() has to give up without raising SLP_TR.
    fake_rf::chip().trx_status = RF2XX_TRX_STATUS__TRX_OFF;
    fake_rf::chip().ignore_state_commands = true;
    const auto frame = bytes(10);
    EXPECT_EQ(radio.send(frame.data(), 10), RADIO_TX_ERR);
    EXPECT_EQ(console(), "radio-rf2xx: Failed to enter tx\n");
    EXPECT_TRUE(fake_rf::chip().sent.empty());
    // The driver is usable again once the chip recovers.
    fake_rf::chip().ignore_state_commands = false;
    fake_rf::chip().trx_status = RF2XX_TRX_STATUS__PLL_ON;
    EXPECT_EQ(radio.send(frame.data(), 10), RADIO_TX_OK);
}

TEST_F(Rf2xxDriver, TransmitGivesUpWhenTheFrameEndNeverComes)
{
    fake_rf::chip().never_ends_tx = true;
    radio.on();
    const auto frame = bytes(10);
    // Each timer read is one tick, so the difference counts the driver's reads. At least 328 must
    // pass before it gives up, and the bound of 400 leaves at most 71 for everything else in
    // send(). The cast keeps the difference right if the count wraps.
    const uint16_t before = fake_rf::chip().now;
    EXPECT_EQ(radio.send(frame.data(), 10), RADIO_TX_ERR);
    const uint16_t waited = static_cast<uint16_t>(fake_rf::chip().now - before);
    EXPECT_GE(waited, 328);
    EXPECT_LT(waited, 400);
    // The fake drops a plain RX_ON during BUSY_TX, so reaching this state proves that the driver
    // first broke off the stuck transmission.
    EXPECT_EQ(chip_state(), RF2XX_TRX_STATUS__RX_ON);  // restarted, still wanted on
}

TEST_F(Rf2xxDriver, ChannelClearRunsACcaOnlyWhileListening)
{
    auto& c = fake_rf::chip();
    // The channel is made busy first, so the answer 1 below can only come from skipping the CCA.
    c.channel_busy = true;
    EXPECT_EQ(radio.channel_clear(), 1);  // receiver off: clear, chip untouched
    EXPECT_EQ(c.cca_requests, 0);

    radio.on();
    EXPECT_EQ(radio.channel_clear(), 0);
    EXPECT_EQ(c.cca_requests, 1);
    // The request is written into the register that also holds mode and channel, so the driver
    // must carry those bits along or it would retune the radio.
    EXPECT_EQ(c.regs[RF2XX_REG__PHY_CC_CCA], 0x2B);  // mode 1, channel 11 kept
    c.channel_busy = false;
    EXPECT_EQ(radio.channel_clear(), 1);
    EXPECT_EQ(c.cca_requests, 2);

    fake_rf::frame_start();
    EXPECT_EQ(radio.receiving_packet(), 1);
    EXPECT_EQ(radio.channel_clear(), 0);  // a frame is arriving
    // An unchanged count shows that the busy answer came from the reception in progress and not
    // from a new CCA.
    EXPECT_EQ(c.cca_requests, 2);
}

TEST_F(Rf2xxDriver, ReceivedFrameIsHandedUpAndTheReceiverRestarted)
{
    radio.on();
    const auto frame = bytes(125);
    fake_rf::frame_start();
    fake_rf::frame_end(frame);
    // The interrupt handler only notes the frame and stops reception, which keeps another frame
    // from overwriting the buffer. Reading it and restarting the receiver is left to the driver's
    // process.
    EXPECT_EQ(radio.pending_packet(), 1);
    EXPECT_EQ(chip_state(), RF2XX_TRX_STATUS__PLL_ON);  // reception stopped
    run_processes();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], frame);
    EXPECT_EQ(radio.pending_packet(), 0);
    EXPECT_EQ(chip_state(), RF2XX_TRX_STATUS__RX_ON);
}

TEST_F(Rf2xxDriver, FrameStartIsTimeStamped)
{
    radio.on();
    // Set after radio.on(), because timer reads in there would move the count. frame_start() does
    // not advance it, so the handler reads exactly this value.
    fake_rf::chip().now = 0x1234;
    fake_rf::frame_start();
    uint16_t stamp = 0;
    EXPECT_EQ(radio.get_object(RADIO_PARAM_LAST_PACKET_TIMESTAMP, &stamp, sizeof stamp),
              RADIO_RESULT_OK);
    // The driver reads the clock once in the handler.
    EXPECT_EQ(stamp, 0x1234);
    // The time stamp takes two bytes, so a one-byte destination must be refused rather than
    // overrun.
    uint8_t small = 0;
    EXPECT_EQ(radio.get_object(RADIO_PARAM_LAST_PACKET_TIMESTAMP, &small, 1),
              RADIO_RESULT_INVALID_VALUE);
    EXPECT_EQ(radio.get_object(RADIO_PARAM_CHANNEL, &stamp, sizeof stamp),
              RADIO_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(radio.set_object(RADIO_PARAM_LAST_PACKET_TIMESTAMP, &stamp, sizeof stamp),
              RADIO_RESULT_NOT_SUPPORTED);
}

TEST_F(Rf2xxDriver, BadFramesAreDroppedAndTheReceiverRestarted)
{
    // The first buffer is well formed, 10 payload bytes plus 2, and fails only on its check sum.
    // Length 1 cannot hold a check sum, so subtracting 2 from it would go below zero. Length 2
    // leaves an empty payload, and 0x85 is 133, above the limit of 127.
    struct Case {
        const char* what;
        std::vector<uint8_t> buffer;  // PHY length byte first
        bool crc_ok;
    } const cases[] = {
        {"bad check sum", {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}, false},
        {"length below the check sum", {1, 0xAA}, true},
        {"only a check sum", {2, 0xAA, 0x55}, true},
        {"longer than a frame can be", {0x85, 1, 2, 3}, true},
    };
    radio.on();
    // The receiver is switched on once for all cases, so each case after the first depends on the
    // restart after the previous bad frame.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        fake_rf::frame_start();
        fake_rf::frame_end_raw(tc.buffer);
        // Must follow frame_end_raw(), which sets crc_valid to true, and come before the process
        // runs and checks the frame.
        fake_rf::chip().crc_valid = tc.crc_ok;
        run_processes();
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(radio.pending_packet(), 0);
        EXPECT_EQ(chip_state(), RF2XX_TRX_STATUS__RX_ON);
    }
}

TEST_F(Rf2xxDriver, ReadRefusesAFrameLongerThanTheBuffer)
{
    // Poll mode keeps the driver's process away from the frame, so the test itself can call
    // read().
    ASSERT_EQ(radio.set_value(RADIO_PARAM_RX_MODE, RADIO_RX_MODE_POLL_MODE), RADIO_RESULT_OK);
    radio.on();
    // Five bytes against a buffer of four: the frame is refused as a whole and not cut to fit.
    fake_rf::receive(bytes(5));
    uint8_t buf[4];
    EXPECT_EQ(radio.read(buf, sizeof buf), 0);
    EXPECT_EQ(radio.pending_packet(), 0);  // dropped, receiver restarted
    EXPECT_EQ(chip_state(), RF2XX_TRX_STATUS__RX_ON);
    EXPECT_EQ(radio.read(buf, sizeof buf), 0);  // nothing waits any more
}

TEST_F(Rf2xxDriver, TransmitWhileAFrameWaitsIsACollisionAndKeepsTheFrame)
{
    ASSERT_EQ(radio.set_value(RADIO_PARAM_RX_MODE, RADIO_RX_MODE_POLL_MODE), RADIO_RESULT_OK);
    radio.on();
    const auto frame = bytes(20);
    fake_rf::receive(frame);
    const auto out = bytes(10);
    // The chip has one frame buffer for both directions, so loading a frame to send would destroy
    // the one still waiting to be read.
    EXPECT_EQ(radio.send(out.data(), 10), RADIO_TX_COLLISION);
    EXPECT_TRUE(fake_rf::chip().sent.empty());
    EXPECT_EQ(radio.pending_packet(), 1);
    uint8_t buf[125];
    // The returned length is the payload alone: the length byte said 22, and the two check sum
    // bytes are left out.
    ASSERT_EQ(radio.read(buf, sizeof buf), 20);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), frame);
}

TEST_F(Rf2xxDriver, TransmitWhileAFrameArrivesIsACollision)
{
    radio.on();
    fake_rf::frame_start();
    const auto out = bytes(10);
    EXPECT_EQ(radio.send(out.data(), 10), RADIO_TX_COLLISION);
    // The refused send must not stop the reception, or the arriving frame would be lost.
    EXPECT_EQ(radio.receiving_packet(), 1);
    EXPECT_TRUE(fake_rf::chip().sent.empty());
}

TEST_F(Rf2xxDriver, OffDuringAReceptionDeliversTheFrameThenStaysOff)
{
    radio.on();
    fake_rf::frame_start();
    radio.off();
    // The switch-off is only remembered here. Had it changed the chip state at once, the fake
    // would ignore the frame end below and nothing would be delivered.
    EXPECT_EQ(radio.receiving_packet(), 1);
    const auto frame = bytes(30);
    fake_rf::frame_end(frame);
    run_processes();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], frame);
    // The postponed switch-off takes effect once the frame is handed up: the receiver is not
    // restarted and the interrupt line is disabled.
    EXPECT_EQ(chip_state(), RF2XX_TRX_STATUS__PLL_ON);
    EXPECT_FALSE(fake_rf::chip().line_enabled);
    fake_rf::receive(bytes(8));  // not heard with the receiver off
    run_processes();
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(Rf2xxDriver, PollModeLeavesTheFrameForRead)
{
    ASSERT_EQ(radio.set_value(RADIO_PARAM_RX_MODE, RADIO_RX_MODE_POLL_MODE), RADIO_RESULT_OK);
    radio_value_t mode = 0;
    EXPECT_EQ(radio.get_value(RADIO_PARAM_RX_MODE, &mode), RADIO_RESULT_OK);
    EXPECT_EQ(mode, RADIO_RX_MODE_POLL_MODE);
    radio.on();
    const auto frame = bytes(40);
    fake_rf::receive(frame);
    // Checked before the processes run, since running them would clear a poll request; in poll
    // mode the handler must not make one.
    EXPECT_FALSE(rf2xx_process.needspoll);
    run_processes();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(radio.pending_packet(), 1);
    uint8_t buf[125];
    ASSERT_EQ(radio.read(buf, sizeof buf), 40);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 40), frame);
    EXPECT_EQ(chip_state(), RF2XX_TRX_STATUS__RX_ON);

    // Back to announced frames.
    ASSERT_EQ(radio.set_value(RADIO_PARAM_RX_MODE, 0), RADIO_RESULT_OK);
    // The receiver was never switched off in between, so the mode change has to work on a radio
    // that is already listening.
    fake_rf::receive(frame);
    run_processes();
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(Rf2xxDriver, SetValueAcceptsOnlyValidSettings)
{
    // Channels 11 and 26 are the ends of the valid range, with 10 and 27 just outside. The cases
    // share one driver, so the channel stays at 26 after the fourth.
    struct Case {
        radio_param_t param;
        radio_value_t value;
        radio_result_t result;
    } const cases[] = {
        {RADIO_PARAM_CHANNEL, 10, RADIO_RESULT_INVALID_VALUE},
        {RADIO_PARAM_CHANNEL, 27, RADIO_RESULT_INVALID_VALUE},
        {RADIO_PARAM_CHANNEL, 11, RADIO_RESULT_OK},
        {RADIO_PARAM_CHANNEL, 26, RADIO_RESULT_OK},
        {RADIO_PARAM_RX_MODE, 1, RADIO_RESULT_INVALID_VALUE},
        {RADIO_PARAM_RX_MODE, 0, RADIO_RESULT_OK},
        {RADIO_PARAM_TX_MODE, 1, RADIO_RESULT_INVALID_VALUE},
        {RADIO_PARAM_TX_MODE, 0, RADIO_RESULT_OK},
        {RADIO_PARAM_TXPOWER, 0, RADIO_RESULT_NOT_SUPPORTED},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "param " << tc.param << " value " << tc.value);
        radio_value_t before = 0;
        // Read anew in each round, so that a refused or unrelated setting can be shown to leave
        // the channel alone.
        radio.get_value(RADIO_PARAM_CHANNEL, &before);
        EXPECT_EQ(radio.set_value(tc.param, tc.value), tc.result);
        radio_value_t after = 0;
        radio.get_value(RADIO_PARAM_CHANNEL, &after);
        if (tc.param == RADIO_PARAM_CHANNEL && tc.result == RADIO_RESULT_OK) {
            EXPECT_EQ(after, tc.value);
            // The channel sits in the low bits under the mode bits 0x20, so channel 26, which is
            // 0x1A, gives 0x3A.
            EXPECT_EQ(fake_rf::chip().regs[RF2XX_REG__PHY_CC_CCA], 0x20 | tc.value);
        } else {
            EXPECT_EQ(after, before);
        }
    }
    EXPECT_EQ(radio.get_value(RADIO_PARAM_CHANNEL, nullptr), RADIO_RESULT_INVALID_VALUE);
    // Starting from -1 proves that get_value() really stores the 0.
    radio_value_t v = -1;
    EXPECT_EQ(radio.get_value(RADIO_PARAM_TX_MODE, &v), RADIO_RESULT_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(radio.get_value(RADIO_PARAM_RSSI, &v), RADIO_RESULT_NOT_SUPPORTED);
}

// Stands outside the fixture because has_pa must be set between the chip reset and the driver's
// init, and SetUp does both in one go.
TEST(Rf2xxDriverWithAmplifier, AmplifierIsOnWhileTheRadioListensOrSends)
{
    board_fake::reset();
    fake_rf::reset();
    fake_rf::chip().has_pa = true;
    process_init();
    ASSERT_EQ(radio.init(), 1);
    const auto& c = fake_rf::chip();
    constexpr uint8_t pa_ext_en = RF2XX_TRX_CTRL_1_MASK__PA_EXT_EN;
    EXPECT_FALSE(c.pa_enabled);
    radio.on();
    EXPECT_TRUE(c.pa_enabled);
    EXPECT_EQ(c.regs[RF2XX_REG__TRX_CTRL_1] & pa_ext_en, pa_ext_en);
    radio.off();
    EXPECT_FALSE(c.pa_enabled);
    EXPECT_EQ(c.regs[RF2XX_REG__TRX_CTRL_1] & pa_ext_en, 0);
    bool on_during_tx = false;
    // send() blocks until the frame is out, so the amplifier is sampled from the timer reads
    // inside it, and only while SLP_TR is high. The callback refers to locals of this test and
    // must not run after it ends.
    fake_rf::chip().at_safe_point = [&] {
        on_during_tx = on_during_tx || (c.slp_tr && c.pa_enabled);
    };
    const auto frame = bytes(10);
    ASSERT_EQ(radio.send(frame.data(), 10), RADIO_TX_OK);
    EXPECT_TRUE(on_during_tx);
    EXPECT_FALSE(c.pa_enabled);  // the receiver is off again
}

TEST_F(Rf2xxDriver, InterruptWhileMaskedIsServedOnUnmasking)
{
    radio.on();
    // With interrupts disabled the fake latches RX_START but does not call the handler, so the
    // driver cannot know of the frame yet.
    platform_enter_critical();
    fake_rf::frame_start();
    EXPECT_EQ(radio.receiving_packet(), 0);
    platform_exit_critical();
    // Delivers the latched interrupt explicitly; nothing has to be raised a second time.
    fake_rf::service();
    EXPECT_EQ(radio.receiving_packet(), 1);
}

}  // namespace

/*
 * Models a radio chip on an empty channel: registers are plain storage with a few special cases,
 * state changes complete at once, and no frame is received or sent. Accesses charge the node for
 * their bus time, so firmware pays for them although nothing goes on the air. The one deferred
 * effect is the end of an asynchronous frame-buffer write, scheduled as an event that reset
 * cancels.
 */
#include "sim/chips.h"

#include <cstring>

#include "board/api/rf2xx.h"
#include "sim/engine.h"

namespace sim {

namespace {

// Register values after reset, as far as the firmware reads them.
constexpr std::array<std::pair<uint8_t, uint8_t>, 12> kResetValues{{
    {RF2XX_REG__TRX_STATUS, RF2XX_TRX_STATUS__TRX_OFF},
    {RF2XX_REG__TRX_CTRL_0, 0x19},
    {RF2XX_REG__TRX_CTRL_1, 0x20},
    {RF2XX_REG__PHY_TX_PWR, 0xC0},
    {RF2XX_REG__PHY_CC_CCA, 0x2B},
    {RF2XX_REG__CCA_THRES, 0xC7},
    {RF2XX_REG__RX_CTRL, 0xB7},
    {RF2XX_REG__XOSC_CTRL, 0xF0},
    {RF2XX_REG__PART_NUM, 0x03},
    {RF2XX_REG__VERSION_NUM, 0x02},
    {RF2XX_REG__MAN_ID_0, 0x1F},
    {RF2XX_REG__MAN_ID_1, 0x00},
}};

}  // namespace

void InertRadio::reset() {
    // A completion still pending from before the reset must not call its handler afterwards.
    node_.engine().cancel(dma_event_);
    chip_reset_values();
}

void InertRadio::chip_reset_values() {
    // Registers without an entry in kResetValues read as 0 after a reset.
    regs_.fill(0);
    for (auto [addr, value] : kResetValues) {
        regs_[addr] = value;
    }
}

void InertRadio::chip_reset() {
    node_.charge_local(us(37));
    chip_reset_values();
}

uint8_t InertRadio::reg_read(uint8_t addr) {
    node_.charge_local(2 * kRadioSpiByteCycles);
    // Keeps the index within 0 to 63; 0x8F, for example, selects register 0x0F.
    addr &= 0x3F;
    const uint8_t v = regs_[addr];
    if (addr == RF2XX_REG__IRQ_STATUS) {
        // Reading the interrupt status clears it, so v is saved first and a second read returns 0.
        regs_[addr] = 0;
    }
    return v;
}

void InertRadio::reg_write(uint8_t addr, uint8_t value) {
    node_.charge_local(2 * kRadioSpiByteCycles);
    addr &= 0x3F;
    if (addr == RF2XX_REG__TRX_STATE) {
        // Commands not listed below leave the status at 0. The command itself is not stored.
        regs_[RF2XX_REG__TRX_STATUS] = 0;  // a state change clears the CCA bits
        switch (value & RF2XX_TRX_STATE_MASK__TRX_CMD) {
        case RF2XX_TRX_STATE__TRX_OFF:
        case RF2XX_TRX_STATE__FORCE_TRX_OFF:
            regs_[RF2XX_REG__TRX_STATUS] = RF2XX_TRX_STATUS__TRX_OFF;
            break;
        case RF2XX_TRX_STATE__PLL_ON:
        case RF2XX_TRX_STATE__FORCE_PLL_ON:
        // Starting a transmission lands directly in PLL_ON, with no busy state to observe.
        case RF2XX_TRX_STATE__TX_START:
            regs_[RF2XX_REG__TRX_STATUS] = RF2XX_TRX_STATUS__PLL_ON;
            break;
        case RF2XX_TRX_STATE__RX_ON:
            regs_[RF2XX_REG__TRX_STATUS] = RF2XX_TRX_STATUS__RX_ON;
            break;
        default:
            break;
        }
        return;
    }
    if (addr == RF2XX_REG__PHY_CC_CCA && (value & RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST)) {
        // An empty channel: the assessment is done and finds it idle.
        regs_[RF2XX_REG__TRX_STATUS] |= RF2XX_TRX_STATUS_MASK__CCA_DONE | RF2XX_TRX_STATUS_MASK__CCA_STATUS;
        // The request bit is dropped while the other bits are kept, so a read-back shows no
        // request pending. The result bits stay in TRX_STATUS until the next state command or
        // reset.
        regs_[addr] = value & static_cast<uint8_t>(~RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST);
        return;
    }
    if (addr == RF2XX_REG__TRX_STATUS || addr == RF2XX_REG__IRQ_STATUS ||
        addr == RF2XX_REG__PART_NUM || addr == RF2XX_REG__VERSION_NUM ||
        addr == RF2XX_REG__MAN_ID_0 || addr == RF2XX_REG__MAN_ID_1) {
        return;  // read-only
    }
    regs_[addr] = value;
}

uint8_t InertRadio::fifo_read_first() {
    node_.charge_local(2 * kRadioSpiByteCycles);
    // The first byte is always 0, and the remaining bytes read as zeros too.
    return 0;
}

void InertRadio::fifo_read_remaining(uint8_t* buffer, uint16_t length) {
    node_.charge_local(length * kRadioSpiByteCycles);
    std::memset(buffer, 0, length);
}

void InertRadio::fifo_write_first(uint8_t) { node_.charge_local(2 * kRadioSpiByteCycles); }

void InertRadio::fifo_write_remaining_async(const uint8_t*, uint16_t length, handler_t handler,
                                            handler_arg_t arg) {
    node_.charge_local(kRadioSpiByteCycles);
    Node* n = &node_;
    // The data is ignored and only its length counts: 10 bytes finish 10 byte times from now. The
    // lambda copies the node pointer, handler and argument, so it does not depend on this call's
    // locals.
    dma_event_ = node_.schedule(node_.now() + length * kRadioSpiByteCycles,
                            [n, handler, arg] { n->post_completion(Irq::Dma1, handler, arg); });
}

void InertRadio::fifo_access_cancel() { node_.charge_local(kRadioSpiByteCycles); }

void InertRadio::slp_tr(bool) { node_.charge_local(8); }

}  // namespace sim

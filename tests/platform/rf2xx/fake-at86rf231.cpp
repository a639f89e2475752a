/*
 * Plays the radio chip in memory so that the driver can run without hardware. The driver's calls
 * act on one shared Chip: register writes move trx_status, raising SLP_TR records a frame as sent,
 * and events latch bits in irq_status. service() turns due events and unmasked bits into a call of
 * the driver's handler. Timer reads call service() too, so a driver that waits by polling the
 * timer also makes the simulated chip progress. Tests inject a reception with frame_start and then
 * a frame end, since each is ignored in the wrong state.
 */
#include "fake-at86rf231.h"

#include <cstdio>
#include <cstdlib>

#include "board/api/rf2xx.h"
#include "board/api/timer.h"
#include "board_fake.h"

namespace fake_rf {

namespace {
// reset() assigns over this one object and never replaces it, so references that tests took
// earlier stay valid.
Chip& the_chip()
{
    static Chip c;
    return c;
}

// Touches only registers, state and pending interrupts. The handler, the timer count and the
// switches set by tests survive, so has_pa set before the driver's init is still there after init
// resets the chip.
void apply_reset_values(Chip& c)
{
    for (auto& r : c.regs) {
        r = 0;
    }
    c.regs[RF2XX_REG__PHY_CC_CCA] = 0x2B;
    c.regs[RF2XX_REG__CCA_THRES] = 0xC7;
    c.regs[RF2XX_REG__RX_SYN] = 0x80;  // upper bits reserved: the driver keeps them
    c.regs[RF2XX_REG__PART_NUM] = 0x03;
    c.regs[RF2XX_REG__MAN_ID_0] = 0x1F;
    c.trx_status = RF2XX_TRX_STATUS__TRX_OFF;
    c.cca_bits = 0;
    c.irq_status = 0;
}

void raise(uint8_t bits)
{
    // The bits are latched first, so an interrupt raised while masked or disabled stays pending
    // for a later service().
    the_chip().irq_status |= bits;
    service();
}
}  // namespace

Chip& chip() { return the_chip(); }

void reset()
{
    // A fresh Chip also drops at_safe_point, which may hold references to locals of a finished
    // test.
    the_chip() = Chip{};
    apply_reset_values(the_chip());
    the_chip().trx_status = RF2XX_TRX_STATUS__P_ON;
}

void service()
{
    Chip& c = the_chip();
    // The signed 16-bit difference copes with a wrapped count: now 2 and end 0xFFFF give 3, so the
    // end is due; now 0xFFFE and end 1 give -3, so it is not.
    if (c.tx_end_due && static_cast<int16_t>(c.now - c.tx_end_at) >= 0) {
        c.tx_end_due = false;
        c.trx_status = RF2XX_TRX_STATUS__PLL_ON;
        c.irq_status |= RF2XX_IRQ_STATUS_MASK__TRX_END;
    }
    const bool line_high = (c.irq_status & c.regs[RF2XX_REG__IRQ_MASK]) != 0;
    // The handler may read the timer, which calls service() again; in_handler stops that from
    // nesting. Bits raised meanwhile wait for the next call.
    if (line_high && c.line_enabled && c.handler != nullptr && !c.in_handler &&
        !board_fake::state().irq_disabled) {
        c.in_handler = true;
        c.handler(c.handler_arg);
        c.in_handler = false;
    }
}

void frame_start()
{
    Chip& c = the_chip();
    if (c.trx_status != RF2XX_TRX_STATUS__RX_ON) {
        return;
    }
    c.trx_status = RF2XX_TRX_STATUS__BUSY_RX;
    raise(RF2XX_IRQ_STATUS_MASK__RX_START);
}

void frame_end(const std::vector<uint8_t>& payload, bool crc_ok)
{
    Chip& c = the_chip();
    if (c.trx_status != RF2XX_TRX_STATUS__BUSY_RX) {
        return;
    }
    c.frame_buffer.clear();
    // The length byte counts the two check sum bytes as well, so a payload of 125 gives 127.
    c.frame_buffer.push_back(static_cast<uint8_t>(payload.size() + 2));
    c.frame_buffer.insert(c.frame_buffer.end(), payload.begin(), payload.end());
    c.frame_buffer.push_back(0xAA);  // check sum bytes, never handed up
    c.frame_buffer.push_back(0x55);
    c.crc_valid = crc_ok;
    // Must come before raise(), which can run the driver's handler at once; set afterwards, it
    // would overwrite the state that the handler commands.
    c.trx_status = RF2XX_TRX_STATUS__RX_ON;
    raise(RF2XX_IRQ_STATUS_MASK__TRX_END);
}

void frame_end_raw(const std::vector<uint8_t>& buffer)
{
    Chip& c = the_chip();
    if (c.trx_status != RF2XX_TRX_STATUS__BUSY_RX) {
        return;
    }
    // The length byte may disagree with the bytes present; reads beyond them return zeros.
    c.frame_buffer = buffer;
    c.crc_valid = true;
    c.trx_status = RF2XX_TRX_STATUS__RX_ON;
    raise(RF2XX_IRQ_STATUS_MASK__TRX_END);
}

}  // namespace fake_rf

using fake_rf::chip;

// The board operations that board_fake_base leaves out.

uint16_t timer_time(hwtimer_t)
{
    auto& c = chip();
    // The caller gets the count from before the tick. The callback then runs ahead of service(),
    // so it still sees a transmission whose end falls due on this very tick.
    const uint16_t t = c.now;
    c.now = static_cast<uint16_t>(c.now + 1);
    if (c.at_safe_point) {
        c.at_safe_point();
    }
    fake_rf::service();
    return t;
}

void rf2xx_reset(rf2xx_t)
{
    auto& c = chip();
    ++c.resets;
    fake_rf::apply_reset_values(c);
}

uint8_t rf2xx_reg_read(rf2xx_t, uint8_t addr)
{
    auto& c = chip();
    // Elements are one byte wide, so sizeof gives the register count, 64. Higher addresses read as
    // 0, and writes to them are dropped unrecorded.
    if (addr >= sizeof c.regs) {
        return 0;
    }
    switch (addr) {
    case RF2XX_REG__TRX_STATUS:
        return static_cast<uint8_t>(c.trx_status | c.cca_bits);
    // Reading clears the pending bits and so releases the line; a handler that skipped this read
    // would be called again at the next service().
    case RF2XX_REG__IRQ_STATUS: {
        const uint8_t v = c.irq_status;
        c.irq_status = 0;
        return v;
    }
    case RF2XX_REG__PHY_RSSI:
        return c.crc_valid ? RF2XX_PHY_RSSI_MASK__RX_CRC_VALID : 0;
    default:
        return c.regs[addr];
    }
}

void rf2xx_reg_write(rf2xx_t, uint8_t addr, uint8_t value)
{
    auto& c = chip();
    if (addr >= sizeof c.regs) {
        return;
    }
    // Recorded before any filtering, so ignored state commands show up in writes too.
    c.writes.emplace_back(addr, value);
    if (addr == RF2XX_REG__TRX_STATE) {
        if (c.ignore_state_commands) {
            return;
        }
        // TRX_OFF and the FORCE commands cut a transmission short and cancel its TRX_END. Plain
        // PLL_ON and RX_ON are dropped during BUSY_TX, not queued, so the driver has to issue them
        // again later.
        switch (value & RF2XX_TRX_STATE_MASK__TRX_CMD) {
        case RF2XX_TRX_STATE__FORCE_TRX_OFF:
        case RF2XX_TRX_STATE__TRX_OFF:
            c.trx_status = RF2XX_TRX_STATUS__TRX_OFF;
            c.tx_end_due = false;
            break;
        case RF2XX_TRX_STATE__FORCE_PLL_ON:
            c.trx_status = RF2XX_TRX_STATUS__PLL_ON;
            c.tx_end_due = false;
            break;
        case RF2XX_TRX_STATE__PLL_ON:
            if (c.trx_status != RF2XX_TRX_STATUS__BUSY_TX) {
                c.trx_status = RF2XX_TRX_STATUS__PLL_ON;
            }
            break;
        case RF2XX_TRX_STATE__RX_ON:
            if (c.trx_status != RF2XX_TRX_STATUS__BUSY_TX) {
                c.trx_status = RF2XX_TRX_STATUS__RX_ON;
            }
            break;
        default:
            break;
        }
        c.cca_bits = 0;
        return;
    }
    // The request bit is never stored, so the register reads back with only mode and channel. The
    // result is there at once, but only in RX_ON; in other states the CCA bits stay as they were.
    if (addr == RF2XX_REG__PHY_CC_CCA && (value & RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST)) {
        c.regs[addr] = static_cast<uint8_t>(value & ~RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST);
        if (c.trx_status == RF2XX_TRX_STATUS__RX_ON) {
            ++c.cca_requests;
            c.cca_bits = RF2XX_TRX_STATUS_MASK__CCA_DONE |
                         (c.channel_busy ? 0 : RF2XX_TRX_STATUS_MASK__CCA_STATUS);
        }
        return;
    }
    c.regs[addr] = value;
}

uint8_t rf2xx_fifo_read_first(rf2xx_t)
{
    auto& c = chip();
    c.fifo_pos = 0;
    // Rewinds and consumes the length byte, so the remaining read continues at position 1.
    return c.frame_buffer.empty() ? 0 : c.frame_buffer[c.fifo_pos++];
}

void rf2xx_fifo_read_remaining(rf2xx_t, uint8_t* buffer, uint16_t length)
{
    auto& c = chip();
    for (uint16_t i = 0; i < length; ++i) {
        // The chip's frame buffer has 128 bytes; reads past it are a fault.
        if (c.fifo_pos >= 128) {
            // A driver that believed a length byte of 0x85, which is 133, would run into this
            // stop.
            std::fprintf(stderr, "fake AT86RF231: read past the frame buffer\n");
            std::abort();
        }
        buffer[i] = c.fifo_pos < c.frame_buffer.size() ? c.frame_buffer[c.fifo_pos] : 0;
        ++c.fifo_pos;
    }
}

void rf2xx_fifo_write_first(rf2xx_t, uint8_t first) { chip().tx_write.assign(1, first); }

void rf2xx_fifo_write_remaining_async(rf2xx_t, const uint8_t* buffer, uint16_t length,
                                             handler_t, handler_arg_t)
{
    // The bytes are copied before the call returns and the completion handler is never called, so
    // a driver must not wait for it.
    auto& c = chip();
    c.tx_write.insert(c.tx_write.end(), buffer, buffer + length);
}

void rf2xx_fifo_access_cancel(rf2xx_t) { ++chip().fifo_cancels; }

void rf2xx_irq_configure(rf2xx_t, handler_t handler, handler_arg_t arg)
{
    chip().handler = handler;
    chip().handler_arg = arg;
}

void rf2xx_irq_enable(rf2xx_t)
{
    chip().line_enabled = true;
    fake_rf::service();
}

void rf2xx_irq_disable(rf2xx_t) { chip().line_enabled = false; }

void rf2xx_slp_tr_set(rf2xx_t)
{
    auto& c = chip();
    c.slp_tr = true;
    // The frame is taken as tx_write stands now, so its bytes must be written before SLP_TR rises.
    // Outside PLL_ON only the pin level changes. With never_ends_tx the chip stays in BUSY_TX
    // until a command or reset takes it out.
    if (c.trx_status == RF2XX_TRX_STATUS__PLL_ON) {
        c.trx_status = RF2XX_TRX_STATUS__BUSY_TX;
        c.sent.push_back(c.tx_write);
        c.sent_at.push_back(c.now);
        if (!c.never_ends_tx) {
            c.tx_end_due = true;
            c.tx_end_at = static_cast<uint16_t>(c.now + c.tx_ticks);
        }
    }
}

void rf2xx_slp_tr_clear(rf2xx_t) { chip().slp_tr = false; }

int rf2xx_has_pa(rf2xx_t) { return chip().has_pa ? 1 : 0; }
void rf2xx_pa_enable(rf2xx_t) { chip().pa_enabled = true; }
void rf2xx_pa_disable(rf2xx_t) { chip().pa_enabled = false; }
int rf2xx_has_dig2(rf2xx_t) { return 1; }
void rf2xx_dig2_disable(rf2xx_t) {}

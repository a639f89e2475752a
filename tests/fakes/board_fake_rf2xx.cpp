// The fake radio chip's registers and frame buffer, apart from the rest of the
// board fake so that a test with a fuller chip model can link its own instead.
#include "board_fake.h"

#include "board/api/rf2xx.h"

using board_fake::State;
using board_fake::state;

void rf2xx_reset(rf2xx_t) {
  State& s = state();
  ++s.rf_resets;
  // Zeroes everything first, then sets the registers that start with other values. Frames,
  // handlers and pin states in State are left as they were.
  s.rf_regs.fill(0);
  s.rf_regs[RF2XX_REG__TRX_STATUS] = RF2XX_TRX_STATUS__TRX_OFF;
  s.rf_regs[RF2XX_REG__PHY_CC_CCA] = 0x2B;
  s.rf_regs[RF2XX_REG__CCA_THRES] = 0xC7;
  s.rf_regs[RF2XX_REG__PART_NUM] = 0x03;
  s.rf_regs[RF2XX_REG__MAN_ID_0] = 0x1F;
}
uint8_t rf2xx_reg_read(rf2xx_t, uint8_t addr) {
  State& s = state();
  // Addresses past the 64 registers read as 0, and writes to them are ignored.
  if (addr >= s.rf_regs.size()) {
    return 0;
  }
  const uint8_t v = s.rf_regs[addr];
  // The value was copied above, so the caller gets the flags once and a second read gives 0.
  if (addr == RF2XX_REG__IRQ_STATUS) {
    s.rf_regs[addr] = 0;
  }
  return v;
}
void rf2xx_reg_write(rf2xx_t, uint8_t addr, uint8_t value) {
  State& s = state();
  if (addr >= s.rf_regs.size()) {
    return;
  }
  s.rf_regs[addr] = value;
  if (addr == RF2XX_REG__TRX_STATE) {
    // Commands take effect at once: the state follows the command.
    const uint8_t cmd = value & RF2XX_TRX_STATE_MASK__TRX_CMD;
    // Forced and plain commands end in the same state, as no transition takes time here. Other
    // commands are stored but leave TRX_STATUS alone.
    switch (cmd) {
    case RF2XX_TRX_STATE__FORCE_TRX_OFF:
    case RF2XX_TRX_STATE__TRX_OFF:
      s.rf_regs[RF2XX_REG__TRX_STATUS] = RF2XX_TRX_STATUS__TRX_OFF;
      break;
    case RF2XX_TRX_STATE__FORCE_PLL_ON:
    case RF2XX_TRX_STATE__PLL_ON:
      s.rf_regs[RF2XX_REG__TRX_STATUS] = RF2XX_TRX_STATUS__PLL_ON;
      break;
    case RF2XX_TRX_STATE__RX_ON:
      s.rf_regs[RF2XX_REG__TRX_STATUS] = RF2XX_TRX_STATUS__RX_ON;
      break;
    default:
      break;
    }
  }
}
uint8_t rf2xx_fifo_read_first(rf2xx_t) {
  State& s = state();
  // Each first read rewinds the frame, and rf2xx_fifo_read_remaining goes on from there. With {3,
  // a, b, c}, this returns 3 and a following read of five bytes gives a, b, c, 0, 0.
  s.rf_rx_pos = 0;
  return s.rf_rx_frame.empty() ? 0 : s.rf_rx_frame[s.rf_rx_pos++];
}
void rf2xx_fifo_read_remaining(rf2xx_t, uint8_t* buffer, uint16_t length) {
  State& s = state();
  for (uint16_t i = 0; i < length; ++i) {
    buffer[i] = s.rf_rx_pos < s.rf_rx_frame.size() ? s.rf_rx_frame[s.rf_rx_pos++] : 0;
  }
}
void rf2xx_fifo_write_first(rf2xx_t, uint8_t first) {
  // Starts a new frame, dropping the bytes of the last one.
  state().rf_tx_frame.assign(1, first);
}
void rf2xx_fifo_write_remaining_async(rf2xx_t, const uint8_t* buffer, uint16_t length,
                                      handler_t handler, handler_arg_t arg) {
  State& s = state();
  s.rf_tx_frame.insert(s.rf_tx_frame.end(), buffer, buffer + length);
  // The bytes are copied at once, but completion waits for board_fake::rf_finish_dma, so a test
  // can act in between.
  s.rf_dma_done = handler;
  s.rf_dma_arg = arg;
}
void rf2xx_fifo_access_cancel(rf2xx_t) {
  // Only the completion is forgotten; bytes already written stay in rf_tx_frame.
  state().rf_dma_done = nullptr;
}
void rf2xx_irq_configure(rf2xx_t, handler_t handler, handler_arg_t arg) {
  state().rf_irq = handler;
  state().rf_irq_arg = arg;
}
void rf2xx_irq_enable(rf2xx_t) {
  state().rf_irq_enabled = true;
}
void rf2xx_irq_disable(rf2xx_t) {
  state().rf_irq_enabled = false;
}
void rf2xx_slp_tr_set(rf2xx_t) {
  state().rf_slp_tr = true;
}
void rf2xx_slp_tr_clear(rf2xx_t) {
  state().rf_slp_tr = false;
}
int rf2xx_has_pa(rf2xx_t) {
  return state().rf_has_pa ? 1 : 0;
}
void rf2xx_pa_enable(rf2xx_t) {
  state().rf_pa_enabled = true;
}
void rf2xx_pa_disable(rf2xx_t) {
  state().rf_pa_enabled = false;
}
int rf2xx_has_dig2(rf2xx_t) {
  return state().rf_has_dig2 ? 1 : 0;
}
void rf2xx_dig2_disable(rf2xx_t) {}

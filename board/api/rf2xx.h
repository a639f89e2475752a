// The AT86RF231 radio on SPI1: register and frame-buffer access, the SLP_TR
// pin and the interrupt line. Register facts come from the chip's datasheet.
#pragma once

#include <cstdint>

#include "handler.h"

struct board_rf2xx;
typedef const struct board_rf2xx* rf2xx_t;

extern const rf2xx_t rf231;

// Register addresses.
enum rf2xx_reg_t : uint8_t {
    RF2XX_REG__TRX_STATUS = 0x01,
    RF2XX_REG__TRX_STATE = 0x02,
    RF2XX_REG__TRX_CTRL_0 = 0x03,
    RF2XX_REG__TRX_CTRL_1 = 0x04,
    RF2XX_REG__PHY_TX_PWR = 0x05,
    RF2XX_REG__PHY_RSSI = 0x06,
    RF2XX_REG__PHY_ED_LEVEL = 0x07,
    RF2XX_REG__PHY_CC_CCA = 0x08,
    RF2XX_REG__CCA_THRES = 0x09,
    RF2XX_REG__RX_CTRL = 0x0A,
    RF2XX_REG__TRX_CTRL_2 = 0x0C,
    RF2XX_REG__IRQ_MASK = 0x0E,
    RF2XX_REG__IRQ_STATUS = 0x0F,
    RF2XX_REG__XOSC_CTRL = 0x12,
    RF2XX_REG__RX_SYN = 0x15,
    RF2XX_REG__PART_NUM = 0x1C,
    RF2XX_REG__VERSION_NUM = 0x1D,
    RF2XX_REG__MAN_ID_0 = 0x1E,
    RF2XX_REG__MAN_ID_1 = 0x1F,
};

// TRX_STATUS bits 4:0.
enum : uint8_t {
    RF2XX_TRX_STATUS__P_ON = 0x00,
    RF2XX_TRX_STATUS__BUSY_RX = 0x01,
    RF2XX_TRX_STATUS__BUSY_TX = 0x02,
    RF2XX_TRX_STATUS__RX_ON = 0x06,
    RF2XX_TRX_STATUS__TRX_OFF = 0x08,
    RF2XX_TRX_STATUS__PLL_ON = 0x09,
    RF2XX_TRX_STATUS__SLEEP = 0x0F,
    RF2XX_TRX_STATUS__STATE_TRANSITION_IN_PROGRESS = 0x1F,
    RF2XX_TRX_STATUS_MASK__TRX_STATUS = 0x1F,
    RF2XX_TRX_STATUS_MASK__CCA_STATUS = 0x40, // 1: channel idle
    RF2XX_TRX_STATUS_MASK__CCA_DONE = 0x80,
};

// TRX_STATE commands, bits 4:0.
enum : uint8_t {
    RF2XX_TRX_STATE__NOP = 0x00,
    RF2XX_TRX_STATE__TX_START = 0x02,
    RF2XX_TRX_STATE__FORCE_TRX_OFF = 0x03,
    RF2XX_TRX_STATE__FORCE_PLL_ON = 0x04,
    RF2XX_TRX_STATE__RX_ON = 0x06,
    RF2XX_TRX_STATE__TRX_OFF = 0x08,
    RF2XX_TRX_STATE__PLL_ON = 0x09,
    RF2XX_TRX_STATE_MASK__TRX_CMD = 0x1F,
};

// IRQ_STATUS / IRQ_MASK bits.
enum : uint8_t {
    RF2XX_IRQ_STATUS_MASK__PLL_LOCK = 0x01,
    RF2XX_IRQ_STATUS_MASK__PLL_UNLOCK = 0x02,
    RF2XX_IRQ_STATUS_MASK__RX_START = 0x04,
    RF2XX_IRQ_STATUS_MASK__TRX_END = 0x08,
    RF2XX_IRQ_STATUS_MASK__CCA_ED_DONE = 0x10,
    RF2XX_IRQ_STATUS_MASK__AMI = 0x20,
    RF2XX_IRQ_STATUS_MASK__TRX_UR = 0x40,
    RF2XX_IRQ_STATUS_MASK__BAT_LOW = 0x80,
};

// Other register fields.
enum : uint8_t {
    RF2XX_PHY_RSSI_MASK__RX_CRC_VALID = 0x80,
    RF2XX_PHY_RSSI_MASK__RSSI = 0x1F,
    RF2XX_PHY_CC_CCA_MASK__CCA_REQUEST = 0x80,
    RF2XX_PHY_CC_CCA_MASK__CCA_MODE = 0x60,
    RF2XX_PHY_CC_CCA_MASK__CHANNEL = 0x1F,
    RF2XX_PHY_CC_CCA_DEFAULT__CCA_MODE = 0x20, // mode 1: energy above threshold
    RF2XX_TRX_CTRL_1_MASK__PA_EXT_EN = 0x80,
    RF2XX_TRX_CTRL_2_MASK__RX_SAFE_MODE = 0x80,
    RF2XX_RX_SYN_MASK__RX_PDT_LEVEL = 0x0F,
    RF2XX_PHY_TX_PWR_MASK__TX_PWR = 0x0F,
};

// Largest PHY payload (PSDU), frame check sequence included.
constexpr unsigned RF2XX_MAX_FRAME_LENGTH = 127;

// Resets the chip: TRX_OFF, every register at its reset value.
void rf2xx_reset(rf2xx_t radio);

uint8_t rf2xx_reg_read(rf2xx_t radio, uint8_t addr); // reading IRQ_STATUS clears it
void rf2xx_reg_write(rf2xx_t radio, uint8_t addr, uint8_t value);

// Frame buffer: a read opens with the PHY length byte, then the PSDU bytes.
uint8_t rf2xx_fifo_read_first(rf2xx_t radio);
void rf2xx_fifo_read_remaining(rf2xx_t radio, uint8_t* buffer, uint16_t length);
void rf2xx_fifo_write_first(rf2xx_t radio, uint8_t first);
// The bytes are moved by DMA; the call returns at once, handler(arg) (may be
// null) runs when the transfer has finished and the access is closed.
void rf2xx_fifo_write_remaining_async(rf2xx_t radio, const uint8_t* buffer, uint16_t length,
                                      handler_t handler, handler_arg_t arg);
void rf2xx_fifo_access_cancel(rf2xx_t radio);

// The chip's interrupt line (PC4): handler(arg) runs in interrupt context.
void rf2xx_irq_configure(rf2xx_t radio, handler_t handler, handler_arg_t arg);
void rf2xx_irq_enable(rf2xx_t radio);
void rf2xx_irq_disable(rf2xx_t radio);

void rf2xx_slp_tr_set(rf2xx_t radio);
void rf2xx_slp_tr_clear(rf2xx_t radio);

int rf2xx_has_pa(rf2xx_t radio); // external power amplifier fitted
void rf2xx_pa_enable(rf2xx_t radio);
void rf2xx_pa_disable(rf2xx_t radio);
int rf2xx_has_dig2(rf2xx_t radio); // DIG2 time-stamp pin wired
void rf2xx_dig2_disable(rf2xx_t radio);

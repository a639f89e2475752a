// The AT86RF231 on SPI1: register and frame-buffer access (frame writes by
// DMA), the SLP_TR and reset pins, and the chip's interrupt line on PC4.
#include "board/api/rf2xx.h"

#include "board/m3/m3.h"
#include "board/m3/spi.h"

struct board_rf2xx {
    uint32_t bus;
};

namespace {

using namespace m3;

constexpr board_rf2xx radio_handle{spi_regs::spi1};
constexpr uint32_t bus = spi_regs::spi1;
constexpr uint32_t max_sclk_hz = 8'000'000; // the chip's SPI limit
constexpr unsigned tx_dma_channel = 3;      // SPI1_TX

// SPI command bytes.
constexpr uint8_t cmd_reg_read = 0x80;
constexpr uint8_t cmd_reg_write = 0xC0;
constexpr uint8_t reg_addr_mask = 0x3F;
constexpr uint8_t cmd_fifo_read = 0x20;
constexpr uint8_t cmd_fifo_write = 0x60;

// Reset pulse (at least 625 ns); the chip takes commands 37 us after it.
// From power-on it waits in P_ON for a TRX_OFF command, and the crystal must
// start first (about 0.4 ms): the command is repeated until it is in TRX_OFF.
constexpr uint32_t reset_pulse_us = 2;
constexpr uint32_t after_reset_us = 40;
constexpr uint32_t trx_off_retry_us = 100;
constexpr unsigned trx_off_tries = 30;

// A frame-buffer write in progress by DMA, and who is told when it ends.
volatile bool async_busy;
handler_t async_done;
handler_arg_t async_arg;

// Every SPI transaction excludes the interrupts that may use the radio
// (the board's default priority and below); the console's receive
// interrupt, above them, still passes.
class radio_guard {
public:
    radio_guard() {
        asm volatile("mrs %0, basepri" : "=r"(saved_));
        const uint32_t level = default_priority;
        asm volatile("msr basepri_max, %0" ::"r"(level) : "memory");
    }
    ~radio_guard() { asm volatile("msr basepri, %0" ::"r"(saved_) : "memory"); }
    radio_guard(const radio_guard&) = delete;
    radio_guard& operator=(const radio_guard&) = delete;

private:
    uint32_t saved_;
};

void select() { pin_low(pins::radio_cs); }
void deselect() { pin_high(pins::radio_cs); }

void stop_dma() {
    mmio(dma1::ccr(tx_dma_channel)) = 0;
    mmio(dma1::ifcr) = dma1::all_flags(tx_dma_channel);
    mmio(bus + spi_regs::cr2) = 0;
}

// Ends a DMA frame write: waits for its last byte, closes the access and
// tells its owner. Called with the radio's interrupts excluded.
void finish_async() {
    if (!async_busy) {
        return;
    }
    while (!(mmio(dma1::isr) & (dma1::tcif(tx_dma_channel) | dma1::teif(tx_dma_channel)))) {
    }
    stop_dma();
    spi::drain(bus);
    deselect();
    async_busy = false;
    const handler_t done = async_done;
    async_done = nullptr;
    if (done != nullptr) {
        done(async_arg);
    }
}

} // namespace

const rf2xx_t rf231 = &radio_handle;

namespace m3 {

void spi_init() {
    mmio(rcc::ahbenr) = mmio(rcc::ahbenr) | rcc::ahbenr_dma1;
    mmio(rcc::apb2enr) = mmio(rcc::apb2enr) | rcc::apb2enr_spi1 | rcc::apb2enr_afio;
    port_clock_on(PORT_A);
    port_clock_on(PORT_B);
    port_clock_on(PORT_C);
    pin_high(pins::radio_cs);
    pin_low(pins::radio_slp_tr);
    pin_high(pins::radio_reset);
    pin_configure(pins::radio_cs, gpio_regs::output_push_pull);
    pin_configure(pins::radio_slp_tr, gpio_regs::output_push_pull);
    pin_configure(pins::radio_reset, gpio_regs::output_push_pull);
    pin_configure(pins::radio_sck, gpio_regs::alt_push_pull);
    pin_configure(pins::radio_mosi, gpio_regs::alt_push_pull);
    pin_configure(pins::radio_miso, gpio_regs::input_floating);
    pin_configure(pins::radio_irq, gpio_regs::input_floating);
    pin_configure(pins::radio_dig2, gpio_regs::input_floating);

    spi::configure_master(bus, clk.pclk2_hz, max_sclk_hz);

    mmio(dma1::cpar(tx_dma_channel)) = bus + spi_regs::dr;
    irq_line_priority(IRQ_DMA1_CH3, default_priority);
    irq_line_enable(IRQ_DMA1_CH3);
    irq_line_priority(IRQ_EXTI4, default_priority);
}

} // namespace m3

void rf2xx_reset(rf2xx_t) {
    {
        radio_guard guard;
        finish_async();
    }
    pin_low(pins::radio_slp_tr);
    pin_low(pins::radio_reset);
    spin_us(reset_pulse_us);
    pin_high(pins::radio_reset);
    spin_us(after_reset_us);
    for (unsigned i = 0; i < trx_off_tries; ++i) {
        if ((rf2xx_reg_read(rf231, RF2XX_REG__TRX_STATUS) & RF2XX_TRX_STATUS_MASK__TRX_STATUS) ==
            RF2XX_TRX_STATUS__TRX_OFF) {
            return;
        }
        rf2xx_reg_write(rf231, RF2XX_REG__TRX_STATE, RF2XX_TRX_STATE__TRX_OFF);
        spin_us(trx_off_retry_us);
    }
}

uint8_t rf2xx_reg_read(rf2xx_t, uint8_t addr) {
    radio_guard guard;
    finish_async();
    select();
    spi::exchange(bus, static_cast<uint8_t>(cmd_reg_read | (addr & reg_addr_mask)));
    const uint8_t value = spi::exchange(bus, 0);
    deselect();
    return value;
}

void rf2xx_reg_write(rf2xx_t, uint8_t addr, uint8_t value) {
    radio_guard guard;
    finish_async();
    select();
    spi::exchange(bus, static_cast<uint8_t>(cmd_reg_write | (addr & reg_addr_mask)));
    spi::exchange(bus, value);
    deselect();
}

// A frame-buffer access stays open between its first and its last call; the
// radio driver keeps its interrupt handler off the chip meanwhile, so other
// interrupts may come in between.
uint8_t rf2xx_fifo_read_first(rf2xx_t) {
    radio_guard guard;
    finish_async();
    select();
    spi::exchange(bus, cmd_fifo_read);
    return spi::exchange(bus, 0);
}

void rf2xx_fifo_read_remaining(rf2xx_t, uint8_t* buffer, uint16_t length) {
    for (uint16_t i = 0; i < length; ++i) {
        buffer[i] = spi::exchange(bus, 0);
    }
    deselect();
}

void rf2xx_fifo_write_first(rf2xx_t, uint8_t first) {
    radio_guard guard;
    finish_async();
    select();
    spi::exchange(bus, cmd_fifo_write);
    spi::exchange(bus, first);
}

void rf2xx_fifo_write_remaining_async(rf2xx_t, const uint8_t* buffer, uint16_t length,
                                      handler_t handler, handler_arg_t arg) {
    radio_guard guard;
    if (length == 0) {
        deselect();
        if (handler != nullptr) {
            handler(arg);
        }
        return;
    }
    spi::drain(bus);
    async_done = handler;
    async_arg = arg;
    async_busy = true;
    mmio(dma1::ifcr) = dma1::all_flags(tx_dma_channel);
    mmio(dma1::cmar(tx_dma_channel)) = reinterpret_cast<uint32_t>(buffer);
    mmio(dma1::cndtr(tx_dma_channel)) = length;
    mmio(dma1::ccr(tx_dma_channel)) = dma1::ccr_minc | dma1::ccr_dir_from_memory | dma1::ccr_tcie |
                                      dma1::ccr_teie | dma1::ccr_en;
    mmio(bus + spi_regs::cr2) = spi_regs::cr2_txdmaen;
}

void rf2xx_fifo_access_cancel(rf2xx_t) {
    radio_guard guard;
    if (async_busy) {
        stop_dma();
        async_busy = false;
        async_done = nullptr;
    }
    spi::drain(bus);
    deselect();
}

extern "C" void DMA1_Channel3_IRQHandler() {
    radio_guard guard;
    if (async_busy) {
        finish_async();
    } else {
        mmio(dma1::ifcr) = dma1::all_flags(tx_dma_channel);
    }
}

void rf2xx_irq_configure(rf2xx_t, handler_t handler, handler_arg_t arg) {
    exti_attach(pins::radio_irq, handler, arg);
}
void rf2xx_irq_enable(rf2xx_t) { exti_unmask(pins::radio_irq, true); }
void rf2xx_irq_disable(rf2xx_t) { exti_unmask(pins::radio_irq, false); }

void rf2xx_slp_tr_set(rf2xx_t) { pin_high(pins::radio_slp_tr); }
void rf2xx_slp_tr_clear(rf2xx_t) { pin_low(pins::radio_slp_tr); }

// No external amplifier on this board; DIG2 is wired (PB0) but left unused.
int rf2xx_has_pa(rf2xx_t) { return 0; }
void rf2xx_pa_enable(rf2xx_t) {}
void rf2xx_pa_disable(rf2xx_t) {}
int rf2xx_has_dig2(rf2xx_t) { return 1; }
void rf2xx_dig2_disable(rf2xx_t) { pin_configure(pins::radio_dig2, gpio_regs::input_floating); }

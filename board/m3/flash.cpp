// The N25Q128 on SPI2: chip select and the one-byte exchange that
// board/common builds the flash commands on.
#include "board/api/n25xxx.h"

#include "board/m3/m3.h"
#include "board/m3/spi.h"

namespace {

using namespace m3;

constexpr uint32_t bus = spi_regs::spi2;
constexpr uint32_t max_sclk_hz = 20'000'000; // READ (0x03) is specified up to 54 MHz

} // namespace

namespace m3 {

void flash_init() {
    mmio(rcc::apb1enr) = mmio(rcc::apb1enr) | rcc::apb1enr_spi2;
    port_clock_on(PORT_A);
    port_clock_on(PORT_B);
    port_clock_on(PORT_C);
    // Deselected, writes not protected, not on hold.
    constexpr pin outputs[] = {pins::flash_cs, pins::flash_wp, pins::flash_hold};
    for (pin p : outputs) {
        pin_high(p);
        pin_configure(p, gpio_regs::output_push_pull);
    }
    pin_configure(pins::flash_sck, gpio_regs::alt_push_pull);
    pin_configure(pins::flash_mosi, gpio_regs::alt_push_pull);
    pin_configure(pins::flash_miso, gpio_regs::input_floating);
    spi::configure_master(bus, clk.pclk1_hz, max_sclk_hz);
}

} // namespace m3

void _n25xxx_cs_clear() { pin_low(pins::flash_cs); }
void _n25xxx_cs_set() {
    spi::drain(bus);
    pin_high(pins::flash_cs);
}
uint8_t _n25xxx_rw_byte(uint8_t byte) { return spi::exchange(bus, byte); }

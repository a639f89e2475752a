// The two SPI buses: SPI1 to the radio, SPI2 to the external flash.
#pragma once

#include <cstdint>

#include "board/m3/clock-math.h"
#include "board/m3/registers.h"

namespace m3::spi {

// Master, mode 0, MSB first, chip select by software, the clock at most
// max_hz from the bus clock pclk_hz.
inline void configure_master(uint32_t bus, uint32_t pclk_hz, uint32_t max_hz) {
    mmio(bus + spi_regs::cr1) = 0;
    mmio(bus + spi_regs::cr2) = 0;
    mmio(bus + spi_regs::cr1) =
        spi_regs::cr1_mstr | spi_regs::cr1_ssm | spi_regs::cr1_ssi |
        (clock_math::spi_br_field(pclk_hz, max_hz) << spi_regs::cr1_br_shift) | spi_regs::cr1_spe;
}

// One byte out, one byte in.
inline uint8_t exchange(uint32_t bus, uint8_t out) {
    while (!(mmio(bus + spi_regs::sr) & spi_regs::sr_txe)) {
    }
    mmio(bus + spi_regs::dr) = out;
    while (!(mmio(bus + spi_regs::sr) & spi_regs::sr_rxne)) {
    }
    return static_cast<uint8_t>(mmio(bus + spi_regs::dr));
}

// Waits until the last byte has left the bus and drops what was received
// meanwhile (clearing an overrun).
inline void drain(uint32_t bus) {
    while (!(mmio(bus + spi_regs::sr) & spi_regs::sr_txe)) {
    }
    while (mmio(bus + spi_regs::sr) & spi_regs::sr_bsy) {
    }
    mmio_touch(bus + spi_regs::dr);
    mmio_touch(bus + spi_regs::sr);
}

} // namespace m3::spi

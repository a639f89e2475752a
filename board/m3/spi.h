// The two SPI buses: SPI1 to the radio, SPI2 to the external flash.
#pragma once

#include <cstdint>

#include "board/m3/registers.h"

namespace m3::spi {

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

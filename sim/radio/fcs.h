// The IEEE 802.15.4 frame check sequence: CRC-16/ITU-T (polynomial
// x^16 + x^12 + x^5 + 1, initial value 0, bits taken least significant
// first), sent low byte first. The AT86RF231 computes the same on transmit
// (TX_AUTO_CRC_ON) and checks it on receive (RX_CRC_VALID).
#pragma once

#include <cstdint>
#include <span>

namespace sim::radio {

std::uint16_t fcs16(std::span<const std::uint8_t> bytes);

// True when the last two bytes are the FCS of the bytes before them.
bool fcs_valid(std::span<const std::uint8_t> psdu);

}  // namespace sim::radio

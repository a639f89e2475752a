/*
 * Computes a 16-bit check sequence with a table built at compile time and compares it with a
 * frame's last two bytes.
 */
#include "sim/radio/fcs.h"

#include <array>

namespace sim::radio {
namespace {

// The reflected CRC-16/ITU-T (polynomial 0x8408) a byte at a time.
constexpr std::array<std::uint16_t, 256> kTable = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint16_t crc = static_cast<std::uint16_t>(b);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
        }
        t[b] = crc;
    }
    return t;
}();

}  // namespace

std::uint16_t fcs16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) {
        // The low byte of crc combined with the new byte picks the entry that stands for eight
        // single-bit steps.
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
    }
    return crc;
}

bool fcs_valid(std::span<const std::uint8_t> psdu) {
    if (psdu.size() < 2) {
        return false;
    }
    // A frame of just 00 00 passes, because the CRC of no bytes is 0.
    const std::uint16_t crc = fcs16(psdu.first(psdu.size() - 2));
    return psdu[psdu.size() - 2] == (crc & 0xFF) && psdu[psdu.size() - 1] == (crc >> 8);
}

}  // namespace sim::radio

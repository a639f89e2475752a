#include "sim/radio/fcs.h"

namespace sim::radio {

std::uint16_t fcs16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

bool fcs_valid(std::span<const std::uint8_t> psdu) {
    if (psdu.size() < 2) {
        return false;
    }
    const std::uint16_t crc = fcs16(psdu.first(psdu.size() - 2));
    return psdu[psdu.size() - 2] == (crc & 0xFF) && psdu[psdu.size() - 1] == (crc >> 8);
}

}  // namespace sim::radio

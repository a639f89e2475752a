// I2C1, the sensors' bus: polled master transfers with time limits.
#pragma once

#include <cstdint>

namespace m3::i2c {

// Writes the register reg of the 7-bit device address dev. False when the
// device does not answer or the bus fails.
bool write_reg(uint8_t dev, uint8_t reg, uint8_t value);
// Reads length bytes (1 to 255) starting at register reg.
bool read_regs(uint8_t dev, uint8_t reg, uint8_t* out, uint8_t length);

} // namespace m3::i2c

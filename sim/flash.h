// The N25Q128 NOR flash on SPI2, at the level of its SPI commands.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/time.h"

namespace sim {

class Flash {
public:
    static constexpr uint32_t kSize = 16u * 1024 * 1024;
    static constexpr uint32_t kSectorSize = 0x10000;
    static constexpr uint32_t kSubsectorSize = 0x1000;
    static constexpr uint32_t kPageSize = 256;
    // Typical busy times from the datasheet.
    static constexpr Time kPageProgramTime = us(500);
    static constexpr Time kSectorEraseTime = ms(700);
    static constexpr Time kSubsectorEraseTime = ms(250);
    static constexpr Time kBulkEraseTime = seconds(170);
    // One SPI2 byte (9 MHz, with the driver's overhead).
    static constexpr Time kByteCycles = 80;
    static constexpr std::array<uint8_t, 3> kJedecId{0x20, 0xBA, 0x18};

    // Board calls, at the node's time now (the caller charges kByteCycles
    // per byte exchanged first).
    void select(bool selected, Time now);
    uint8_t exchange(uint8_t byte, Time now);

    // Out-of-band access for tests and scenarios (no timing, no WEL).
    uint8_t peek(uint32_t address) const;
    void poke(uint32_t address, uint8_t value); // sets the byte exactly
    bool load(const std::string& path);         // false if the file is absent
    void save(const std::string& path) const;
    bool busy(Time now) const { return now < busy_until_; }

    // Node reset: the chip keeps power and contents; a command being
    // clocked in is abandoned.
    void reset_interface() { selected_ = false; command_.clear(); }

private:
    using Block = std::array<uint8_t, kSubsectorSize>;

    uint8_t* byte_for_write(uint32_t address);
    void erase(uint32_t start, uint32_t length);
    void finish_command(Time now);
    uint8_t status(Time now) const;

    std::vector<std::unique_ptr<Block>> blocks_ = std::vector<std::unique_ptr<Block>>(kSize / kSubsectorSize);
    bool selected_ = false;
    bool wel_ = false;
    Time busy_until_ = 0;
    std::vector<uint8_t> command_;
};

}  // namespace sim

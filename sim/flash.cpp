#include "sim/flash.h"

#include <fstream>

#include "board/api/n25xxx.h"

namespace sim {

namespace {

uint32_t address_of(const std::vector<uint8_t>& cmd) {
    return (static_cast<uint32_t>(cmd[1]) << 16) | (static_cast<uint32_t>(cmd[2]) << 8) | cmd[3];
}

}  // namespace

uint8_t Flash::peek(uint32_t address) const {
    address %= kSize;
    const auto& b = blocks_[address / kSubsectorSize];
    return b ? (*b)[address % kSubsectorSize] : 0xFF;
}

uint8_t* Flash::byte_for_write(uint32_t address) {
    address %= kSize;
    auto& b = blocks_[address / kSubsectorSize];
    if (!b) {
        b = std::make_unique<Block>();
        b->fill(0xFF);
    }
    return &(*b)[address % kSubsectorSize];
}

void Flash::poke(uint32_t address, uint8_t value) { *byte_for_write(address) = value; }

void Flash::erase(uint32_t start, uint32_t length) {
    for (uint32_t a = start; a < start + length; a += kSubsectorSize) {
        blocks_[(a % kSize) / kSubsectorSize].reset();
    }
}

bool Flash::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    Block block;
    for (uint32_t i = 0; i < blocks_.size(); ++i) {
        if (!in.read(reinterpret_cast<char*>(block.data()), block.size())) {
            break;
        }
        bool erased = true;
        for (uint8_t v : block) {
            erased = erased && v == 0xFF;
        }
        blocks_[i] = erased ? nullptr : std::make_unique<Block>(block);
    }
    return true;
}

void Flash::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Block erased;
    erased.fill(0xFF);
    for (const auto& b : blocks_) {
        const Block& data = b ? *b : erased;
        out.write(reinterpret_cast<const char*>(data.data()), data.size());
    }
}

uint8_t Flash::status(Time now) const {
    return static_cast<uint8_t>((busy(now) ? N25XXX_STATUS_WIP : 0) | (wel_ ? N25XXX_STATUS_WEL : 0));
}

void Flash::select(bool selected, Time now) {
    if (selected_ && !selected) {
        finish_command(now);
    }
    selected_ = selected;
    command_.clear();
}

uint8_t Flash::exchange(uint8_t byte, Time now) {
    if (!selected_) {
        return 0xFF;
    }
    command_.push_back(byte);
    const uint8_t cmd = command_[0];
    const size_t n = command_.size();
    if (cmd == N25XXX_CMD_RDSR) {
        return n == 1 ? 0xFF : status(now);
    }
    if (n == 1 || busy(now)) {
        return 0xFF;  // nothing comes back with the command byte; while a
                      // write runs every command but RDSR is ignored
    }
    switch (cmd) {
    case N25XXX_CMD_RDID:
        return n - 2 < kJedecId.size() ? kJedecId[n - 2] : 0x00;
    case N25XXX_CMD_READ:
        if (n > 4) {
            return peek(address_of(command_) + static_cast<uint32_t>(n - 5));
        }
        return 0xFF;
    case N25XXX_CMD_FAST_READ:  // one dummy byte after the address
        if (n > 5) {
            return peek(address_of(command_) + static_cast<uint32_t>(n - 6));
        }
        return 0xFF;
    default:
        return 0xFF;
    }
}

void Flash::finish_command(Time now) {
    if (command_.empty()) {
        return;
    }
    const uint8_t cmd = command_[0];
    if (busy(now)) {
        return;
    }
    switch (cmd) {
    case N25XXX_CMD_WREN:
        wel_ = true;
        break;
    case N25XXX_CMD_WRDI:
        wel_ = false;
        break;
    case N25XXX_CMD_PP:
        if (wel_ && command_.size() > 4) {
            // Programming only clears bits; past the page's end it wraps
            // to the page's start. Only the last 256 bytes sent count.
            const uint32_t address = address_of(command_);
            const uint32_t page = address & ~(kPageSize - 1);
            size_t count = command_.size() - 4;
            size_t first = 4;
            if (count > kPageSize) {
                first += count - kPageSize;
                count = kPageSize;
            }
            uint32_t offset = (address + static_cast<uint32_t>(first - 4)) % kPageSize;
            for (size_t i = 0; i < count; ++i) {
                *byte_for_write(page + offset) &= command_[first + i];
                offset = (offset + 1) % kPageSize;
            }
            busy_until_ = now + kPageProgramTime;
            wel_ = false;
        }
        break;
    case N25XXX_CMD_SE:
        if (wel_ && command_.size() >= 4) {
            erase(address_of(command_) & ~(kSectorSize - 1), kSectorSize);
            busy_until_ = now + kSectorEraseTime;
            wel_ = false;
        }
        break;
    case N25XXX_CMD_SSE:
        if (wel_ && command_.size() >= 4) {
            erase(address_of(command_) & ~(kSubsectorSize - 1), kSubsectorSize);
            busy_until_ = now + kSubsectorEraseTime;
            wel_ = false;
        }
        break;
    case N25XXX_CMD_BE:
        if (wel_) {
            erase(0, kSize);
            busy_until_ = now + kBulkEraseTime;
            wel_ = false;
        }
        break;
    default:
        break;
    }
}

}  // namespace sim

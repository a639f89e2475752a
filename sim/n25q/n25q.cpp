#include "sim/n25q/n25q.h"

#include <algorithm>

#include <boost/icl/interval_set.hpp>

namespace sim {

namespace {

using Intervals = boost::icl::interval_set<uint32_t>;
using Interval = Intervals::interval_type;  // right-open

Interval to_interval(N25q::Range r) { return Interval::right_open(r.begin, r.end); }

std::vector<N25q::Range> to_ranges(const Intervals& set) {
    std::vector<N25q::Range> out;
    for (const auto& i : set) {
        out.push_back({i.lower(), i.upper()});
    }
    return out;
}

uint32_t address_of(const std::vector<uint8_t>& cmd) {
    return (static_cast<uint32_t>(cmd[1]) << 16) | (static_cast<uint32_t>(cmd[2]) << 8) | cmd[3];
}

}  // namespace

struct N25q::Log {
    Intervals programmed;
    Intervals erased;
    Intervals allowed;  // empty: everything is allowed
};

const char* to_string(N25q::Op op) {
    switch (op) {
    case N25q::Op::None: return "none";
    case N25q::Op::PageProgram: return "page program";
    case N25q::Op::SubsectorErase: return "subsector erase";
    case N25q::Op::SectorErase: return "sector erase";
    case N25q::Op::BulkErase: return "bulk erase";
    }
    return "?";
}

N25q::N25q() : log_(std::make_unique<Log>()) {}
N25q::~N25q() = default;
N25q::N25q(N25q&&) noexcept = default;
N25q& N25q::operator=(N25q&&) noexcept = default;

uint8_t N25q::peek(uint32_t address) const {
    address %= kSize;
    const Block* b = blocks_.find(address / kSubsectorSize);
    return b != nullptr ? (*b)[address % kSubsectorSize] : 0xFF;
}

uint8_t* N25q::byte_for_write(uint32_t address) {
    address %= kSize;
    auto& b = blocks_[address / kSubsectorSize];
    if (!b) {
        b = std::make_unique<Block>();
        b->fill(0xFF);
    }
    return &(*b)[address % kSubsectorSize];
}

void N25q::poke(uint32_t address, uint8_t value) { *byte_for_write(address) = value; }

std::vector<N25q::Range> N25q::programmed() const { return to_ranges(log_->programmed); }
std::vector<N25q::Range> N25q::erased() const { return to_ranges(log_->erased); }

void N25q::set_allowed(std::vector<Range> ranges) {
    log_->allowed.clear();
    for (const Range& r : ranges) {
        if (r.begin < r.end) {
            log_->allowed += to_interval(r);
        }
    }
}

void N25q::record(Op op, Range range, Time now) {
    const Interval i = to_interval(range);
    (op == Op::PageProgram ? log_->programmed : log_->erased) += i;
    if (!log_->allowed.empty() && !boost::icl::contains(log_->allowed, i)) {
        ++audit_.violations;
        if (violations_.size() < kViolationsKept) {
            violations_.push_back({now, op, range});
        }
    }
}

void N25q::reset_interface() {
    selected_ = false;
    command_.clear();
    exchanged_ = 0;
    streaming_ = false;
    poll_start_ = -1;  // whoever was polling is gone
}

// A finished operation clears the write enable latch, as the chip does at
// the end of its internal cycle (WEL reads 1 while WIP does).
void N25q::settle(Time now) {
    if (op_ != Op::None && !busy(now)) {
        op_ = Op::None;
        wel_ = false;
    }
}

uint8_t N25q::status(Time now) {
    const bool wip = busy(now);
    if (wip && poll_start_ < 0) {
        poll_start_ = now;
    } else if (!wip && poll_start_ >= 0) {
        const Time waited = now - poll_start_;
        audit_.total_poll += waited;
        if (waited > audit_.longest_poll) {
            audit_.longest_poll = waited;
            audit_.longest_poll_op = last_op_;
            audit_.longest_poll_end = now;
        }
        poll_start_ = -1;
    }
    return static_cast<uint8_t>((wip ? N25XXX_STATUS_WIP : 0) | (wel_ ? N25XXX_STATUS_WEL : 0));
}

void N25q::select(bool selected, Time now) {
    settle(now);
    if (selected_ && !selected) {
        finish_command(now);
    }
    selected_ = selected;
    command_.clear();
    exchanged_ = 0;
    streaming_ = false;
}

uint8_t N25q::exchange(uint8_t byte, Time now) {
    if (!selected_) {
        return 0xFF;
    }
    if (streaming_) {
        ++exchanged_;
        return peek(stream_address_++);
    }
    settle(now);
    const size_t n = ++exchanged_;
    // A page program keeps its data; other commands need no more than
    // their command byte, address and dummy byte (a read streams on).
    if (n <= kHeaderBytes || command_[0] == N25XXX_CMD_PP) {
        command_.push_back(byte);
    }
    const uint8_t cmd = command_[0];
    if (cmd == N25XXX_CMD_RDSR) {
        // The status comes back with every byte after the command, live.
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
        return n > 4 ? stream(address_of(command_) + static_cast<uint32_t>(n - 5)) : 0xFF;
    case N25XXX_CMD_FAST_READ:  // one dummy byte after the address
        return n > 5 ? stream(address_of(command_) + static_cast<uint32_t>(n - 6)) : 0xFF;
    default:
        return 0xFF;
    }
}

// The first data byte of a read with the chip idle: the rest follow on
// from the next address, and nothing can make the chip busy meanwhile.
uint8_t N25q::stream(uint32_t address) {
    streaming_ = true;
    stream_address_ = address + 1;
    return peek(address);
}

void N25q::finish_command(Time now) {
    if (command_.empty() || busy(now)) {
        return;
    }
    // Each command counts only when chip select rises right after its last
    // byte (for a page program: after any whole data byte).
    const size_t n = exchanged_;
    switch (command_[0]) {
    case N25XXX_CMD_WREN:
        wel_ = wel_ || n == 1;
        break;
    case N25XXX_CMD_WRDI:
        wel_ = wel_ && n != 1;
        break;
    case N25XXX_CMD_PP:
        if (wel_ && n > 4) {
            program(now);
        }
        break;
    case N25XXX_CMD_SSE:
        if (wel_ && n == 4) {
            erase(Op::SubsectorErase, address_of(command_) & ~(kSubsectorSize - 1), kSubsectorSize, now);
        }
        break;
    case N25XXX_CMD_SE:
        if (wel_ && n == 4) {
            erase(Op::SectorErase, address_of(command_) & ~(kSectorSize - 1), kSectorSize, now);
        }
        break;
    case N25XXX_CMD_BE:
        if (wel_ && n == 1) {
            erase(Op::BulkErase, 0, kSize, now);
        }
        break;
    default:
        break;
    }
}

// Programming only clears bits; past the page's end it wraps to the page's
// start, so of more than a page of data only the last 256 bytes count.
void N25q::program(Time now) {
    const uint32_t address = address_of(command_);
    const uint32_t page = address & ~(kPageSize - 1);
    size_t count = command_.size() - 4;
    size_t first = 4;
    if (count > kPageSize) {
        first += count - kPageSize;
        count = kPageSize;
    }
    const uint32_t start = (address + static_cast<uint32_t>(first - 4)) % kPageSize;
    for (size_t i = 0; i < count; ++i) {
        *byte_for_write(page + (start + i) % kPageSize) &= command_[first + i];
    }
    // The bytes touched: up to the page's end, and the wrapped part.
    const uint32_t head = std::min<uint32_t>(static_cast<uint32_t>(count), kPageSize - start);
    record(Op::PageProgram, {page + start, page + start + head}, now);
    if (head < count) {
        record(Op::PageProgram, {page, page + static_cast<uint32_t>(count) - head}, now);
    }
    ++audit_.pages_programmed;
    audit_.bytes_programmed += count;
    op_ = last_op_ = Op::PageProgram;
    busy_until_ = now + kPageProgramTime;
}

void N25q::erase(Op op, uint32_t start, uint32_t length, Time now) {
    for (uint32_t a = start; a < start + length; a += kSubsectorSize) {
        blocks_.reset(a / kSubsectorSize);
    }
    record(op, {start, start + length}, now);
    switch (op) {
    case Op::SubsectorErase:
        ++audit_.subsectors_erased;
        busy_until_ = now + kSubsectorEraseTime;
        break;
    case Op::SectorErase:
        ++audit_.sectors_erased;
        busy_until_ = now + kSectorEraseTime;
        break;
    default:
        ++audit_.bulk_erases;
        busy_until_ = now + kBulkEraseTime;
        break;
    }
    op_ = last_op_ = op;
}

}  // namespace sim

// The N25Q128 serial NOR flash at the level of its SPI commands: contents,
// status register, busy times, and an audit of every program and erase.
// The simulator's boards and the unit tests' board fake both drive this one
// model; it knows neither and is told the time at every call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "board/api/n25xxx.h"
#include "board/sim/sim-abi.h"
#include "sim/time.h"

namespace sim {

class N25q {
public:
    static constexpr uint32_t kSize = 16u * 1024 * 1024;
    static constexpr uint32_t kSectorSize = 0x10000;
    static constexpr uint32_t kSubsectorSize = 0x1000;
    static constexpr uint32_t kPageSize = 256;
    static_assert(kSize == N25XXX_SIZE && kSectorSize == N25XXX_SECTOR_SIZE &&
                  kPageSize == N25XXX_PAGE_SIZE);

    // Busy times: the model takes the datasheet's typical values.
    static constexpr Time kPageProgramTime = us(500);      // maximum 5 ms
    static constexpr Time kSubsectorEraseTime = ms(250);   // maximum 0.8 s
    static constexpr Time kSectorEraseTime = ms(700);      // maximum 3 s
    static constexpr Time kBulkEraseTime = seconds(170);   // maximum 250 s
    static constexpr std::array<uint8_t, 3> kJedecId{0x20, 0xBA, 0x18};

    // One byte on the board's SPI2 (9 MHz, with the kit's overhead): what a
    // caller lets pass before each exchange().
    static constexpr Time kSpiByteTime = RPL_SIM_SPI_BYTE_CYCLES;

    enum class Op : uint8_t { None, PageProgram, SubsectorErase, SectorErase, BulkErase };

    struct Range {  // [begin, end)
        uint32_t begin;
        uint32_t end;
        bool operator==(const Range&) const = default;
    };

    // A program or erase that touched bytes outside the allowed ranges.
    struct Violation {
        Time at;
        Op op;
        Range range;
    };

    struct Audit {
        uint64_t bytes_programmed = 0;   // data bytes applied by page programs
        uint64_t pages_programmed = 0;   // page-program commands carried out
        uint64_t subsectors_erased = 0;
        uint64_t sectors_erased = 0;
        uint64_t bulk_erases = 0;
        uint64_t violations = 0;         // programs and erases outside the allowed ranges
        // Status polling: from the first status read that saw an operation
        // busy to the first that saw it finished.
        Time longest_poll = 0;
        Op longest_poll_op = Op::None;
        Time longest_poll_end = 0;       // when that wait ended
        Time total_poll = 0;
    };

    // How many violations are kept in detail (all are counted).
    static constexpr size_t kViolationsKept = 64;

    N25q();
    ~N25q();
    N25q(N25q&&) noexcept;
    N25q& operator=(N25q&&) noexcept;

    // The chip's pins: chip select and one byte exchanged, at time now
    // (non-decreasing from call to call).
    void select(bool selected, Time now);
    uint8_t exchange(uint8_t byte, Time now);

    // Reset of the board around the chip: it keeps power, contents and any
    // operation under way; a command being clocked in is abandoned.
    void reset_interface();

    bool busy(Time now) const { return now < busy_until_; }

    // Out-of-band access (no timing, no write enable, not audited).
    uint8_t peek(uint32_t address) const;
    void poke(uint32_t address, uint8_t value);  // sets the byte exactly

    // Audit.
    const Audit& audit() const { return audit_; }
    std::vector<Range> programmed() const;  // merged ranges written by page programs
    std::vector<Range> erased() const;      // merged ranges erased
    const std::vector<Violation>& violations() const { return violations_; }
    // Writes outside these ranges count as violations; an empty list (the
    // default) allows the whole chip.
    void set_allowed(std::vector<Range> ranges);

protected:
    using Block = std::array<uint8_t, kSubsectorSize>;

    // Contents by subsector; a null block is erased. The subsectors of a
    // sector get their table when one of them is first written, so that an
    // unused chip takes 2 KiB.
    class Blocks {
    public:
        static constexpr size_t kCount = kSize / kSubsectorSize;
        const Block* find(size_t i) const {
            const auto& sector = sectors_[i / kPerSector];
            return sector ? (*sector)[i % kPerSector].get() : nullptr;
        }
        std::unique_ptr<Block>& operator[](size_t i) {
            auto& sector = sectors_[i / kPerSector];
            if (!sector) {
                sector = std::make_unique<Sector>();
            }
            return (*sector)[i % kPerSector];
        }
        void reset(size_t i) {
            if (auto& sector = sectors_[i / kPerSector]) {
                (*sector)[i % kPerSector].reset();
            }
        }

    private:
        static constexpr size_t kPerSector = kSectorSize / kSubsectorSize;
        using Sector = std::array<std::unique_ptr<Block>, kPerSector>;
        std::array<std::unique_ptr<Sector>, kCount / kPerSector> sectors_{};
    };
    Blocks blocks_;

private:
    struct Log;

    uint8_t* byte_for_write(uint32_t address);
    void erase(Op op, uint32_t start, uint32_t length, Time now);
    void program(Time now);
    void finish_command(Time now);
    uint8_t stream(uint32_t address);
    void settle(Time now);
    uint8_t status(Time now);
    void record(Op op, Range range, Time now);

    bool selected_ = false;
    bool wel_ = false;
    Op op_ = Op::None;       // operation under way until busy_until_
    Op last_op_ = Op::None;  // the latest operation started
    Time busy_until_ = 0;
    Time poll_start_ = -1;   // first status read that saw op_ busy, or -1
    // The bytes of the command being clocked in (of a read only its first
    // kHeaderBytes), and how many came.
    static constexpr size_t kHeaderBytes = 6;
    std::vector<uint8_t> command_;
    size_t exchanged_ = 0;
    bool streaming_ = false;      // a read is past its first data byte
    uint32_t stream_address_ = 0; // the next byte it gives
    Audit audit_;
    std::vector<Violation> violations_;
    std::unique_ptr<Log> log_;
};

const char* to_string(N25q::Op op);

}  // namespace sim

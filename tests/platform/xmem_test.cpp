// The store's flash access against the NOR-flash model behind the board fake.
#include "platform/openlab/xmem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "board_fake.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test a freshly reset board and two views of the flash: raw() peeks at the chip
// model's own bytes, while read() and write() go through the xmem calls and also check that these
// return the full size.
class Xmem : public ::testing::Test {
protected:
    void SetUp() override { board_fake::reset(); }

    static sim::N25q& chip() { return board_fake::flash(); }
    static Bytes raw(uint32_t offset, size_t n)
    {
        Bytes out;
        for (size_t i = 0; i < n; ++i) {
            out.push_back(chip().peek(offset + static_cast<uint32_t>(i)));
        }
        return out;
    }
    static Bytes read(uint32_t offset, int n)
    {
        // The 0xEE filler makes a byte that xmem_pread leaves untouched stand out from the zeros
        // of erased flash.
        Bytes out(static_cast<size_t>(n), 0xEE);
        EXPECT_EQ(xmem_pread(out.data(), n, offset), n);
        return out;
    }
    static void write(uint32_t offset, const Bytes& data)
    {
        EXPECT_EQ(xmem_pwrite(data.data(), static_cast<int>(data.size()), offset), static_cast<int>(data.size()));
    }
};

TEST_F(Xmem, StoresEveryByteInverted)
{
    EXPECT_EQ(read(0x1262F, 3), (Bytes{0, 0, 0}));  // erased flash reads as zeros
    write(0x1262F, {0x1E, 0xF0, 0xF1, 0x00, 0x00, 0x01, 0x00});
    // Each stored byte is the complement of the written one, for example 0x1E becomes 0xE1. The
    // eighth byte lies past the write and must still be 0xFF.
    EXPECT_EQ(raw(0x1262F, 8), (Bytes{0xE1, 0x0F, 0x0E, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF}));
    EXPECT_EQ(read(0x1262F, 7), (Bytes{0x1E, 0xF0, 0xF1, 0x00, 0x00, 0x01, 0x00}));
    // A marker set from outside as the raw byte 0x54 reads as 0xAB.
    chip().poke(0, 0x54);
    EXPECT_EQ(read(0, 1), Bytes{0xAB});
}

TEST_F(Xmem, WritingOverAWrittenByteYieldsTheOr)
{
    write(0x1012F, {0x0F, 0x01});
    write(0x1012F, {0xF0, 0x02});
    // Programming can only clear raw bits, so inverted data can only gain ones. In the second byte
    // 0x01 is stored as 0xFE and 0x02 as 0xFD; together they leave 0xFC, which reads as 0x03.
    EXPECT_EQ(read(0x1012F, 2), (Bytes{0xFF, 0x03}));
}

TEST_F(Xmem, SplitsWritesAtPageBoundaries)
{
    struct Case {
        uint32_t offset;
        int size;
        uint64_t programs;
    };
    // A program must stay within one 256-byte page. The 600 bytes at 0x10F0 split into 16 up to
    // 0x1100, then 256, 256 and 72, which makes four programs; 256 bytes at 0x1001 split into 255
    // and 1.
    const Case cases[] = {
        {0x1062F, 1, 1},  {0x10FF, 2, 2},   {0x1000, 256, 1},  {0x1001, 256, 2},
        {0x10F0, 600, 4}, {0xFFFFFF, 1, 1}, {0x20000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << " + " << std::dec << c.size);
        board_fake::reset();
        Bytes data(static_cast<size_t>(c.size));
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        write(c.offset, data);
        EXPECT_EQ(chip().audit().pages_programmed, c.programs);
        EXPECT_EQ(chip().audit().bytes_programmed, static_cast<uint64_t>(c.size));
        EXPECT_EQ(read(c.offset, c.size), data);
        // Offset 0 has no byte before it, and the subtraction would wrap around.
        if (c.offset > 0) {
            EXPECT_EQ(chip().peek(c.offset - 1), 0xFF);  // nothing before the range
        }
    }
}

TEST_F(Xmem, ErasesWholeAlignedSectorsOnly)
{
    struct Case {
        int size;
        uint32_t offset;
        int result;
        std::vector<uint32_t> erased;  // sector numbers
    };
    // A valid erase returns its size, zero included, and a refused one returns -1 and must leave
    // all sectors alone. The flash ends at 0x1000000, so sector 255 at 0xFF0000 is the last one.
    const Case cases[] = {
        {0x20000, 0, 0x20000, {0, 1}},
        {0x10000, 0xFF0000, 0x10000, {255}},
        {0, 0x10000, 0, {}},
        {0x10000, 0x1000, -1, {}},   // misaligned offset
        {0x1000, 0, -1, {}},         // part of a sector
        {0x18000, 0x10000, -1, {}},  // one and a half sectors
        {0x20000, 0xFF0000, -1, {}}, // past the end of the flash
        {-0x10000, 0x10000, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << " + " << c.size);
        board_fake::reset();
        // Clears the first and last byte of each watched sector, so an erase that stops short or
        // spills into a neighbour shows up.
        for (uint32_t sector : {0u, 1u, 2u, 255u}) {
            chip().poke(sector * XMEM_ERASE_UNIT, 0x00);
            chip().poke(sector * XMEM_ERASE_UNIT + XMEM_ERASE_UNIT - 1, 0x00);
        }
        EXPECT_EQ(xmem_erase(c.size, c.offset), c.result);
        for (uint32_t sector : {0u, 1u, 2u, 255u}) {
            const bool erased = std::find(c.erased.begin(), c.erased.end(), sector) != c.erased.end();
            EXPECT_EQ(raw(sector * XMEM_ERASE_UNIT, 1)[0], erased ? 0xFF : 0x00) << "sector " << sector;
            EXPECT_EQ(raw(sector * XMEM_ERASE_UNIT + XMEM_ERASE_UNIT - 1, 1)[0], erased ? 0xFF : 0x00)
                << "sector " << sector;
        }
        EXPECT_EQ(chip().audit().sectors_erased, c.erased.size());
        // The watchdog is expected to be cleared once for each erased sector, and not at all when
        // the erase is refused or empty.
        EXPECT_EQ(board_fake::state().watchdog_clears, static_cast<int>(c.erased.size()));
    }
}

TEST_F(Xmem, RefusesRangesOutsideTheFlash)
{
    struct Case {
        uint32_t offset;
        int size;
        int result;
    };
    // An empty range may start right at the end, 0x1000000. With offset 0xFFFFFFFF and size 2 the
    // 32-bit sum wraps to 1, so a bounds check on that sum alone would let it through.
    const Case cases[] = {
        {0xFFFFFF, 1, 1},  {0x1000000, 0, 0},   {0xFFFFFF, 2, -1},
        {0x1000000, 1, -1}, {0xFFFFFFFF, 2, -1}, {0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << " + " << std::dec << c.size);
        board_fake::reset();
        chip().poke(0, 0x00);  // reads as 0xFF: a read that wrapped would show it
        uint8_t data[2] = {0x11, 0x22};
        EXPECT_EQ(xmem_pwrite(data, c.size, c.offset), c.result);
        EXPECT_EQ(chip().audit().pages_programmed, c.result > 0 ? 1u : 0u);
        EXPECT_EQ(chip().peek(0), 0x00);
        uint8_t back[2] = {0x33, 0x44};
        EXPECT_EQ(xmem_pread(back, c.size, c.offset), c.result);
        // A refused or empty read must leave the caller's buffer as it was, and a one-byte read
        // must not touch the second byte.
        EXPECT_EQ(back[0], c.result > 0 ? 0x11 : 0x33);
        EXPECT_EQ(back[1], 0x44);
    }
    EXPECT_EQ(xmem_pread(nullptr, 1, 0), -1);
    EXPECT_EQ(xmem_pwrite(nullptr, 1, 0), -1);
}

// The chip ignores every command but a status read while it programs, and
// its write enable latch reads set until the program ends: each access must
// wait for a program another caller left running, and leave the chip idle.
TEST_F(Xmem, WaitsForTheChipBeforeAndAfterEachAccess)
{
    // Sends a page program by hand, without waiting for it to end: the command, the address
    // 0x01002F and the raw byte 0xFE, which reads back as 0x01.
    auto leave_program_running = [] {
        n25xxx_write_enable();
        _n25xxx_cs_clear();
        for (uint8_t b : Bytes{N25XXX_CMD_PP, 0x01, 0x00, 0x2F, 0xFE}) {
            _n25xxx_rw_byte(b);
        }
        _n25xxx_cs_set();
        // Proves that the chip is still busy; otherwise the checks that follow would pass without
        // any waiting.
        ASSERT_NE(n25xxx_read_status() & N25XXX_STATUS_WIP, 0);
    };
    leave_program_running();
    EXPECT_EQ(read(0x1002F, 1), Bytes{0x01});
    EXPECT_EQ(n25xxx_read_status() & N25XXX_STATUS_WIP, 0);

    board_fake::reset();
    leave_program_running();
    write(0x1002F, {0x02});
    EXPECT_EQ(n25xxx_read_status() & N25XXX_STATUS_WIP, 0);
    // Both programs took effect: 0x01 from the one left running and 0x02 from the write combine to
    // 0x03.
    EXPECT_EQ(read(0x1002F, 1), Bytes{0x03});

    board_fake::reset();
    leave_program_running();
    EXPECT_EQ(xmem_erase(0x10000, 0x10000), 0x10000);
    // An erase command sent while the chip was still programming would have been ignored and not
    // counted here.
    EXPECT_EQ(chip().audit().sectors_erased, 1u);
    EXPECT_EQ(read(0x1002F, 1), Bytes{0x00});
}

}  // namespace

#include "sim/flash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <vector>

#include "board/api/n25xxx.h"

namespace sim {
namespace {

// Clocks one command through the chip; returns what came back.
std::vector<uint8_t> command(Flash& f, Time now, std::initializer_list<uint8_t> bytes, size_t read = 0) {
    std::vector<uint8_t> out;
    f.select(true, now);
    for (uint8_t b : bytes) {
        out.push_back(f.exchange(b, now));
    }
    for (size_t i = 0; i < read; ++i) {
        out.push_back(f.exchange(0, now));
    }
    f.select(false, now);
    return out;
}

uint8_t status(Flash& f, Time now) { return command(f, now, {N25XXX_CMD_RDSR}, 1)[1]; }

TEST(Flash, ErasedReadsOnesAndProgramOnlyClearsBits) {
    Flash f;
    EXPECT_EQ(f.peek(0x1234), 0xFF);
    command(f, 0, {N25XXX_CMD_PP, 0, 0, 0x10, 0xF0});  // no write enable: ignored
    EXPECT_EQ(f.peek(0x10), 0xFF);
    command(f, 0, {N25XXX_CMD_WREN});
    EXPECT_EQ(status(f, 0), N25XXX_STATUS_WEL);
    command(f, 0, {N25XXX_CMD_PP, 0, 0, 0x10, 0xF0, 0x3C});
    EXPECT_EQ(status(f, 1) & N25XXX_STATUS_WIP, N25XXX_STATUS_WIP);
    EXPECT_EQ(status(f, Flash::kPageProgramTime), 0);  // done, write enable cleared
    command(f, Flash::kPageProgramTime, {N25XXX_CMD_WREN});
    command(f, Flash::kPageProgramTime, {N25XXX_CMD_PP, 0, 0, 0x10, 0x0F});
    EXPECT_EQ(f.peek(0x10), 0x00);
    EXPECT_EQ(f.peek(0x11), 0x3C);
    auto r = command(f, seconds(1), {N25XXX_CMD_READ, 0, 0, 0x10}, 2);
    EXPECT_EQ(r[4], 0x00);
    EXPECT_EQ(r[5], 0x3C);
}

TEST(Flash, ProgramWrapsWithinItsPage) {
    Flash f;
    command(f, 0, {N25XXX_CMD_WREN});
    command(f, 0, {N25XXX_CMD_PP, 0x00, 0x01, 0xFE, 1, 2, 3, 4});
    EXPECT_EQ(f.peek(0x1FE), 1);
    EXPECT_EQ(f.peek(0x1FF), 2);
    EXPECT_EQ(f.peek(0x100), 3);  // wrapped to the page's start
    EXPECT_EQ(f.peek(0x101), 4);
    EXPECT_EQ(f.peek(0x200), 0xFF);
}

TEST(Flash, SectorEraseTakesItsTimeAndRejectsCommandsMeanwhile) {
    Flash f;
    f.poke(0x10005, 0x00);
    f.poke(0x20000, 0x00);
    command(f, 0, {N25XXX_CMD_WREN});
    command(f, 0, {N25XXX_CMD_SE, 0x01, 0x23, 0x45});
    EXPECT_EQ(f.peek(0x10005), 0xFF);
    EXPECT_EQ(f.peek(0x20000), 0x00);  // the next sector is untouched
    EXPECT_TRUE(f.busy(Flash::kSectorEraseTime - 1));
    command(f, ms(1), {N25XXX_CMD_WREN});  // ignored while busy
    EXPECT_EQ(status(f, ms(2)), N25XXX_STATUS_WIP);
    EXPECT_EQ(status(f, Flash::kSectorEraseTime), 0);
    EXPECT_EQ(command(f, Flash::kSectorEraseTime, {N25XXX_CMD_RDID}, 3),
              (std::vector<uint8_t>{0xFF, 0x20, 0xBA, 0x18}));
}

TEST(Flash, SavesAndLoadsItsContents) {
    const std::string path = ::testing::TempDir() + "/flash-test.bin";
    {
        Flash f;
        f.poke(0, 0xAB);
        f.poke(Flash::kSize - 1, 0x12);
        f.save(path);
    }
    Flash g;
    ASSERT_TRUE(g.load(path));
    EXPECT_EQ(g.peek(0), 0xAB);
    EXPECT_EQ(g.peek(Flash::kSize - 1), 0x12);
    EXPECT_EQ(g.peek(1), 0xFF);
    EXPECT_FALSE(g.load(path + ".absent"));
    std::remove(path.c_str());
}

}  // namespace
}  // namespace sim

// The flash fake stands in for the chip in the store's tests, so it has to
// behave like NOR flash.
#include <gtest/gtest.h>

#include <vector>

#include "board/api/n25xxx.h"
#include "board_fake.h"

namespace {

void command(std::vector<uint8_t> bytes) {
  _n25xxx_cs_clear();
  for (uint8_t b : bytes) {
    _n25xxx_rw_byte(b);
  }
  _n25xxx_cs_set();
}

class FlashFake : public ::testing::Test {
protected:
  void SetUp() override { board_fake::reset(); }
};

// A program takes its time in the fake as on the board: a polling loop sees
// WIP for about 0.5 ms of SPI traffic, then the data.
TEST_F(FlashFake, ProgramIsBusyUntilEnoughPollsHavePassed) {
  n25xxx_write_enable();
  EXPECT_EQ(n25xxx_read_status(), N25XXX_STATUS_WEL);
  command({N25XXX_CMD_PP, 0x00, 0x01, 0x00, 0x5A});
  const sim::Time start = board_fake::state().flash_now;
  int polls = 0;
  while ((n25xxx_read_status() & N25XXX_STATUS_WIP) != 0) {
    ++polls;
  }
  EXPECT_GT(polls, 100);
  EXPECT_GE(board_fake::state().flash_now - start, sim::N25q::kPageProgramTime);
  EXPECT_EQ(n25xxx_read_status(), 0); // write enable consumed
  EXPECT_EQ(board_fake::flash().peek(0x100), 0x5A);
}

TEST_F(FlashFake, SectorEraseReturnsWhenTheEraseIsDone) {
  board_fake::flash().poke(0x1fff0, 0x00);
  board_fake::flash().poke(0x20000, 0x00);
  n25xxx_erase_sector(0x1abcd);
  EXPECT_EQ(board_fake::flash().peek(0x1fff0), 0xff);
  EXPECT_EQ(board_fake::flash().peek(0x20000), 0x00);
  EXPECT_EQ(n25xxx_read_status(), 0);
  EXPECT_EQ(board_fake::flash().audit().sectors_erased, 1u);
  EXPECT_GE(board_fake::flash().audit().longest_poll, sim::N25q::kSectorEraseTime - sim::ms(1));
  EXPECT_LE(board_fake::flash().audit().longest_poll, sim::N25q::kSectorEraseTime + sim::ms(1));
}

// Write enable and erase right after a program (the chip still busy, its
// latch still set) wait for it: the erase is carried out, not ignored.
TEST_F(FlashFake, EraseRightAfterAProgramWaitsForIt) {
  board_fake::flash().poke(0x30000, 0x00);
  n25xxx_write_enable();
  command({N25XXX_CMD_PP, 0x03, 0x00, 0x10, 0x5A});
  ASSERT_EQ(n25xxx_read_status(), N25XXX_STATUS_WIP | N25XXX_STATUS_WEL);
  n25xxx_erase_sector(0x30000);
  EXPECT_EQ(board_fake::flash().audit().sectors_erased, 1u);
  EXPECT_EQ(board_fake::flash().peek(0x30000), 0xff);
  EXPECT_EQ(board_fake::flash().peek(0x30010), 0xff);
}

} // namespace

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

std::vector<uint8_t> read(uint32_t addr, size_t n) {
  _n25xxx_cs_clear();
  _n25xxx_rw_byte(N25XXX_CMD_READ);
  _n25xxx_rw_byte(static_cast<uint8_t>(addr >> 16));
  _n25xxx_rw_byte(static_cast<uint8_t>(addr >> 8));
  _n25xxx_rw_byte(static_cast<uint8_t>(addr));
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(_n25xxx_rw_byte(0));
  }
  _n25xxx_cs_set();
  return out;
}

void program(uint32_t addr, std::vector<uint8_t> data) {
  std::vector<uint8_t> cmd = {N25XXX_CMD_PP, static_cast<uint8_t>(addr >> 16),
                              static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
  cmd.insert(cmd.end(), data.begin(), data.end());
  command(cmd);
}

class FlashFake : public ::testing::Test {
protected:
  void SetUp() override { board_fake::reset(); }
};

TEST_F(FlashFake, StartsErasedAndProgramOnlyClearsBits) {
  EXPECT_EQ(read(0x123456, 2), (std::vector<uint8_t>{0xff, 0xff}));
  n25xxx_write_enable();
  program(0x100, {0xf0, 0x3c});
  n25xxx_write_enable();
  program(0x100, {0x0f, 0xff});
  EXPECT_EQ(read(0x100, 3), (std::vector<uint8_t>{0x00, 0x3c, 0xff}));
}

TEST_F(FlashFake, ProgramNeedsWriteEnableAndConsumesIt) {
  program(0x10, {0x00});
  EXPECT_EQ(read(0x10, 1)[0], 0xff);
  command({N25XXX_CMD_WREN});
  EXPECT_EQ(n25xxx_read_status() & N25XXX_STATUS_WEL, N25XXX_STATUS_WEL);
  program(0x10, {0x00});
  EXPECT_EQ(read(0x10, 1)[0], 0x00);
  EXPECT_EQ(n25xxx_read_status() & N25XXX_STATUS_WEL, 0);
}

TEST_F(FlashFake, ProgramWrapsWithinItsPage) {
  n25xxx_write_enable();
  program(0x1fe, {1, 2, 3, 4});
  EXPECT_EQ(read(0x1fe, 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(read(0x100, 2), (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(read(0x200, 1)[0], 0xff);
}

TEST_F(FlashFake, SectorEraseRestoresOnesInThatSectorOnly) {
  n25xxx_write_enable();
  program(0x1fff0, {0});
  n25xxx_write_enable();
  program(0x20000, {0});
  n25xxx_write_enable();
  n25xxx_erase_sector(0x1abcd);
  EXPECT_EQ(read(0x1fff0, 1)[0], 0xff);
  EXPECT_EQ(read(0x20000, 1)[0], 0x00);
  EXPECT_EQ(board_fake::state().flash_erases, 1);
}

TEST_F(FlashFake, StatusAndIdentification) {
  _n25xxx_cs_clear();
  _n25xxx_rw_byte(N25XXX_CMD_RDID);
  const uint8_t id[3] = {_n25xxx_rw_byte(0), _n25xxx_rw_byte(0), _n25xxx_rw_byte(0)};
  _n25xxx_cs_set();
  EXPECT_EQ(id[0], 0x20);
  EXPECT_EQ(id[1], 0xba);
  EXPECT_EQ(id[2], 0x18);
  EXPECT_EQ(n25xxx_read_status(), 0);
}

} // namespace

// Without the restore additions RPL keeps no store: a node booted with the
// restore marker in its flash neither checks it nor records anything.
#include <gtest/gtest.h>

#include "board_fake.h"
#include "core/net/rpl/rpl-codec.h"
#include "rpl_fixture.h"

namespace {

using namespace rpltest;

class NoStore : public RplTest {
 protected:
  void before_start() override { board_fake::flash().poke(0, 0x54); }  // 0xAB as the store reads it
};

TEST_F(NoStore, TheFlashIsLeftAsItWas) {
  rpl_dio_t d = root_dio(128);
  uint8_t buf[128];
  const uint16_t len = rpl_dio_encode(&d, false, buf);
  receive_rpl(2, qiptest::addr("ff02::1a"), RPL_CODE_DIO, Bytes(buf, buf + len));
  ASSERT_NE(rpl_get_any_dag(), nullptr);
  advance(30);
  EXPECT_FALSE(take_rpl(RPL_CODE_DIO).empty());
  const auto &audit = board_fake::flash().audit();
  EXPECT_EQ(audit.bytes_programmed, 0u);
  EXPECT_EQ(audit.sectors_erased + audit.subsectors_erased + audit.bulk_erases, 0u);
  EXPECT_EQ(board_fake::flash().peek(0), 0x54);
}

}  // namespace

// The state store while a node runs: what each DIO heard or sent leaves in
// the flash, byte for byte, and the state clock that DIOs carry.
#include <gtest/gtest.h>

#include <string>

#include "rpl_store_fixture.h"

namespace {

using namespace rpltest;

class Store : public StoreTest {
 protected:
  static uint64_t programmed() { return board_fake::flash().audit().bytes_programmed; }
  static uint64_t sectors_erased() { return board_fake::flash().audit().sectors_erased; }
};

// Neighbour A's first DIO: rank 256, version 240, DTSN 241, instance 30.
rpl_dio_t dio_of_a(uint16_t clock_value) {
  rpl_dio_t d = clocked_dio(256, clock_value);
  d.dtsn = 241;
  return d;
}

TEST_F(Store, AFirstDioIsRecordedByteForByte) {
  hear(2, dio_of_a(0x1234));
  // The DAG's configuration, from this first DIO.
  EXPECT_EQ(stored(0x10000, 47), base_config_record());
  EXPECT_EQ(stored(0x1002F, 32), address_record(2));
  EXPECT_EQ(stored(0x1012F, 2), (Bytes{1, 0}));
  EXPECT_EQ(stored(0x1262F, 8), (Bytes{0x1E, 0xF0, 0xF1, 0x00, 0x00, 0x01, 0x00, 0}));
  EXPECT_EQ(stored(0x1062F, 2), (Bytes{1, 0}));
  EXPECT_EQ(stored(0x1162F, 4), (Bytes{0x12, 0x34, 0, 0}));
}

TEST_F(Store, ADioLikeTheLastRecordedAddsOnlyItsClock) {
  hear(2, dio_of_a(100));
  const uint64_t before = programmed();
  hear(2, dio_of_a(101));  // the same content
  rpl_dio_t dtsn_only = dio_of_a(102);
  dtsn_only.dtsn = 250;  // the DTSN is not part of the record's checksum
  hear(2, dtsn_only);
  EXPECT_EQ(stored(0x1162F, 8), (Bytes{0, 100, 0, 101, 0, 102, 0, 0}));
  EXPECT_EQ(stored(0x1062F, 2), (Bytes{1, 0}));
  EXPECT_EQ(stored(0x12636, 7), Bytes(7, 0));
  EXPECT_EQ(programmed() - before, 4u);

  hear(2, clocked_dio(384, 103));  // a new rank: a second record
  EXPECT_EQ(stored(0x1062F, 3), (Bytes{1, 1, 0}));
  EXPECT_EQ(stored(0x12636, 7), (Bytes{0x1E, 0xF0, 0xF0, 0x00, 0x00, 0x01, 0x80}));
}

TEST_F(Store, EachSenderHasASlotOfItsOwn) {
  hear(2, dio_of_a(7));
  hear(3, dio_of_a(9));  // the same content from B
  EXPECT_EQ(stored(0x1004F, 32), address_record(3));
  EXPECT_EQ(stored(0x1012F, 3), (Bytes{1, 2, 0}));
  EXPECT_EQ(stored(0x2262F, 7), (Bytes{0x1E, 0xF0, 0xF1, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(stored_byte(0x2062F), 1);
  EXPECT_EQ(stored(0x2162F, 2), (Bytes{0, 9}));
  // A's areas hold only A's DIO, and the configuration was taken once.
  EXPECT_EQ(stored(0x1162F, 4), (Bytes{0, 7, 0, 0}));
  EXPECT_EQ(stored(0x1062F, 2), (Bytes{1, 0}));
}

TEST_F(Store, ANinthSenderLeavesNoTrace) {
  for(uint16_t id = 2; id < 10; id++) {
    hear(id, dio_of_a(id));
  }
  EXPECT_EQ(stored(0x1012F, 9), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0}));
  const uint64_t before = programmed();
  hear(10, dio_of_a(10));
  EXPECT_EQ(programmed(), before);
}

TEST_F(Store, ASlotsSectorIsMadeBlankBeforeItsFirstRecordAndOnlyIfItIsNot) {
  // An earlier run left records in slot 1's sector; slot 2's is blank.
  store(0x2062F, {1, 1, 1});
  store(0x2262F, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  store(0x2162F, {0x55, 0x55});
  hear(2, dio_of_a(1));
  const uint64_t erased = sectors_erased();
  hear(3, dio_of_a(2));
  EXPECT_EQ(sectors_erased(), erased + 1);
  EXPECT_EQ(stored(0x2062F, 2), (Bytes{1, 0}));
  EXPECT_EQ(stored(0x2262F, 7), (Bytes{0x1E, 0xF0, 0xF1, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(stored(0x2162F, 2), (Bytes{0, 2}));
  hear(4, dio_of_a(3));
  EXPECT_EQ(sectors_erased(), erased + 1);
}

TEST_F(Store, AClockOfZeroIsNotRecorded) {
  // It would read back as the end of the log.
  hear(2, dio_of_a(5));
  hear(2, dio_of_a(0));
  hear(2, dio_of_a(6));
  EXPECT_EQ(stored(0x1162F, 6), (Bytes{0, 5, 0, 6, 0, 0}));
}

TEST_F(Store, EverySentDioLogsItsIntervalPlusOne) {
  become_root();
  advance(4.2);
  ASSERT_EQ(take_rpl(RPL_CODE_DIO).size(), 1u);
  EXPECT_EQ(stored(0x1052F, 2), (Bytes{13, 0}));
  advance(8.2);
  EXPECT_EQ(take_rpl(RPL_CODE_DIO).size(), 1u);
  EXPECT_EQ(stored(0x1052F, 3), (Bytes{13, 14, 0}));
}

// The state clock: what the operations add, and that DIOs carry it.
struct ClockCase {
  const char *what;
  uint8_t prefix_flags;
  uint8_t mop;
  uint16_t expected;
};
// Join: the DIO 1, new parent 8, preferred parent 8, default route 8,
// joined 16; configuring the address from an autonomous prefix 16 more.
const ClockCase kClockCases[] = {
    {"JoinWithoutTheAFlag", 0, RPL_MOP_STORING_NO_MULTICAST, 41},
    {"JoinWithAnAutonomousPrefix", RPL_PREFIX_AUTONOMOUS, RPL_MOP_STORING_NO_MULTICAST, 57},
    {"DioOfAnotherModeOfOperation", RPL_PREFIX_AUTONOMOUS, RPL_MOP_NON_STORING, 1},
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.what; }

class StateClock : public Store, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(StateClock, CountsTheStateChangesOfOneDio) {
  const ClockCase &c = GetParam();
  ASSERT_EQ(rpl_state_clock(), 0);
  rpl_dio_t d = clocked_dio(256, 1);
  d.prefix_info.flags = c.prefix_flags;
  d.mop = c.mop;
  hear(2, d);
  EXPECT_EQ(rpl_state_clock(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Dios, StateClock, ::testing::ValuesIn(kClockCases),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Store, TheStateClockWrapsAndDiosCarryIt) {
  become_root();
  while(rpl_state_clock() < 65535 - 255) {
    clock_tick(255, nullptr);
  }
  clock_tick(static_cast<uint8_t>(65535 - rpl_state_clock()), nullptr);
  clock_tick(8, nullptr);
  EXPECT_EQ(rpl_state_clock(), 7);
  take();
  advance(4.2);
  const auto dios = take_rpl(RPL_CODE_DIO);
  ASSERT_EQ(dios.size(), 1u);
  const Bytes b = body(dios[0]);
  EXPECT_EQ(qiptest::get16(b, b.size() - 2), rpl_state_clock());
}

}  // namespace

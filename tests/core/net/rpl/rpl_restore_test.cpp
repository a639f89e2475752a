// The boot check and the restore without the UID exchange: a node booted
// with the restore marker rebuilds its neighbours and DAG from the store at
// once; any other boot, and any store that cannot be taken over as it
// stands, starts afresh.
#include <gtest/gtest.h>

#include <string>

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6.h"
#include "rpl_store_fixture.h"

namespace {

using namespace rpltest;
using qiptest::lladdr_ip;

// Neighbours 2 (the root), 3 and 4 as a run recorded them: 2 with two
// records, the last at rank 128.
std::vector<StoredNeighbour> three_neighbours() {
  return {{2, {update_record(256), update_record(128)}, {40, 41}},
          {3, {update_record(256)}, {60}},
          {4, {update_record(384)}, {70, 71, 72}}};
}

class Restore : public StoreTest {
 protected:
  void before_start() override { lay_out_store(STORE_MARKER_RESTORE, three_neighbours(), {13, 14, 15}); }
  static bool in_cache(uint16_t id, uint16_t ll_id) {
    const qip_ipaddr_t a = lladdr_ip(id);
    const qip_ds6_nbr_t *n = qip_ds6_nbr_lookup(&a);
    if(n == nullptr) {
      return false;
    }
    const linkaddr_t l = qiptest::ll(ll_id);
    return linkaddr_cmp(qip_lladdr_as_linkaddr(qip_ds6_nbr_get_ll(n)), &l);
  }
  // Whether the shared areas and slot 0's read blank (sector 1).
  static bool store_blank() {
    for(uint32_t a = 0x10000; a < 0x20000; a++) {
      if(board_fake::flash().peek(a) != 0xFF) {
        return false;
      }
    }
    return true;
  }
};

TEST_F(Restore, TheRecordedNeighboursAndTheirDagAreRebuiltAtBoot) {
  EXPECT_EQ(stateFound, 1);
  for(uint16_t id : {2, 3, 4}) {
    EXPECT_TRUE(in_cache(id, id)) << id;
    ASSERT_NE(parent(id), nullptr) << id;
  }
  EXPECT_EQ(parent(2)->rank, 128);  // the last record of slot 0
  EXPECT_EQ(parent(3)->rank, 256);
  EXPECT_EQ(parent(4)->rank, 384);
  // The recorded neighbours count as just heard: node 2 (rank 128) is the
  // cheapest parent at the initial link estimate (ETX 2).
  rpl_dag_t *dag = rpl_get_any_dag();
  ASSERT_NE(dag, nullptr);
  EXPECT_EQ(dag->preferred_parent, parent(2));
  EXPECT_EQ(dag->rank, 128 + 256);
  EXPECT_NE(qip_ds6_defrt_choose(), nullptr);
  EXPECT_EQ(dag->version, RPL_LOLLIPOP_INIT);
  const qip_ipaddr_t dag_id = global(2);
  EXPECT_TRUE(qip_ipaddr_cmp(&dag->dag_id, &dag_id));
  EXPECT_EQ(dag->prefix_info.length, 64);
  const qip_ipaddr_t me = global(1);
  EXPECT_NE(qip_ds6_addr_lookup(&me), nullptr);  // from the stored prefix
  EXPECT_EQ(instance()->dio_intcurrent, 15);
  EXPECT_EQ(stored_byte(0), STORE_MARKER_CHECKED);
}

TEST_F(Restore, RecordingContinuesAfterTheStoredRecords) {
  const uint64_t erased = board_fake::flash().audit().sectors_erased;
  hear(3, clocked_dio(512, 61));  // slot 1: a new record and clock entry
  EXPECT_EQ(stored(0x2062F, 3), (Bytes{1, 1, 0}));
  EXPECT_EQ(stored(0x22636, 7), update_record(512));
  EXPECT_EQ(stored(0x2162F, 6), (Bytes{0, 60, 0, 61, 0, 0}));
  hear(5, clocked_dio(640, 80));  // a new neighbour takes slot 3
  EXPECT_EQ(stored(0x1008F, 32), address_record(5));
  EXPECT_EQ(stored(0x1012F, 5), (Bytes{1, 2, 3, 4, 0}));
  EXPECT_EQ(stored(0x4262F, 7), update_record(640));
  // The base configuration stays as stored; sectors 1 to 4 were not erased.
  EXPECT_EQ(stored(0x10000, 47), base_config_record());
  EXPECT_EQ(board_fake::flash().audit().sectors_erased, erased);
  // The next DIO sent logs its interval after the stored ones.
  advance(30);
  ASSERT_FALSE(take_rpl(RPL_CODE_DIO).empty());
  EXPECT_EQ(stored(0x1052F, 3), (Bytes{13, 14, 15}));
  EXPECT_NE(stored_byte(0x10532), 0);
}

// A neighbour whose update marks are empty has an address but no DIO content.
class RestoreWithoutRecord : public Restore {
  void before_start() override {
    lay_out_store(STORE_MARKER_RESTORE, {{2, {update_record(128)}, {40}}, {3, {}, {}}});
  }
};

TEST_F(RestoreWithoutRecord, ItsNeighbourIsRecreatedButNoDioMadeUpForIt) {
  EXPECT_TRUE(in_cache(3, 3));
  EXPECT_EQ(parent(3), nullptr);
  ASSERT_NE(rpl_get_any_dag(), nullptr);
  EXPECT_EQ(rpl_get_any_dag()->preferred_parent, parent(2));
  EXPECT_EQ(instance()->dio_intcurrent, 12);  // empty interval log
}

class RestoreAtTheSink : public Restore {
  void before_start() override {
    source_node = false;
    Restore::before_start();
  }
};

TEST_F(RestoreAtTheSink, NothingIsRebuiltButRecordsAppend) {
  EXPECT_EQ(stateFound, 1);
  EXPECT_EQ(rpl_get_any_dag(), nullptr);
  EXPECT_FALSE(in_cache(2, 2));
  become_root();
  hear(4, clocked_dio(384, 73));
  EXPECT_EQ(stored(0x3162F, 8), (Bytes{0, 70, 0, 71, 0, 72, 0, 73}));
}

// Full areas keep their last entry: nothing is written past them.
class RestoreFull : public Restore {
  void before_start() override {
    StoredNeighbour n{2, std::vector<Bytes>(4096, update_record(300)), std::vector<uint16_t>(2048, 9)};
    n.records.back() = update_record(128);
    lay_out_store(STORE_MARKER_RESTORE, {n}, Bytes(256, 14));
  }
};

TEST_F(RestoreFull, NothingMoreIsRecorded) {
  ASSERT_NE(parent(2), nullptr);
  EXPECT_EQ(parent(2)->rank, 128);
  EXPECT_EQ(instance()->dio_intcurrent, 14);
  const uint64_t before = board_fake::flash().audit().bytes_programmed;
  hear(2, clocked_dio(256, 10));
  advance(30);
  EXPECT_FALSE(take_rpl(RPL_CODE_DIO).empty());
  EXPECT_EQ(board_fake::flash().audit().bytes_programmed, before);
}

// Boots that start afresh: another marker, or a store that is not sound.
struct FreshCase {
  const char *name;
  uint8_t marker;
  void (*damage)();  // after a sound store was laid out
};

const FreshCase kFreshCases[] = {
    {"MarkerAfterACheck", STORE_MARKER_CHECKED, [] {}},
    {"BlankMarker", 0, [] {}},
    {"NoBaseConfiguration", STORE_MARKER_RESTORE, [] { store(0x10000, {0}); }},
    {"PrefixLongerThanAnAddress", STORE_MARKER_RESTORE, [] { store(0x10006, {129}); }},
    {"EmptyCountLog", STORE_MARKER_RESTORE, [] { store(0x1012F, {0, 0, 0}); }},
    {"CountLogWithAGap", STORE_MARKER_RESTORE, [] { store(0x10130, {3, 0}); }},
    {"BytesAfterTheCountLog", STORE_MARKER_RESTORE, [] { store(0x10200, {5}); }},
    {"MoreSlotsThanThereAre", STORE_MARKER_RESTORE,
     [] { store(0x1012F, {1, 2, 3, 4, 5, 6, 7, 8, 9}); }},
    {"AddressRecordNotOfItsForm", STORE_MARKER_RESTORE, [] { store(0x1003F, {0x12}); }},
    {"UncountedSlotWithAnAddress", STORE_MARKER_RESTORE, [] { store(0x1008F, {0xfe}); }},
    {"TwoSlotsOneAddress", STORE_MARKER_RESTORE, [] { store(0x1004F, address_record(2)); }},
    {"UnspecifiedAddress", STORE_MARKER_RESTORE, [] { store(0x1004F, Bytes(32, 0)); }},
    {"MarkThatIsNotOne", STORE_MARKER_RESTORE, [] { store(0x1062F + 2, {2}); }},
    {"RecordWithoutItsMark", STORE_MARKER_RESTORE, [] { store(0x1262F + 14, update_record(5)); }},
    {"LastRecordCutShort", STORE_MARKER_RESTORE, [] { store(0x1262F + 7, Bytes(7, 0)); }},
    {"AllOnes", STORE_MARKER_RESTORE,
     [] {
       for(uint32_t a = 0x10000; a < 0x20000; a++) {
         board_fake::flash().poke(a, 0x00);
       }
     }},
    {"RandomBytes", STORE_MARKER_RESTORE,
     [] {
       uint32_t x = 12345;
       for(uint32_t a = 0x10000; a < 0x50000; a++) {
         x = x * 1103515245u + 12345u;
         board_fake::flash().poke(a, static_cast<uint8_t>(x >> 16));
       }
     }},
};

void PrintTo(const FreshCase &c, std::ostream *os) { *os << c.name; }

class FreshStart : public Restore, public ::testing::WithParamInterface<FreshCase> {
  void before_start() override {
    lay_out_store(GetParam().marker, three_neighbours(), {13, 14, 15});
    GetParam().damage();
  }
};

TEST_P(FreshStart, NothingIsRestoredAndTheStoreIsCleared) {
  EXPECT_EQ(stateFound, GetParam().marker == STORE_MARKER_RESTORE ? 1 : 0);
  EXPECT_EQ(rpl_get_any_dag(), nullptr);
  EXPECT_FALSE(in_cache(2, 2));
  EXPECT_EQ(stored_byte(0), STORE_MARKER_CHECKED);
  EXPECT_TRUE(store_blank());
  // The node records afresh from slot 0 on.
  hear(3, clocked_dio(256, 5));
  EXPECT_EQ(stored(0x1002F, 32), address_record(3));
  EXPECT_EQ(stored(0x1162F, 4), (Bytes{0, 5, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Stores, FreshStart, ::testing::ValuesIn(kFreshCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Restore builds do not take part in the UID exchange.
TEST_F(Restore, UidMessagesGetNoAnswer) {
  take();
  receive_rpl(5, kAllRplNodes, RPL_CODE_UID_REQUEST, {0, 0});
  receive_rpl(5, lladdr_ip(1), RPL_CODE_UID, Bytes(20, 0));
  EXPECT_TRUE(take().empty());
}

}  // namespace

// The UID exchange: a source node booted with the restore marker asks its
// neighbours for their UID and rebuilds only after two answers confirm what
// it recorded about them; one contradicting answer cancels the restore.
// Every node with a DAG answers requests.
#include <gtest/gtest.h>

#include <string>

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "rpl_store_fixture.h"

namespace {

using namespace rpltest;
using qiptest::lladdr_ip;

// Recorded before the reboot: the root 2 (last clock 100) and node 3.
std::vector<StoredNeighbour> recorded() {
  return {{2, {update_record(128)}, {90, 100}}, {3, {update_record(256)}, {50}}};
}

// A UID as node `from` would send it.
struct Uid {
  uint16_t from;
  uint16_t clock;
  qip_ipaddr_t dag_id = global(2);
  uint8_t instance = RPL_DEFAULT_INSTANCE;
  uint8_t version = RPL_LOLLIPOP_INIT;
  size_t length = 20;
};

Bytes uid_body(const Uid &u) {
  Bytes b = swapped(u.dag_id);
  b.push_back(u.instance);
  b.push_back(u.version);
  b.push_back(static_cast<uint8_t>(u.clock >> 8));
  b.push_back(static_cast<uint8_t>(u.clock));
  b.resize(u.length);
  return b;
}

class UidExchange : public StoreTest {
 protected:
  void before_start() override { lay_out_store(STORE_MARKER_RESTORE, recorded()); }
  // An answer's frame makes its sender's link known.
  void answer(const Uid &u) {
    set_link(u.from, 128, true);
    receive_rpl(u.from, lladdr_ip(1), RPL_CODE_UID, uid_body(u));
  }
  static bool rebuilt() { return rpl_get_any_dag() != nullptr; }
};

TEST_F(UidExchange, AtBootTheNeighboursAreRecreatedAndAsked) {
  EXPECT_FALSE(rebuilt());
  for(uint16_t id : {2, 3}) {
    const qip_ipaddr_t a = lladdr_ip(id);
    EXPECT_NE(qip_ds6_nbr_lookup(&a), nullptr) << id;
  }
  const auto requests = take_rpl(RPL_CODE_UID_REQUEST);
  ASSERT_EQ(requests.size(), 1u);
  const qip_ipaddr_t to = dst(requests[0]);
  EXPECT_TRUE(qip_ipaddr_cmp(&to, &kAllRplNodes));
  EXPECT_EQ(body(requests[0]), (Bytes{0, 0}));
}

// While it waits for answers the node asks for DIOs soon: 4 s after its boot.
TEST_F(UidExchange, WaitingTheNodeSendsADisAfterFourSeconds) {
  take();
  advance(3.5);
  EXPECT_TRUE(take_rpl(RPL_CODE_DIS).empty());
  advance(1);
  EXPECT_EQ(take_rpl(RPL_CODE_DIS).size(), 1u);
}

// A sequence of answers and after which of them the node has rebuilt (0: never).
struct AnswerCase {
  const char *name;
  std::vector<Uid> answers;
  size_t rebuilt_after;
};

Uid other_dag(Uid u) {
  u.dag_id = global(7);
  return u;
}
Uid other_instance(Uid u) {
  u.instance = 31;
  return u;
}
Uid other_version(Uid u) {
  u.version = 241;
  return u;
}
Uid cut(Uid u) {
  u.length = 19;
  return u;
}

// Node 2 was last recorded with clock 100, node 3 with 50.
const AnswerCase kAnswerCases[] = {
    {"ClockFifteenAheadConfirms", {{2, 115}, {3, 50}}, 2},
    {"ClockSixteenAheadContradicts", {{2, 116}, {3, 50}, {3, 50}}, 0},
    {"SmallerClockConfirms", {{2, 90}, {3, 40}}, 2},
    {"TwoFromOneNeighbourSuffice", {{3, 51}, {3, 52}}, 2},
    {"OtherDagIdContradicts", {other_dag({2, 100}), {3, 50}, {3, 50}}, 0},
    {"OtherInstanceContradicts", {other_instance({2, 100}), {3, 50}, {3, 50}}, 0},
    {"OtherVersionContradicts", {other_version({2, 100}), {3, 50}, {3, 50}}, 0},
    {"ConfirmationThenContradictionCancels", {{2, 100}, {3, 99}, {3, 50}}, 0},
    {"UnrecordedSenderCountsNeitherWay", {{9, 100}, {2, 100}, {3, 50}}, 3},
    {"ShortUidIsIgnored", {cut({2, 100}), {2, 100}, {3, 50}}, 3},
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class Answers : public UidExchange, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, RebuildAfterTwoConfirmationsUnlessContradicted) {
  const AnswerCase &c = GetParam();
  size_t when = 0;
  for(size_t i = 0; i < c.answers.size(); i++) {
    answer(c.answers[i]);
    if(when == 0 && rebuilt()) {
      when = i + 1;
    }
  }
  EXPECT_EQ(when, c.rebuilt_after);
  if(when != 0) {
    // Both recorded neighbours are parents again; the preferred one is among
    // those whose links the answers made known.
    ASSERT_NE(parent(2), nullptr);
    ASSERT_NE(parent(3), nullptr);
    EXPECT_EQ(parent(2)->rank, 128);
    EXPECT_EQ(parent(3)->rank, 256);
    EXPECT_NE(rpl_get_any_dag()->preferred_parent, nullptr);
  }
}

std::string case_name(const ::testing::TestParamInfo<AnswerCase> &info) {
  std::string n = info.param.name;
  std::erase(n, ' ');
  return n;
}

INSTANTIATE_TEST_SUITE_P(Uids, Answers, ::testing::ValuesIn(kAnswerCases), case_name);

TEST_F(UidExchange, TheRebuildRunsOnceAndLaterUidsAreIgnored) {
  answer({2, 100});
  answer({3, 50});
  ASSERT_TRUE(rebuilt());
  const uint16_t clock_after = rpl_state_clock();
  answer({2, 100});
  answer(other_dag({3, 50}));
  EXPECT_EQ(rpl_state_clock(), clock_after);
  EXPECT_TRUE(rebuilt());
}

TEST_F(UidExchange, WaitingTheNodeJoinsThroughDiosAndRecordsThemAfterTheStoredOnes) {
  hear(2, clocked_dio(128, 130));
  EXPECT_TRUE(rebuilt());
  EXPECT_EQ(stored(0x1162F, 8), (Bytes{0, 90, 0, 100, 0, 130, 0, 0}));
  // The stored clock (100) is what answers are held against.
  answer({2, 116});
  answer({3, 50});
  answer({3, 50});
  EXPECT_EQ(parent(3), nullptr);
}

// A UID from a neighbour that was not recorded takes no slot: its DIOs are
// later recorded with their address record like any new neighbour's.
TEST_F(UidExchange, AnUnrecordedSenderTakesNoSlot) {
  answer({9, 100});
  hear(9, clocked_dio(256, 3));
  EXPECT_EQ(stored(0x1006F, 32), address_record(9));
  EXPECT_EQ(stored(0x1012F, 4), (Bytes{1, 2, 3, 0}));
}

// A sink booted with the marker asks nothing and never rebuilds, whatever it hears.
class UidAtTheSink : public UidExchange {
  void before_start() override {
    source_node = false;
    UidExchange::before_start();
  }
};

TEST_F(UidAtTheSink, AnswersAreIgnored) {
  EXPECT_TRUE(take_rpl(RPL_CODE_UID_REQUEST).empty());
  answer({2, 100});
  answer({3, 50});
  EXPECT_FALSE(rebuilt());
  EXPECT_EQ(parent(2), nullptr);
}

TEST_F(UidAtTheSink, ItAnswersARequestWithItsDag) {
  rpl_dag_t *dag = become_root();
  const qip_ipaddr_t five = lladdr_ip(5);
  const linkaddr_t five_ll = qiptest::ll(5);
  ASSERT_NE(qip_ds6_nbr_add(&five, &five_ll, 0, NBR_REACHABLE, NBR_TABLE_REASON_UNDEFINED, nullptr),
            nullptr);
  take();
  std::vector<std::string> lines =
      printed([this] { receive_rpl(5, kAllRplNodes, RPL_CODE_UID_REQUEST, {0, 0}); });
  EXPECT_EQ(lines, std::vector<std::string>{"UID"});
  const auto uids = take_rpl(RPL_CODE_UID);
  ASSERT_EQ(uids.size(), 1u);
  const qip_ipaddr_t to = dst(uids[0]);
  EXPECT_TRUE(qip_ipaddr_cmp(&to, &five));
  Bytes expected = swapped(global(1));
  expected.push_back(RPL_DEFAULT_INSTANCE);
  expected.push_back(dag->version);
  expected.push_back(static_cast<uint8_t>(rpl_state_clock() >> 8));
  expected.push_back(static_cast<uint8_t>(rpl_state_clock()));
  EXPECT_EQ(body(uids[0]), expected);
}

// Without a DAG there is nothing to summarise: no answer.
class UidWithoutDag : public RplTest {};

TEST_F(UidWithoutDag, ARequestGetsNoAnswer) {
  take();
  const auto lines = printed([this] { receive_rpl(5, kAllRplNodes, RPL_CODE_UID_REQUEST, {0, 0}); });
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(take().empty());
}

}  // namespace

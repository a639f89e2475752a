// The neighbour cache and the answers to Neighbor Solicitations.
#include <cstring>

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-nd6.h"
#include "core/net/link-stats.h"
#include "core/net/packetbuf.h"
#include "doubles/rpl/rpl_double.h"
#include "qip_test_support.h"

using namespace qiptest;

namespace {

const qip_ipaddr_t kSelf = lladdr_ip(1);

// The length field counts units of 8 bytes, so 2 stands for 16 bytes: type, length, the 8-byte
// link address and 6 bytes of zero padding.
Bytes sllao(uint16_t id) {
  const linkaddr_t l = ll(id);
  Bytes o{ND6_OPT_SLLAO, 2};
  o.insert(o.end(), l.u8, l.u8 + 8);
  o.resize(16, 0);
  return o;
}

// A solicitation for target from src to dst with the given options.
Bytes ns(const qip_ipaddr_t &src, const qip_ipaddr_t &dst, const qip_ipaddr_t &target,
         const Bytes &options, uint8_t hlim = 255, uint8_t code = 0) {
  // Four reserved bytes come before the target. Behind the 40-byte IPv6 header and the 4-byte
  // ICMPv6 header, this puts the target at byte 48 and the options at byte 64. The default hop
  // limit is 255 because a packet that had crossed a router would arrive with less.
  Bytes body(4, 0);
  body.insert(body.end(), target.u8, target.u8 + 16);
  body.insert(body.end(), options.begin(), options.end());
  return build(src, dst, hlim, {}, QIP_PROTO_ICMP6, icmp(ICMP6_NS, code, body));
}

qip_ipaddr_t solicited(const qip_ipaddr_t &a) {
  qip_ipaddr_t s;
  qip_create_solicited_node(&a, &s);
  return s;
}

class Nd6Test : public StackTest {};

TEST_F(Nd6Test, SolicitationWithSourceAddressCreatesAStaleEntryAndIsAnswered) {
  // No neighbour was added beforehand, so both the cache entry and the link address for the answer
  // can only come from the option in this packet.
  input(ns(lladdr_ip(2), solicited(kSelf), kSelf, sllao(2)));
  const qip_ipaddr_t peer = lladdr_ip(2);
  const qip_ds6_nbr_t *nbr = qip_ds6_nbr_lookup(&peer);
  ASSERT_NE(nbr, nullptr);
  // The packet reveals the peer's link address but does not prove that the peer can be reached in
  // turn, hence stale and not reachable.
  EXPECT_EQ(nbr->state, NBR_STALE);
  const qip_lladdr_t want = qll(2);
  EXPECT_EQ(std::memcmp(qip_ds6_nbr_get_ll(nbr)->addr, want.addr, 8), 0);

  ASSERT_EQ(sent().size(), 1u);
  const linkaddr_t two = ll(2);
  EXPECT_TRUE(linkaddr_cmp(&sent()[0].to, &two));
  const Bytes out = only_frame();
  // 40 bytes of IPv6 header, 24 of advertisement including the target, and 16 of link-address
  // option.
  ASSERT_EQ(out.size(), 80u);
  EXPECT_EQ(out[0], 0x60);
  EXPECT_EQ(get16(out, 4), 40);
  EXPECT_EQ(out[6], QIP_PROTO_ICMP6);
  EXPECT_EQ(out[7], 255);
  EXPECT_EQ(text(src_of(out)), "fe80::1");
  EXPECT_EQ(text(dst_of(out)), "fe80::2");
  EXPECT_EQ(out[40], ICMP6_NA);
  EXPECT_EQ(out[41], 0);
  // The three top bits are the router, solicited and override flags, all of them set.
  EXPECT_EQ(out[44], 0xe0);
  EXPECT_EQ(std::memcmp(&out[48], kSelf.u8, 16), 0);
  const Bytes tllao(out.begin() + 64, out.end());
  // Option type 2 with length 2 carries this node's 8-byte link address, followed by 6 bytes of
  // padding.
  EXPECT_EQ(tllao, (Bytes{2, 2, 2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(chksum_ok(out));
}

struct NsCase {
  const char *name;
  // Being a function, make builds the packet when the test runs and not while the table is
  // initialised.
  Bytes (*make)();
  bool answered;
};

// A second address of this node, which NsRules adds before the input. Without it, the cases that
// use it as source or destination would not involve an own address.
const qip_ipaddr_t kGlobal = addr("fd00::1");

// Each refused case departs from an acceptable solicitation in one respect, so a failure points to
// the check concerned. The two answered cases guard against refusing too much: a probe sent
// straight to the target address, and an unknown option before a known one.
NsCase ns_cases[] = {
    {"HopLimit64", [] { return ns(lladdr_ip(2), solicited(kSelf), kSelf, sllao(2), 64); }, false},
    {"Code1", [] { return ns(lladdr_ip(2), solicited(kSelf), kSelf, sllao(2), 255, 1); }, false},
    {"MulticastTarget",
     [] { return ns(lladdr_ip(2), solicited(kSelf), addr("ff02::1"), sllao(2)); }, false},
    {"NotOurTarget", [] { return ns(lladdr_ip(2), solicited(kSelf), lladdr_ip(9), sllao(2)); },
     false},
    {"DuplicateAddressProbe", [] { return ns(addr("::"), solicited(kSelf), kSelf, {}); }, false},
    {"ProbeWithOption", [] { return ns(addr("::"), solicited(kSelf), kSelf, sllao(2)); }, false},
    {"FromOurselves", [] { return ns(kGlobal, solicited(kSelf), kSelf, sllao(2)); }, false},
    {"ReachabilityProbe", [] { return ns(lladdr_ip(2), kSelf, kSelf, sllao(2)); }, true},
    {"ToAnotherOwnAddress", [] { return ns(lladdr_ip(2), kGlobal, kSelf, sllao(2)); }, false},
    {"ToAllNodes", [] { return ns(lladdr_ip(2), addr("ff02::1"), kSelf, sllao(2)); }, false},
    {"ZeroLengthOptionAfterAValidOne",
     [] {
       Bytes o = sllao(2);
       // A length of 0 would never move the option walk forward, so the packet has to be dropped
       // even though the option before it was good.
       o.insert(o.end(), {3, 0, 0, 0, 0, 0, 0, 0});
       return ns(lladdr_ip(2), solicited(kSelf), kSelf, o);
     },
     false},
    {"UnknownOptionSkipped",
     [] {
       // Length 1 makes this option 8 bytes long. The walk must step over exactly these to find
       // the link address behind it.
       Bytes o{14, 1, 0, 0, 0, 0, 0, 0};
       const Bytes s = sllao(2);
       o.insert(o.end(), s.begin(), s.end());
       return ns(lladdr_ip(2), solicited(kSelf), kSelf, o);
     },
     true},
    {"OptionBeyondThePacket",
     [] {
       Bytes o = sllao(2);
       // A length of 3 claims 24 bytes where only 16 are left in the packet.
       o[1] = 3;
       return ns(lladdr_ip(2), solicited(kSelf), kSelf, o);
     },
     false},
    {"AddressOptionTooShort",
     [] { return ns(lladdr_ip(2), solicited(kSelf), kSelf, {ND6_OPT_SLLAO, 1, 2, 0, 0, 0, 0, 0}); },
     false},
    {"BodyCutShort",
     [] {
       // A solicitation needs 4 reserved bytes and 16 of target, so a 16-byte body ends 4 bytes
       // before the target does.
       return build(lladdr_ip(2), solicited(kSelf), 255, {}, QIP_PROTO_ICMP6,
                    icmp(ICMP6_NS, 0, Bytes(16, 0)));
     },
     false},
};

class NsRules : public Nd6Test, public ::testing::WithParamInterface<NsCase> {};

TEST_P(NsRules, AnswerOnlyWhatTheRulesAllow) {
  ASSERT_NE(qip_ds6_addr_add(&kGlobal, 0, ADDR_AUTOCONF), nullptr);
  add_neighbor(2);  // so that an answer can leave
  input(GetParam().make());
  if(GetParam().answered) {
    const Bytes out = only_frame();
    ASSERT_EQ(out.size(), 80u);
    EXPECT_EQ(out[40], ICMP6_NA);
  } else {
    EXPECT_TRUE(sent().empty());
  }
  // Refused solicitations are dropped silently, so the log stays empty for both outcomes.
  EXPECT_TRUE(logs().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NsRules, ::testing::ValuesIn(ns_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Nd6Test, ZeroLengthOptionIsDiscardedAfterTheEntryWasCreated) {
  Bytes o = sllao(2);
  o.insert(o.end(), {3, 0, 0, 0, 0, 0, 0, 0});
  input(ns(lladdr_ip(2), solicited(kSelf), kSelf, o));
  const qip_ipaddr_t peer = lladdr_ip(2);
  // Options take effect in the order they are read. The link address is stored before the zero
  // length is met, and dropping the packet does not undo that; only the answer is held back.
  EXPECT_NE(qip_ds6_nbr_lookup(&peer), nullptr);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Nd6Test, LongOptionListEnds) {
  // 40 skipped options of 8 bytes: more than an 8-bit offset can count.
  Bytes o;
  // The options alone take 320 bytes. An offset kept in 8 bits would wrap from 248 to 0 and the
  // walk would never reach the end.
  for(int i = 0; i < 40; i++) {
    o.insert(o.end(), {14, 1, 0, 0, 0, 0, 0, 0});
  }
  add_neighbor(2);
  input(ns(lladdr_ip(2), solicited(kSelf), kSelf, o));
  // None of the options gives a link address, but the peer is already in the cache, so the answer
  // can still be sent.
  EXPECT_EQ(only_frame().size(), 80u);
}

TEST_F(Nd6Test, SolicitationWithoutOptionFromAnUnknownNeighbourIsNotAnswered) {
  // With neither a cache entry nor a link-address option there is nowhere to send an answer, and
  // no entry may be made without a link address.
  input(ns(lladdr_ip(2), solicited(kSelf), kSelf, {}));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(qip_ds6_nbr_num(), 0);
}

TEST_F(Nd6Test, NewLinkAddressMovesTheEntry) {
  add_neighbor(2);
  const qip_ipaddr_t peer = lladdr_ip(2);
  qip_ds6_nbr_t *before = qip_ds6_nbr_lookup(&peer);
  // The cache holds link address 2 for this peer and the option announces 7. The entry takes the
  // new address, turns stale and is still answered.
  input(ns(peer, solicited(kSelf), kSelf, sllao(7)));
  qip_ds6_nbr_t *after = qip_ds6_nbr_lookup(&peer);
  // Keeping the slot matters to code that holds a pointer to the neighbour across such a change.
  EXPECT_EQ(after, before);  // same slot
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->state, NBR_STALE);
  const qip_lladdr_t seven = qll(7);
  EXPECT_EQ(std::memcmp(qip_ds6_nbr_get_ll(after)->addr, seven.addr, 8), 0);
  EXPECT_EQ(only_frame().size(), 80u);
}

TEST_F(Nd6Test, LinkAddressOfAnotherNeighbourEvictsTheOldOneAndDiscards) {
  add_neighbor(2);
  add_neighbor(addr("fe80::77"), 7);
  const qip_ipaddr_t peer = lladdr_ip(2);
  // Link address 7 already belongs to fe80::77, and an entry cannot move to a link address in use.
  // The peer loses its entry, the other neighbour keeps its own, and the packet goes unanswered.
  input(ns(peer, solicited(kSelf), kSelf, sllao(7)));
  EXPECT_EQ(qip_ds6_nbr_lookup(&peer), nullptr);
  const qip_ipaddr_t other = addr("fe80::77");
  EXPECT_NE(qip_ds6_nbr_lookup(&other), nullptr);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Nd6Test, CacheHoldsOneAddressPerLinkAddressAndTellsRpl) {
  const qip_ipaddr_t a = addr("fe80::2");
  const qip_ipaddr_t b = addr("fd00::2");
  const qip_lladdr_t l = qll(2);
  qip_ds6_nbr_t *first = qip_ds6_nbr_add(&a, &l, 1, NBR_REACHABLE, NBR_TABLE_REASON_RPL_DIO, nullptr);
  // The cache is keyed by link address, so the second add reuses the record of the first and
  // replaces its IP address, after which fe80::2 can no longer be found.
  qip_ds6_nbr_t *second = qip_ds6_nbr_add(&b, &l, 1, NBR_REACHABLE, NBR_TABLE_REASON_RPL_DIO, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(qip_ds6_nbr_lookup(&a), nullptr);
  EXPECT_EQ(qip_ds6_nbr_lookup(&b), second);
  EXPECT_EQ(second->isrouter, 0);
  EXPECT_EQ(qip_ds6_nbr_num(), 1);
  EXPECT_EQ(qip_ds6_nbr_ll_lookup(&l), second);
  EXPECT_EQ(qip_ds6_nbr_ipaddr_from_lladdr(&l), &second->ipaddr);
  EXPECT_EQ(std::memcmp(qip_ds6_nbr_lladdr_from_ipaddr(&b)->addr, l.addr, 8), 0);
  EXPECT_EQ(qip_ds6_nbr_lookup(nullptr), nullptr);
  // Each add reports once, and the replacement is not reported as a removal as well. The explicit
  // removal below brings the count to 3.
  EXPECT_EQ(rpl_double::state().neighbor_callbacks.size(), 2u);

  EXPECT_EQ(qip_ds6_nbr_rm(second), 1);
  EXPECT_EQ(rpl_double::state().neighbor_callbacks.size(), 3u);
  EXPECT_EQ(qip_ds6_nbr_num(), 0);
  EXPECT_EQ(qip_ds6_nbr_rm(nullptr), 0);
}

TEST_F(Nd6Test, FullNeighbourTableEvictsThroughTheCallbacks) {
  // Ids start at 2 because 1 is this node; the loop adds exactly as many neighbours as the table
  // holds.
  for(uint16_t id = 2; id < 2 + NBR_TABLE_MAX_NEIGHBORS; id++) {
    add_neighbor(id);
  }
  const qip_ipaddr_t extra = lladdr_ip(100);
  const qip_lladdr_t l = qll(100);
  // The policy names nobody: the add fails and nothing changes.
  EXPECT_EQ(qip_ds6_nbr_add(&extra, &l, 0, NBR_REACHABLE, NBR_TABLE_REASON_RPL_DIO, nullptr), nullptr);
  EXPECT_EQ(qip_ds6_nbr_num(), static_cast<int>(NBR_TABLE_MAX_NEIGHBORS));
  // The policy names neighbour 3: it goes, and RPL hears of it.
  static const linkaddr_t three = ll(3);
  // The double stores a pointer to the link address, so three is static to outlive the test body.
  rpl_double::state().removable = &three;
  // Taken just before the add, so that the check below counts only the callbacks it causes.
  const size_t calls = rpl_double::state().neighbor_callbacks.size();
  EXPECT_NE(qip_ds6_nbr_add(&extra, &l, 0, NBR_REACHABLE, NBR_TABLE_REASON_RPL_DIO, nullptr), nullptr);
  const qip_ipaddr_t gone = lladdr_ip(3);
  EXPECT_EQ(qip_ds6_nbr_lookup(&gone), nullptr);
  EXPECT_EQ(rpl_double::state().neighbor_callbacks.size(), calls + 2);  // removal, then the add
}

TEST_F(Nd6Test, TransmissionOutcomesReachLinkStatisticsAndRplExceptForBroadcasts) {
  packetbuf_clear();
  // After the clear no receiver address is set, which marks the frame as a broadcast. It says
  // nothing about a single neighbour, so no outcome is passed on.
  qip_ds6_link_neighbor_callback(0, 1);
  EXPECT_TRUE(rpl_double::state().link_callbacks.empty());

  const linkaddr_t two = ll(2);
  packetbuf_set_addr(PACKETBUF_ADDR_RECEIVER, &two);
  // The status 2 and the transmission count 3 are distinct, so swapped arguments would show in the
  // checks below.
  qip_ds6_link_neighbor_callback(2, 3);
  ASSERT_EQ(rpl_double::state().link_callbacks.size(), 1u);
  EXPECT_TRUE(linkaddr_cmp(&rpl_double::state().link_callbacks[0].addr, &two));
  EXPECT_EQ(rpl_double::state().link_callbacks[0].status, 2);
  EXPECT_EQ(rpl_double::state().link_callbacks[0].numtx, 3);
  EXPECT_NE(link_stats_from_lladdr(&two), nullptr);
}

}  // namespace

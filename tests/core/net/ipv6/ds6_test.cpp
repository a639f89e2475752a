// Interface data: address and group lists, prefixes, source selection,
// interface identifiers and the reachable time.
#include "core/net/ipv6/qip-ds6.h"

#include "core/lib/random.h"
#include "core/net/ip/tcpip.h"
#include "qip_test_support.h"

using namespace qiptest;

namespace {

// The counting helpers scan the fixed arrays of the global qip_ds6_if directly, so they see
// records whichever slot they landed in, gaps included.
class Ds6Test : public StackTest {
 protected:
  static int used_addresses() {
    int n = 0;
    for(const auto &a : qip_ds6_if.addr_list) {
      // Adding isused as a number counts records only while the flag holds 0 or 1.
      n += a.isused;
    }
    return n;
  }
  static int used_groups() {
    int n = 0;
    for(const auto &m : qip_ds6_if.maddr_list) {
      n += m.isused;
    }
    return n;
  }
  static std::string source_for(const char *dst) {
    qip_ipaddr_t src;
    const qip_ipaddr_t d = addr(dst);
    // The selection reports its result through src alone. When no address qualifies it yields the
    // unspecified address, so callers of this helper check for "::" rather than for an error.
    qip_ds6_select_src(&src, &d);
    return text(src);
  }
};

TEST_F(Ds6Test, StartConfiguresTheLinkLocalAddressAndThreeGroups) {
  EXPECT_EQ(used_addresses(), 1);
  // New entries take the last free slot.
  const auto &last = qip_ds6_if.addr_list[QIP_DS6_ADDR_NB - 1];
  ASSERT_TRUE(last.isused);
  EXPECT_EQ(text(last.ipaddr), "fe80::1");
  EXPECT_EQ(last.state, ADDR_PREFERRED);
  EXPECT_EQ(last.type, ADDR_AUTOCONF);
  EXPECT_TRUE(last.isinfinite);
  EXPECT_EQ(used_groups(), 3);
  for(const char *g : {"ff02::1:ff00:1", "ff02::1", "ff02::2"}) {
    const qip_ipaddr_t a = addr(g);
    EXPECT_NE(qip_ds6_maddr_lookup(&a), nullptr) << g;
  }
  EXPECT_EQ(qip_ds6_if.cur_hop_limit, 64);
  // The bounds follow from a base time of 30000: the remainder modulo 30000 runs from 0 to 29999,
  // and adding 15000 gives 15000 to 44999.
  EXPECT_GE(qip_ds6_if.reachable_time, 15000u);
  EXPECT_LE(qip_ds6_if.reachable_time, 44999u);
  const qip_ipaddr_t ll = addr("fe80::1234");
  EXPECT_TRUE(qip_ds6_is_addr_onlink(&ll));
  const qip_ipaddr_t global = addr("fd00::1");
  EXPECT_FALSE(qip_ds6_is_addr_onlink(&global));
}

TEST_F(Ds6Test, AddressListRefusesDuplicatesAndAFourthAddress) {
  const qip_ipaddr_t a = addr("fd00::1");
  // A lifetime of 0 asks for an address that never expires, which is why isinfinite is checked
  // further down.
  qip_ds6_addr_t *rec = qip_ds6_addr_add(&a, 0, ADDR_AUTOCONF);
  ASSERT_NE(rec, nullptr);
  // A second add of the same address returns null and must leave the first record alone: neither
  // the 30-second lifetime nor ADDR_MANUAL may reach it.
  EXPECT_EQ(qip_ds6_addr_add(&a, 30, ADDR_MANUAL), nullptr);
  EXPECT_TRUE(rec->isinfinite);
  EXPECT_EQ(rec->type, ADDR_AUTOCONF);
  const qip_ipaddr_t b = addr("fd00::2");
  EXPECT_NE(qip_ds6_addr_add(&b, 0, ADDR_MANUAL), nullptr);
  const qip_ipaddr_t c = addr("fd00::3");
  // The link-local address from the start, fd00::1 and fd00::2 fill the three slots, so this add
  // fails for lack of space and not as a duplicate.
  EXPECT_EQ(qip_ds6_addr_add(&c, 0, ADDR_MANUAL), nullptr);
  EXPECT_EQ(qip_ds6_addr_lookup(&a), rec);
}

TEST_F(Ds6Test, GroupListHoldsFive) {
  const qip_ipaddr_t g1 = addr("ff02::1a");
  const qip_ipaddr_t g2 = addr("ff05::1");
  const qip_ipaddr_t g3 = addr("ff05::2");
  EXPECT_NE(qip_ds6_maddr_add(&g1), nullptr);
  // Only four of the five slots are in use here, so the null result can only come from the
  // duplicate check.
  EXPECT_EQ(qip_ds6_maddr_add(&g1), nullptr);
  EXPECT_NE(qip_ds6_maddr_add(&g2), nullptr);
  // Three groups from the start plus g1 and g2 make five, which leaves no slot for g3.
  EXPECT_EQ(qip_ds6_maddr_add(&g3), nullptr);
  qip_ds6_maddr_rm(qip_ds6_maddr_lookup(&g2));
  // Removing null has to be accepted without effect, because a failed lookup may be passed
  // straight in.
  qip_ds6_maddr_rm(nullptr);
  EXPECT_EQ(qip_ds6_maddr_lookup(&g2), nullptr);
}

TEST_F(Ds6Test, RemovingAnAddressLeavesItsSolicitedNodeGroupEvenWhenShared) {
  const qip_ipaddr_t a = addr("fd00::12:3456");
  const qip_ipaddr_t b = addr("fd01::12:3456");  // same last three bytes
  qip_ds6_addr_add(&a, 0, ADDR_AUTOCONF);
  qip_ds6_addr_add(&b, 0, ADDR_AUTOCONF);
  // The group is ff02::1:ff00:0 with the last three bytes of the address put in: 12:3456 gives
  // ff02::1:ff12:3456, for a and b alike.
  const qip_ipaddr_t sn = addr("ff02::1:ff12:3456");
  ASSERT_NE(qip_ds6_maddr_lookup(&sn), nullptr);
  // Two addresses were added but only one group, since both map to the same one: 3 + 1 = 4.
  EXPECT_EQ(used_groups(), 4);
  qip_ds6_addr_rm(qip_ds6_addr_lookup(&a));
  EXPECT_EQ(qip_ds6_maddr_lookup(&sn), nullptr);
  EXPECT_EQ(qip_ds6_addr_lookup(&a), nullptr);
  EXPECT_NE(qip_ds6_addr_lookup(&b), nullptr);
  qip_ds6_addr_rm(nullptr);
}

TEST_F(Ds6Test, SourceSelection) {
  EXPECT_EQ(source_for("fd00::5"), "::");  // only a link-local address
  EXPECT_EQ(source_for("ff02::1a"), "fe80::1");
  EXPECT_EQ(source_for("fe80::2"), "fe80::1");
  const qip_ipaddr_t a = addr("2001:db8::1");
  const qip_ipaddr_t b = addr("2001:db8::2");
  ASSERT_NE(qip_ds6_addr_add(&a, 0, ADDR_AUTOCONF), nullptr);
  ASSERT_NE(qip_ds6_addr_add(&b, 0, ADDR_AUTOCONF), nullptr);
  // b took the slot before a; in list order b comes first, so a wins a tie.
  const std::string later = text(qip_ds6_if.addr_list[1].ipaddr);
  // Both candidates share 125 leading bits with ::5, because 001 and 010 each differ from 101 in
  // the first of the last three bits. That tie is decided by list position.
  EXPECT_EQ(source_for("2001:db8::5"), later);
  // ::2 matches itself in all 128 bits while ::1 matches it in only 126, so here the prefix length
  // decides and the position does not matter.
  EXPECT_EQ(source_for("2001:db8::2"), "2001:db8::2");  // longest match
  EXPECT_EQ(source_for("fd00::5"), later);               // no common bit still counts
  EXPECT_EQ(source_for("fe80::2"), "fe80::1");
}

TEST_F(Ds6Test, SourceSelectionTiesGoToTheLaterRecord) {
  // Fill the list by hand: 2001:db8::1 before 2001:db8::2.
  for(auto &rec : qip_ds6_if.addr_list) {
    // Clearing every slot also drops the link-local address made at the start, which the last
    // check of this test depends on.
    rec.isused = 0;
  }
  qip_ds6_if.addr_list[0] = {1, addr("2001:db8::1"), ADDR_PREFERRED, ADDR_AUTOCONF, 1, {}};
  qip_ds6_if.addr_list[1] = {1, addr("2001:db8::2"), ADDR_PREFERRED, ADDR_AUTOCONF, 1, {}};
  EXPECT_EQ(source_for("2001:db8::5"), "2001:db8::2");
  // A deprecated record stays in the list and in use, but it no longer competes, so the earlier
  // record wins although it lost the tie before.
  qip_ds6_if.addr_list[1].state = ADDR_DEPRECATED;
  EXPECT_EQ(source_for("2001:db8::5"), "2001:db8::1");
  EXPECT_EQ(source_for("fe80::5"), "::");  // no preferred link-local address left
}

TEST(Ds6Iid, InvertsTheUniversalLocalBit) {
  qip_ipaddr_t a = addr("fe80::");
  const qip_lladdr_t l{{0x02, 0, 0, 0, 0, 0, 0x12, 0x34}};
  // The first byte is XORed with 0x02: 0x02 becomes 0, and the zero bytes before 0x12 0x34 then
  // collapse in the printed address.
  qip_ds6_set_addr_iid(&a, &l);
  EXPECT_EQ(text(a), "fe80::1234");
  const qip_lladdr_t u{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  // The same variable is used again, which shows that only the lower eight bytes are rewritten and
  // the fe80:: prefix stays. Here 0x00 becomes 0x02, so 00:11 prints as 211.
  qip_ds6_set_addr_iid(&a, &u);
  EXPECT_EQ(text(a), "fe80::211:2233:4455:6677");
}

TEST(Ds6ListLoop, ComparesWholeBytesOfThePrefixLength) {
  qip_ds6_prefix_t list[2] = {};
  list[0].isused = 1;
  list[0].ipaddr = addr("2001:db8:0:1::");
  list[0].length = 60;
  qip_ds6_element_t *out;
  // 60 bits compare 7 bytes: byte 7 may differ.
  const qip_ipaddr_t same7 = addr("2001:db8:0:ff::");
  const qip_ipaddr_t differs6 = addr("2001:db8:0:101::");
  // The loop sees the records only as generic elements, so the caller passes the real record size
  // as the stride. Bytes 6 and 7 are 00 01 in the list and 00 ff in same7; only byte 6 is
  // compared.
  EXPECT_EQ(qip_ds6_list_loop(reinterpret_cast<qip_ds6_element_t *>(list), 2, sizeof(list[0]),
                              &same7, 60, &out), FOUND);
  EXPECT_EQ(out, reinterpret_cast<qip_ds6_element_t *>(&list[0]));
  // Byte 6 is 01 instead of 00, so nothing matches and out points to the free slot, ready for an
  // insertion.
  EXPECT_EQ(qip_ds6_list_loop(reinterpret_cast<qip_ds6_element_t *>(list), 2, sizeof(list[0]),
                              &differs6, 60, &out), FREESPACE);
  EXPECT_EQ(out, reinterpret_cast<qip_ds6_element_t *>(&list[1]));
  list[1].isused = 1;
  // With both slots taken and no match there is nothing to point to, so out must be reset to null
  // and not keep its earlier value.
  EXPECT_EQ(qip_ds6_list_loop(reinterpret_cast<qip_ds6_element_t *>(list), 2, sizeof(list[0]),
                              &differs6, 60, &out), NOSPACE);
  EXPECT_EQ(out, nullptr);
}

TEST(Ds6ReachableTime, FollowsTheTwoRandomDraws) {
  // This test runs without the fixture, so it sets the base time itself instead of relying on the
  // start of the stack.
  qip_ds6_if.base_reachable_time = 30000;
  random_init(7);
  const uint32_t r1 = random_rand();
  const uint32_t r2 = random_rand();
  // Seeding again with the same value makes the function draw the same r1 and r2, in the same
  // order.
  random_init(7);
  // The first draw supplies the high byte of a 16-bit value and the second is added to it. For
  // example, r1 = 0x0102 gives 0x0200 = 512, and with r2 = 100 the result is 15000 + 612 = 15612.
  EXPECT_EQ(qip_ds6_compute_reachable_time(), 15000 + (((r1 * 256) % 65536) + r2) % 30000);
}

}  // namespace

namespace {

TEST_F(Ds6Test, PeriodicWorkRemovesExpiredAddressesOnly) {
  const qip_ipaddr_t timed = addr("fd00::12:3456");
  const qip_ipaddr_t forever = addr("fd00::1");
  qip_ds6_addr_t *t = qip_ds6_addr_add(&timed, 5, ADDR_AUTOCONF);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(qip_ds6_addr_add(&forever, 0, ADDR_AUTOCONF), nullptr);
  EXPECT_FALSE(t->isinfinite);
  // The TCP/IP process runs the periodic work; its timer belongs to it.
  PROCESS_CONTEXT_BEGIN(&tcpip_process);
  // The first pass runs well within the five seconds and must keep the address, which shows that
  // the later removal is due to expiry.
  qip_ds6_periodic();
  PROCESS_CONTEXT_END(&tcpip_process);
  EXPECT_NE(qip_ds6_addr_lookup(&timed), nullptr);
  // Moving the start back by 10 exceeds the lifetime of 5, so the test need not wait. After the
  // next pass the slot is free and t must not be used as a live record.
  t->vlifetime.start -= 10;  // seconds: the lifetime has run out
  PROCESS_CONTEXT_BEGIN(&tcpip_process);
  qip_ds6_periodic();
  PROCESS_CONTEXT_END(&tcpip_process);
  EXPECT_EQ(qip_ds6_addr_lookup(&timed), nullptr);
  const qip_ipaddr_t sn = addr("ff02::1:ff12:3456");
  // Expiry has to take the solicited-node group along with the address, just as an explicit
  // removal does.
  EXPECT_EQ(qip_ds6_maddr_lookup(&sn), nullptr);
  EXPECT_NE(qip_ds6_addr_lookup(&forever), nullptr);
  // The link-local address and fd00::1 remain.
  EXPECT_EQ(used_addresses(), 2);
}

}  // namespace

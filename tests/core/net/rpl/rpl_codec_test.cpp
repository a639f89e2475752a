// DIO and DAO payloads: what is read from them, and the malformed ones that
// are refused before any byte beyond a checked length is read.
#include "core/net/rpl/rpl-codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/net/rpl/rpl-private.h"
#include "qip_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qiptest::addr;

bool same(const qip_ipaddr_t &a, const char *text) {
  const qip_ipaddr_t b = addr(text);
  return qip_ipaddr_cmp(&a, &b);
}

// Builds the 24 bytes that precede the options: eight single fields, then the 16-byte DODAG ID.
// The rank is big-endian, so the default 0x01 0x80 reads as 384. Byte 4 packs three fields: 0x80
// for grounded, mode 2 shifted left by 3 and preference 1, together 0x91.
Bytes base_object(uint8_t rank_hi = 0x01, uint8_t rank_lo = 0x80) {
  Bytes b = {30, 241, rank_hi, rank_lo, 0x80 | (2 << 3) | 1, 242, 0, 0};
  const qip_ipaddr_t id = addr("fd00::2");
  b.insert(b.end(), id.u8, id.u8 + 16);
  return b;
}

// The left operand is taken by value, so a shared base such as b or head can be extended again and
// again without changing.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A full configuration option: type 4, length 14, so 16 bytes with the two in front. The two-byte
// fields are big-endian: 0x0200 is a rank increase of 512 and 0x0040 a hop increase of 64.
const Bytes kConfig = {4, 14, 0, 3, 10, 5, 0x02, 0x00, 0x00, 0x40, 0, 1, 0, 20, 0, 30};
Bytes prefix_option(uint8_t bits, uint8_t len_byte = 30) {
  Bytes o = {8, len_byte, bits, 0x40, 0, 0, 0x0e, 0x10, 0, 0, 0x07, 0x08, 0, 0, 0, 0};
  const qip_ipaddr_t p = addr("fd00:1:2:3::");
  o.insert(o.end(), p.u8, p.u8 + 16);
  // Cuts or pads the option to the size its length byte announces. With 29 it becomes 31 bytes
  // that still end inside the payload, so the wrong option length is what gets refused, not an
  // overrun.
  o.resize(2u + len_byte);
  return o;
}

// The DAG configuration as a DIO decodes it.
struct Configuration {
  uint8_t doublings, interval_min, redundancy;
  rpl_rank_t max_rankinc, min_hoprankinc;
  rpl_ocp_t ocp;
  uint8_t lifetime;
  uint16_t lifetime_unit;
};

void expect_configuration(const rpl_dio_t &dio, const Configuration &c) {
  EXPECT_EQ(dio.dag_intdoubl, c.doublings);
  EXPECT_EQ(dio.dag_intmin, c.interval_min);
  EXPECT_EQ(dio.dag_redund, c.redundancy);
  EXPECT_EQ(dio.dag_max_rankinc, c.max_rankinc);
  EXPECT_EQ(dio.dag_min_hoprankinc, c.min_hoprankinc);
  EXPECT_EQ(dio.ocp, c.ocp);
  EXPECT_EQ(dio.default_lifetime, c.lifetime);
  EXPECT_EQ(dio.lifetime_unit, c.lifetime_unit);
}

// With with_clock set, the last two bytes of the payload are the state clock and not part of the
// options.
rpl_decode_result decode(const Bytes &payload, rpl_dio_t *dio, bool with_clock = false) {
  return rpl_dio_decode(std::span<const uint8_t>(payload.data(), payload.size()), with_clock, dio);
}

TEST(DioDecode, BaseObjectAndOptionsAreRead) {
  rpl_dio_t dio;
  // The padding comes in both forms, one with a length byte and one that is a lone zero. They
  // stand before and between the real options, so a wrong step over either would garble the
  // configuration or the prefix.
  ASSERT_EQ(decode(base_object() + Bytes{1, 2, 0, 0} + kConfig + Bytes{0} + prefix_option(64), &dio),
            rpl_decode_result::ok);
  EXPECT_EQ(dio.instance_id, 30);
  EXPECT_EQ(dio.version, 241);
  EXPECT_EQ(dio.rank, 384);
  EXPECT_EQ(dio.grounded, RPL_DIO_GROUNDED);
  EXPECT_EQ(dio.mop, 2);
  EXPECT_EQ(dio.preference, 1);
  EXPECT_EQ(dio.dtsn, 242);
  EXPECT_TRUE(same(dio.dag_id, "fd00::2"));
  expect_configuration(dio, {3, 10, 5, 512, 64, 1, 20, 30});
  EXPECT_EQ(dio.prefix_info.length, 64);
  EXPECT_EQ(dio.prefix_info.flags, 0x40);
  EXPECT_EQ(dio.prefix_info.lifetime, 0x0708u);  // the preferred lifetime
  EXPECT_TRUE(same(dio.prefix_info.prefix, "fd00:1:2:3::"));
}

TEST(DioDecode, WithoutAConfigurationTheDefaultsHold) {
  rpl_dio_t dio;
  ASSERT_EQ(decode(base_object(), &dio), rpl_decode_result::ok);
  // The dio was not initialised here, so these values can only have been filled in by the decoder.
  expect_configuration(dio, {8, 12, 10, 896, 128, 1, 30, 60});
  EXPECT_EQ(dio.prefix_info.length, 0);
}

TEST(DioDecode, RouteInformationAndMetricContainers) {
  rpl_dio_t dio;
  // Route information for fd00:5::/32, and an ETX container.
  const Bytes route = {3, 10, 32, 0x08, 0, 0, 1, 0, 0xfd, 0x00, 0x00, 0x05};
  const Bytes etx = {2, 6, 7, 0x01, 0x92, 2, 0x01, 0x23};
  ASSERT_EQ(decode(base_object() + route + etx, &dio), rpl_decode_result::ok);
  EXPECT_EQ(dio.destination_prefix.length, 32);
  EXPECT_EQ(dio.destination_prefix.flags, 0x08);
  EXPECT_EQ(dio.destination_prefix.lifetime, 256u);
  // The option carries just the four bytes that 32 bits need. The comparison covers the whole
  // address, so the decoder has to zero the other twelve.
  EXPECT_TRUE(same(dio.destination_prefix.prefix, "fd00:5::"));
  EXPECT_EQ(dio.mc.type, 7);
  EXPECT_EQ(dio.mc.flags, 0x03);  // 0x01 << 1 | 0x92 >> 7
  // 0x92 is 1001 0010 in binary: the top bit went to the flags, the next three (001) are aggr and
  // the low four (0010) are prec.
  EXPECT_EQ(dio.mc.aggr, 1);
  EXPECT_EQ(dio.mc.prec, 2);
  EXPECT_EQ(dio.mc.obj.etx, 0x123);
}

// One refused payload, for the DIO and the DAO tests alike; what is printed when the case fails.
struct MalformedCase {
  const char *what;
  Bytes payload;
};

TEST(DioDecode, MalformedDiosAreRefused) {
  const Bytes b = base_object();
  // All cases but the first keep the base object whole, so the refusal comes from the option
  // appended to it. Several sit right at a limit: a prefix of 129 bits, or an energy container
  // that announces two value bytes and holds one. The route prefix of 64 bits needs eight bytes
  // where its option has two.
  const MalformedCase cases[] = {
      {"base object cut short", Bytes(b.begin(), b.begin() + 23)},
      {"option type without its length byte", b + Bytes{4}},
      {"option reaching beyond the payload", b + Bytes{1, 4, 0, 0}},
      {"configuration of 15 bytes", b + Bytes(kConfig.begin(), kConfig.end() - 1)},
      {"configuration of 17 bytes", b + Bytes{4, 15} + Bytes(15, 0)},
      {"prefix option of 31 bytes", b + prefix_option(64, 29)},
      {"prefix longer than 128 bits", b + prefix_option(129)},
      {"metric container of 5 bytes", b + Bytes{2, 3, 7, 0, 0}},
      {"ETX container without its value", b + Bytes{2, 4, 7, 0, 0, 2}},
      {"energy container without its value", b + Bytes{2, 5, 2, 0, 0, 2, 1}},
      {"route information of 8 bytes", b + Bytes{3, 6, 0, 0, 0, 0, 0, 0}},
      {"route prefix beyond its option", b + Bytes{3, 8, 64, 0, 0, 0, 0, 0, 1, 2}},
      {"route prefix longer than 128 bits", b + Bytes{3, 7 + 17} + Bytes(7 + 17, 0xff)},
  };
  for(const auto &c : cases) {
    rpl_dio_t dio;
    EXPECT_EQ(decode(c.payload, &dio), rpl_decode_result::malformed) << c.what;
  }
  // Length byte 24 matches the 24 bytes that follow it, so the option itself fits the payload. The
  // prefix length is what is wrong: 200 bits would take 25 bytes, and an address has 16.
  Bytes long_route = b + Bytes{3, 7 + 17, 200} + Bytes(6 + 17, 0);
  rpl_dio_t dio;
  EXPECT_EQ(decode(long_route, &dio), rpl_decode_result::malformed) << "prefix length 200";
}

// The container is well formed, with length 6 and six bytes present, but type 5 has no decoding.
// The separate result lets a caller tell this from a malformed DIO.
TEST(DioDecode, AnUnknownMetricContainerDropsTheDioWithoutCountingIt) {
  rpl_dio_t dio;
  EXPECT_EQ(decode(base_object() + Bytes{2, 6, 5, 0, 0, 2, 0, 0}, &dio),
            rpl_decode_result::ignored);
}

TEST(DioDecode, UnknownOptionsAndPaddingAreSkipped) {
  rpl_dio_t dio;
  // Two lone padding bytes, an unknown option 9 with three bytes, and a padding option of length
  // 0, which must still move on by two bytes. The bytes 1, 2, 3 inside option 9 would pass for
  // option types if its length were not honoured.
  ASSERT_EQ(decode(base_object() + Bytes{0, 0, 9, 3, 1, 2, 3, 1, 0} + kConfig, &dio),
            rpl_decode_result::ok);
  // The default is 12, so 10 shows that the configuration after the skipped options was reached.
  EXPECT_EQ(dio.dag_intmin, 10);
}

TEST(DioDecode, WithTheStateClockTheLastTwoBytesAreNotOptions) {
  // 40 bytes: options in 24 to 37, the clock in 38 and 39. Read as options,
  // the clock bytes would be an option beyond the payload.
  const Bytes payload = base_object() + Bytes{1, 12} + Bytes(12, 0) + Bytes{0x12, 0x34};
  ASSERT_EQ(payload.size(), 40u);
  rpl_dio_t dio;
  EXPECT_EQ(decode(payload, &dio, true), rpl_decode_result::ok);
  // With rpl_restore_enabled false the two bytes are still accepted, but the clock reads as 0.
  EXPECT_EQ(rpl_dio_clock(&dio), rpl_restore_enabled ? 0x1234 : 0);
  // Now 0x12 is taken for an option type and 0x34 for its length, 52 bytes where none are left.
  EXPECT_EQ(decode(payload, &dio, false), rpl_decode_result::malformed);
  // Too short to hold the clock.
  EXPECT_EQ(decode(base_object() + Bytes{0}, &dio, true), rpl_decode_result::malformed);
}

TEST(DioEncode, WhatIsWrittenReadsBackTheSame) {
  rpl_dio_t in{};
  in.instance_id = 30;
  in.version = 7;
  in.rank = 640;
  in.grounded = RPL_DIO_GROUNDED;
  in.mop = 2;
  in.preference = 3;
  in.dtsn = 99;
  in.dag_id = addr("fd00::1");
  in.ocp = 1;
  in.dag_intdoubl = 8;
  in.dag_intmin = 12;
  in.dag_redund = 10;
  in.default_lifetime = 30;
  in.lifetime_unit = 60;
  in.dag_max_rankinc = 896;
  in.dag_min_hoprankinc = 128;
  in.prefix_info.prefix = addr("fd00::");
  in.prefix_info.length = 64;
  in.prefix_info.flags = 0x40;
  in.prefix_info.lifetime = 1234;
  rpl_dio_set_clock(&in, 0xBEEF);
  for(bool with_clock : {false, true}) {
    uint8_t buf[128];
    const uint16_t len = rpl_dio_encode(&in, with_clock, buf);
    // Base object, configuration and prefix make 72 bytes, 74 with the clock. The metric container
    // and the destination prefix were left zero and add nothing.
    EXPECT_EQ(len, 24 + 16 + 32 + (with_clock ? 2 : 0));
    rpl_dio_t out;
    ASSERT_EQ(rpl_dio_decode(std::span<const uint8_t>(buf, len), with_clock, &out),
              rpl_decode_result::ok);
    // The clock travels only when the DIO carries it.
    EXPECT_EQ(rpl_dio_clock(&out), with_clock ? rpl_dio_clock(&in) : 0);
    // Without the clock on the wire out holds 0 here, which would make the comparison of the whole
    // structure fail.
    rpl_dio_set_clock(&out, rpl_dio_clock(&in));
    // Compares every byte of the structure, also the fields this test never sets. A field added to
    // rpl_dio_t must therefore be carried by the encoding or be left as zero by the decoder.
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
  }
  // A metric container without an encoding is not sent.
  in.mc.type = 5;
  uint8_t buf[128];
  // Length 0 tells the caller that there is nothing to send; the same DIO was encoded above, so
  // the container type alone causes it.
  EXPECT_EQ(rpl_dio_encode(&in, false, buf), 0);
}

rpl_decode_result decode_dao(const Bytes &payload, rpl_dao_t *dao) {
  return rpl_dao_decode(std::span<const uint8_t>(payload.data(), payload.size()), dao);
}

TEST(DaoDecode, TargetAndTransitAreRead) {
  uint8_t buf[RPL_DAO_LEN];
  const qip_ipaddr_t dag = addr("fd00::1"), target = addr("fd00::7");
  ASSERT_EQ(rpl_dao_encode(30, 245, &dag, &target, 30, buf), RPL_DAO_LEN);
  rpl_dao_t dao;
  ASSERT_EQ(decode_dao(Bytes(buf, buf + RPL_DAO_LEN), &dao), rpl_decode_result::ok);
  EXPECT_EQ(dao.instance_id, 30);
  EXPECT_EQ(dao.sequence, 245);
  EXPECT_TRUE(dao.has_dag_id);
  EXPECT_TRUE(qip_ipaddr_cmp(&dao.dag_id, &dag));
  EXPECT_TRUE(qip_ipaddr_cmp(&dao.prefix, &target));
  EXPECT_EQ(dao.prefix_len, 128);
  EXPECT_TRUE(dao.has_lifetime);
  EXPECT_EQ(dao.lifetime, 30);

  // Without the DODAG ID the options start at byte 4; a /48 target carries 6 bytes.
  ASSERT_EQ(decode_dao(Bytes{30, 0, 0, 9, 5, 8, 0, 48, 0xfd, 0, 0, 1, 0, 2}, &dao),
            rpl_decode_result::ok);
  EXPECT_FALSE(dao.has_dag_id);
  // The lifetime comes in the transit option, which this message lacks; has_lifetime tells that
  // apart from a lifetime that was sent.
  EXPECT_FALSE(dao.has_lifetime);
  EXPECT_EQ(dao.prefix_len, 48);
  // Only six prefix bytes were sent, so the match also needs the remaining ten to be zero.
  EXPECT_TRUE(same(dao.prefix, "fd00:1:2::"));
}

TEST(DaoDecode, MalformedDaosAreRefused) {
  // The flags byte is 0, so no DODAG ID follows and options start right after these four bytes.
  const Bytes head = {30, 0, 0, 9};
  // A valid /128 target, put before the transit options so that a missing target cannot be the
  // reason for the refusal.
  const Bytes target = {5, 18, 0, 128, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  // The target of 129 bits gets the 17 bytes it needs, which leaves the 128-bit limit as the
  // reason to refuse it. A transit option has its lifetime in its sixth byte, so length 3 ends one
  // byte short of it.
  const MalformedCase cases[] = {
      {"shorter than its base object", Bytes{30, 0, 0}},
      {"DODAG ID flag without the ID", Bytes{30, RPL_DAO_D_FLAG, 0, 9, 1, 2, 3}},
      {"no target", head + Bytes{6, 4, 0, 0, 0, 30}},
      {"target longer than 128 bits", head + Bytes{5, 19, 0, 129} + Bytes(17, 0xff)},
      {"target prefix beyond its option", head + Bytes{5, 4, 0, 64, 1, 2}},
      {"target option of 3 bytes", head + Bytes{5, 1, 0}},
      {"transit without its lifetime", head + target + Bytes{6, 3, 0, 0, 0}},
      {"option reaching beyond the payload", head + target + Bytes{6, 4, 0, 0}},
  };
  for(const auto &c : cases) {
    rpl_dao_t dao;
    EXPECT_EQ(decode_dao(c.payload, &dao), rpl_decode_result::malformed) << c.what;
  }
}

}  // namespace

// DIO and DAO payloads to and from their records.
#include "core/net/rpl/rpl-codec.h"

#include <cstring>

#include "core/net/rpl/rpl-private.h"

namespace {

constexpr unsigned MAX_PREFIX_BITS = 128;
constexpr unsigned OPTION_HEADER_LEN = 2;
// Whole option lengths (type and length bytes included).
constexpr unsigned METRIC_CONTAINER_MIN_LEN = 6;
// Two header bytes, four fixed bytes and a two-byte metric object.
constexpr unsigned METRIC_CONTAINER_OBJ_LEN = 8;
constexpr unsigned ROUTE_INFO_FIXED_LEN = 8;
constexpr unsigned DAG_CONF_LEN = 16;
constexpr unsigned PREFIX_INFO_LEN = 32;
// Type, length, flags and prefix length; the prefix itself follows.
constexpr unsigned TARGET_FIXED_LEN = 4;
constexpr unsigned TRANSIT_MIN_LEN = 6;

// Rounds up to whole bytes: 64 bits take 8 bytes, 65 take 9, and 0 takes none.
unsigned prefix_bytes(unsigned bits) { return (bits + 7) / 8; }

// Walks the options in [start, end) of p: calls f(type, option, whole length)
// for each option other than Pad1. Returns malformed when an option reaches
// beyond end, otherwise what f returns first that is not ok.
template <typename F>
rpl_decode_result for_each_option(const uint8_t *p, unsigned start, unsigned end, F &&f) {
  unsigned i = start;
  while(i < end) {
    const uint8_t type = p[i];
    // Pad1 is a lone type byte without a length byte, so it must be handled before p[i + 1] is
    // read.
    if(type == RPL_OPTION_PAD1) {
      i += 1;
      continue;
    }
    // The length byte must lie inside the range before it is read: with end at 30, an option
    // starting at 29 is cut off.
    if(i + OPTION_HEADER_LEN > end) {
      return rpl_decode_result::malformed;
    }
    // The length byte leaves out the two header bytes. The sum is therefore at least 2, and the
    // walk advances even over an empty option.
    const unsigned len = OPTION_HEADER_LEN + p[i + 1];
    if(i + len > end) {
      return rpl_decode_result::malformed;
    }
    // Handlers get an option that lies wholly inside the range, but must check for themselves that
    // it is long enough for their fields. A result of ignored ends the walk just as malformed
    // does.
    const rpl_decode_result r = f(type, p + i, len);
    if(r != rpl_decode_result::ok) {
      return r;
    }
    i += len;
  }
  return rpl_decode_result::ok;
}

rpl_decode_result decode_metric_container(const uint8_t *o, unsigned len, rpl_dio_t *dio) {
  if(len < METRIC_CONTAINER_MIN_LEN) {
    return rpl_decode_result::malformed;
  }
  rpl_metric_container_t &mc = dio->mc;
  mc.type = o[2];
  // The flags straddle two bytes: 0x01 followed by 0x93 gives (1 << 1) | 1 = 3, and the low four
  // bits of 0x93 give a prec of 3.
  mc.flags = static_cast<uint8_t>((o[3] << 1) | (o[4] >> 7));
  mc.aggr = (o[4] >> 4) & 0x3;
  mc.prec = o[4] & 0xf;
  // Kept for the record only; the reads below are bounded by the option's own length.
  mc.length = o[5];
  switch(mc.type) {
  case RPL_DAG_MC_NONE:
    return rpl_decode_result::ok;
  case RPL_DAG_MC_ETX:
    if(len < METRIC_CONTAINER_OBJ_LEN) {
      return rpl_decode_result::malformed;
    }
    mc.obj.etx = get16(o, 6);
    return rpl_decode_result::ok;
  case RPL_DAG_MC_ENERGY:
    if(len < METRIC_CONTAINER_OBJ_LEN) {
      return rpl_decode_result::malformed;
    }
    mc.obj.energy.flags = o[6];
    mc.obj.energy.energy_est = o[7];
    return rpl_decode_result::ok;
  // A metric that cannot be interpreted makes rpl_dio_decode return ignored for the whole DIO, not
  // just skip this option.
  default:
    return rpl_decode_result::ignored;
  }
}

rpl_decode_result decode_route_info(const uint8_t *o, unsigned len, rpl_dio_t *dio) {
  if(len <= ROUTE_INFO_FIXED_LEN) {
    return rpl_decode_result::malformed;
  }
  const unsigned bits = o[2];
  // The bit limit protects the 16-byte destination, and the second test protects the source: a
  // 64-bit prefix needs 8 + 8 = 16 bytes of option.
  if(bits > MAX_PREFIX_BITS || prefix_bytes(bits) + ROUTE_INFO_FIXED_LEN > len) {
    return rpl_decode_result::malformed;
  }
  rpl_prefix_t &p = dio->destination_prefix;
  p.length = static_cast<uint8_t>(bits);
  p.flags = o[3];
  p.lifetime = get32(o, 4);
  // Zeroing first leaves no bytes of an earlier route option behind a shorter prefix. The record
  // has room for one route, so the last option wins.
  std::memset(p.prefix.u8, 0, sizeof p.prefix.u8);
  std::memcpy(p.prefix.u8, o + ROUTE_INFO_FIXED_LEN, prefix_bytes(bits));
  return rpl_decode_result::ok;
}

rpl_decode_result decode_dag_conf(const uint8_t *o, unsigned len, rpl_dio_t *dio) {
  // The layout is fixed, so an exact length match makes all the offsets below valid.
  if(len != DAG_CONF_LEN) {
    return rpl_decode_result::malformed;
  }
  // o[2] holds the flags and o[12] is reserved: neither is used.
  dio->dag_intdoubl = o[3];
  dio->dag_intmin = o[4];
  dio->dag_redund = o[5];
  dio->dag_max_rankinc = get16(o, 6);
  dio->dag_min_hoprankinc = get16(o, 8);
  dio->ocp = get16(o, 10);
  dio->default_lifetime = o[13];
  dio->lifetime_unit = get16(o, 14);
  return rpl_decode_result::ok;
}

rpl_decode_result decode_prefix_info(const uint8_t *o, unsigned len, rpl_dio_t *dio) {
  if(len != PREFIX_INFO_LEN || o[2] > MAX_PREFIX_BITS) {
    return rpl_decode_result::malformed;
  }
  rpl_prefix_t &p = dio->prefix_info;
  p.length = o[2];
  p.flags = o[3];
  // The preferred lifetime; the valid lifetime (o[4..7]) is not kept.
  p.lifetime = get32(o, 8);
  // All 16 bytes are copied whatever the prefix length, so bits beyond that length stay as they
  // were sent.
  std::memcpy(p.prefix.u8, o + 16, sizeof p.prefix.u8);
  return rpl_decode_result::ok;
}

}  // namespace

// Resets the record and fills in the configuration that applies when a DIO carries no
// configuration option.
void rpl_dio_defaults(rpl_dio_t *dio) {
  *dio = rpl_dio_t{};
  dio->ocp = RPL_OCP_MRHOF;
  dio->dag_intdoubl = RPL_DIO_INTERVAL_DOUBLINGS;
  dio->dag_intmin = RPL_DIO_INTERVAL_MIN;
  dio->dag_redund = RPL_DIO_REDUNDANCY;
  dio->default_lifetime = RPL_DEFAULT_LIFETIME;
  dio->lifetime_unit = RPL_DEFAULT_LIFETIME_UNIT;
  dio->dag_max_rankinc = RPL_MAX_RANKINC;
  dio->dag_min_hoprankinc = RPL_MIN_HOPRANKINC;
}

// Fills the record as it goes, so after any result other than ok it may hold a mix of defaults and
// received values. The caller must say whether a clock trailer is present, since nothing in the
// payload is checked for it.
rpl_decode_result rpl_dio_decode(std::span<const uint8_t> payload, bool with_clock,
                                 rpl_dio_t *dio) {
  rpl_dio_defaults(dio);

  // The clock is a bare trailer without an option header. Left in the range, its bytes would be
  // parsed as options.
  const unsigned tail = with_clock ? RPL_DIO_CLOCK_LEN : 0;
  // This must come before the subtraction below, which would wrap around on a payload shorter than
  // the tail.
  if(payload.size() < RPL_DIO_BASE_LEN + tail) {
    return rpl_decode_result::malformed;
  }
  const uint8_t *p = payload.data();
  const unsigned end = static_cast<unsigned>(payload.size()) - tail;

  dio->instance_id = p[0];
  dio->version = p[1];
  dio->rank = get16(p, 2);
  dio->grounded = p[4] & RPL_DIO_GROUNDED;
  // Bits 3 to 5 hold mop and the lowest three the preference: 0x12 gives 2 for both.
  dio->mop = (p[4] >> 3) & 0x7;
  dio->preference = p[4] & 0x7;
  dio->dtsn = p[5];
  // Bytes 6 and 7 are skipped; the encoder writes them as flags and reserved.
  std::memcpy(dio->dag_id.u8, p + 8, sizeof dio->dag_id.u8);

  const rpl_decode_result r =
      for_each_option(p, RPL_DIO_BASE_LEN, end, [dio](uint8_t type, const uint8_t *o, unsigned len) {
        switch(type) {
        case RPL_OPTION_DAG_METRIC_CONTAINER:
          return decode_metric_container(o, len, dio);
        case RPL_OPTION_ROUTE_INFO:
          return decode_route_info(o, len, dio);
        case RPL_OPTION_DAG_CONF:
          return decode_dag_conf(o, len, dio);
        case RPL_OPTION_PREFIX_INFO:
          return decode_prefix_info(o, len, dio);
        // Unknown options are passed over, so a DIO with extra options still decodes.
        default:
          return rpl_decode_result::ok;
        }
      });
  if(r != rpl_decode_result::ok) {
    return r;
  }
  // Reached only when every option was accepted; end is also the offset where the trailer starts.
  if(with_clock) {
    rpl_dio_set_clock(dio, get16(p, static_cast<int>(end)));
  }
  return rpl_decode_result::ok;
}

// Returns the number of bytes written, or 0 on failure. A route in destination_prefix is not
// written.
uint16_t rpl_dio_encode(const rpl_dio_t *dio, bool with_clock, std::span<uint8_t> out) {
  // Base object, metric container, configuration, prefix information, clock.
  constexpr unsigned MAX_LEN = RPL_DIO_BASE_LEN + METRIC_CONTAINER_OBJ_LEN + DAG_CONF_LEN +
                               PREFIX_INFO_LEN + RPL_DIO_CLOCK_LEN;
  // Checking the largest possible size once lets the writes below go without bounds tests. A
  // smaller buffer is refused even if this particular DIO would fit.
  if(out.size() < MAX_LEN) {
    return 0;
  }
  uint8_t *b = out.data();
  int pos = 0;
  b[pos++] = dio->instance_id;
  b[pos++] = dio->version;
  set16(b, pos, dio->rank);
  pos += 2;
  b[pos++] = static_cast<uint8_t>((dio->grounded ? RPL_DIO_GROUNDED : 0) | (dio->mop << 3) |
                                  (dio->preference & 0x7));
  b[pos++] = dio->dtsn;
  b[pos++] = 0;  // flags
  b[pos++] = 0;  // reserved
  std::memcpy(b + pos, dio->dag_id.u8, sizeof dio->dag_id.u8);
  pos += sizeof dio->dag_id.u8;

  const rpl_metric_container_t &mc = dio->mc;
  if(mc.type != RPL_DAG_MC_NONE) {
    b[pos++] = RPL_OPTION_DAG_METRIC_CONTAINER;
    // The length byte excludes the option header, so it is 8 - 2 = 6.
    b[pos++] = METRIC_CONTAINER_OBJ_LEN - OPTION_HEADER_LEN;
    b[pos++] = mc.type;
    b[pos++] = static_cast<uint8_t>(mc.flags >> 1);
    // Undoes the decoder's split: flags of 3 put 1 in the previous byte and their lowest bit at
    // the top of this one.
    b[pos++] = static_cast<uint8_t>((mc.flags << 7) | (mc.aggr << 4) | mc.prec);
    b[pos++] = 2;  // object length
    if(mc.type == RPL_DAG_MC_ETX) {
      set16(b, pos, mc.obj.etx);
    } else if(mc.type == RPL_DAG_MC_ENERGY) {
      b[pos] = mc.obj.energy.flags;
      b[pos + 1] = mc.obj.energy.energy_est;
    } else {
      // A metric without a known object layout fails the whole encoding, although out already
      // holds partial bytes.
      return 0;
    }
    pos += 2;
  }

  b[pos++] = RPL_OPTION_DAG_CONF;
  b[pos++] = DAG_CONF_LEN - OPTION_HEADER_LEN;
  b[pos++] = 0;  // flags
  b[pos++] = dio->dag_intdoubl;
  b[pos++] = dio->dag_intmin;
  b[pos++] = dio->dag_redund;
  set16(b, pos, dio->dag_max_rankinc);
  pos += 2;
  set16(b, pos, dio->dag_min_hoprankinc);
  pos += 2;
  set16(b, pos, dio->ocp);
  pos += 2;
  b[pos++] = 0;  // reserved
  b[pos++] = dio->default_lifetime;
  set16(b, pos, dio->lifetime_unit);
  pos += 2;

  const rpl_prefix_t &prefix = dio->prefix_info;
  // A prefix length of 0 means there is no prefix to announce, so the option is left out.
  if(prefix.length != 0) {
    b[pos++] = RPL_OPTION_PREFIX_INFO;
    b[pos++] = PREFIX_INFO_LEN - OPTION_HEADER_LEN;
    b[pos++] = prefix.length;
    b[pos++] = prefix.flags;
    // The record has a single lifetime, so it is sent in both fields; decode_prefix_info reads
    // back the second.
    set32(b, pos, prefix.lifetime);  // valid lifetime
    pos += 4;
    set32(b, pos, prefix.lifetime);  // preferred lifetime
    pos += 4;
    set32(b, pos, 0);  // reserved
    pos += 4;
    std::memcpy(b + pos, prefix.prefix.u8, sizeof prefix.prefix.u8);
    pos += sizeof prefix.prefix.u8;
  }

  // The clock has to come last, because the decoder takes it from the end of the payload.
  if(with_clock) {
    set16(b, pos, rpl_dio_clock(dio));
    pos += 2;
  }
  return static_cast<uint16_t>(pos);
}

rpl_decode_result rpl_dao_decode(std::span<const uint8_t> payload, rpl_dao_t *dao) {
  *dao = rpl_dao_t{};
  if(payload.size() < RPL_DAO_BASE_LEN) {
    return rpl_decode_result::malformed;
  }
  const uint8_t *p = payload.data();
  const unsigned end = static_cast<unsigned>(payload.size());
  dao->instance_id = p[0];
  dao->flags = p[1];
  dao->sequence = p[3];
  unsigned start = RPL_DAO_BASE_LEN;
  // The DAG ID is optional, and its presence moves the start of the options.
  if(dao->flags & RPL_DAO_D_FLAG) {
    if(end < RPL_DAO_BASE_LEN + RPL_DAO_DAG_ID_LEN) {
      return rpl_decode_result::malformed;
    }
    dao->has_dag_id = true;
    std::memcpy(dao->dag_id.u8, p + RPL_DAO_BASE_LEN, RPL_DAO_DAG_ID_LEN);
    start += RPL_DAO_DAG_ID_LEN;
  }

  // A separate flag is needed because a target of 0 bits is accepted, so prefix_len alone cannot
  // show that one was seen.
  bool has_target = false;
  const rpl_decode_result r =
      for_each_option(p, start, end, [&](uint8_t type, const uint8_t *o, unsigned len) {
        // With several targets the last one is kept.
        if(type == RPL_OPTION_TARGET) {
          if(len < TARGET_FIXED_LEN) {
            return rpl_decode_result::malformed;
          }
          const unsigned bits = o[3];
          if(bits > MAX_PREFIX_BITS || TARGET_FIXED_LEN + prefix_bytes(bits) > len) {
            return rpl_decode_result::malformed;
          }
          std::memset(dao->prefix.u8, 0, sizeof dao->prefix.u8);
          std::memcpy(dao->prefix.u8, o + TARGET_FIXED_LEN, prefix_bytes(bits));
          dao->prefix_len = static_cast<uint8_t>(bits);
          has_target = true;
        } else if(type == RPL_OPTION_TRANSIT) {
          if(len < TRANSIT_MIN_LEN) {
            return rpl_decode_result::malformed;
          }
          // Tells an absent transit option from one that carries a lifetime of 0.
          dao->has_lifetime = true;
          dao->lifetime = o[5];
        }
        return rpl_decode_result::ok;
      });
  if(r != rpl_decode_result::ok) {
    return r;
  }
  // A DAO names at least one target; without one there is no route to learn.
  return has_target ? rpl_decode_result::ok : rpl_decode_result::malformed;
}

// Writes one fixed layout: the base and DAG ID fill bytes 0 to 19, the target option 20 to 39 and
// the transit option 40 to 45. Inserting a field means shifting all later offsets. Both address
// pointers must be valid, and a buffer that is too small gives 0 with nothing written.
uint16_t rpl_dao_encode(uint8_t instance_id, uint8_t sequence, const qip_ipaddr_t *dag_id,
                        const qip_ipaddr_t *target, uint8_t lifetime, std::span<uint8_t> out) {
  if(out.size() < RPL_DAO_LEN) {
    return 0;
  }
  uint8_t *b = out.data();
  b[0] = instance_id;
  b[1] = RPL_DAO_D_FLAG;  // no acknowledgement requested
  b[2] = 0;
  b[3] = sequence;
  std::memcpy(b + 4, dag_id->u8, 16);
  // Target: flags, prefix length, the address.
  b[20] = RPL_OPTION_TARGET;
  // Flags, prefix length and 16 address bytes: 1 + 1 + 16 = 18.
  b[21] = 18;
  b[22] = 0;
  // All 128 bits count, so the target is a single host.
  b[23] = 128;
  std::memcpy(b + 24, target->u8, 16);
  // Transit information: flags, path control, path sequence, path lifetime.
  b[40] = RPL_OPTION_TRANSIT;
  b[41] = 4;
  b[42] = 0;
  b[43] = 0;
  b[44] = 0;
  // rpl_dao_decode reads this byte as o[5] of the transit option, since 40 + 5 = 45.
  b[45] = lifetime;
  return RPL_DAO_LEN;
}

// The bytes of RPL control messages (RFC 6550, section 6): DIO and DAO
// payloads (the ICMPv6 message body after type, code and checksum) decoded
// into their records and encoded from them. Every length is checked before
// the bytes it covers are read.
#pragma once

#include <cstdint>
#include <span>

#include "core/net/ipv6/qip.h"
#include "core/net/rpl/rpl.h"

// Big-endian fields of RPL messages and store records, at byte pos.
inline void set16(uint8_t *buffer, int pos, uint16_t value) {
  buffer[pos] = static_cast<uint8_t>(value >> 8);
  buffer[pos + 1] = static_cast<uint8_t>(value);
}
inline uint16_t get16(const uint8_t *buffer, int pos) {
  return static_cast<uint16_t>((buffer[pos] << 8) | buffer[pos + 1]);
}
inline void set32(uint8_t *buffer, int pos, uint32_t value) {
  set16(buffer, pos, static_cast<uint16_t>(value >> 16));
  set16(buffer, pos + 2, static_cast<uint16_t>(value));
}
inline uint32_t get32(const uint8_t *buffer, int pos) {
  return (uint32_t{get16(buffer, pos)} << 16) | get16(buffer, pos + 2);
}

// Option types inside DIOs and DAOs.
inline constexpr uint8_t RPL_OPTION_PAD1 = 0;
inline constexpr uint8_t RPL_OPTION_PADN = 1;
inline constexpr uint8_t RPL_OPTION_DAG_METRIC_CONTAINER = 2;
inline constexpr uint8_t RPL_OPTION_ROUTE_INFO = 3;
inline constexpr uint8_t RPL_OPTION_DAG_CONF = 4;
inline constexpr uint8_t RPL_OPTION_TARGET = 5;
inline constexpr uint8_t RPL_OPTION_TRANSIT = 6;
inline constexpr uint8_t RPL_OPTION_PREFIX_INFO = 8;

inline constexpr unsigned RPL_DIO_BASE_LEN = 24;
inline constexpr unsigned RPL_DIO_CLOCK_LEN = 2;
inline constexpr unsigned RPL_DAO_BASE_LEN = 4;
inline constexpr unsigned RPL_DAO_DAG_ID_LEN = 16;
// Base object with DODAG ID, one target option of a /128, one transit option.
inline constexpr unsigned RPL_DAO_LEN = 46;
inline constexpr uint8_t RPL_DAO_D_FLAG = 0x40;  // DODAG ID present
inline constexpr uint8_t RPL_DIO_GROUNDED = 0x80;

enum class rpl_decode_result {
  ok,
  malformed,  // a length or field is out of bounds: drop and count
  ignored,    // well formed but not for us (an unknown metric container): drop silently
};

// Clears dio and gives it the configuration a DIO without a configuration
// option stands for, which is also what a root announces.
void rpl_dio_defaults(rpl_dio_t *dio);
// Decodes a DIO payload of len bytes into dio, which starts from the values
// assumed without a configuration option. With with_clock the last two bytes
// are the sender's state clock, not options.
rpl_decode_result rpl_dio_decode(std::span<const uint8_t> payload, bool with_clock,
                                 rpl_dio_t *dio);
// Writes dio as a DIO payload; its length, or 0 if it does not fit or its
// metric container type has no encoding.
uint16_t rpl_dio_encode(const rpl_dio_t *dio, bool with_clock, std::span<uint8_t> out);

// The fields of a DAO this system reads.
struct rpl_dao {
  uint8_t instance_id;
  uint8_t flags;
  uint8_t sequence;
  bool has_dag_id;
  qip_ipaddr_t dag_id;
  qip_ipaddr_t prefix;  // the last target option's prefix, zero beyond its length
  uint8_t prefix_len;
  bool has_lifetime;
  uint8_t lifetime;  // path lifetime of the last transit option, in lifetime units
};
typedef struct rpl_dao rpl_dao_t;

// Decodes a DAO payload; one without a target option is malformed.
rpl_decode_result rpl_dao_decode(std::span<const uint8_t> payload, rpl_dao_t *dao);
// Writes a DAO for one /128 target with the DODAG ID; RPL_DAO_LEN, or 0 if it does not fit.
uint16_t rpl_dao_encode(uint8_t instance_id, uint8_t sequence, const qip_ipaddr_t *dag_id,
                        const qip_ipaddr_t *target, uint8_t lifetime, std::span<uint8_t> out);

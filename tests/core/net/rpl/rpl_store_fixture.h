// The state store's flash as the node reads it, for the store's tests: the
// chip behind the fake board holds every byte inverted.
#pragma once

#include <cstdint>
#include <vector>

#include "board_fake.h"
#include "core/net/rpl/rpl-codec.h"
#include "core/net/rpl/rpl-store.h"
#include "rpl_fixture.h"

namespace rpltest {

inline Bytes stored(uint32_t at, size_t n) {
  Bytes out;
  for(size_t i = 0; i < n; i++) {
    out.push_back(static_cast<uint8_t>(~board_fake::flash().peek(at + static_cast<uint32_t>(i))));
  }
  return out;
}

inline uint8_t stored_byte(uint32_t at) { return stored(at, 1)[0]; }

// Lays bytes out as the store will read them.
inline void store(uint32_t at, const Bytes &bytes) {
  for(size_t i = 0; i < bytes.size(); i++) {
    board_fake::flash().poke(at + static_cast<uint32_t>(i), static_cast<uint8_t>(~bytes[i]));
  }
}

inline Bytes dio_body(const rpl_dio_t &dio) {
  uint8_t buf[128];
  const uint16_t len = rpl_dio_encode(&dio, rpl_restore_enabled, buf);
  return Bytes(buf, buf + len);
}

// A DIO of the test DAG (root node 2) carrying a sender's state clock.
inline rpl_dio_t clocked_dio(rpl_rank_t rank, uint16_t clock_value,
                             uint8_t version = RPL_LOLLIPOP_INIT) {
  rpl_dio_t d = root_dio(rank, version);
  rpl_dio_set_clock(&d, clock_value);
  return d;
}

inline const qip_ipaddr_t kAllRplNodes = qiptest::addr("ff02::1a");

// A node whose store the tests look into; before_start lays its flash out.
class StoreTest : public RplTest {
 protected:
  // A multicast DIO from node `from`, through the stack.
  void hear(uint16_t from, const rpl_dio_t &dio) {
    receive_rpl(from, kAllRplNodes, RPL_CODE_DIO, dio_body(dio));
  }
};

// Bytes as a record holds them: an address in swapped pairs.
inline Bytes swapped(const qip_ipaddr_t &a) {
  Bytes out;
  for(unsigned k = 0; k < 8; k++) {
    out.push_back(a.u8[2 * k + 1]);
    out.push_back(a.u8[2 * k]);
  }
  return out;
}

// The address record of node id (fe80::id at link address ll(id)).
inline Bytes address_record(uint16_t id) {
  Bytes r = swapped(qiptest::lladdr_ip(id));
  const linkaddr_t l = qiptest::ll(id);
  for(uint8_t b : l.u8) {
    r.push_back(0);
    r.push_back(b);
  }
  return r;
}

inline Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The base configuration record of the test DAG (root_dio): mop 2,
// doublings 8, minimum 12, redundancy 10, lifetime 30, prefix /64 with the A
// flag, max rank increase 896, min hop rank increase 128, OCP 1, unit 60, the
// DAG ID fd00::2 and the prefix fd00:: in swapped pairs.
inline Bytes base_config_record() {
  return cat(cat(Bytes{1, 2, 8, 12, 10, 30, 64, 0x40, 0x03, 0x80, 0x00, 0x80, 0x00, 0x01, 0x00,
                       0x3c},
                 swapped(global(2))),
             Bytes{0x00, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}

// An update record: instance 30, the version, DTSN 240, not grounded,
// preference 0, the rank.
inline Bytes update_record(rpl_rank_t rank, uint8_t version = RPL_LOLLIPOP_INIT) {
  return {RPL_DEFAULT_INSTANCE, version, RPL_LOLLIPOP_INIT, 0, 0, static_cast<uint8_t>(rank >> 8),
          static_cast<uint8_t>(rank)};
}

// A store as a run of a restore image leaves it, laid out by hand.
struct StoredNeighbour {
  uint16_t id;
  std::vector<Bytes> records;   // update records, oldest first
  std::vector<uint16_t> clocks;  // clock log
};

inline void lay_out_store(uint8_t marker, const std::vector<StoredNeighbour> &neighbours,
                          const Bytes &interval_log = {}) {
  store(0, {marker});
  store(0x10000, base_config_record());
  for(size_t i = 0; i < neighbours.size(); i++) {
    const StoredNeighbour &n = neighbours[i];
    const auto slot = static_cast<uint32_t>(i);
    store(0x1002F + 32 * slot, address_record(n.id));
    store(0x1012F + slot, {static_cast<uint8_t>(i + 1)});
    for(size_t k = 0; k < n.records.size(); k++) {
      store(0x1262F + 0x10000 * slot + 7 * static_cast<uint32_t>(k), n.records[k]);
      store(0x1062F + 0x10000 * slot + static_cast<uint32_t>(k), {1});
    }
    for(size_t k = 0; k < n.clocks.size(); k++) {
      store(0x1162F + 0x10000 * slot + 2 * static_cast<uint32_t>(k),
            {static_cast<uint8_t>(n.clocks[k] >> 8), static_cast<uint8_t>(n.clocks[k])});
    }
  }
  store(0x1052F, interval_log);
}

}  // namespace rpltest

/*
 * Stands in for the RPL routing code: its hooks log calls or return preset results through one
 * shared state, while rpl_remove_header also edits the packet. nbr_policy_double.cpp defines the
 * same policy function, so the two cannot be linked together.
 */
#include "doubles/rpl/rpl_double.h"

#include <cstring>

#include "core/net/ipv6/qip.h"
#include "core/net/nbr-table.h"

namespace rpl_double {

State &state() {
  static State s;
  return s;
}

void reset() { state() = State{}; }

}  // namespace rpl_double

using rpl_double::state;

void rpl_init() { state().init_calls++; }

int rpl_verify_hbh_header(int offset) {
  state().verify_offsets.push_back(offset);
  return state().verify_result;
}

int rpl_update_header() {
  state().update_calls++;
  return state().update_result;
}

// Takes hop-by-hop and routing headers out of the packet, as the routing
// protocol does, and stops at anything that does not lie inside the packet.
void rpl_remove_header() {
  state().remove_header_calls++;
  qip_ext_len = 0;
  uint8_t *buf = qip_aligned_buf.u8;
  for(;;) {
    const uint8_t next = qip_ip_buf()->proto;
    if(qip_len < QIP_IPH_LEN + 2u) {
      return;
    }
    // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 1 means 16.
    const unsigned size = (buf[QIP_IPH_LEN + 1] + 1u) * 8u;
    if(QIP_IPH_LEN + size > qip_len) {
      return;
    }
    if(next == QIP_PROTO_HBHO || next == QIP_PROTO_ROUTING) {
      // Takes the next header's type before the move overwrites it, so the loop goes on with the
      // following header.
      qip_ip_buf()->proto = buf[QIP_IPH_LEN];
      std::memmove(&buf[QIP_IPH_LEN], &buf[QIP_IPH_LEN + size], qip_len - QIP_IPH_LEN - size);
      qip_len = static_cast<uint16_t>(qip_len - size);
      qip_set_ip_payload_len(static_cast<uint16_t>(qip_ip_payload_len() - size));
    } else {
      // Destination options stay in the packet; only their size is noted, and 256 bytes or more
      // leave it at 0.
      if(next == QIP_PROTO_DESTO && size <= UINT8_MAX) {
        qip_ext_len = static_cast<uint8_t>(size);
      }
      return;
    }
  }
}

void rpl_ipv6_neighbor_callback(struct qip_ds6_nbr *nbr) {
  state().neighbor_callbacks.push_back(nbr);
}

void rpl_link_neighbor_callback(const linkaddr_t *addr, int status, int numtx) {
  state().link_callbacks.push_back({*addr, status, numtx});
}

int rpl_repair_root(uint8_t instance_id) {
  state().repairs.push_back(instance_id);
  return 1;
}

uint8_t rpl_dag_instance_id(const rpl_dag_t *) { return state().dag_instance_id; }

const linkaddr_t *rpl_nbr_policy_find_removable(nbr_table_reason_t, void *) {
  return state().removable;
}

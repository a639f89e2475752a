// The RPL option (RFC 6553) in a hop-by-hop header of data packets inside
// the DAG, and the data-path loop detection built on it (RFC 6550, 11.2).
#include <cstring>

#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/ipv6/qip-ds6.h"
#include "core/net/packetbuf.h"
#include "core/net/rpl/rpl-private.h"

namespace {

// The header this node builds: 8 bytes right after the IPv6 header.
constexpr unsigned HBH_LEN = 8;
constexpr unsigned RPL_OPT_LEN = 6;  // type, length, flags, instance, rank
constexpr uint8_t RPL_OPT_DATA_LEN = 4;
constexpr unsigned HBH_NEXT = QIP_IPH_LEN;
constexpr unsigned HBH_LENGTH = QIP_IPH_LEN + 1;
constexpr unsigned OPT_TYPE = QIP_IPH_LEN + 2;
constexpr unsigned OPT_LENGTH = QIP_IPH_LEN + 3;
constexpr unsigned OPT_FLAGS = QIP_IPH_LEN + 4;
constexpr unsigned OPT_INSTANCE = QIP_IPH_LEN + 5;
constexpr unsigned OPT_RANK = QIP_IPH_LEN + 6;

constexpr uint8_t FLAG_DOWN = 0x80;
constexpr uint8_t FLAG_RANK_ERROR = 0x40;
constexpr uint8_t FLAG_FORWARDING_ERROR = 0x20;

uint8_t *buf() { return qip_aligned_buf.u8; }

// Sets or updates the option of a packet that carries it first in its
// hop-by-hop header; 0 drops the packet.
int update_hbh_header() {
  if(qip_ip_buf()->proto != QIP_PROTO_HBHO) {
    return 1;
  }
  if(qip_len < QIP_IPH_LEN + HBH_LEN) {
    return 0;
  }
  if(buf()[OPT_TYPE] != QIP_EXT_HDR_OPT_RPL) {
    return 1;
  }
  if(buf()[HBH_LENGTH] != 0 || buf()[OPT_LENGTH] != RPL_OPT_DATA_LEN) {
    return 0;
  }
  rpl_instance_t *instance = rpl_get_instance(buf()[OPT_INSTANCE]);
  if(instance == nullptr || !instance->used || instance->current_dag == nullptr ||
     !instance->current_dag->joined) {
    return 0;
  }
  qip_write16(&buf()[OPT_RANK], instance->current_dag->rank);
  buf()[OPT_INSTANCE] = instance->instance_id;

  if(rpl_is_storing(instance)) {
    const qip_ipaddr_t dest = qip_ip_buf()->destipaddr;
    const bool has_route = qip_ds6_route_lookup(&dest) != nullptr;
    if(!(buf()[OPT_FLAGS] & FLAG_DOWN)) {
      // Down along DAO routes if we have one, else up towards the root.
      if(has_route) {
        buf()[OPT_FLAGS] |= FLAG_DOWN;
      } else {
        buf()[OPT_FLAGS] &= static_cast<uint8_t>(~FLAG_DOWN);
      }
    } else if(!has_route) {
      // Sent down to us, but we have no route: the parent's route is stale.
      buf()[OPT_FLAGS] |= FLAG_FORWARDING_ERROR;
      if(rpl_parent_t *sender = rpl_get_parent(packetbuf_addr(PACKETBUF_ADDR_SENDER))) {
        dao_output_target(sender, &dest, RPL_ZERO_LIFETIME);
      }
      return 0;
    }
  }
  return 1;
}

// Puts a new hop-by-hop header with the option in front of the payload.
int insert_hbh_header(const rpl_instance_t *instance) {
  if(qip_len < QIP_IPH_LEN || qip_len > QIP_BUFSIZE - HBH_LEN ||
     qip_ext_len > UINT8_MAX - HBH_LEN) {
    return 0;
  }
  std::memmove(&buf()[QIP_IPH_LEN + HBH_LEN], &buf()[QIP_IPH_LEN], qip_len - QIP_IPH_LEN);
  buf()[HBH_NEXT] = qip_ip_buf()->proto;
  buf()[HBH_LENGTH] = 0;
  buf()[OPT_TYPE] = QIP_EXT_HDR_OPT_RPL;
  buf()[OPT_LENGTH] = RPL_OPT_DATA_LEN;
  buf()[OPT_FLAGS] = 0;
  buf()[OPT_INSTANCE] = instance->instance_id;
  qip_write16(&buf()[OPT_RANK], instance->current_dag->rank);
  qip_ip_buf()->proto = QIP_PROTO_HBHO;
  qip_ext_len = static_cast<uint8_t>(qip_ext_len + HBH_LEN);
  qip_len = static_cast<uint16_t>(qip_len + HBH_LEN);
  qip_set_ip_payload_len(static_cast<uint16_t>(qip_ip_payload_len() + HBH_LEN));
  return update_hbh_header();
}

}  // namespace

int rpl_verify_hbh_header(int offset) {
  if(offset < 0) {
    return 0;
  }
  const unsigned header = QIP_IPH_LEN + qip_ext_len;
  const unsigned opt = header + static_cast<unsigned>(offset);
  // The option must lie inside an 8-byte header inside the packet.
  if(opt + RPL_OPT_LEN > header + HBH_LEN || header + HBH_LEN > qip_len) {
    return 0;
  }
  if(buf()[header + 1] != 0 || buf()[opt] != QIP_EXT_HDR_OPT_RPL ||
     buf()[opt + 1] != RPL_OPT_DATA_LEN) {
    return 0;
  }
  rpl_instance_t *instance = rpl_get_instance(buf()[opt + 3]);
  if(instance == nullptr) {
    return 0;
  }
  const uint8_t flags = buf()[opt + 2];
  if(flags & FLAG_FORWARDING_ERROR) {
    // A child had no route for this destination: drop ours too.
    if(rpl_is_storing(instance)) {
      const qip_ipaddr_t dest = qip_ip_buf()->destipaddr;
      if(qip_ds6_route_t *route = qip_ds6_route_lookup(&dest)) {
        qip_ds6_route_rm(route);
      }
    }
    rpl_stats.forward_errors++;
    rpl_reset_dio_timer(instance);
    return 0;
  }
  rpl_dag_t *dag = instance->current_dag;
  if(dag == nullptr || !dag->joined) {
    return 0;
  }

  const rpl_rank_t sender_rank = qip_read16(&buf()[opt + 4]);
  rpl_parent_t *sender = rpl_get_parent(packetbuf_addr(PACKETBUF_ADDR_SENDER));
  if(sender != nullptr && (flags & FLAG_RANK_ERROR)) {
    sender->rank = sender_rank;
  }
  const bool down = flags & FLAG_DOWN;
  const bool sender_closer = sender_rank < dag->rank;
  if(down == sender_closer) {
    return 1;  // down from a lower rank, or up from a rank not lower than ours
  }

  // Against the rank order: a loop, or ranks not yet consistent.
  if(sender != nullptr) {
    instance->unicast_dio_target = sender;
    rpl_schedule_unicast_dio_immediately(instance);
  }
  if(flags & FLAG_RANK_ERROR) {
    rpl_stats.loop_errors++;
    rpl_reset_dio_timer(instance);
    return 0;
  }
  rpl_stats.loop_warnings++;
  buf()[opt + 2] = static_cast<uint8_t>(flags | FLAG_RANK_ERROR);
  return 1;
}

int rpl_update_header() {
  rpl_instance_t *instance = default_instance;
  if(instance == nullptr || instance->current_dag == nullptr || qip_len < QIP_IPH_LEN) {
    return 1;
  }
  const qip_ip_hdr *ip = qip_ip_buf();
  if(qip_is_addr_linklocal(&ip->destipaddr) || qip_is_addr_mcast(&ip->destipaddr)) {
    return 1;
  }
  if(instance->current_dag->rank == rpl_root_rank(instance)) {
    // The root starts the packet's way down afresh, or lets it leave the DAG bare.
    rpl_remove_header();
    if(qip_ip_buf()->proto == QIP_PROTO_HBHO || qip_ip_buf()->proto == QIP_PROTO_ROUTING) {
      return 0;  // a header that does not fit in the packet stayed: it is malformed
    }
    const qip_ipaddr_t dest = qip_ip_buf()->destipaddr;
    return rpl_get_dag(&dest) != nullptr ? insert_hbh_header(instance) : 1;
  }
  if(qip_ds6_addr_lookup(&ip->srcipaddr) != nullptr && ip->ttl == qip_ds6_if.cur_hop_limit) {
    return insert_hbh_header(instance);  // it starts here
  }
  return update_hbh_header();
}

void rpl_remove_header() {
  qip_ext_len = 0;
  for(;;) {
    const uint8_t next = qip_ip_buf()->proto;
    if(next != QIP_PROTO_HBHO && next != QIP_PROTO_ROUTING && next != QIP_PROTO_DESTO) {
      return;
    }
    if(qip_len < QIP_IPH_LEN + 2 || qip_len > QIP_BUFSIZE) {
      return;
    }
    const unsigned size = (buf()[QIP_IPH_LEN + 1] + 1u) * 8u;
    if(QIP_IPH_LEN + size > qip_len) {
      return;  // the header does not lie inside the packet: leave it alone
    }
    if(next == QIP_PROTO_DESTO) {
      if(size <= UINT8_MAX) {
        qip_ext_len = static_cast<uint8_t>(size);
      }
      return;
    }
    qip_ip_buf()->proto = buf()[QIP_IPH_LEN];
    std::memmove(&buf()[QIP_IPH_LEN], &buf()[QIP_IPH_LEN + size], qip_len - QIP_IPH_LEN - size);
    qip_len = static_cast<uint16_t>(qip_len - size);
    const uint16_t payload = qip_ip_payload_len();
    qip_set_ip_payload_len(static_cast<uint16_t>(payload >= size ? payload - size : 0));
  }
}

// RPL control messages in ICMPv6 type 155: DIS, DIO, DAO and DAO-ACK input
// and output, storing-mode DAO forwarding and route installation.
#include <cstdio>
#include <cstring>

#include "core/net/ipv6/qip-ds6.h"
#include "core/net/ipv6/qip-icmp6.h"
#include "core/net/packetbuf.h"
#include "core/net/rpl/rpl-codec.h"
#include "core/net/rpl/rpl-private.h"
#include "core/net/rpl/rpl-restore.h"

namespace rpl_icmp6 {

// Every path through the input handlers below ends here, so a consumed message does not keep a
// length in the shared buffer.
void clear_packet() {
  qip_len = 0;
  qip_ext_len = 0;
}

// The view points into the packet buffer itself, so writing through it changes the message in
// place, as pass_up does with the sequence number.
std::span<uint8_t> received_payload() {
  const unsigned start = QIP_IPICMPH_LEN + qip_ext_len;
  // Checked before the subtraction below, which is unsigned: a packet shorter than its headers
  // would wrap to a huge size.
  if(qip_len < start || qip_len > QIP_BUFSIZE) {
    return {};
  }
  return {qip_icmp_payload(), static_cast<size_t>(qip_len - start)};
}

// Outgoing bodies are built over whatever the buffer holds, including a received message. Callers
// must copy any address they still need before they write. The extension length is zeroed first
// because the size returned counts only the bare IPv6 and ICMPv6 headers.
std::span<uint8_t> output_payload() {
  qip_ext_len = 0;
  return {qip_icmp_payload(), static_cast<size_t>(QIP_BUFSIZE - QIP_IPICMPH_LEN)};
}

}  // namespace rpl_icmp6

namespace {

using rpl_icmp6::clear_packet;
using rpl_icmp6::output_payload;
using rpl_icmp6::received_payload;

// The DAO sequence numbers this node uses.
uint8_t dao_sequence = RPL_LOLLIPOP_INIT;

// The address a message goes to: `addr`, or all RPL nodes (ff02::1a) without one.
qip_ipaddr_t destination(const qip_ipaddr_t *addr) {
  qip_ipaddr_t to;
  if(addr != nullptr) {
    to = *addr;
  } else {
    qip_ip6addr(&to, 0xff02, 0, 0, 0, 0, 0, 0, 0x001a);
  }
  return to;
}

// The first usable address that is not link-local: the DAO target.
bool global_address(qip_ipaddr_t *addr) {
  for(const qip_ds6_addr_t &a : qip_ds6_if.addr_list) {
    // A tentative address counts as well, so a DAO can go out before the address becomes
    // preferred. The first match in table order wins.
    if(a.isused && (a.state == ADDR_TENTATIVE || a.state == ADDR_PREFERRED) &&
       !qip_is_addr_linklocal(&a.ipaddr)) {
      *addr = a.ipaddr;
      return true;
    }
  }
  return false;
}

void dis_input() {
  rpl_clock_tick(CLOCK_DIS_RECEIVED);
  // Copied because dio_output builds its answer in the same buffer, and the loop may need the
  // address again for the next instance.
  const qip_ipaddr_t from = qip_ip_buf()->srcipaddr;
  const bool multicast = qip_is_addr_mcast(&qip_ip_buf()->destipaddr);
  for(rpl_instance_t &instance : instance_table) {
    if(!instance.used) {
      continue;
    }
    if(multicast) {
      // A new neighbour is asking: tell it soon.
      rpl_reset_dio_timer(&instance);
    } else if(rpl_icmp6_update_nbr_table(&from, NBR_TABLE_REASON_RPL_DIS, nullptr) != nullptr) {
      // A unicast DIS gets a DIO sent straight back, but only if the asking node has a neighbour
      // entry or can be given one.
      dio_output(&instance, &from);
    }
  }
  clear_packet();
}

void dio_input() {
  const qip_ipaddr_t from = qip_ip_buf()->srcipaddr;
  rpl_dio_t dio;
  // Only malformed messages are counted. A result that is neither ok nor malformed drops the DIO
  // silently.
  const rpl_decode_result r = rpl_dio_decode(received_payload(), rpl_restore_enabled, &dio);
  if(r == rpl_decode_result::malformed) {
    rpl_stats.malformed_msgs++;
  } else if(r == rpl_decode_result::ok) {
    if constexpr (rpl_restore_enabled) {
      // The slot is taken before the DIO is processed and used afterwards, once the neighbour
      // entry is known; that entry may be null if the table had no room.
      const rpl_store_slot slot = rpl_store_dio_sender(&from);
      rpl_process_dio(&from, &dio);
      const qip_ds6_nbr_t *nbr = rpl_icmp6_update_nbr_table(&from, NBR_TABLE_REASON_RPL_DIO, &dio);
      rpl_store_dio_received(&from, &dio, nbr, slot);
    } else {
      rpl_process_dio(&from, &dio);
    }
  }
  clear_packet();
}

// Sends the DAO in the buffer's message body on to `to`, behind a bare IPv6
// header (extension headers it arrived with are not passed on).
void dao_forward(std::span<uint8_t> payload, const qip_ipaddr_t *to_arg) {
  const qip_ipaddr_t to = *to_arg;
  // The body sits behind the extension headers, so it moves down by their length: with 8 bytes of
  // them, it moves 8 bytes towards the start. The ranges can overlap, hence memmove.
  if(qip_ext_len != 0) {
    std::memmove(&qip_aligned_buf.u8[QIP_IPICMPH_LEN], payload.data(), payload.size());
    qip_ext_len = 0;
  }
  qip_icmp6_send(&to, ICMP6_RPL, RPL_CODE_DAO, static_cast<int>(payload.size()));
}

// Passes a received DAO for `route` on to `to` under a sequence number of
// ours, remembering both numbers until the route is refreshed.
void pass_up(qip_ds6_route_t *route, uint8_t received, std::span<uint8_t> payload,
             const qip_ipaddr_t *to) {
  // Incremented first, so the route records the same number that goes out. The received number is
  // kept beside it so that dao_input can recognise a repeat from the child.
  rpl_lollipop_increment(dao_sequence);
  route->state.dao_seqno_in = received;
  route->state.dao_seqno_out = dao_sequence;
  route->state.state_flags |= RPL_ROUTE_DAO_PENDING;
  // Byte 3 of a DAO body is its sequence number; the rest is passed on as received.
  payload[3] = dao_sequence;
  dao_forward(payload, to);
}

void dao_input() {
  const std::span<uint8_t> payload = received_payload();
  // Guards the read of the instance ID in payload[0] below.
  if(payload.empty()) {
    clear_packet();
    return;
  }
  rpl_instance_t *instance = rpl_get_instance(payload[0]);
  if(instance == nullptr || !rpl_is_storing(instance) || instance->current_dag == nullptr) {
    clear_packet();
    return;
  }
  rpl_clock_tick(CLOCK_DAO_RECEIVED);

  rpl_dao_t dao;
  if(rpl_dao_decode(payload, &dao) != rpl_decode_result::ok) {
    rpl_stats.malformed_msgs++;
    clear_packet();
    return;
  }
  rpl_dag_t *dag = instance->current_dag;
  // The DAG ID is optional in a DAO; without one, the message is taken to mean the current DAG.
  if(dao.has_dag_id && !qip_ipaddr_cmp(&dao.dag_id, &dag->dag_id)) {
    clear_packet();
    return;
  }
  const uint8_t lifetime = dao.has_lifetime ? dao.lifetime : instance->default_lifetime;
  const qip_ipaddr_t from = qip_ip_buf()->srcipaddr;
  const bool from_unicast = !qip_is_addr_mcast(&qip_ip_buf()->destipaddr);

  if(from_unicast) {
    // A DAO from a parent closer to the root, or from our preferred parent,
    // means a loop: that parent must not be used until it tells otherwise.
    rpl_parent_t *parent = rpl_find_parent(dag, &from);
    // Ranks are compared in whole hops, as DAGRank defines them. With a minimum hop increase of
    // 256, ranks 300 and 500 both give 1, so that parent is not closer; rank 200 gives 0 and is.
    // The preferred parent is caught whatever its rank.
    if(parent != nullptr &&
       (rpl_dag_rank(parent->rank, instance) < rpl_dag_rank(dag->rank, instance) ||
        parent == dag->preferred_parent)) {
      // An infinite rank rules the parent out, and the flag marks the change. No new parent is
      // chosen here, and the DAO installs no route.
      parent->rank = RPL_INFINITE_RANK;
      parent->flags |= RPL_PARENT_FLAG_UPDATED;
      clear_packet();
      return;
    }
  }

  qip_ds6_route_t *route = qip_ds6_route_lookup(&dao.prefix);
  qip_ipaddr_t *parent_addr = rpl_get_parent_ipaddr(dag->preferred_parent);

  if(lifetime == RPL_ZERO_LIFETIME) {
    // No-Path: forget the route if it went through the sender.
    const qip_ipaddr_t *nexthop = qip_ds6_route_nexthop(route);
    // The lookup takes only an address, so the prefix length must be compared separately. The
    // next-hop check keeps a late No-Path from an old parent of the target from removing a route
    // that now runs through another child. A repeated No-Path stops at the flag.
    if(route != nullptr && !(route->state.state_flags & RPL_ROUTE_NOPATH_RECEIVED) &&
       route->length == dao.prefix_len && nexthop != nullptr && qip_ipaddr_cmp(nexthop, &from)) {
      route->state.state_flags |= RPL_ROUTE_NOPATH_RECEIVED;
      // The route is not deleted at once but left to expire after a short delay, and pass_up can
      // still store its sequence numbers in it.
      route->state.lifetime = RPL_NOPATH_REMOVAL_DELAY;
      if(parent_addr != nullptr) {
        pass_up(route, dao.sequence, payload, parent_addr);
      }
    }
    clear_packet();
    return;
  }

  // The sender becomes the route's next hop, so it needs a neighbour entry first. The instance
  // goes along because the eviction policy uses it to pick the limit on children.
  if(rpl_icmp6_update_nbr_table(&from, NBR_TABLE_REASON_RPL_DAO, instance) == nullptr) {
    clear_packet();
    return;
  }
  route = rpl_add_route(dag, &dao.prefix, dao.prefix_len, &from);
  if(route == nullptr) {
    rpl_stats.mem_overflows++;
    clear_packet();
    return;
  }
  route->state.lifetime = rpl_route_lifetime(instance, lifetime);
  // A fresh DAO revives a route that a No-Path had marked for removal, and lets a later No-Path
  // take effect again.
  route->state.state_flags &= static_cast<uint8_t>(~RPL_ROUTE_NOPATH_RECEIVED);

  // The preferred parent may have changed while the neighbour was added.
  parent_addr = rpl_get_parent_ipaddr(dag->preferred_parent);
  // A DAO sent to a multicast address is installed but goes no further, and a node without a
  // preferred parent, such as the root, ends the chain.
  if(from_unicast && parent_addr != nullptr) {
    // For example, a child's DAO 7 went up as 20. While the route is pending, another 7 goes up as
    // 20 again, but an 8 takes a new number through pass_up.
    if((route->state.state_flags & RPL_ROUTE_DAO_PENDING) &&
       route->state.dao_seqno_in == dao.sequence) {
      // A retransmission goes on with the number it had.
      payload[3] = route->state.dao_seqno_out;
      dao_forward(payload, parent_addr);
    } else {
      pass_up(route, dao.sequence, payload, parent_addr);
    }
  }
  clear_packet();
}

// Acknowledgements are consumed unread and change no route state.
void dao_ack_input() { clear_packet(); }

// The handler records have static storage because registration is given their addresses.
qip_icmp6_input_handler_t dis_handler = {
    .next = nullptr, .type = ICMP6_RPL, .icode = RPL_CODE_DIS, .handler = &dis_input};
qip_icmp6_input_handler_t dio_handler = {
    .next = nullptr, .type = ICMP6_RPL, .icode = RPL_CODE_DIO, .handler = &dio_input};
qip_icmp6_input_handler_t dao_handler = {
    .next = nullptr, .type = ICMP6_RPL, .icode = RPL_CODE_DAO, .handler = &dao_input};
qip_icmp6_input_handler_t dao_ack_handler = {
    .next = nullptr, .type = ICMP6_RPL, .icode = RPL_CODE_DAO_ACK, .handler = &dao_ack_input};

}  // namespace

void rpl_icmp6_register_handlers() {
  qip_icmp6_register_input_handler(&dis_handler);
  qip_icmp6_register_input_handler(&dio_handler);
  qip_icmp6_register_input_handler(&dao_handler);
  qip_icmp6_register_input_handler(&dao_ack_handler);
  if constexpr (rpl_restore_uid_enabled) {
    static qip_icmp6_input_handler_t uid_handler = {
        .next = nullptr, .type = ICMP6_RPL, .icode = RPL_CODE_UID, .handler = &uid_input};
    static qip_icmp6_input_handler_t uid_request_handler = {.next = nullptr,
                                                            .type = ICMP6_RPL,
                                                            .icode = RPL_CODE_UID_REQUEST,
                                                            .handler = &uid_request_input};
    qip_icmp6_register_input_handler(&uid_handler);
    qip_icmp6_register_input_handler(&uid_request_handler);
  }
}

// `data` must match `reason`: rpl_nbr_policy_find_removable reads it as an rpl_dio_t for a DIO and
// as an rpl_instance_t for a DAO, and ignores it for a DIS. Returns null if the neighbour is
// unknown and cannot be added.
qip_ds6_nbr_t *rpl_icmp6_update_nbr_table(const qip_ipaddr_t *from, nbr_table_reason_t reason,
                                          void *data) {
  qip_ds6_nbr_t *nbr = qip_ds6_nbr_lookup(from);
  if(nbr == nullptr) {
    const qip_ipaddr_t ipaddr = *from;
    // The link-layer address comes from the packet being handled, so call this only while
    // processing a message that came from `from`. An entry that already exists is returned
    // unchanged.
    const linkaddr_t sender = *packetbuf_addr(PACKETBUF_ADDR_SENDER);
    nbr = qip_ds6_nbr_add(&ipaddr, &sender, 0, NBR_REACHABLE, reason, data);
  }
  return nbr;
}

void dis_output(const qip_ipaddr_t *addr) {
  if constexpr (!eval_legacy_log) {
    printf("DIS\n");
  }
  // Resolved before the body is written, since `addr` may point into the buffer.
  const qip_ipaddr_t to = destination(addr);
  // Flags and reserved, no options.
  const std::span<uint8_t> body = output_payload();
  body[0] = 0;
  body[1] = 0;
  qip_icmp6_send(&to, ICMP6_RPL, RPL_CODE_DIS, 2);
}

void dio_output(rpl_instance_t *instance, const qip_ipaddr_t *uc_addr) {
  // The objective function is needed as well, for its code point and its metric container.
  if(instance == nullptr || instance->current_dag == nullptr || instance->of == nullptr) {
    return;
  }
  if constexpr (!eval_legacy_log) {
    printf("DIO\n");
  }
  if constexpr (rpl_restore_enabled) {
    rpl_store_dio_sent(instance);
  }
  const qip_ipaddr_t to = destination(uc_addr);

  const rpl_dag_t *dag = instance->current_dag;
  rpl_dio_t dio{};
  dio.instance_id = instance->instance_id;
  dio.version = dag->version;
  dio.rank = dag->rank;
  dio.grounded = dag->grounded;
  dio.mop = instance->mop;
  dio.preference = dag->preference;
  dio.dtsn = instance->dtsn_out;
  dio.dag_id = dag->dag_id;
  // Each multicast DIO of the root asks the children for fresh DAOs.
  if(dag->rank == rpl_root_rank(instance) && uc_addr == nullptr) {
    // Runs after dtsn_out was copied into the message: if it was 5, this DIO still carries 5 and
    // the next one carries 6. Unicast DIOs leave it alone.
    rpl_lollipop_increment(instance->dtsn_out);
  }
  // Must precede the copy into dio.mc. MRHOF resets the type to none here, so its DIOs carry no
  // container.
  if(instance->mc.type != RPL_DAG_MC_NONE) {
    instance->of->update_metric_container(instance);
  }
  dio.mc = instance->mc;
  dio.dag_intdoubl = instance->dio_intdoubl;
  dio.dag_intmin = instance->dio_intmin;
  dio.dag_redund = instance->dio_redundancy;
  dio.dag_max_rankinc = instance->max_rankinc;
  dio.dag_min_hoprankinc = instance->min_hoprankinc;
  dio.ocp = instance->of->ocp;
  dio.default_lifetime = instance->default_lifetime;
  dio.lifetime_unit = instance->lifetime_unit;
  dio.prefix_info = dag->prefix_info;
  if constexpr (rpl_restore_enabled) {
    rpl_dio_set_clock(&dio, rpl_state_clock());
  }

  const uint16_t len = rpl_dio_encode(&dio, rpl_restore_enabled, output_payload());
  if(len == 0) {
    return;  // a metric container this node cannot write
  }
  qip_icmp6_send(&to, ICMP6_RPL, RPL_CODE_DIO, len);
}

void dao_output(rpl_parent_t *parent, uint8_t lifetime) {
  if constexpr (!eval_legacy_log) {
    printf("DAO\n");
  }
  qip_ipaddr_t prefix;
  if(!global_address(&prefix)) {
    return;
  }
  // All checks come before the increment, so a call that gives up here uses no sequence number.
  if(parent == nullptr || parent->dag == nullptr || parent->dag->instance == nullptr) {
    return;
  }
  // dao_output_target sends the current number without advancing it, so a new DAO of our own must
  // advance it first.
  rpl_lollipop_increment(dao_sequence);
  // A No-Path for our own address withdraws the downward route, so it clears the flag.
  parent->dag->instance->has_downward_route = lifetime != RPL_ZERO_LIFETIME;
  dao_output_target(parent, &prefix, lifetime);
}

// Also called from the data path in update_hbh_header, with a destination that has no route here,
// to send the sender a No-Path for it. Feather mode sends no DAOs at all.
void dao_output_target(rpl_parent_t *parent, const qip_ipaddr_t *prefix, uint8_t lifetime) {
  if(rpl_get_mode() == RPL_MODE_FEATHER || parent == nullptr || parent->dag == nullptr ||
     parent->dag->instance == nullptr || prefix == nullptr) {
    return;
  }
  const qip_ipaddr_t *parent_addr = rpl_get_parent_ipaddr(parent);
  if(parent_addr == nullptr) {
    return;
  }
  // Copies: both may lie in the buffer the message is built in, or in tables.
  const qip_ipaddr_t to = *parent_addr;
  const qip_ipaddr_t target = *prefix;
  const rpl_dag_t *dag = parent->dag;
  const uint16_t len = rpl_dao_encode(dag->instance->instance_id, dao_sequence, &dag->dag_id,
                                      &target, lifetime, output_payload());
  qip_icmp6_send(&to, ICMP6_RPL, RPL_CODE_DAO, len);
}

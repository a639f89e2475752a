// What the RPL modules call of each other: DAG and parent management, the
// control messages, the timers and the route upkeep.
#pragma once

#include <cstdint>
#include <span>

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip-ds6-route.h"
#include "core/net/nbr-table.h"
#include "core/net/rpl/rpl.h"

// ICMPv6 codes of RPL control messages (type 155).
inline constexpr uint8_t RPL_CODE_DIS = 0x00;
inline constexpr uint8_t RPL_CODE_DIO = 0x01;
inline constexpr uint8_t RPL_CODE_DAO = 0x02;
inline constexpr uint8_t RPL_CODE_DAO_ACK = 0x03;
inline constexpr uint8_t RPL_CODE_UID = 0x90;
inline constexpr uint8_t RPL_CODE_UID_REQUEST = 0x91;

// Default DAG parameters: those a root sets, and those assumed for a DIO
// without a configuration option.
inline constexpr uint8_t RPL_DEFAULT_INSTANCE = 30;
inline constexpr uint8_t RPL_DIO_INTERVAL_DOUBLINGS = 8;
inline constexpr uint8_t RPL_DIO_INTERVAL_MIN = 12;
inline constexpr uint8_t RPL_DIO_REDUNDANCY = 10;
inline constexpr uint8_t RPL_DEFAULT_LIFETIME = 30;
inline constexpr uint16_t RPL_DEFAULT_LIFETIME_UNIT = 60;
inline constexpr rpl_rank_t RPL_MIN_HOPRANKINC = 128;
inline constexpr rpl_rank_t RPL_MAX_RANKINC = 7 * RPL_MIN_HOPRANKINC;
// An unjoined DAG lives this many longest trickle intervals after its last DIO.
inline constexpr uint32_t RPL_DAG_LIFETIME_FACTOR = 3;
// Lifetime given to a route on a No-Path DAO before it is purged (seconds).
inline constexpr uint32_t RPL_NOPATH_REMOVAL_DELAY = 60;
inline constexpr uint32_t RPL_ROUTE_INFINITE_LIFETIME = 0xFFFFFFFF;
inline constexpr uint8_t RPL_ZERO_LIFETIME = 0;

// rpl_route_entry_t state_flags.
inline constexpr uint8_t RPL_ROUTE_NOPATH_RECEIVED = 0x01;
inline constexpr uint8_t RPL_ROUTE_DAO_PENDING = 0x02;

// Children a node accepts in its neighbour table (the root: a full table).
inline constexpr unsigned RPL_MAX_CHILDREN = NBR_TABLE_MAX_NEIGHBORS - 2;
inline constexpr unsigned RPL_MAX_CHILDREN_ROOT = NBR_TABLE_MAX_NEIGHBORS;

// rpl-dag: instances, DAGs and parents.
void rpl_dag_init();
rpl_instance_t *rpl_alloc_instance(uint8_t instance_id);
rpl_dag_t *rpl_alloc_dag(uint8_t instance_id, const qip_ipaddr_t *dag_id);
void rpl_free_dag(rpl_dag_t *dag);
rpl_parent_t *rpl_add_parent(rpl_dag_t *dag, rpl_dio_t *dio, const qip_ipaddr_t *addr);
void rpl_set_preferred_parent(rpl_dag_t *dag, rpl_parent_t *p);
rpl_parent_t *rpl_select_parent(rpl_dag_t *dag);
rpl_dag_t *rpl_select_dag(rpl_instance_t *instance, rpl_parent_t *p);
void rpl_nullify_parent(rpl_parent_t *p);
void rpl_remove_parent(rpl_parent_t *p);
void rpl_move_parent(rpl_dag_t *dag_src, rpl_dag_t *dag_dst, rpl_parent_t *p);
int rpl_set_default_route(rpl_instance_t *instance, const qip_ipaddr_t *from);
void rpl_recalculate_ranks();
int rpl_process_parent_event(rpl_instance_t *instance, rpl_parent_t *p);
// Adds or removes the address formed from a prefix when the prefix changes.
void check_prefix(const rpl_prefix_t *last_prefix, const rpl_prefix_t *new_prefix);
void rpl_join_instance(const qip_ipaddr_t *from, rpl_dio_t *dio);
rpl_dag_t *rpl_add_dag(const qip_ipaddr_t *from, rpl_dio_t *dio);

// rpl-icmp6: control messages.
namespace rpl_icmp6 {
// Ends an input handler: nothing is sent back by the IPv6 layer.
void clear_packet();
// The message body of the packet in the buffer, bounded by the packet.
std::span<uint8_t> received_payload();
// Where an outgoing message body is written: right after a bare IPv6 header.
std::span<uint8_t> output_payload();
}  // namespace rpl_icmp6
void rpl_icmp6_register_handlers();
void dis_output(const qip_ipaddr_t *addr);
void dio_output(rpl_instance_t *instance, const qip_ipaddr_t *uc_addr);
void dao_output(rpl_parent_t *parent, uint8_t lifetime);
void dao_output_target(rpl_parent_t *parent, const qip_ipaddr_t *prefix, uint8_t lifetime);
// The sender's neighbour-cache entry, added from the frame being handled if needed.
qip_ds6_nbr_t *rpl_icmp6_update_nbr_table(const qip_ipaddr_t *from, nbr_table_reason_t reason,
                                          void *data);

// rpl-timers.
void rpl_reset_periodic_timer();
void rpl_reset_dio_timer(rpl_instance_t *instance);
// Starts trickle unless it runs: a reset at the minimum interval starts nothing.
void rpl_start_dio_timer(rpl_instance_t *instance);
void rpl_schedule_dao(rpl_instance_t *instance);
void rpl_schedule_unicast_dio_immediately(rpl_instance_t *instance);
void rpl_schedule_probing(rpl_instance_t *instance);
// Stops every timer of an instance (before its slot is cleared).
void rpl_cancel_instance_timers(rpl_instance_t *instance);

// rpl: routes.
void rpl_purge_routes();
void rpl_purge_dags();
qip_ds6_route_t *rpl_add_route(rpl_dag_t *dag, const qip_ipaddr_t *prefix, int prefix_len,
                               const qip_ipaddr_t *next_hop);
void rpl_remove_routes(rpl_dag_t *dag);
void rpl_remove_routes_by_nexthop(const qip_ipaddr_t *nexthop, rpl_dag_t *dag);
// Lifetime in seconds of a route announced with `lifetime` units.
uint32_t rpl_route_lifetime(const rpl_instance_t *instance, uint8_t lifetime);

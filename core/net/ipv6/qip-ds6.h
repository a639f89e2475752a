// The node's one IPv6 interface: parameters, unicast, anycast and multicast
// addresses, prefixes, source selection and the periodic housekeeping timer.
#pragma once

#include <cstdint>

#include "core/net/ipv6/qip.h"
#include "core/net/linkaddr.h"
#include "core/sys/etimer.h"
#include "core/sys/stimer.h"

// Describes the interface as fixed arrays of small records inside one global structure, with the
// prefixes in an array of their own. The address, group and prefix records begin with the same two
// members, which lets one search function serve them all. Its three-way result drives the add
// calls, which fill a slot only on FREESPACE, and the lookups, which accept only FOUND. A record
// pointer refers to an array slot and may show another entry after a removal and a new addition.
inline constexpr int QIP_DS6_ADDR_NB = 3;
inline constexpr int QIP_DS6_AADDR_NB = 2;
// Room for the all-nodes and all-routers groups plus one solicited-node group for each of the 3
// unicast addresses: 2 + 3 = 5.
inline constexpr int QIP_DS6_MADDR_NB = 5;
inline constexpr int QIP_DS6_PREFIX_NB = 3;

// Address states (RFC 4862 terms) and how an address was configured.
inline constexpr uint8_t ADDR_TENTATIVE = 0;
// The state new addresses get, and the only one source selection accepts.
inline constexpr uint8_t ADDR_PREFERRED = 1;
inline constexpr uint8_t ADDR_DEPRECATED = 2;
inline constexpr uint8_t ADDR_AUTOCONF = 1;
inline constexpr uint8_t ADDR_DHCP = 2;
inline constexpr uint8_t ADDR_MANUAL = 3;

// Results of qip_ds6_list_loop.
inline constexpr uint8_t FOUND = 0;
// The out pointer holds the match for FOUND, a slot to fill for FREESPACE and null for NOSPACE. As
// FOUND is 0, compare results by name; do not test them as true or false.
inline constexpr uint8_t FREESPACE = 1;
inline constexpr uint8_t NOSPACE = 2;

inline constexpr clock_time_t QIP_DS6_PERIOD = 10;  // ticks: 0.1 s

// isused and ipaddr must stay the first two members, in this order; the same goes for the other
// list records below.
struct qip_ds6_prefix {
  uint8_t isused;
  qip_ipaddr_t ipaddr;
  // Number of leading bits of ipaddr that count; the remaining bits are ignored when an address is
  // tested against the prefix.
  uint8_t length;
  uint8_t advertise;
  uint32_t vlifetime;
  uint32_t plifetime;
  uint8_t l_a_reserved;
};
using qip_ds6_prefix_t = qip_ds6_prefix;

struct qip_ds6_addr {
  uint8_t isused;
  qip_ipaddr_t ipaddr;
  uint8_t state;
  uint8_t type;
  // When nonzero, vlifetime is not set and the periodic check passes the address over.
  uint8_t isinfinite;
  struct stimer vlifetime;
};
using qip_ds6_addr_t = qip_ds6_addr;

struct qip_ds6_aaddr {
  uint8_t isused;
  qip_ipaddr_t ipaddr;
};
using qip_ds6_aaddr_t = qip_ds6_aaddr;

struct qip_ds6_maddr {
  uint8_t isused;
  qip_ipaddr_t ipaddr;
};
using qip_ds6_maddr_t = qip_ds6_maddr;

// The head every list record starts with.
struct qip_ds6_element {
  // The search reads a record of another type through this layout, so a change here must be made
  // in those types too.
  uint8_t isused;
  qip_ipaddr_t ipaddr;
};
using qip_ds6_element_t = qip_ds6_element;

struct qip_ds6_netif {
  uint32_t link_mtu;
  uint8_t cur_hop_limit;
  uint32_t base_reachable_time;
  // Drawn at random around base_reachable_time, in milliseconds like it.
  uint32_t reachable_time;
  uint32_t retrans_timer;
  uint8_t maxdadns;
  qip_ds6_addr_t addr_list[QIP_DS6_ADDR_NB];
  qip_ds6_aaddr_t aaddr_list[QIP_DS6_AADDR_NB];
  qip_ds6_maddr_t maddr_list[QIP_DS6_MADDR_NB];
};
using qip_ds6_netif_t = qip_ds6_netif;

extern qip_ds6_netif_t qip_ds6_if;
extern qip_ds6_prefix_t qip_ds6_prefix_list[QIP_DS6_PREFIX_NB];
extern struct etimer qip_ds6_timer_periodic;

void qip_ds6_init();
void qip_ds6_periodic();

// size counts records and elementsize is the full size of one in bytes, since the records are
// longer than the common head.
uint8_t qip_ds6_list_loop(qip_ds6_element_t *list, uint8_t size, uint16_t elementsize,
                          const qip_ipaddr_t *ipaddr, uint8_t ipaddrlen,
                          qip_ds6_element_t **out_element);

qip_ds6_prefix_t *qip_ds6_prefix_add(const qip_ipaddr_t *ipaddr, uint8_t ipaddrlen,
                                     uint8_t advertise, uint8_t flags, unsigned long vtime,
                                     unsigned long ptime);
int qip_ds6_is_addr_onlink(const qip_ipaddr_t *ipaddr);

qip_ds6_addr_t *qip_ds6_addr_add(const qip_ipaddr_t *ipaddr, unsigned long vlifetime, uint8_t type);
void qip_ds6_addr_rm(qip_ds6_addr_t *addr);
qip_ds6_addr_t *qip_ds6_addr_lookup(const qip_ipaddr_t *ipaddr);
// state is signed so that -1 can stand for any state.
qip_ds6_addr_t *qip_ds6_get_link_local(int8_t state);

qip_ds6_maddr_t *qip_ds6_maddr_add(const qip_ipaddr_t *ipaddr);
void qip_ds6_maddr_rm(qip_ds6_maddr_t *maddr);
qip_ds6_maddr_t *qip_ds6_maddr_lookup(const qip_ipaddr_t *ipaddr);

// Writes bytes 8 to 15 of ipaddr from an 8-byte link-layer address, with the
// universal/local bit inverted.
void qip_ds6_set_addr_iid(qip_ipaddr_t *ipaddr, const qip_lladdr_t *lladdr);
inline void qip_ds6_set_addr_iid(qip_ipaddr_t *ipaddr, const linkaddr_t *lladdr) {
  static_assert(sizeof(linkaddr_t) == sizeof(qip_lladdr_t));
  qip_ds6_set_addr_iid(ipaddr, reinterpret_cast<const qip_lladdr_t *>(lladdr));
}
void qip_ds6_select_src(qip_ipaddr_t *src, const qip_ipaddr_t *dst);
// Reads base_reachable_time from qip_ds6_if, which must be set beforehand, and returns 0 if that
// is 0.
uint32_t qip_ds6_compute_reachable_time();

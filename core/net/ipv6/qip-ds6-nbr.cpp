// The IPv6 neighbour cache on the shared neighbour table, and the hand-over
// of transmission outcomes to link statistics and the routing protocol.
#include "core/net/ipv6/qip-ds6-nbr.h"

#include "core/net/ipv6/qip-rpl.h"
#include "core/net/link-stats.h"
#include "core/net/packetbuf.h"

// Maps IPv6 addresses to radio neighbours on top of the shared neighbour table. The table is keyed
// by link-layer address, so lookups by that address go straight to it, while lookups by IPv6
// address walk the entries. Removal by a caller and eviction by the table both go through
// qip_ds6_nbr_rm, so the routing protocol hears of either. qip_ds6_neighbors_init has to register
// the table before entries are added.
NBR_TABLE_GLOBAL(qip_ds6_nbr_t, ds6_neighbors);

namespace {

// Eviction by the neighbour table.
void nbr_evicted(nbr_table_item_t *item) { qip_ds6_nbr_rm(static_cast<qip_ds6_nbr_t *>(item)); }

}  // namespace

void qip_ds6_neighbors_init() {
  link_stats_init();
  nbr_table_register(ds6_neighbors, &nbr_evicted);
}

qip_ds6_nbr_t *qip_ds6_nbr_add(const qip_ipaddr_t *ipaddr, const qip_lladdr_t *lladdr,
                               uint8_t /*isrouter*/, uint8_t state, nbr_table_reason_t reason,
                               void *data) {
  auto *nbr = static_cast<qip_ds6_nbr_t *>(
      nbr_table_add_lladdr(ds6_neighbors, qip_lladdr_as_linkaddr(lladdr), reason, data));
  if(nbr == nullptr) {
    return nullptr;
  }
  qip_ipaddr_copy(&nbr->ipaddr, ipaddr);
  nbr->state = state;
  // Comes last, so that the routing protocol sees an entry whose address and state are already
  // filled in.
  rpl_ipv6_neighbor_callback(nbr);
  return nbr;
}

int qip_ds6_nbr_rm(qip_ds6_nbr_t *nbr) {
  if(nbr == nullptr) {
    return 0;
  }
  // Must precede the removal: the callback is handed the entry while it is still in the table.
  rpl_ipv6_neighbor_callback(nbr);
  return nbr_table_remove(ds6_neighbors, nbr);
}

qip_ds6_nbr_t *qip_ds6_nbr_lookup(const qip_ipaddr_t *ipaddr) {
  if(ipaddr == nullptr) {
    return nullptr;
  }
  for(auto *nbr = static_cast<qip_ds6_nbr_t *>(nbr_table_head(ds6_neighbors)); nbr != nullptr;
      nbr = static_cast<qip_ds6_nbr_t *>(nbr_table_next(ds6_neighbors, nbr))) {
    if(qip_ipaddr_cmp(&nbr->ipaddr, ipaddr)) {
      return nbr;
    }
  }
  return nullptr;
}

qip_ds6_nbr_t *qip_ds6_nbr_ll_lookup(const qip_lladdr_t *lladdr) {
  return static_cast<qip_ds6_nbr_t *>(
      nbr_table_get_from_lladdr(ds6_neighbors, qip_lladdr_as_linkaddr(lladdr)));
}

const qip_lladdr_t *qip_ds6_nbr_get_ll(const qip_ds6_nbr_t *nbr) {
  const linkaddr_t *ll = nbr_table_get_lladdr(ds6_neighbors, nbr);
  return ll != nullptr ? qip_linkaddr_as_lladdr(ll) : nullptr;
}

qip_ipaddr_t *qip_ds6_nbr_ipaddr_from_lladdr(const qip_lladdr_t *lladdr) {
  qip_ds6_nbr_t *nbr = qip_ds6_nbr_ll_lookup(lladdr);
  return nbr != nullptr ? &nbr->ipaddr : nullptr;
}

const qip_lladdr_t *qip_ds6_nbr_lladdr_from_ipaddr(const qip_ipaddr_t *ipaddr) {
  const qip_ds6_nbr_t *nbr = qip_ds6_nbr_lookup(ipaddr);
  return nbr != nullptr ? qip_ds6_nbr_get_ll(nbr) : nullptr;
}

int qip_ds6_nbr_num() {
  int num = 0;
  for(void *nbr = nbr_table_head(ds6_neighbors); nbr != nullptr;
      nbr = nbr_table_next(ds6_neighbors, nbr)) {
    num++;
  }
  return num;
}

// A frame sent to linkaddr_null has no single neighbour to account to, so it is skipped. Otherwise
// the link statistics take in the outcome before the routing protocol is told of it.
void qip_ds6_link_neighbor_callback(int status, int numtx) {
  const linkaddr_t *dest = packetbuf_addr(PACKETBUF_ADDR_RECEIVER);
  if(linkaddr_cmp(dest, &linkaddr_null)) {
    return;
  }
  link_stats_packet_sent(dest, status, numtx);
  rpl_link_neighbor_callback(dest, status, numtx);
}

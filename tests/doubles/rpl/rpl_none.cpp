// No routing protocol: the routing hooks of the IPv6 and link layers answer as
// on a node that runs none. Test images on a real board link it in place of
// the rpl layer, where the recording double (host code) cannot go.
#include "core/net/ipv6/qip-rpl.h"
#include "core/net/ipv6/qip.h"
#include "core/net/nbr-table.h"

void rpl_init() {}
int rpl_verify_hbh_header(int) { return 1; }
int rpl_update_header() { return 1; }
// Nothing here adds routing headers; a packet keeps what it came with.
void rpl_remove_header() {}
void rpl_ipv6_neighbor_callback(struct qip_ds6_nbr*) {}
void rpl_link_neighbor_callback(const linkaddr_t*, int, int) {}
int rpl_repair_root(uint8_t) { return 0; }
uint8_t rpl_dag_instance_id(const rpl_dag_t*) { return 0; }
const linkaddr_t* rpl_nbr_policy_find_removable(nbr_table_reason_t, void*) { return nullptr; }

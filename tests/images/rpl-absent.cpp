// Weak stand-ins for the routing layer's hooks, so that test images link
// while no routing layer is built; the real definitions win when it is.
#include "core/net/ipv6/qip-rpl.h"
#include "core/net/nbr-table.h"

__attribute__((weak)) void rpl_init() {}
__attribute__((weak)) int rpl_verify_hbh_header(int) { return 1; }
__attribute__((weak)) int rpl_update_header() { return 1; }
__attribute__((weak)) void rpl_remove_header() {}
__attribute__((weak)) void rpl_ipv6_neighbor_callback(struct qip_ds6_nbr*) {}
__attribute__((weak)) void rpl_link_neighbor_callback(const linkaddr_t*, int, int) {}
__attribute__((weak)) int rpl_repair_root(uint8_t) { return 0; }
__attribute__((weak)) uint8_t rpl_dag_instance_id(const rpl_dag_t*) { return 0; }
__attribute__((weak)) const linkaddr_t* rpl_nbr_policy_find_removable(nbr_table_reason_t, void*) {
    return nullptr;
}

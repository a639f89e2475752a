// The persistence hooks of restore builds, doing nothing yet: the state clock
// stays 0, nothing is recorded and nothing is restored. Other builds call
// none of them and hold none of them.
#include "core/net/rpl/rpl-restore.h"

#ifdef RPL_RESTORE
uint8_t stateFound;

void clock_tick(uint8_t, const char *) {}

uint16_t rpl_state_clock() { return 0; }

void rpl_restore() {}

rpl_store_slot rpl_store_dio_sender(const qip_ipaddr_t *) { return {0, 0}; }

void rpl_store_dio_received(const qip_ipaddr_t *, const rpl_dio_t *, const qip_ds6_nbr_t *,
                            rpl_store_slot) {}

void rpl_store_dio_sent(const rpl_instance_t *) {}
#endif

#ifdef RPL_RESTORE_UID
void uid_input() {
  qip_len = 0;
  qip_ext_len = 0;
}

void uid_request_input() {
  qip_len = 0;
  qip_ext_len = 0;
}
#endif

// The state clock, and the boot check that prepares the store for this run
// and, on a source node booted with the restore marker, rebuilds RPL state
// from the records: the recorded neighbours, then one DIO per neighbour from
// the stored configuration and that neighbour's last record.
#include <cstring>

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/link-stats.h"
#include "core/net/rpl/rpl-private.h"
#include "core/net/rpl/rpl-restore.h"
#include "core/net/rpl/rpl-store.h"
#include "platform/openlab/xmem.h"

uint8_t stateFound;

namespace {

uint16_t stateClock;
stored_state stored;

// The recorded neighbour of slot i in the neighbour cache, added with its
// recorded link-layer address if it is not there.
bool recreate_neighbor(unsigned slot) {
  const qip_ipaddr_t *addr = neighborAddress(slot);
  if(qip_ds6_nbr_lookup(addr) != nullptr) {
    return true;
  }
  const qip_ipaddr_t copy = *addr;
  return qip_ds6_nbr_add(&copy, &stored.lladdr[slot], 0, NBR_REACHABLE,
                         NBR_TABLE_REASON_UNDEFINED, nullptr) != nullptr;
}

void invoke_restore() {
  for(unsigned i = 0; i < stored.slots; i++) {
    if(!recreate_neighbor(i)) {
      return;  // no room for the recorded neighbours: no restore
    }
  }
  if constexpr (rpl_restore_uid_enabled) {
    uid_request_output();
  } else {
    restore_all_dios();
  }
}

}  // namespace

void clock_tick(uint8_t tick, const char *) { stateClock = static_cast<uint16_t>(stateClock + tick); }

uint16_t rpl_state_clock() { return stateClock; }

const stored_state &restoreStoredState() { return stored; }

void rpl_restore() {
  stateClock = 0;
  stored = stored_state{};
  if constexpr (rpl_restore_uid_enabled) {
    uid_reset();
  }
  xmem_init();
  uint8_t marker = 0;
  xmem_pread(&marker, 1, STORE_MARKER);
  // Sector 0 holds the marker alone: erased unless it already reads blank.
  if(marker != 0) {
    xmem_erase(static_cast<int>(STORE_SECTOR_SIZE), 0);
  }
  if(marker == STORE_MARKER_RESTORE) {
    stateFound = 1;
    // A store that cannot be taken over as it stands is started afresh.
    if(!store_load(&stored)) {
      store_fresh_start();
    } else if(rpl_is_source_node()) {
      invoke_restore();
    }
  } else {
    store_fresh_start();
  }
  const uint8_t checked = STORE_MARKER_CHECKED;
  xmem_pwrite(&checked, 1, STORE_MARKER);
}

void restore_all_dios() {
  rpl_dio_t base;
  if(!readBaseConfigRecord(stored.baseConfig, &base)) {
    return;
  }
  bool any = false;
  uint8_t instance_id = 0;
  for(unsigned i = 0; i < stored.slots; i++) {
    // A neighbour without an update record has no DIO content to give.
    if(stored.updateCount[i] == 0 || !recreate_neighbor(i)) {
      continue;
    }
    // The neighbour was heard before the reboot: it gets the link estimate of
    // a neighbour just heard, so that the objective function can choose among
    // the rebuilt parents at once (without one, none would be usable and the
    // node would wait for fresh DIOs); transmissions then measure the link.
    link_stats_input_callback(&stored.lladdr[i]);
    rpl_dio_t dio = base;
    readUpdateRecord(stored.neighborUpdates[i], &dio);
    const qip_ipaddr_t from = *neighborAddress(i);
    rpl_process_dio(&from, &dio);
    instance_id = dio.instance_id;
    any = true;
  }
  if(!any) {
    return;
  }
  // The exponent of the last DIO sent before the reboot, plus one; it takes
  // effect from the next trickle interval on.
  if(rpl_instance_t *instance = rpl_get_instance(instance_id)) {
    instance->dio_intcurrent = stored.interval;
  }
}

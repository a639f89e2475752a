// Where RPL meets the persistence of its state (restore builds): the state
// clock that every state change advances and DIOs carry, the boot check, the
// recording of DIOs heard and sent, and the UID exchange. Baseline builds call
// none of it: every call sits behind the build option.
#pragma once

#include <cstdint>

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip.h"
#include "core/net/rpl/rpl.h"
#include "core/sys/build-options.h"

// Events that advance the state clock, with their weights.
struct rpl_clock_event {
  uint8_t weight;
  const char *name;
};
inline constexpr rpl_clock_event CLOCK_INCOMING_DIO{1, "CLOCK_INCOMING_DIO"};
inline constexpr rpl_clock_event CLOCK_DAO_RECEIVED{1, nullptr};
inline constexpr rpl_clock_event CLOCK_DIS_RECEIVED{8, nullptr};
inline constexpr rpl_clock_event CLOCK_NEW_PARENT{8, "CLOCK_NEW_PARENT"};
inline constexpr rpl_clock_event CLOCK_PREFERRED_PARENT_CHANGED{8, "CLOCK_PREFERRED_PARENT_CHANGED"};
inline constexpr rpl_clock_event CLOCK_DEFAULT_ROUTE_CHANGED{8, "CLOCK_DEFAULT_ROUTE_CHANGED"};
inline constexpr rpl_clock_event CLOCK_REMOVED_PARENT{8, "CLOCK_REMOVED_PARENT"};
inline constexpr rpl_clock_event CLOCK_LOCAL_REPAIR{8, "CLOCK_LOCAL_REPAIR"};
inline constexpr rpl_clock_event CLOCK_PREFIX_CHANGED{16, "CLOCK_PREFIX_CHANGED"};
inline constexpr rpl_clock_event CLOCK_NEW_DAG{16, "CLOCK_NEW_DAG"};
inline constexpr rpl_clock_event CLOCK_LEAVE_DAG{16, "CLOCK_LEAVE_DAG"};
inline constexpr rpl_clock_event CLOCK_GLOBAL_REPAIR{16, "CLOCK_GLOBAL_REPAIR"};
inline constexpr rpl_clock_event CLOCK_JOINED_INSTANCE{16, "CLOCK_JOINED_INSTANCE"};
inline constexpr rpl_clock_event CLOCK_DAG_ADDED{16, "CLOCK_DAG_ADDED"};
inline constexpr rpl_clock_event CLOCK_CHANGED_ROOT{16, "CLOCK_CHANGED_ROOT"};

// Adds `tick` to the state clock.
void clock_tick(uint8_t tick, const char *text);
// The state clock's value, as DIOs carry it.
uint16_t rpl_state_clock();

inline void rpl_clock_tick(rpl_clock_event event) {
  if constexpr (rpl_restore_enabled) {
    clock_tick(event.weight, event.name);
  }
}

// Set by the boot check when stored state was asked for (first DIS sooner).
extern uint8_t stateFound;
// The boot check (and on a source node the rebuild), run by rpl_init.
void rpl_restore();
// Supplied by the application: true on a source node, false on the sink,
// which roots a DAG of its own and never rebuilds stored state.
bool rpl_is_source_node();

// A DIO sender's slot in the store: taken before the DIO is processed, so
// that a DIO RPL ignores still gives its sender a slot.
struct rpl_store_slot {
  uint8_t index;
  uint8_t is_new;
};
rpl_store_slot rpl_store_dio_sender(const qip_ipaddr_t *from);
// Records a received DIO after it was processed; nbr is the sender's
// neighbour-cache entry, or null if the cache refused it.
void rpl_store_dio_received(const qip_ipaddr_t *from, const rpl_dio_t *dio,
                            const qip_ds6_nbr_t *nbr, rpl_store_slot slot);
// Records the trickle interval of a DIO about to be sent.
void rpl_store_dio_sent(const rpl_instance_t *instance);

// ICMPv6 handlers of the UID exchange (RPL_RESTORE_UID builds).
void uid_input();
void uid_request_input();
// Sends this node's UID to `to`.
void uid_output(const qip_ipaddr_t *to);

// The UID exchange: every node answers a UID request with a summary of its
// RPL state (DAG ID, instance, version, state clock); a restoring source node
// asks at boot and rebuilds only when two answers confirm what it recorded
// about the answering neighbours before the reboot.
#include <cstdio>
#include <cstring>
#include <span>

#include "core/net/ipv6/qip-icmp6.h"
#include "core/net/rpl/rpl-codec.h"
#include "core/net/rpl/rpl-private.h"
#include "core/net/rpl/rpl-restore.h"
#include "core/net/rpl/rpl-store.h"

namespace {

constexpr unsigned UID_LEN = 20;
constexpr unsigned UID_REQUEST_LEN = 2;
constexpr unsigned UID_DAG_ID = 0;
constexpr unsigned UID_INSTANCE = 16;
constexpr unsigned UID_VERSION = 17;
constexpr unsigned UID_CLOCK = 18;
// Confirming answers needed, and how far a neighbour's clock may have moved.
constexpr uint8_t UIDS_NEEDED = 2;
constexpr int CLOCK_TOLERANCE = 15;

uint8_t restored;
uint8_t cancelRestore;
uint8_t uids_positive;
// A UID request went out at boot: answers are awaited.
uint8_t uidsAsked;

using rpl_icmp6::clear_packet;
using rpl_icmp6::output_payload;
using rpl_icmp6::received_payload;

// Whether an answer from a recorded neighbour confirms what was stored
// about it before the reboot.
bool confirms(const stored_state &s, unsigned slot, std::span<const uint8_t> uid) {
  const uint8_t *record = s.neighborUpdates[slot];
  const bool dag_id_ok = std::memcmp(uid.data() + UID_DAG_ID, s.baseConfig + 16, 16) == 0;
  const int oldClock = s.lastClock[slot];
  const int newClock = get16(uid.data(), UID_CLOCK);
  return dag_id_ok && record[0] == uid[UID_INSTANCE] && record[1] == uid[UID_VERSION] &&
         newClock - oldClock <= CLOCK_TOLERANCE;
}

}  // namespace

void uid_reset() {
  restored = 0;
  cancelRestore = 0;
  uids_positive = 0;
  uidsAsked = 0;
}

void uid_request_output() {
  uidsAsked = 1;
  qip_ipaddr_t to;
  qip_ip6addr(&to, 0xff02, 0, 0, 0, 0, 0, 0, 0x001a);
  uint8_t *body = output_payload().data();
  std::memset(body, 0, UID_REQUEST_LEN);
  qip_icmp6_send(&to, ICMP6_RPL, RPL_CODE_UID_REQUEST, UID_REQUEST_LEN);
}

void uid_output(const qip_ipaddr_t *to_arg) {
  const rpl_instance_t *instance = default_instance;
  if(instance == nullptr || instance->current_dag == nullptr) {
    return;
  }
  printf("UID\n");
  const qip_ipaddr_t to = *to_arg;
  const rpl_dag_t *dag = instance->current_dag;
  uint8_t *body = output_payload().data();
  writeSwappedAddress(&dag->dag_id, body + UID_DAG_ID);
  body[UID_INSTANCE] = instance->instance_id;
  body[UID_VERSION] = dag->version;
  set16(body, UID_CLOCK, rpl_state_clock());
  qip_icmp6_send(&to, ICMP6_RPL, RPL_CODE_UID, UID_LEN);
}

void uid_request_input() {
  const qip_ipaddr_t from = qip_ip_buf()->srcipaddr;
  uid_output(&from);
  clear_packet();
}

void uid_input() {
  const std::span<const uint8_t> uid = received_payload();  // checked for its length below
  if(!uidsAsked || restored || cancelRestore || uid.size() < UID_LEN) {
    clear_packet();
    return;
  }
  // Only a neighbour recorded before the reboot, with a record to compare,
  // can confirm or contradict; the lookup takes no slot for anyone else.
  const stored_state &s = restoreStoredState();
  const unsigned slot = findNeighborIndex(&qip_ip_buf()->srcipaddr);
  if(slot >= s.slots || s.updateCount[slot] == 0) {
    clear_packet();
    return;
  }
  const bool ok = confirms(s, slot, uid);
  clear_packet();
  if(!ok) {
    cancelRestore = 1;
    return;
  }
  if(++uids_positive >= UIDS_NEEDED) {
    restore_all_dios();
    restored = 1;
  }
}

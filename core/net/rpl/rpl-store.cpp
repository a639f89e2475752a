// The state store: records of the DIOs a node hears and sends, appended to
// their areas in the external flash, and the checks that let a boot take a
// store over only when every position it appends at is still blank.
#include "core/net/rpl/rpl-store.h"

#include <cstring>

#include "core/net/packetbuf.h"
#include "core/net/rpl/rpl-codec.h"
#include "platform/openlab/xmem.h"

namespace {

// RAM bookkeeping, cleared at every boot.
uint8_t baseConfigSaved;
qip_ipaddr_t parents[STORE_SLOTS];  // all zero: a free slot
uint16_t neighborCountOffset;
uint16_t dioIntOffset;
uint16_t neighborUpdateOffsets[STORE_SLOTS];
uint16_t neighborUpdateHashes[STORE_SLOTS];
uint16_t neighborClockOffsets[STORE_SLOTS];
// A slot's areas are blank from its positions on: it was restored, or made
// blank when first taken.
bool slotReady[STORE_SLOTS];
// The link-layer sender of the DIO that took a new slot, for its address
// record when the neighbour cache refuses the sender.
linkaddr_t newSenderLladdr;

// One page of the flash at a time for the scans.
constexpr unsigned SCAN_CHUNK = 256;
uint8_t scratch[SCAN_CHUNK];

bool is_zero(const uint8_t *p, unsigned len) {
  for(unsigned i = 0; i < len; i++) {
    if(p[i] != 0) {
      return false;
    }
  }
  return true;
}

bool read(uint32_t offset, void *buf, unsigned len) {
  return xmem_pread(buf, static_cast<int>(len), offset) == static_cast<int>(len);
}

void write(uint32_t offset, const void *buf, unsigned len) {
  xmem_pwrite(buf, static_cast<int>(len), offset);
}

bool blank(uint32_t from, uint32_t to) {
  for(uint32_t at = from; at < to; at += SCAN_CHUNK) {
    const unsigned len = to - at < SCAN_CHUNK ? to - at : SCAN_CHUNK;
    if(!read(at, scratch, len) || !is_zero(scratch, len)) {
      return false;
    }
  }
  return true;
}

// Erases a sector unless [from, to) within it already reads blank: an erase
// keeps the node busy for most of a second, a check costs a few milliseconds.
void make_blank(uint32_t from, uint32_t to) {
  if(!blank(from, to)) {
    const uint32_t sector = from - from % STORE_SECTOR_SIZE;
    xmem_erase(static_cast<int>(STORE_SECTOR_SIZE), sector);
  }
}

// Slots 1 to 7 keep whatever an earlier run left in their sectors until they
// are first taken; slot 0's areas share sector 1, prepared at boot.
void prepare_slot(unsigned slot) {
  if(!slotReady[slot] && slot > 0) {
    const uint32_t base = STORE_SLOT_STRIDE * slot;
    make_blank(base + STORE_UPDATE_MARKS, base + STORE_SLOT_AREAS_END);
    slotReady[slot] = true;
  }
}

void clear_bookkeeping() {
  baseConfigSaved = 0;
  std::memset(parents, 0, sizeof parents);
  neighborCountOffset = 0;
  dioIntOffset = 0;
  std::memset(neighborUpdateOffsets, 0, sizeof neighborUpdateOffsets);
  std::memset(neighborUpdateHashes, 0, sizeof neighborUpdateHashes);
  std::memset(neighborClockOffsets, 0, sizeof neighborClockOffsets);
  std::memset(slotReady, 0, sizeof slotReady);
}

void writeBaseConfig(const rpl_dio_t *dio) {
  uint8_t record[BASE_CONFIG_LEN];
  writeBaseConfigRecord(dio, record);
  write(STORE_BASE_CONFIG, record, sizeof record);
  baseConfigSaved = 1;
}

void writeNodeConfig(const qip_ipaddr_t *from, const qip_ds6_nbr_t *nbr, unsigned index) {
  const qip_lladdr_t *ll = nbr != nullptr ? qip_ds6_nbr_get_ll(nbr) : nullptr;
  uint8_t record[ADDRESS_RECORD_LEN];
  writeAddressRecord(from, ll != nullptr ? qip_lladdr_as_linkaddr(ll) : &newSenderLladdr, record);
  write(address_record_at(index), record, sizeof record);
  if(neighborCountOffset < COUNT_LOG_LEN) {
    const uint8_t count = static_cast<uint8_t>(getNeighborCount());
    write(STORE_COUNT_LOG + neighborCountOffset, &count, 1);
    neighborCountOffset++;
  }
}

void writeNodeUpdate(const rpl_dio_t *dio, unsigned index) {
  uint8_t record[UPDATE_RECORD_LEN];
  writeUpdateRecord(dio, record);
  const uint16_t hash = updateRecordHash(record);
  if(hash == neighborUpdateHashes[index]) {
    return;
  }
  neighborUpdateHashes[index] = hash;
  // A full area keeps its last record.
  const uint16_t n = neighborUpdateOffsets[index];
  if(n < UPDATE_RECORDS_MAX) {
    write(update_record_at(index, n), record, sizeof record);
    const uint8_t mark = 1;
    write(update_mark_at(index, n), &mark, 1);
    neighborUpdateOffsets[index]++;
  }
}

void writeNodeClock(uint16_t clock_value, unsigned index) {
  // An entry of 0 would read back as the end of the log, and a full log keeps
  // its last entry.
  if(clock_value == 0 || neighborClockOffsets[index] + CLOCK_ENTRY_LEN > CLOCK_LOG_LEN) {
    return;
  }
  uint8_t entry[CLOCK_ENTRY_LEN];
  set16(entry, 0, clock_value);
  write(clock_entry_at(index, neighborClockOffsets[index]), entry, sizeof entry);
  neighborClockOffsets[index] = static_cast<uint16_t>(neighborClockOffsets[index] + CLOCK_ENTRY_LEN);
}

// The scans of a store that is to be restored. Each gives the next position
// of its area and refuses an area whose next position is not blank.

// The count log must read 1, 2, ..., n and nothing after.
bool scan_count_log(unsigned *n) {
  unsigned count = 0;
  bool ended = false;
  for(unsigned at = 0; at < COUNT_LOG_LEN; at += SCAN_CHUNK) {
    if(!read(STORE_COUNT_LOG + at, scratch, SCAN_CHUNK)) {
      return false;
    }
    for(unsigned k = 0; k < SCAN_CHUNK; k++) {
      if(!ended && scratch[k] == count + 1 && count < STORE_SLOTS) {
        count++;
      } else if(scratch[k] == 0) {
        ended = true;
      } else {
        return false;
      }
    }
  }
  *n = count;
  return count > 0;
}

// Update marks: a run of 1 bytes, then blank; the record after the last one
// blank too (a record is written before its mark).
bool scan_update_marks(unsigned slot, uint16_t *count) {
  unsigned n = 0;
  for(unsigned at = 0; at < UPDATE_RECORDS_MAX; at += SCAN_CHUNK) {
    if(!read(update_mark_at(slot, at), scratch, SCAN_CHUNK)) {
      return false;
    }
    unsigned k = 0;
    while(k < SCAN_CHUNK && scratch[k] == 1) {
      k++;
    }
    n += k;
    if(k < SCAN_CHUNK) {
      if(scratch[k] != 0) {
        return false;
      }
      break;
    }
  }
  if(n < UPDATE_RECORDS_MAX) {
    uint8_t next[UPDATE_RECORD_LEN];
    if(!read(update_record_at(slot, n), next, sizeof next) || !is_zero(next, sizeof next)) {
      return false;
    }
  }
  *count = static_cast<uint16_t>(n);
  return true;
}

// The clock log: entries up to the first of two zero bytes.
bool scan_clock_log(unsigned slot, uint16_t *end, uint16_t *last) {
  uint16_t value = 0;
  for(unsigned at = 0; at < CLOCK_LOG_LEN; at += SCAN_CHUNK) {
    if(!read(clock_entry_at(slot, at), scratch, SCAN_CHUNK)) {
      return false;
    }
    for(unsigned k = 0; k < SCAN_CHUNK; k += CLOCK_ENTRY_LEN) {
      const uint16_t entry = get16(scratch, static_cast<int>(k));
      if(entry == 0) {
        *end = static_cast<uint16_t>(at + k);
        *last = value;
        return true;
      }
      value = entry;
    }
  }
  *end = CLOCK_LOG_LEN;
  *last = value;
  return true;
}

// The interval log: the exponent to restore (one above that of the last DIO
// sent) and where the log ends.
constexpr uint8_t EMPTY_INTERVAL_LOG_EXPONENT = 12;
void scan_interval_log(uint16_t *end, uint8_t *interval) {
  uint8_t log[INTERVAL_LOG_LEN];
  if(!read(STORE_INTERVAL_LOG, log, sizeof log)) {
    *end = INTERVAL_LOG_LEN;
    *interval = EMPTY_INTERVAL_LOG_EXPONENT;
    return;
  }
  unsigned k = 0;
  while(k < INTERVAL_LOG_LEN && log[k] != 0) {
    k++;
  }
  *end = static_cast<uint16_t>(k);
  *interval = k == 0 ? EMPTY_INTERVAL_LOG_EXPONENT : log[k - 1];
}

}  // namespace

void writeSwappedAddress(const qip_ipaddr_t *addr, uint8_t *out) {
  for(unsigned k = 0; k < 8; k++) {
    out[2 * k] = addr->u8[2 * k + 1];
    out[2 * k + 1] = addr->u8[2 * k];
  }
}

void readSwappedAddress(const uint8_t *in, qip_ipaddr_t *addr) {
  for(unsigned k = 0; k < 8; k++) {
    addr->u8[2 * k + 1] = in[2 * k];
    addr->u8[2 * k] = in[2 * k + 1];
  }
}

void writeBaseConfigRecord(const rpl_dio_t *dio, std::span<uint8_t, BASE_CONFIG_LEN> out) {
  uint8_t *b = out.data();
  b[0] = 1;
  b[1] = dio->mop;
  b[2] = dio->dag_intdoubl;
  b[3] = dio->dag_intmin;
  b[4] = dio->dag_redund;
  b[5] = dio->default_lifetime;
  b[6] = dio->prefix_info.length;
  b[7] = dio->prefix_info.flags;
  set16(b, 8, dio->dag_max_rankinc);
  set16(b, 10, dio->dag_min_hoprankinc);
  set16(b, 12, dio->ocp);
  set16(b, 14, dio->lifetime_unit);
  writeSwappedAddress(&dio->dag_id, b + 16);
  // The prefix in the same form, cut short: its byte 14 has no place.
  uint8_t prefix[16];
  writeSwappedAddress(&dio->prefix_info.prefix, prefix);
  std::memcpy(b + 32, prefix, 15);
}

bool readBaseConfigRecord(std::span<const uint8_t, BASE_CONFIG_LEN> in, rpl_dio_t *dio) {
  const uint8_t *b = in.data();
  *dio = rpl_dio_t{};
  if(b[0] != 1 || b[6] > 128) {
    return false;
  }
  dio->mop = b[1];
  dio->dag_intdoubl = b[2];
  dio->dag_intmin = b[3];
  dio->dag_redund = b[4];
  dio->default_lifetime = b[5];
  dio->prefix_info.length = b[6];
  dio->prefix_info.flags = b[7];
  dio->dag_max_rankinc = get16(b, 8);
  dio->dag_min_hoprankinc = get16(b, 10);
  dio->ocp = get16(b, 12);
  dio->lifetime_unit = get16(b, 14);
  readSwappedAddress(b + 16, &dio->dag_id);
  uint8_t prefix[16] = {};
  std::memcpy(prefix, b + 32, 15);
  readSwappedAddress(prefix, &dio->prefix_info.prefix);
  return true;
}

void writeAddressRecord(const qip_ipaddr_t *ip, const linkaddr_t *ll,
                        std::span<uint8_t, ADDRESS_RECORD_LEN> out) {
  uint8_t *b = out.data();
  writeSwappedAddress(ip, b);
  for(unsigned j = 0; j < LINKADDR_SIZE; j++) {
    set16(b, static_cast<int>(16 + 2 * j), ll->u8[j]);
  }
}

bool readAddressRecord(std::span<const uint8_t, ADDRESS_RECORD_LEN> in, qip_ipaddr_t *ip,
                       linkaddr_t *ll) {
  const uint8_t *b = in.data();
  readSwappedAddress(b, ip);
  for(unsigned j = 0; j < LINKADDR_SIZE; j++) {
    const uint16_t word = get16(b, static_cast<int>(16 + 2 * j));
    if(word > 0xFF) {
      return false;
    }
    ll->u8[j] = static_cast<uint8_t>(word);
  }
  return true;
}

void writeUpdateRecord(const rpl_dio_t *dio, std::span<uint8_t, UPDATE_RECORD_LEN> out) {
  uint8_t *b = out.data();
  b[0] = dio->instance_id;
  b[1] = dio->version;
  b[2] = dio->dtsn;
  b[3] = dio->grounded;
  b[4] = dio->preference;
  set16(b, 5, dio->rank);
}

void readUpdateRecord(std::span<const uint8_t, UPDATE_RECORD_LEN> in, rpl_dio_t *dio) {
  const uint8_t *b = in.data();
  dio->instance_id = b[0];
  dio->version = b[1];
  dio->dtsn = b[2];
  dio->grounded = b[3];
  dio->preference = b[4];
  dio->rank = get16(b, 5);
}

uint16_t updateRecordHash(std::span<const uint8_t, UPDATE_RECORD_LEN> r) {
  return static_cast<uint16_t>(r[0] + r[1] + r[3] + r[4] + r[5] + r[6]);
}

rpl_store_slot getNeighborIndex(const qip_ipaddr_t *in) {
  for(unsigned i = 0; i < STORE_SLOTS; i++) {
    if(qip_ipaddr_cmp(&parents[i], in)) {
      return {static_cast<uint8_t>(i), 0};
    }
    if(is_zero(parents[i].u8, sizeof parents[i].u8)) {
      parents[i] = *in;
      return {static_cast<uint8_t>(i), 1};
    }
  }
  return {STORE_SLOTS, 0};
}

unsigned findNeighborIndex(const qip_ipaddr_t *in) {
  for(unsigned i = 0; i < STORE_SLOTS; i++) {
    if(!is_zero(parents[i].u8, sizeof parents[i].u8) && qip_ipaddr_cmp(&parents[i], in)) {
      return i;
    }
  }
  return STORE_SLOTS;
}

unsigned getNeighborCount() {
  for(unsigned i = 0; i < STORE_SLOTS; i++) {
    if(is_zero(parents[i].u8, sizeof parents[i].u8)) {
      return i;
    }
  }
  return STORE_SLOTS;
}

const qip_ipaddr_t *neighborAddress(unsigned slot) {
  return slot < STORE_SLOTS ? &parents[slot] : nullptr;
}

rpl_store_slot rpl_store_dio_sender(const qip_ipaddr_t *from) {
  // The unspecified address would stand for a free slot.
  if(is_zero(from->u8, sizeof from->u8)) {
    return {STORE_SLOTS, 0};
  }
  const rpl_store_slot slot = getNeighborIndex(from);
  if(slot.is_new) {
    newSenderLladdr = *packetbuf_addr(PACKETBUF_ADDR_SENDER);
  }
  return slot;
}

void rpl_store_dio_received(const qip_ipaddr_t *from, const rpl_dio_t *dio,
                            const qip_ds6_nbr_t *nbr, rpl_store_slot slot) {
  // A sender without a slot (a ninth one) leaves no trace.
  if(slot.index >= STORE_SLOTS) {
    return;
  }
  prepare_slot(slot.index);
  if(!baseConfigSaved) {
    writeBaseConfig(dio);
  }
  if(slot.is_new) {
    writeNodeConfig(from, nbr, slot.index);
  }
  writeNodeUpdate(dio, slot.index);
  writeNodeClock(rpl_dio_clock(dio), slot.index);
}

void rpl_store_dio_sent(const rpl_instance_t *instance) {
  if(dioIntOffset >= INTERVAL_LOG_LEN) {
    return;  // full: the last entry stands
  }
  // Never 0, which ends the log.
  const uint8_t value =
      instance->dio_intcurrent < UINT8_MAX ? static_cast<uint8_t>(instance->dio_intcurrent + 1) : UINT8_MAX;
  write(STORE_INTERVAL_LOG + dioIntOffset, &value, 1);
  dioIntOffset++;
}

void store_fresh_start() {
  clear_bookkeeping();
  make_blank(STORE_BASE_CONFIG, STORE_SLOT_AREAS_END);
  slotReady[0] = true;
}

bool store_load(stored_state *state) {
  *state = stored_state{};
  uint8_t record[ADDRESS_RECORD_LEN];
  rpl_dio_t base;
  unsigned n = 0;
  if(!read(STORE_BASE_CONFIG, state->baseConfig, BASE_CONFIG_LEN) ||
     !readBaseConfigRecord(state->baseConfig, &base) || !scan_count_log(&n)) {
    return false;
  }
  qip_ipaddr_t addresses[STORE_SLOTS] = {};
  for(unsigned i = 0; i < STORE_SLOTS; i++) {
    if(!read(address_record_at(i), record, sizeof record)) {
      return false;
    }
    if(i >= n) {
      // Written later in this run: must be blank.
      if(!is_zero(record, sizeof record)) {
        return false;
      }
      continue;
    }
    if(!readAddressRecord(record, &addresses[i], &state->lladdr[i]) ||
       is_zero(addresses[i].u8, sizeof addresses[i].u8)) {
      return false;
    }
    for(unsigned j = 0; j < i; j++) {
      if(qip_ipaddr_cmp(&addresses[j], &addresses[i])) {
        return false;
      }
    }
  }
  uint16_t clockEnd[STORE_SLOTS] = {};
  for(unsigned i = 0; i < n; i++) {
    uint16_t count = 0;
    if(!scan_update_marks(i, &count) ||
       !scan_clock_log(i, &clockEnd[i], &state->lastClock[i])) {
      return false;
    }
    if(count > 0) {
      // A record is never all zeros: that is flash cut short.
      if(!read(update_record_at(i, count - 1u), state->neighborUpdates[i], UPDATE_RECORD_LEN) ||
         is_zero(state->neighborUpdates[i], UPDATE_RECORD_LEN)) {
        return false;
      }
    }
    state->updateCount[i] = count;
  }
  uint16_t intervalEnd = 0;
  scan_interval_log(&intervalEnd, &state->interval);
  state->slots = static_cast<uint8_t>(n);

  // Sound: recording continues after the stored records.
  clear_bookkeeping();
  baseConfigSaved = 1;
  for(unsigned i = 0; i < n; i++) {
    parents[i] = addresses[i];
    neighborUpdateOffsets[i] = state->updateCount[i];
    neighborClockOffsets[i] = clockEnd[i];
    slotReady[i] = true;
  }
  neighborCountOffset = static_cast<uint16_t>(n);
  dioIntOffset = intervalEnd;
  return true;
}

// The RPL state store in the external flash (restore builds): its layout, the
// records and their byte forms, the neighbour slots, and the RAM positions
// that recording appends at. Every area is append-only; values are as the
// store reads them (xmem keeps bytes inverted, so erased flash reads as 0).
#pragma once

#include <cstdint>
#include <span>

#include "core/net/ipv6/qip-ds6-nbr.h"
#include "core/net/ipv6/qip.h"
#include "core/net/linkaddr.h"
#include "core/net/rpl/rpl-restore.h"
#include "core/net/rpl/rpl.h"

// Layout: sector 0 holds the boot marker alone; sector 1 the shared areas
// and slot 0's; slot i (1 to 7) has sector i + 1, at the same offsets.
inline constexpr uint32_t STORE_SECTOR_SIZE = 0x10000;
inline constexpr uint32_t STORE_MARKER = 0x00000;
inline constexpr uint32_t STORE_BASE_CONFIG = 0x10000;
inline constexpr uint32_t STORE_ADDRESS_RECORDS = 0x1002F;
inline constexpr uint32_t STORE_COUNT_LOG = 0x1012F;
inline constexpr uint32_t STORE_INTERVAL_LOG = 0x1052F;
inline constexpr uint32_t STORE_UPDATE_MARKS = 0x1062F;
inline constexpr uint32_t STORE_CLOCK_LOG = 0x1162F;
inline constexpr uint32_t STORE_UPDATE_RECORDS = 0x1262F;
inline constexpr uint32_t STORE_SLOT_STRIDE = STORE_SECTOR_SIZE;

inline constexpr unsigned STORE_SLOTS = 8;
inline constexpr unsigned BASE_CONFIG_LEN = 47;
inline constexpr unsigned ADDRESS_RECORD_LEN = 32;
inline constexpr unsigned COUNT_LOG_LEN = 1024;
inline constexpr unsigned INTERVAL_LOG_LEN = 256;
inline constexpr unsigned UPDATE_RECORD_LEN = 7;
inline constexpr unsigned UPDATE_RECORDS_MAX = 4096;  // one mark byte each
inline constexpr unsigned CLOCK_LOG_LEN = 4096;        // bytes: 2048 entries
inline constexpr unsigned CLOCK_ENTRY_LEN = 2;
// Where slot i's areas end within its sector: all of them lie below this.
inline constexpr uint32_t STORE_SLOT_AREAS_END =
    STORE_UPDATE_RECORDS + UPDATE_RECORDS_MAX * UPDATE_RECORD_LEN;

static_assert(STORE_ADDRESS_RECORDS == STORE_BASE_CONFIG + BASE_CONFIG_LEN);
static_assert(STORE_COUNT_LOG == STORE_ADDRESS_RECORDS + STORE_SLOTS * ADDRESS_RECORD_LEN);
static_assert(STORE_INTERVAL_LOG == STORE_COUNT_LOG + COUNT_LOG_LEN);
static_assert(STORE_UPDATE_MARKS == STORE_INTERVAL_LOG + INTERVAL_LOG_LEN);
static_assert(STORE_CLOCK_LOG == STORE_UPDATE_MARKS + UPDATE_RECORDS_MAX);
static_assert(STORE_UPDATE_RECORDS == STORE_CLOCK_LOG + CLOCK_LOG_LEN);
static_assert(STORE_SLOT_AREAS_END <= 2 * STORE_SECTOR_SIZE, "a slot's areas stay in its sector");

// Boot marker values: a restore is asked for (written from outside only),
// and the boot check has run.
inline constexpr uint8_t STORE_MARKER_RESTORE = 0xAB;
inline constexpr uint8_t STORE_MARKER_CHECKED = 0xBA;

// Where slot i's areas lie.
inline constexpr uint32_t address_record_at(unsigned slot) {
  return STORE_ADDRESS_RECORDS + ADDRESS_RECORD_LEN * slot;
}
inline constexpr uint32_t update_mark_at(unsigned slot, unsigned n) {
  return STORE_UPDATE_MARKS + STORE_SLOT_STRIDE * slot + n;
}
inline constexpr uint32_t clock_entry_at(unsigned slot, unsigned byte_offset) {
  return STORE_CLOCK_LOG + STORE_SLOT_STRIDE * slot + byte_offset;
}
inline constexpr uint32_t update_record_at(unsigned slot, unsigned n) {
  return STORE_UPDATE_RECORDS + STORE_SLOT_STRIDE * slot + UPDATE_RECORD_LEN * n;
}

// The records' byte forms. Addresses are kept in swapped pairs: each 16-bit
// word as it lies in memory, written most significant byte first.
void writeBaseConfigRecord(const rpl_dio_t *dio, std::span<uint8_t, BASE_CONFIG_LEN> out);
// A cleared DIO with the stored configuration: everything but the fields of
// an update record. False when the record is absent or its prefix is longer
// than an address.
bool readBaseConfigRecord(std::span<const uint8_t, BASE_CONFIG_LEN> in, rpl_dio_t *dio);
void writeAddressRecord(const qip_ipaddr_t *ip, const linkaddr_t *ll,
                        std::span<uint8_t, ADDRESS_RECORD_LEN> out);
// False when the record is not of this form (a link-layer byte's high byte set).
bool readAddressRecord(std::span<const uint8_t, ADDRESS_RECORD_LEN> in, qip_ipaddr_t *ip,
                       linkaddr_t *ll);
void writeUpdateRecord(const rpl_dio_t *dio, std::span<uint8_t, UPDATE_RECORD_LEN> out);
void readUpdateRecord(std::span<const uint8_t, UPDATE_RECORD_LEN> in, rpl_dio_t *dio);
// The 16-bit sum of every byte but the DTSN.
uint16_t updateRecordHash(std::span<const uint8_t, UPDATE_RECORD_LEN> record);
// The DAG ID as a base configuration record and a UID carry it.
void writeSwappedAddress(const qip_ipaddr_t *addr, uint8_t *out);
void readSwappedAddress(const uint8_t *in, qip_ipaddr_t *addr);

// Neighbour slots, filled in order and never freed while the node runs.
// getNeighborIndex gives `in` a free slot if it has none (index STORE_SLOTS
// when all are taken); findNeighborIndex only looks.
rpl_store_slot getNeighborIndex(const qip_ipaddr_t *in);
unsigned findNeighborIndex(const qip_ipaddr_t *in);
unsigned getNeighborCount();
const qip_ipaddr_t *neighborAddress(unsigned slot);

// What a restoring boot found in the store, kept for the rebuild and the UID
// exchange: the state as it was before this boot.
struct stored_state {
  uint8_t slots;                 // neighbours recorded before this boot (1 to 8)
  uint8_t baseConfig[BASE_CONFIG_LEN];
  linkaddr_t lladdr[STORE_SLOTS];
  uint8_t neighborUpdates[STORE_SLOTS][UPDATE_RECORD_LEN];  // last record of each
  uint16_t updateCount[STORE_SLOTS];  // 0: the slot has no update record
  uint16_t lastClock[STORE_SLOTS];    // last clock entry, 0 if none
  uint8_t interval;                   // the trickle exponent to restore
};

// The boot's work on the store. store_fresh_start prepares an empty store
// (erasing what needs it). store_load checks a store that is to be restored
// and, if it is sound, takes over its neighbour list and positions, so that
// recording appends after the stored records; false (nothing taken over)
// when it is not.
void store_fresh_start();
bool store_load(stored_state *state);

// The restore's steps that the UID exchange drives (rpl-restore.cpp): what
// the boot found, and the rebuild from it.
const stored_state &restoreStoredState();
void restore_all_dios();
// The UID exchange (RPL_RESTORE_UID builds): the request a restoring source
// node sends at boot; answers are examined only after it. Each boot check
// starts the exchange afresh.
void uid_request_output();
void uid_reset();

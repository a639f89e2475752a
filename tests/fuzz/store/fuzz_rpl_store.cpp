// The boot check and the restore on any flash contents: blank flash, the
// store a run of this node left, either with bytes set, flipped or cut away;
// then DIOs and UID answers from neighbours. Nothing may be read or written
// outside the store's sectors or RPL's tables, and every boot check ends,
// fresh or restored, within a bounded time.
//
// Input: byte 0: bit 0 start from the store of a run (else blank flash),
// bit 1 put the restore marker at offset 0 (else byte 1 is the marker), bit 2
// the node is the sink. Then edits of the store, each an op byte (0: set
// bytes, 1: blank from the offset to the end of its sector, 2: flip the bits
// of the length byte in the byte at the offset; 0xFF ends the edits), three
// offset bytes (within sectors 0 to 8), a length byte and, for op 0, that
// many bytes as the store reads them. The rest is messages after the boot,
// three bytes each: bits 0-1 the sender (node 2 to 5), bit 2 a UID answer
// (else a DIO), bits 3-4 seconds to let pass after it; then a rank step (DIO)
// or clock byte (UID), and a byte that varies the DIO's version or the UID's
// clock high byte.
#include <utility>
#include <vector>

#include "board_fake.h"
#include "core/net/rpl/rpl-store.h"
#include "fuzz/rpl/rpl_fuzz_node.h"

namespace {

constexpr uint32_t STORE_END = 9 * STORE_SECTOR_SIZE;
// The longest a boot check may keep the node: two sector erases and the
// scans, with room to spare.
constexpr sim::Time BOOT_CHECK_BOUND = sim::seconds(3);

bool sink_node;
// The bytes a run of this node left in its flash (address, raw value).
std::vector<std::pair<uint32_t, uint8_t>> run_store;

uint8_t raw(uint8_t value) { return static_cast<uint8_t>(~value); }

void hear_dio(uint16_t from, rpl_rank_t rank, uint8_t version, uint16_t clock_value) {
  rpl_dio_t dio = test_root_dio(rank, version);
  rpl_dio_set_clock(&dio, clock_value);
  uint8_t body[128];
  const uint16_t len = rpl_dio_encode(&dio, true, body);
  qip_ipaddr_t all;
  qip_ip6addr(&all, 0xff02, 0, 0, 0, 0, 0, 0, 0x001a);
  rplfuzz::receive_rpl(from, all, RPL_CODE_DIO, body, len);
}

void hear_uid(uint16_t from, uint16_t clock_value) {
  uint8_t body[20];
  const qip_ipaddr_t dag_id = rplfuzz::address(2, true);
  writeSwappedAddress(&dag_id, body);
  body[16] = RPL_DEFAULT_INSTANCE;
  body[17] = RPL_LOLLIPOP_INIT;
  set16(body, 18, clock_value);
  rplfuzz::receive_rpl(from, rplfuzz::address(1, false), RPL_CODE_UID, body, sizeof body);
}

void check_flash() {
  if(board_fake::flash().audit().violations != 0) {
    std::abort();
  }
}

// Node 1 started on blank flash; a run of it, whose store is kept.
bool start() {
  if(std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::abort();
  }
  kernel_clock::start();
  linkaddr_node_addr = rplfuzz::lladdr(1);
  std::memcpy(qip_lladdr.addr, linkaddr_node_addr.u8, 8);
  tcpip_set_outputfunc(&rplfuzz::check_output);
  process_start(&tcpip_process, nullptr);
  kernel_clock::run();
  for(uint16_t id = 2; id <= 5; id++) {
    const linkaddr_t l = rplfuzz::lladdr(id);
    link_stats_input_callback(&l);
  }
  hear_dio(2, 128, RPL_LOLLIPOP_INIT, 40);
  hear_dio(3, 256, RPL_LOLLIPOP_INIT, 60);
  hear_dio(2, 128, RPL_LOLLIPOP_INIT, 41);
  hear_dio(4, 384, RPL_LOLLIPOP_INIT, 70);
  kernel_clock::advance(20 * CLOCK_SECOND);
  hear_dio(3, 384, RPL_LOLLIPOP_INIT, 75);
  kernel_clock::advance(20 * CLOCK_SECOND);
  for(uint32_t a = 0; a < STORE_END; a++) {
    const uint8_t b = board_fake::flash().peek(a);
    if(b != 0xFF) {
      run_store.emplace_back(a, b);
    }
  }
  return !run_store.empty();
}

// RPL without an instance, as after a reset (the neighbour tables stay).
void forget_instances() {
  for(rpl_instance_t &instance : instance_table) {
    if(!instance.used) {
      continue;
    }
    for(rpl_dag_t &dag : instance.dag_table) {
      if(dag.used) {
        rpl_free_dag(&dag);
      }
    }
    rpl_cancel_instance_timers(&instance);
    instance.used = 0;
  }
  default_instance = nullptr;
}

size_t apply_edits(const uint8_t *data, size_t size, size_t pos) {
  sim::N25q &flash = board_fake::flash();
  while(pos + 5 <= size) {
    const uint8_t op = data[pos];
    if(op == 0xFF) {
      return pos + 1;
    }
    const uint32_t at = ((uint32_t{data[pos + 1]} << 16) | (uint32_t{data[pos + 2]} << 8) | data[pos + 3]) %
                        STORE_END;
    const uint8_t len = data[pos + 4];
    pos += 5;
    switch(op % 3) {
    case 0:
      for(size_t i = 0; i < len && pos < size && at + i < STORE_END; i++, pos++) {
        flash.poke(at + static_cast<uint32_t>(i), raw(data[pos]));
      }
      break;
    case 1:
      for(uint32_t a = at; a < at - at % STORE_SECTOR_SIZE + STORE_SECTOR_SIZE; a++) {
        flash.poke(a, 0xFF);
      }
      break;
    default:
      flash.poke(at, static_cast<uint8_t>(flash.peek(at) ^ len));
      break;
    }
  }
  return size;
}

}  // namespace

bool rpl_is_source_node() { return !sink_node; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool started = start();
  (void)started;
  if(size < 2) {
    return 0;
  }
  board_fake::state().flash = sim::N25q{};
  sim::N25q &flash = board_fake::flash();
  if(data[0] & 0x01) {
    for(const auto &[a, b] : run_store) {
      flash.poke(a, b);
    }
  }
  size_t pos = apply_edits(data, size, 2);
  flash.poke(0, raw((data[0] & 0x02) ? STORE_MARKER_RESTORE : data[1]));
  sink_node = (data[0] & 0x04) != 0;
  flash.set_allowed({{0, STORE_END}});

  // The boot check: bounded, and it leaves its mark.
  forget_instances();
  const sim::Time before = board_fake::state().flash_now;
  rpl_restore();
  kernel_clock::run();
  if(board_fake::state().flash_now - before > BOOT_CHECK_BOUND ||
     flash.peek(0) != raw(STORE_MARKER_CHECKED)) {
    std::abort();
  }
  check_flash();
  rplfuzz::check_state();

  for(; pos + 3 <= size; pos += 3) {
    const uint8_t control = data[pos];
    const auto from = static_cast<uint16_t>(2 + (control & 0x3));
    if(control & 0x04) {
      hear_uid(from, static_cast<uint16_t>(data[pos + 2] << 8 | data[pos + 1]));
    } else {
      hear_dio(from, static_cast<rpl_rank_t>(128 + data[pos + 1] * 64),
               static_cast<uint8_t>(RPL_LOLLIPOP_INIT + data[pos + 2] % 3), data[pos + 2]);
    }
    kernel_clock::advance(static_cast<clock_time_t>(((control >> 3) & 0x3) * CLOCK_SECOND));
    check_flash();
    rplfuzz::check_state();
  }
  return 0;
}

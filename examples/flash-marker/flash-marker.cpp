// Requests a restore at the next boot of the node's real image: writes the
// boot marker 0xAB at offset 0 of the external flash, as the firmware's state
// store reads it, and reports what the store then reads there, once at start
// and every few seconds after, so that a console opened late still sees it.
// Flash this image, wait for the report, then flash the image to restore.
#include <cstdint>
#include <cstdio>

#include "core/sys/autostart.h"
#include "core/sys/clock.h"
#include "core/sys/etimer.h"
#include "core/sys/process.h"
#include "platform/openlab/xmem.h"

PROCESS(flash_marker_process, "Flash marker");
AUTOSTART_PROCESSES(&flash_marker_process);

namespace {

constexpr uint8_t restore_marker = 0xAB;
constexpr uint32_t marker_offset = 0;
constexpr clock_time_t report_interval = 5 * CLOCK_TICKS_PER_SECOND;

uint8_t read_marker() {
    uint8_t value = 0;
    xmem_pread(&value, 1, marker_offset);
    return value;
}

} // namespace

PROCESS_THREAD(flash_marker_process, ev, data) {
    static struct etimer report_timer;
    static uint8_t before;
    static uint8_t after;
    static bool written;

    PROCESS_BEGIN();

    before = read_marker();
    // The marker's sector holds nothing else: erased, it reads 0x00 everywhere.
    written = xmem_erase(static_cast<int>(XMEM_ERASE_UNIT), marker_offset) ==
                  static_cast<int>(XMEM_ERASE_UNIT) &&
              xmem_pwrite(&restore_marker, 1, marker_offset) == 1;
    after = read_marker();

    etimer_set(&report_timer, report_interval);
    while (true) {
        if (written && after == restore_marker) {
            printf("flash-marker: restore requested, 0x%02x at offset %lu (was 0x%02x)\n",
                   unsigned{after}, static_cast<unsigned long>(marker_offset), unsigned{before});
        } else {
            printf("flash-marker: FAILED, offset %lu reads 0x%02x (was 0x%02x)\n",
                   static_cast<unsigned long>(marker_offset), unsigned{after}, unsigned{before});
        }
        PROCESS_WAIT_EVENT_UNTIL(etimer_expired(&report_timer));
        etimer_reset(&report_timer);
    }

    PROCESS_END();
}

// Bring-up of the real board's blocks, the unique identifier and the
// processor primitives of board/api.
#include "board/api/platform.h"

#include "board/common/board.h"
#include "board/m3/m3.h"

using namespace m3;

namespace {

// A reflected CRC-16 (polynomial 0x1021, as in CCITT) folds the 96-bit ID
// into the board's 16-bit identifier: IDs that differ in one 16-bit span
// never give the same identifier.
uint16_t crc16(const uint8_t* data, unsigned length) {
    uint16_t crc = 0xFFFF;
    for (unsigned i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return static_cast<uint16_t>(~crc);
}

} // namespace

void board_bringup() {
    const bool crystal = clock_init();
    // Every exception and line the board sets up starts at the same priority;
    // all four priority bits preempt.
    mmio(scb::aircr) = scb::aircr_vectkey | (0u << 8);
    mmio(scb::shpr3) = (mmio(scb::shpr3) & 0x00FFFFFFu) | (uint32_t{default_priority} << 24);
    // Divisions by zero fault instead of giving 0; exception entry keeps the
    // stack 8-byte aligned as the calling convention wants (not the default
    // on this core revision); usage, bus and memory faults get their own report.
    mmio(scb::ccr) = mmio(scb::ccr) | scb::ccr_div_0_trp | scb::ccr_stkalign;
    mmio(scb::shcsr) = mmio(scb::shcsr) | scb::shcsr_memfaultena | scb::shcsr_busfaultena |
                       scb::shcsr_usgfaultena;
    uart_init();
    if (!crystal) {
        const char* note = "board: no crystal, running on the internal oscillator\n";
        while (*note != '\0') {
            uart_put_polled(static_cast<uint8_t>(*note++));
        }
    }
    soft_timer_init();
    spi_init();
    flash_init();
    i2c_init();
}

void board_busy_wait_us(uint32_t us) { spin_us(us); }

void platform_uid96(uint8_t out[PLATFORM_UID96_LEN]) {
    const auto* uid = reinterpret_cast<const volatile uint8_t*>(sig::uid);
    for (unsigned i = 0; i < PLATFORM_UID96_LEN; ++i) {
        out[i] = uid[i];
    }
}

uint16_t platform_uid() {
    uint8_t uid[PLATFORM_UID96_LEN];
    platform_uid96(uid);
    return crc16(uid, PLATFORM_UID96_LEN);
}

void cpu_irq_disable() { asm volatile("cpsid i" ::: "memory"); }
void cpu_irq_enable() { asm volatile("cpsie i" ::: "memory"); }

// No low-power mode on this board: the main loop spins.
void cpu_idle_hint() {}

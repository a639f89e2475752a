// Register addresses and fields of the STM32F103 blocks and Cortex-M3 core
// peripherals the board layer uses (reference manual RM0008, ARMv7-M).
#pragma once

#include <cstdint>

namespace m3 {

// The reference is volatile, so each use is a real 32-bit bus access. Setting a bit with mmio(x) =
// mmio(x) | f is a read and then a write: an interrupt that changes the same register in between
// loses its change.
inline volatile uint32_t& mmio(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

// A read whose value is not needed: it clears flags (status, then data register).
inline void mmio_touch(uint32_t address) { static_cast<void>(static_cast<uint32_t>(mmio(address))); }

// n must be 0 to 31; a larger shift of a 32-bit value is undefined.
constexpr uint32_t bit(unsigned n) { return 1u << n; }

namespace rcc {
constexpr uint32_t base = 0x40021000;
constexpr uint32_t cr = base + 0x00;
constexpr uint32_t cfgr = base + 0x04;
constexpr uint32_t cir = base + 0x08;
constexpr uint32_t apb2rstr = base + 0x0C;
constexpr uint32_t apb1rstr = base + 0x10;
constexpr uint32_t ahbenr = base + 0x14;
constexpr uint32_t apb2enr = base + 0x18;
constexpr uint32_t apb1enr = base + 0x1C;
constexpr uint32_t csr = base + 0x24;

// Each clock source has an on bit and, one bit higher, a ready flag set by hardware. Wait for the
// flag before switching the system to that source.
constexpr uint32_t cr_hsion = bit(0);
constexpr uint32_t cr_hsirdy = bit(1);
constexpr uint32_t cr_hseon = bit(16);
constexpr uint32_t cr_hserdy = bit(17);
constexpr uint32_t cr_hsebyp = bit(18);
constexpr uint32_t cr_csson = bit(19);
constexpr uint32_t cr_pllon = bit(24);
constexpr uint32_t cr_pllrdy = bit(25);

constexpr unsigned cfgr_sw_shift = 0;   // system clock switch
constexpr unsigned cfgr_sws_shift = 2;  // system clock switch status
// Unshifted, so it serves both SW and SWS: a CFGR whose low bits are 0b1010 gives (cfgr >> 2) & 3
// = 2, which is sw_pll.
constexpr uint32_t cfgr_sw_mask = 3;
constexpr uint32_t sw_hsi = 0;
constexpr uint32_t sw_pll = 2;
constexpr unsigned cfgr_hpre_shift = 4;   // AHB prescaler, 0 = /1
constexpr unsigned cfgr_ppre1_shift = 8;  // APB1 prescaler, 0b100 = /2
constexpr unsigned cfgr_ppre2_shift = 11; // APB2 prescaler, 0 = /1
constexpr unsigned cfgr_adcpre_shift = 14; // ADC prescaler, 0b10 = /6
constexpr uint32_t ppre_div1 = 0;
constexpr uint32_t ppre_div2 = 4;
constexpr uint32_t adcpre_div6 = 2;
constexpr uint32_t cfgr_pllsrc_hse = bit(16);
constexpr uint32_t cfgr_pllxtpre_div2 = bit(17);
// The field holds the multiplier minus 2, so x9 is written as 7. Multiplier and source can change
// only while the PLL is off.
constexpr unsigned cfgr_pllmul_shift = 18;

constexpr uint32_t ahbenr_dma1 = bit(0);
constexpr uint32_t apb2enr_afio = bit(0);
constexpr uint32_t apb2enr_iopa = bit(2); // port n: bit(2 + n)
constexpr uint32_t apb2enr_spi1 = bit(12);
constexpr uint32_t apb2enr_usart1 = bit(14);
constexpr uint32_t apb1enr_tim3 = bit(1);
constexpr uint32_t apb1enr_spi2 = bit(14);
constexpr uint32_t apb1enr_i2c1 = bit(21);
// Holds the block in reset for as long as it is set, so it must be cleared again before the block
// is used.
constexpr uint32_t apb1rstr_i2c1 = bit(21);

// Reset causes pile up across resets until this bit is written, so read them first. Internal
// resets also pull the reset pin, so test pinrstf last.
constexpr uint32_t csr_rmvf = bit(24);
constexpr uint32_t csr_pinrstf = bit(26);
constexpr uint32_t csr_porrstf = bit(27);
constexpr uint32_t csr_sftrstf = bit(28);
constexpr uint32_t csr_iwdgrstf = bit(29);
constexpr uint32_t csr_wwdgrstf = bit(30);
constexpr uint32_t csr_lpwrrstf = bit(31);
} // namespace rcc

namespace flash_if {
constexpr uint32_t acr = 0x40022000;
// Wait states must be raised before a faster clock is selected, or flash reads fail: 2 are needed
// above 48 MHz.
constexpr uint32_t acr_latency_mask = 7;
constexpr uint32_t acr_prftbe = bit(4);
} // namespace flash_if

namespace gpio_regs {
constexpr uint32_t base_a = 0x40010800;
constexpr uint32_t port_stride = 0x400;
// CRL holds pins 0 to 7 and CRH pins 8 to 15. Pin 4 has CRL bits 16 to 19; pin 10 has CRH bits 8
// to 11.
constexpr uint32_t crl = 0x00;
constexpr uint32_t crh = 0x04;
constexpr uint32_t idr = 0x08;
constexpr uint32_t odr = 0x0C;
// The low half sets pins and the high half clears them; zeros change nothing, so one write does
// without a read-modify-write of ODR.
constexpr uint32_t bsrr = 0x10;
constexpr uint32_t brr = 0x14;

// Four configuration bits per pin: CNF[1:0] MODE[1:0].
constexpr uint32_t input_floating = 0x4;
constexpr uint32_t input_pull = 0x8;        // up or down by the ODR bit
constexpr uint32_t output_push_pull = 0x3;  // 50 MHz
constexpr uint32_t alt_push_pull = 0xB;     // 50 MHz
constexpr uint32_t alt_open_drain = 0xF;    // 50 MHz
constexpr uint32_t output_open_drain = 0x7; // 50 MHz
} // namespace gpio_regs

namespace afio {
constexpr uint32_t base = 0x40010000;
constexpr uint32_t exticr1 = base + 0x08; // lines 0-3; four bits per line
} // namespace afio

namespace exti {
constexpr uint32_t base = 0x40010400;
constexpr uint32_t imr = base + 0x00;
constexpr uint32_t rtsr = base + 0x08;
constexpr uint32_t ftsr = base + 0x0C;
// A flag is cleared by writing 1 to it. Write only the wanted line's bit: writing back the value
// read would drop every pending line.
constexpr uint32_t pr = base + 0x14;
} // namespace exti

namespace tim3 {
constexpr uint32_t base = 0x40000400;
constexpr uint32_t cr1 = base + 0x00;
constexpr uint32_t dier = base + 0x0C;
constexpr uint32_t sr = base + 0x10;
constexpr uint32_t egr = base + 0x14;
constexpr uint32_t cnt = base + 0x24;
// Divides by the value plus 1, and is buffered: a new value counts from the next update event,
// which egr_ug can force.
constexpr uint32_t psc = base + 0x28;
constexpr uint32_t arr = base + 0x2C;
constexpr uint32_t ccr1 = base + 0x34; // channel n at ccr1 + 4 n

constexpr uint32_t cr1_cen = bit(0);
constexpr uint32_t cr1_urs = bit(2); // only an overflow raises the update interrupt
// SR flags are cleared by writing 0 and ignore a 1, so writing ~flag clears one without losing
// another that has just been raised.
constexpr uint32_t uif = bit(0);     // in DIER (enable) and SR (flag)
constexpr uint32_t cc1if = bit(1);   // channel n: bit(1 + n)
constexpr uint32_t egr_ug = bit(0);
} // namespace tim3

namespace usart1 {
constexpr uint32_t base = 0x40013800;
constexpr uint32_t sr = base + 0x00;
constexpr uint32_t dr = base + 0x04;
constexpr uint32_t brr = base + 0x08;
constexpr uint32_t cr1 = base + 0x0C;
constexpr uint32_t cr2 = base + 0x10;
constexpr uint32_t cr3 = base + 0x14;

constexpr uint32_t sr_ore = bit(3);
constexpr uint32_t sr_rxne = bit(5);
// TXE only says that the data register is free; TC says that the last stop bit has gone out, which
// is why the fault report waits for it before stopping.
constexpr uint32_t sr_tc = bit(6);
constexpr uint32_t sr_txe = bit(7);
constexpr uint32_t cr1_re = bit(2);
constexpr uint32_t cr1_te = bit(3);
constexpr uint32_t cr1_rxneie = bit(5);
constexpr uint32_t cr1_ue = bit(13);
} // namespace usart1

namespace spi_regs {
constexpr uint32_t spi1 = 0x40013000;
constexpr uint32_t spi2 = 0x40003800;
// Offsets, to be added to spi1 or spi2, since both blocks have the same layout.
constexpr uint32_t cr1 = 0x00;
constexpr uint32_t cr2 = 0x04;
constexpr uint32_t sr = 0x08;
constexpr uint32_t dr = 0x0C;

constexpr uint32_t cr1_mstr = bit(2);
// The field f divides the bus clock by 2^(f + 1): from 72 MHz with a limit of 8 MHz, f = 3 gives
// 4.5 MHz, while f = 2 would give 9 MHz.
constexpr unsigned cr1_br_shift = 3;
constexpr uint32_t cr1_spe = bit(6);
// With ssm set, this bit stands in for the select pin. At 0 a master sees a mode fault and drops
// out of master mode.
constexpr uint32_t cr1_ssi = bit(8);
constexpr uint32_t cr1_ssm = bit(9);
constexpr uint32_t cr2_txdmaen = bit(1);
constexpr uint32_t sr_rxne = bit(0);
constexpr uint32_t sr_txe = bit(1);
// Cleared by reading DR and then SR, the order spi::drain keeps.
constexpr uint32_t sr_ovr = bit(6);
constexpr uint32_t sr_bsy = bit(7);
} // namespace spi_regs

namespace dma1 {
constexpr uint32_t base = 0x40020000;
constexpr uint32_t isr = base + 0x00;
constexpr uint32_t ifcr = base + 0x04;
// Channel n (1 to 7).
constexpr uint32_t ccr(unsigned n) { return base + 0x08 + 20 * (n - 1); }
// Counts down the items left, 16 bits wide, and can be written only while the channel is disabled.
constexpr uint32_t cndtr(unsigned n) { return base + 0x0C + 20 * (n - 1); }
constexpr uint32_t cpar(unsigned n) { return base + 0x10 + 20 * (n - 1); }
constexpr uint32_t cmar(unsigned n) { return base + 0x14 + 20 * (n - 1); }
constexpr uint32_t tcif(unsigned n) { return bit(4 * (n - 1) + 1); }
constexpr uint32_t teif(unsigned n) { return bit(4 * (n - 1) + 3); }
// Each channel has four flag bits, placed alike in ISR and IFCR: channel 3 gives 0xF00, with tcif
// at bit 9 and teif at bit 11.
constexpr uint32_t all_flags(unsigned n) { return 0xFu << (4 * (n - 1)); }

constexpr uint32_t ccr_en = bit(0);
constexpr uint32_t ccr_tcie = bit(1);
constexpr uint32_t ccr_teie = bit(3);
constexpr uint32_t ccr_dir_from_memory = bit(4);
constexpr uint32_t ccr_minc = bit(7);
} // namespace dma1

namespace i2c1 {
constexpr uint32_t base = 0x40005400;
constexpr uint32_t cr1 = base + 0x00;
constexpr uint32_t cr2 = base + 0x04;
constexpr uint32_t dr = base + 0x10;
constexpr uint32_t sr1 = base + 0x14;
constexpr uint32_t sr2 = base + 0x18;
constexpr uint32_t ccr = base + 0x1C;
constexpr uint32_t trise = base + 0x20;

constexpr uint32_t cr1_pe = bit(0);
constexpr uint32_t cr1_start = bit(8);
constexpr uint32_t cr1_stop = bit(9);
constexpr uint32_t cr1_ack = bit(10);
constexpr uint32_t cr1_pos = bit(11);
constexpr uint32_t cr1_swrst = bit(15);
constexpr uint32_t sr1_sb = bit(0);
// Cleared by reading SR1 and then SR2; until then the clock line is held low.
constexpr uint32_t sr1_addr = bit(1);
constexpr uint32_t sr1_btf = bit(2);
constexpr uint32_t sr1_rxne = bit(6);
constexpr uint32_t sr1_txe = bit(7);
constexpr uint32_t sr1_berr = bit(8);
constexpr uint32_t sr1_arlo = bit(9);
constexpr uint32_t sr1_af = bit(10);
constexpr uint32_t sr2_busy = bit(1);
} // namespace i2c1

namespace iwdg {
constexpr uint32_t base = 0x40003000;
constexpr uint32_t kr = base + 0x00;
constexpr uint32_t pr = base + 0x04;
constexpr uint32_t rlr = base + 0x08;
constexpr uint32_t sr = base + 0x0C;

// Opens PR and RLR for writing; writing another key closes them again.
constexpr uint32_t key_unlock = 0x5555;
constexpr uint32_t key_reload = 0xAAAA;
constexpr uint32_t key_start = 0xCCCC;
constexpr uint32_t sr_pvu = bit(0);
constexpr uint32_t sr_rvu = bit(1);
} // namespace iwdg

namespace dbgmcu {
constexpr uint32_t cr = 0xE0042004;
constexpr uint32_t cr_iwdg_stop = bit(8); // the watchdog halts with the core under a debugger
} // namespace dbgmcu

namespace sig {
constexpr uint32_t flash_size_kib = 0x1FFFF7E0; // 16 bits
constexpr uint32_t uid = 0x1FFFF7E8;            // 96 bits
} // namespace sig

// Cortex-M3 core peripherals.
namespace nvic_regs {
constexpr uint32_t iser = 0xE000E100; // 32 lines per word
constexpr uint32_t icer = 0xE000E180;
constexpr uint32_t icpr = 0xE000E280;
constexpr uint32_t ipr = 0xE000E400;  // one byte per line
} // namespace nvic_regs

namespace scb {
constexpr uint32_t icsr = 0xE000ED04;
constexpr uint32_t vtor = 0xE000ED08;
constexpr uint32_t aircr = 0xE000ED0C;
constexpr uint32_t ccr = 0xE000ED14;
constexpr uint32_t shpr3 = 0xE000ED20; // byte 3: SysTick priority
constexpr uint32_t shcsr = 0xE000ED24;
constexpr uint32_t cfsr = 0xE000ED28;
constexpr uint32_t hfsr = 0xE000ED2C;
// Holds a valid address only while its valid flag in CFSR is set, bit 7 for this register and bit
// 15 for bfar.
constexpr uint32_t mmfar = 0xE000ED34;
constexpr uint32_t bfar = 0xE000ED38;

// The core ignores a write to AIRCR without this key in the upper half.
constexpr uint32_t aircr_vectkey = 0x05FAu << 16;
constexpr uint32_t aircr_sysresetreq = bit(2);
constexpr uint32_t ccr_div_0_trp = bit(4);
constexpr uint32_t ccr_stkalign = bit(9);
// While its enable bit is 0, a fault of this kind escalates to HardFault.
constexpr uint32_t shcsr_memfaultena = bit(16);
constexpr uint32_t shcsr_busfaultena = bit(17);
constexpr uint32_t shcsr_usgfaultena = bit(18);
} // namespace scb

namespace systick {
constexpr uint32_t ctrl = 0xE000E010;
// 24 bits wide; the period is the value plus 1, so 1 ms at 72 MHz is 71999.
constexpr uint32_t load = 0xE000E014;
constexpr uint32_t val = 0xE000E018;

constexpr uint32_t ctrl_enable = bit(0);
constexpr uint32_t ctrl_tickint = bit(1);
constexpr uint32_t ctrl_clksource_cpu = bit(2);
} // namespace systick

namespace dwt {
constexpr uint32_t demcr = 0xE000EDFC;
// Must be set before the cycle counter can be used.
constexpr uint32_t demcr_trcena = bit(24);
constexpr uint32_t ctrl = 0xE0001000;
constexpr uint32_t ctrl_cyccntena = bit(0);
// Wraps at 2^32, about 59 s at 72 MHz; unsigned subtraction still gives the right interval across
// one wrap.
constexpr uint32_t cyccnt = 0xE0001004;
} // namespace dwt

// Interrupt numbers (IRQn) of the lines the board uses.
enum irqn : uint8_t {
    IRQ_EXTI0 = 6,
    IRQ_EXTI2 = 8,
    IRQ_EXTI4 = 10,
    IRQ_DMA1_CH3 = 13,
    IRQ_TIM3 = 29,
    IRQ_USART1 = 37,
    IRQ_EXTI15_10 = 40,
};
// Sizes the vector table: 16 + 60 = 76 words, or 304 bytes.
constexpr unsigned irq_line_count = 60; // high-density STM32F103

} // namespace m3

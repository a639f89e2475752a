// The clock tree: 72 MHz from the 16 MHz crystal through the PLL, AHB and
// APB2 at full speed, APB1 at half; and the core cycle counter for waits.
#include "board/m3/m3.h"

namespace m3 {

namespace {

// Crystal start-up takes a few milliseconds; the PLL locks in about 200 us.
// Both are counted in loop passes because the cycle counter is not yet
// trustworthy before the clock is set (a pass takes a few cycles at 8 MHz).
constexpr uint32_t hse_start_passes = 200'000;
constexpr uint32_t pll_lock_passes = 200'000;
constexpr uint32_t switch_passes = 200'000;

bool poll(uint32_t address, uint32_t mask, uint32_t want, uint32_t passes) {
    for (uint32_t i = 0; i < passes; ++i) {
        if ((mmio(address) & mask) == want) {
            return true;
        }
    }
    return false;
}

bool start_pll(const clock_math::pll_config& p) {
    const clock_math::clocks c = clock_math::clocks_for(p);
    // Wait states first: the flash must keep up before the clock rises.
    mmio(flash_if::acr) = flash_if::acr_prftbe | clock_math::flash_latency(c.sysclk_hz);

    uint32_t cfgr = (rcc::adcpre_div6 << rcc::cfgr_adcpre_shift) |
                    ((c.apb1_div == 2 ? rcc::ppre_div2 : rcc::ppre_div1) << rcc::cfgr_ppre1_shift) |
                    (rcc::ppre_div1 << rcc::cfgr_ppre2_shift) |
                    (clock_math::pll_mul_field(p.mul) << rcc::cfgr_pllmul_shift);
    if (p.from_hse) {
        cfgr |= rcc::cfgr_pllsrc_hse;
        if (p.hse_halved) {
            cfgr |= rcc::cfgr_pllxtpre_div2;
        }
    }
    mmio(rcc::cfgr) = cfgr; // still on HSI
    mmio(rcc::cr) = mmio(rcc::cr) | rcc::cr_pllon;
    if (!poll(rcc::cr, rcc::cr_pllrdy, rcc::cr_pllrdy, pll_lock_passes)) {
        mmio(rcc::cr) = mmio(rcc::cr) & ~rcc::cr_pllon;
        return false;
    }
    mmio(rcc::cfgr) = cfgr | (rcc::sw_pll << rcc::cfgr_sw_shift);
    if (!poll(rcc::cfgr, rcc::cfgr_sw_mask << rcc::cfgr_sws_shift,
              rcc::sw_pll << rcc::cfgr_sws_shift, switch_passes)) {
        return false;
    }
    clk = c;
    return true;
}

} // namespace

bool cycle_counter_runs = true;

clock_math::clocks clk{clock_math::hsi_hz, clock_math::hsi_hz, clock_math::hsi_hz,
                       clock_math::hsi_hz, clock_math::hsi_hz, 1};

bool clock_init() {
    // From reset the part runs on HSI with the PLL off; make sure of it, so
    // that a start after a debugger's reset finds the same state.
    mmio(rcc::cr) = mmio(rcc::cr) | rcc::cr_hsion;
    poll(rcc::cr, rcc::cr_hsirdy, rcc::cr_hsirdy, hse_start_passes);
    mmio(rcc::cfgr) = mmio(rcc::cfgr) & ~(rcc::cfgr_sw_mask << rcc::cfgr_sw_shift);
    poll(rcc::cfgr, rcc::cfgr_sw_mask << rcc::cfgr_sws_shift, rcc::sw_hsi << rcc::cfgr_sws_shift,
         switch_passes);
    mmio(rcc::cr) = mmio(rcc::cr) & ~(rcc::cr_pllon | rcc::cr_csson);
    mmio(rcc::cir) = 0; // no clock interrupts

    mmio(rcc::cr) = (mmio(rcc::cr) & ~rcc::cr_hsebyp) | rcc::cr_hseon;
    bool crystal = poll(rcc::cr, rcc::cr_hserdy, rcc::cr_hserdy, hse_start_passes) &&
                   start_pll(clock_math::pll_from_crystal);
    if (!crystal) {
        mmio(rcc::cr) = mmio(rcc::cr) & ~rcc::cr_hseon;
        start_pll(clock_math::pll_from_hsi);
    }

    // The cycle counter times every busy wait of the board.
    mmio(dwt::demcr) = mmio(dwt::demcr) | dwt::demcr_trcena;
    mmio(dwt::cyccnt) = 0;
    mmio(dwt::ctrl) = mmio(dwt::ctrl) | dwt::ctrl_cyccntena;
    const uint32_t first = cycles();
    for (int i = 0; i < 4 && cycles() == first; ++i) {
    }
    cycle_counter_runs = cycles() != first;
    return crystal;
}

void spin_us(uint32_t us) {
    deadline end(us);
    while (!end.passed()) {
    }
}

} // namespace m3

// The independent watchdog on the LSI oscillator.
#include "board/api/watchdog.h"

#include "board/m3/m3.h"

using namespace m3;

namespace {
// Prescaler and reload updates cross into the LSI domain: a few LSI periods.
constexpr uint32_t update_timeout_us = 1000;
} // namespace

void watchdog_enable(watchdog_divider_t divider, uint16_t reload) {
    // Halted with the core under a debugger, so that a breakpoint does not reset the node.
    mmio(dbgmcu::cr) = mmio(dbgmcu::cr) | dbgmcu::cr_iwdg_stop;
    mmio(iwdg::kr) = iwdg::key_start; // also starts the LSI
    mmio(iwdg::kr) = iwdg::key_unlock;
    mmio(iwdg::pr) = clock_math::iwdg_prescaler_code(divider);
    mmio(iwdg::rlr) = clock_math::iwdg_reload(reload);
    wait_for([] { return (mmio(iwdg::sr) & (iwdg::sr_pvu | iwdg::sr_rvu)) == 0; }, update_timeout_us);
    mmio(iwdg::kr) = iwdg::key_reload;
}

void watchdog_clear() { mmio(iwdg::kr) = iwdg::key_reload; }

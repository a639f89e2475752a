// The arithmetic behind the board's clock tree and the dividers of its
// blocks, kept apart from the registers so that it can be checked anywhere.
#pragma once

#include <cstdint>

namespace m3::clock_math {

constexpr uint32_t hse_hz = 16'000'000; // the board's crystal
constexpr uint32_t hsi_hz = 8'000'000;  // the internal RC oscillator
constexpr uint32_t lsi_hz = 40'000;     // nominal; the part gives 30 to 60 kHz
constexpr uint32_t max_sysclk_hz = 72'000'000;
constexpr uint32_t max_apb1_hz = 36'000'000;

// The PLL: input (HSE, halved or not, or HSI / 2) times a factor of 2 to 16.
struct pll_config {
    bool from_hse;
    bool hse_halved;
    uint32_t mul;
};

constexpr uint32_t pll_input_hz(const pll_config& p) {
    return p.from_hse ? (p.hse_halved ? hse_hz / 2 : hse_hz) : hsi_hz / 2;
}
constexpr uint32_t pll_output_hz(const pll_config& p) { return pll_input_hz(p) * p.mul; }
constexpr bool pll_valid(const pll_config& p) {
    return p.mul >= 2 && p.mul <= 16 && pll_output_hz(p) <= max_sysclk_hz;
}
// The PLLMUL field: factor - 2.
constexpr uint32_t pll_mul_field(uint32_t mul) { return mul - 2; }

// 72 MHz from the crystal: 16 MHz / 2 x 9; without it, 8 MHz / 2 x 16 = 64 MHz.
constexpr pll_config pll_from_crystal{true, true, 9};
constexpr pll_config pll_from_hsi{false, false, 16};

// Flash wait states for the system clock: 0 up to 24 MHz, 1 up to 48, 2 above.
constexpr uint32_t flash_latency(uint32_t sysclk_hz) {
    return sysclk_hz <= 24'000'000 ? 0 : sysclk_hz <= 48'000'000 ? 1 : 2;
}

// APB1 may run at 36 MHz at most: /1 or /2 from the AHB clock.
constexpr uint32_t apb1_divider(uint32_t hclk_hz) { return hclk_hz > max_apb1_hz ? 2 : 1; }

// The timers on an APB bus run at twice its clock when it is divided.
constexpr uint32_t timer_clock_hz(uint32_t pclk_hz, uint32_t apb_divider) {
    return apb_divider == 1 ? pclk_hz : 2 * pclk_hz;
}

// USART with 16-fold oversampling: BRR holds pclk / baud (mantissa and four
// fraction bits), rounded to the nearest.
constexpr uint16_t usart_brr(uint32_t pclk_hz, uint32_t baud) {
    return static_cast<uint16_t>((pclk_hz + baud / 2) / baud);
}
constexpr uint32_t usart_baud(uint32_t pclk_hz, uint16_t brr) { return pclk_hz / brr; }

// A timer prescaler for a count of about tick_hz: the timer clock divided by
// (timer clock / tick_hz) rounded down; PSC holds the divisor - 1.
constexpr uint32_t timer_divisor(uint32_t timer_hz, uint32_t tick_hz) { return timer_hz / tick_hz; }
constexpr uint16_t timer_psc(uint32_t timer_hz, uint32_t tick_hz) {
    return static_cast<uint16_t>(timer_divisor(timer_hz, tick_hz) - 1);
}

// SysTick counts down from LOAD to 0: LOAD = clock / rate - 1, 24 bits.
constexpr uint32_t systick_max_load = 0xFFFFFF;
constexpr uint32_t systick_load(uint32_t hclk_hz, uint32_t rate_hz) {
    return hclk_hz / rate_hz - 1;
}
constexpr bool systick_rate_valid(uint32_t hclk_hz, uint32_t rate_hz) {
    return rate_hz > 0 && rate_hz <= hclk_hz && systick_load(hclk_hz, rate_hz) <= systick_max_load &&
           systick_load(hclk_hz, rate_hz) > 0;
}

// Independent watchdog: prescaler code n divides the LSI by 4 << n (n up to 6,
// /256); the 12-bit reload counts down once per divided tick, and the reset
// comes (reload + 1) ticks after a refresh.
constexpr uint32_t iwdg_max_prescaler_code = 6;
constexpr uint32_t iwdg_max_reload = 0xFFF;
constexpr uint32_t iwdg_prescaler_code(uint32_t code) {
    return code > iwdg_max_prescaler_code ? iwdg_max_prescaler_code : code;
}
constexpr uint32_t iwdg_reload(uint32_t reload) {
    return reload > iwdg_max_reload ? iwdg_max_reload : reload;
}
constexpr uint32_t iwdg_divisor(uint32_t code) { return 4u << iwdg_prescaler_code(code); }
constexpr uint64_t iwdg_timeout_us(uint32_t code, uint32_t reload, uint32_t lsi) {
    return (uint64_t{iwdg_reload(reload)} + 1) * iwdg_divisor(code) * 1'000'000 / lsi;
}

// SPI baud rate: the BR field n divides the bus clock by 2 << n (n up to 7);
// the smallest divisor that keeps the clock at or below max_hz.
constexpr uint32_t spi_br_field(uint32_t pclk_hz, uint32_t max_hz) {
    uint32_t br = 0;
    while (br < 7 && pclk_hz / (2u << br) > max_hz) {
        ++br;
    }
    return br;
}
constexpr uint32_t spi_clock_hz(uint32_t pclk_hz, uint32_t br) { return pclk_hz / (2u << br); }

// I2C standard mode: SCL high and low each CCR bus clocks (at least 4);
// TRISE is the 1000 ns rise time in bus clocks, plus one.
constexpr uint32_t i2c_ccr_standard(uint32_t pclk_hz, uint32_t scl_hz) {
    const uint32_t ccr = pclk_hz / (2 * scl_hz);
    return ccr < 4 ? 4 : ccr;
}
constexpr uint32_t i2c_trise_standard(uint32_t pclk_hz) { return pclk_hz / 1'000'000 + 1; }

// The clocks the board runs on once its PLL is locked.
struct clocks {
    uint32_t sysclk_hz;
    uint32_t hclk_hz;
    uint32_t pclk1_hz;
    uint32_t pclk2_hz;
    uint32_t tim_apb1_hz; // TIM2 to TIM7
    uint32_t apb1_div;
};

constexpr clocks clocks_for(const pll_config& p) {
    const uint32_t sys = pll_output_hz(p);
    const uint32_t div1 = apb1_divider(sys);
    return {sys, sys, sys / div1, sys, timer_clock_hz(sys / div1, div1), div1};
}

} // namespace m3::clock_math

#include "board/m3/clock-math.h"

#include <gtest/gtest.h>

namespace cm = m3::clock_math;

TEST(M3Clocks, CrystalGives72MHzWithApb1AtHalf) {
    EXPECT_TRUE(cm::pll_valid(cm::pll_from_crystal));
    const cm::clocks c = cm::clocks_for(cm::pll_from_crystal);
    EXPECT_EQ(c.sysclk_hz, 72'000'000u);
    EXPECT_EQ(c.hclk_hz, 72'000'000u);
    EXPECT_EQ(c.pclk2_hz, 72'000'000u);
    EXPECT_EQ(c.pclk1_hz, 36'000'000u);
    EXPECT_EQ(c.apb1_div, 2u);
    // APB1 divided: its timers run at twice its clock.
    EXPECT_EQ(c.tim_apb1_hz, 72'000'000u);
    // PLLMUL is the factor minus 2: x9 is 0b0111.
    EXPECT_EQ(cm::pll_mul_field(cm::pll_from_crystal.mul), 7u);
}

TEST(M3Clocks, InternalOscillatorFallbackStaysWithinLimits) {
    EXPECT_TRUE(cm::pll_valid(cm::pll_from_hsi));
    const cm::clocks c = cm::clocks_for(cm::pll_from_hsi);
    EXPECT_EQ(c.sysclk_hz, 64'000'000u);
    EXPECT_LE(c.pclk1_hz, cm::max_apb1_hz);
    EXPECT_FALSE(cm::pll_valid({true, false, 9})); // 16 MHz x 9 = 144 MHz
    EXPECT_FALSE(cm::pll_valid({true, true, 17}));
}

TEST(M3Clocks, FlashWaitStatesAreTheFieldValueNotABitMask) {
    struct Case {
        uint32_t hz;
        uint32_t latency;
    };
    for (const Case& c : {Case{8'000'000, 0}, Case{24'000'000, 0}, Case{24'000'001, 1},
                          Case{48'000'000, 1}, Case{64'000'000, 2}, Case{72'000'000, 2}}) {
        EXPECT_EQ(cm::flash_latency(c.hz), c.latency) << c.hz;
    }
}

TEST(M3Clocks, ConsoleBaudDivisor) {
    struct Case {
        uint32_t pclk;
        uint32_t baud;
        uint16_t brr;
    };
    for (const Case& c : {Case{72'000'000, 500'000, 0x90}, Case{64'000'000, 500'000, 0x80},
                          Case{8'000'000, 500'000, 0x10}, Case{72'000'000, 115'200, 0x271},
                          Case{36'000'000, 115'200, 0x139}}) {
        const uint16_t brr = cm::usart_brr(c.pclk, c.baud);
        EXPECT_EQ(brr, c.brr) << c.pclk << " " << c.baud;
        // Within half a divisor step of the wanted rate.
        const double actual = cm::usart_baud(c.pclk, brr);
        EXPECT_NEAR(actual, c.baud, c.baud * 0.5 / brr + 1);
    }
}

TEST(M3Clocks, SoftTimerPrescalerRoundsTheDivisorDown) {
    // 72 MHz / 2197 = 32771.96 Hz: the nominal 32768 from a divisor rounded down.
    EXPECT_EQ(cm::timer_divisor(72'000'000, 32768), 2197u);
    EXPECT_EQ(cm::timer_psc(72'000'000, 32768), 2196u);
    EXPECT_EQ(cm::timer_psc(64'000'000, 32768), 1952u);
    EXPECT_GE(72'000'000.0 / cm::timer_divisor(72'000'000, 32768), 32768.0);
    EXPECT_LT(72'000'000.0 / cm::timer_divisor(72'000'000, 32768), 32768.0 * 1.001);
}

TEST(M3Clocks, SystickReloadFitsItsTwentyFourBits) {
    EXPECT_EQ(cm::systick_load(72'000'000, 100), 719'999u);
    EXPECT_TRUE(cm::systick_rate_valid(72'000'000, 100));
    EXPECT_TRUE(cm::systick_rate_valid(72'000'000, 5)); // 14.4 M counts
    EXPECT_FALSE(cm::systick_rate_valid(72'000'000, 4)); // 18 M counts: too many
    EXPECT_FALSE(cm::systick_rate_valid(72'000'000, 0));
    EXPECT_FALSE(cm::systick_rate_valid(72'000'000, 72'000'000)); // a reload of 0 stops it
}

TEST(M3Clocks, WatchdogTimeoutAndClampedFields) {
    // Prescaler 256, reload 4095: 4096 x 256 / 40 kHz = 26.2 s.
    EXPECT_EQ(cm::iwdg_divisor(6), 256u);
    EXPECT_EQ(cm::iwdg_timeout_us(6, 4095, 40'000), 26'214'400u);
    // The LSI may run between 30 and 60 kHz: from 17.5 s to 35 s.
    EXPECT_EQ(cm::iwdg_timeout_us(6, 4095, 60'000), 17'476'266u);
    EXPECT_EQ(cm::iwdg_timeout_us(6, 4095, 30'000), 34'952'533u);
    EXPECT_EQ(cm::iwdg_divisor(0), 4u);
    EXPECT_EQ(cm::iwdg_timeout_us(0, 0, 40'000), 100u);
    // Out-of-range values are taken to the largest the fields hold.
    EXPECT_EQ(cm::iwdg_reload(5000), 0xFFFu);
    EXPECT_EQ(cm::iwdg_prescaler_code(9), 6u);
    EXPECT_EQ(cm::iwdg_timeout_us(9, 5000, 40'000), cm::iwdg_timeout_us(6, 4095, 40'000));
}

TEST(M3Clocks, BusDividersStayWithinTheChipsLimits) {
    // The radio's SPI may run at 8 MHz at most: 72 MHz / 16.
    EXPECT_EQ(cm::spi_br_field(72'000'000, 8'000'000), 3u);
    EXPECT_EQ(cm::spi_clock_hz(72'000'000, 3), 4'500'000u);
    EXPECT_EQ(cm::spi_br_field(36'000'000, 20'000'000), 0u);
    EXPECT_EQ(cm::spi_br_field(72'000'000, 1), 7u); // the largest divisor at most
    EXPECT_EQ(cm::i2c_ccr_standard(36'000'000, 100'000), 180u);
    EXPECT_EQ(cm::i2c_trise_standard(36'000'000), 37u);
    EXPECT_EQ(cm::i2c_ccr_standard(2'000'000, 400'000), 4u);
}

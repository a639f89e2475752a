// The board bring-up behind platform_init, the same on every board: the
// board's own blocks first, then the chips in their idle state, the random
// seed and the start countdown.
#include <cstdio>

#include "board/api/firmware-hooks.h"
#include "board/api/isl29020.h"
#include "board/api/l3g4200d.h"
#include "board/api/lps331ap.h"
#include "board/api/lsm303dlhc.h"
#include "board/api/n25xxx.h"
#include "board/api/platform.h"
#include "board/api/rf2xx.h"
#include "board/api/timer.h"
#include "board/common/board.h"

namespace {

constexpr unsigned start_delay_seconds = 1;
constexpr uint32_t us_per_second = 1'000'000;

// The unique-ID bytes that seed the random generator.
constexpr unsigned seed_low_byte = 8;
constexpr unsigned seed_high_byte = 9;

} // namespace

soft_timer_state softtim;

void platform_init() {
    board_bringup();
    softtim.channel = TIMER_CHANNEL_1;
    softtim.irq_line = NVIC_IRQ_LINE_TIM3;
    softtim.update_count = 0;
    softtim.timer = board_soft_timer_start(soft_timer_update, nullptr);
    platform_leds_setup();
    rf2xx_reset(rf231);
    _n25xxx_cs_set();
    lsm303dlhc_powerdown();
    l3g4200d_powerdown();
    lps331ap_powerdown();
    isl29020_powerdown();

    uint8_t uid[PLATFORM_UID96_LEN];
    platform_uid96(uid);
    random_init(static_cast<uint16_t>(uid[seed_low_byte] | (uid[seed_high_byte] << 8)));
    platform_net_setup();

    printf("\n\nPlatform starting in ");
    for (unsigned i = start_delay_seconds; i > 0; --i) {
        printf("%u... ", i);
        board_busy_wait_us(us_per_second);
    }
    printf("\nGO!\n");
}

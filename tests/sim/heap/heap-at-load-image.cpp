// A board-only test image whose static constructor takes heap memory while
// the image loads; the simulator refuses it.
#include <cstdint>
#include <vector>

#include "board/api/firmware-hooks.h"
#include "board/api/platform.h"

std::vector<int> made_at_load{1, 2, 3};

void platform_leds_setup() {}
void platform_net_setup() {}
void random_init(uint16_t) {}
void soft_timer_update(handler_arg_t, uint16_t) {}
void xputc(char) {}
void platform_enter_critical() {}
void platform_exit_critical() {}

int main() {
    platform_init();
    for (;;) {
        cpu_idle_hint();
    }
}

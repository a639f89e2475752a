// A board-only test image (no kernel): boots the board, checks interrupt
// masking and nesting on the board itself, then serves one-letter console
// commands from a small main loop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "board/api/firmware-hooks.h"
#include "board/api/gpio.h"
#include "board/api/nvic.h"
#include "board/api/platform.h"
#include "board/api/timer.h"
#include "board/api/uart.h"
#include "board/api/watchdog.h"

namespace {

volatile uint32_t ticks;
volatile int compare_fired;
volatile int rx_seen;
volatile uint8_t command;
volatile int in_compare;
volatile int in_rx;
volatile int rx_inside_compare;
volatile int compare_inside_rx;
bool spin_in_compare;
volatile uint32_t stall_counter;

uint16_t now() { return timer_time(softtim.timer); }

void spin_ticks(uint16_t n) {
    const uint16_t start = now();
    while (static_cast<uint16_t>(now() - start) < n) {
    }
}

void on_tick(handler_arg_t) { ticks = ticks + 1; }

void on_compare(handler_arg_t, uint16_t) {
    compare_fired = compare_fired + 1;
    if (in_rx) {
        compare_inside_rx = 1;
    }
    if (spin_in_compare) {
        in_compare = 1;
        spin_ticks(100);
        in_compare = 0;
    }
}

void on_rx(handler_arg_t, uint8_t c) {
    rx_seen = rx_seen + 1;
    if (in_compare) {
        rx_inside_compare = 1;
    }
    if (c == 'Q') {
        in_rx = 1;
        spin_ticks(100);
        in_rx = 0;
        return;
    }
    command = c;
}

void arm_compare(uint16_t delay) {
    compare_fired = 0;
    timer_set_channel_compare(softtim.timer, softtim.channel, static_cast<uint16_t>(now() + delay),
                              on_compare, nullptr);
}

void check_masking() {
    arm_compare(10);
    platform_enter_critical();
    platform_enter_critical();
    spin_ticks(20);
    printf("masked fired=%d\n", compare_fired);
    platform_exit_critical();
    printf("nested fired=%d\n", compare_fired);
    platform_exit_critical();
    printf("unmasked fired=%d\n", compare_fired);
}

void run_command(uint8_t c) {
    switch (c) {
    case 'r': {
        const int a = rand() & 0xffff;
        const int b = rand() & 0xffff;
        const int c3 = rand() & 0xffff;
        printf("rand %d %d %d\n", a, b, c3);
        break;
    }
    case 't':
        printf("ticks %u timer %u\n", static_cast<unsigned>(ticks), now());
        break;
    case 'p':  // a compare handler that spins: the console may interrupt it
        spin_in_compare = true;
        rx_inside_compare = 0;
        arm_compare(33);
        printf("armed\n");
        while (compare_fired == 0) {
            cpu_idle_hint();
        }
        spin_in_compare = false;
        printf("compare-spin rx-inside=%d\n", rx_inside_compare);
        break;
    case 'q':  // a console handler that spins: the compare must wait
        compare_inside_rx = 0;
        arm_compare(33);
        printf("armed\n");
        while (compare_fired == 0) {
            cpu_idle_hint();
        }
        printf("rx-spin compare-inside=%d\n", compare_inside_rx);
        break;
    case 'l': {
        static bool on;
        on = !on;
        if (on) {
            gpio_pin_clear(GPIO_D, GPIO_PIN_2);
        } else {
            gpio_pin_set(GPIO_D, GPIO_PIN_2);
        }
        break;
    }
    case 'h':  // stops refreshing the watchdog but keeps polling the timer
        printf("hanging\n");
        for (;;) {
            now();
        }
    case 's':  // never reaches a board call again
        printf("stalling\n");
        for (;;) {
            stall_counter = stall_counter + 1;
        }
    case 'f': {
        printf("faulting\n");
        // A store to the first page, which nothing maps on the host; not a
        // null pointer, so a sanitized build does not stop it before it faults.
        volatile int* volatile p = reinterpret_cast<volatile int*>(sizeof(int));
        *p = 1;
        break;
    }
    default:
        break;
    }
}

}  // namespace

int main() {
    platform_init();
    nvic_set_priority(softtim.irq_line, 255);
    uart_set_rx_handler(uart_print, on_rx, nullptr);
    uart_set_irq_priority(uart_print, 0);
    nvic_enable_systick(100, on_tick, nullptr);
    printf("board-test id=%u\n", platform_uid());
    check_masking();
    watchdog_enable(WATCHDOG_DIVIDER_256, 4095);
    printf("ready\n");
    uint32_t reported = 0;
    for (;;) {
        watchdog_clear();
        if (command != 0) {
            const uint8_t c = command;
            command = 0;
            run_command(c);
            continue;
        }
        if (ticks / 1000 != reported) {
            reported = ticks / 1000;
            printf("uptime %u s overflows %u\n", static_cast<unsigned>(reported * 10),
                   static_cast<unsigned>(softtim.update_count));
            continue;
        }
        cpu_idle_hint();
    }
}

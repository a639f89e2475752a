// A board-only test image that uses the heap as test doubles do: console
// letters grow a vector kept in a function-local static, or free a block
// twice. Prints "heap-test ready" at start and "blocks N" after each 'a'.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "board/api/platform.h"
#include "board/api/uart.h"

namespace {

volatile uint8_t command;

std::vector<uint32_t>& values() {
    static std::vector<uint32_t> v;  // constructed on first use, so after every boot
    return v;
}

void on_rx(handler_arg_t, uint8_t c) { command = c; }

}  // namespace

int main() {
    platform_init();
    uart_set_rx_handler(uart_print, on_rx, nullptr);
    printf("heap-test ready\n");
    for (;;) {
        const uint8_t c = command;
        command = 0;
        if (c == 'a') {
            for (uint32_t i = 0; i < 100; ++i) {
                values().push_back(i);
            }
            printf("values %u\n", static_cast<unsigned>(values().size()));
        } else if (c == 'd') {
            int* volatile p = new int(1);
            delete p;
            delete p;
            printf("freed twice\n");
        } else {
            cpu_idle_hint();
        }
    }
}

// A board-only test image whose globals span several pages: initialised data
// with runs of zeroes in it, pointers the loader relocates (some read-only
// once relocated) and zeroes. At every boot it checks them against what it
// was built with and prints "globals ok" or "globals bad", then overwrites
// every one of them and prints "globals changed".
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board/api/platform.h"

constexpr uint32_t kData = 3 * 4096 + 100;
constexpr uint32_t kZero = 5 * 4096 + 7;

constexpr uint8_t initial(uint32_t i) {
    return i % 300 < 150 ? static_cast<uint8_t>((i * 7 + 1) | 1) : 0;
}

struct Block {
    uint8_t bytes[kData];
};

constexpr Block make_block() {
    Block b{};
    for (uint32_t i = 0; i < kData; ++i) {
        b.bytes[i] = initial(i);
    }
    return b;
}

Block globals_data = make_block();
uint8_t globals_zero[kZero];
int globals_counter = 42;
const char* globals_names[] = {"alpha", "beta", "gamma"};
const char* const globals_fixed[] = {"delta", "epsilon"};

int main() {
    platform_init();
    bool ok = globals_counter == 42;
    for (uint32_t i = 0; i < kData; ++i) {
        ok = ok && globals_data.bytes[i] == initial(i);
    }
    for (uint32_t i = 0; i < kZero; ++i) {
        ok = ok && globals_zero[i] == 0;
    }
    ok = ok && std::strcmp(globals_names[0], "alpha") == 0 && std::strcmp(globals_names[2], "gamma") == 0;
    ok = ok && std::strcmp(globals_fixed[0], "delta") == 0 && std::strcmp(globals_fixed[1], "epsilon") == 0;
    printf("globals %s\n", ok ? "ok" : "bad");

    for (uint32_t i = 0; i < kData; ++i) {
        globals_data.bytes[i] = static_cast<uint8_t>(~initial(i));
    }
    for (uint32_t i = 0; i < kZero; ++i) {
        globals_zero[i] = static_cast<uint8_t>(i | 1);
    }
    ++globals_counter;
    globals_names[0] = globals_names[1];
    printf("globals changed\n");
    for (;;) {
        cpu_idle_hint();
    }
}

// The C library pieces whose state belongs to one node: formatted output
// through the firmware's xputc, and the embedded C library's random
// generator. Images are linked with -Bsymbolic, so these definitions bind
// inside each copy of the image.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "board/api/firmware-hooks.h"

namespace {

constexpr size_t format_buffer_size = 256;

uint64_t rand_next = 1;

int emit(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        xputc(text[i]);
    }
    return static_cast<int>(length);
}

int format_and_emit(const char* format, va_list args) {
    char buf[format_buffer_size];
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(buf, sizeof buf, format, args);
    if (n < 0) {
        va_end(again);
        return n;
    }
    if (static_cast<size_t>(n) < sizeof buf) {
        va_end(again);
        return emit(buf, static_cast<size_t>(n));
    }
    // Longer than the buffer: format once more into a buffer that fits.
    char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (big == nullptr) {
        va_end(again);
        return emit(buf, sizeof buf - 1);
    }
    vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    emit(big, static_cast<size_t>(n));
    free(big);
    return n;
}

} // namespace

extern "C" {

int vprintf(const char* format, va_list args) { return format_and_emit(format, args); }

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = format_and_emit(format, args);
    va_end(args);
    return n;
}

int puts(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') {
        xputc(s[n++]);
    }
    xputc('\n');
    return static_cast<int>(n + 1);
}

int putchar(int c) {
    xputc(static_cast<char>(c));
    return static_cast<unsigned char>(c);
}

void srand(unsigned seed) noexcept { rand_next = seed; }

int rand() noexcept {
    rand_next = rand_next * 6364136223846793005ULL + 1;
    return static_cast<int>((rand_next >> 32) & 0x7fffffff);
}

} // extern "C"

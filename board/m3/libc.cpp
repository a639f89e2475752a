// The C library's console output and random generator as the firmware uses
// them, over the firmware's xputc: printf and its relatives format straight
// to the console, without the library's buffered streams, so that nothing
// here reaches for a heap. The system calls below exist for any other use of
// the library's streams: output goes to the console, and _sbrk hands out no
// memory.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "board/api/firmware-hooks.h"
#include "board/m3/format.h"

namespace {

void console_sink(void*, char c) { xputc(c); }

struct buffer_sink {
    char* out;
    size_t size;
    size_t used;
};

void buffer_put(void* context, char c) {
    auto* b = static_cast<buffer_sink*>(context);
    if (b->used + 1 < b->size) {
        b->out[b->used] = c;
    }
    ++b->used;
}

// The library's linear congruential generator, with its constants, so that
// a seed gives the same sequence on every board.
uint64_t rand_next = 1;

constexpr int console_out = 1;
constexpr int console_err = 2;

} // namespace

extern "C" {

int vprintf(const char* fmt, va_list args) { return m3::format(console_sink, nullptr, fmt, args); }

int printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = m3::format(console_sink, nullptr, fmt, args);
    va_end(args);
    return n;
}

int vsnprintf(char* out, size_t size, const char* fmt, va_list args) {
    buffer_sink b{out, size, 0};
    const int n = m3::format(buffer_put, &b, fmt, args);
    if (size > 0) {
        out[b.used < size ? b.used : size - 1] = '\0';
    }
    return n;
}

int snprintf(char* out, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(out, size, fmt, args);
    va_end(args);
    return n;
}

int puts(const char* s) {
    int n = 0;
    for (; s[n] != '\0'; ++n) {
        xputc(s[n]);
    }
    xputc('\n');
    return n + 1;
}

int putchar(int c) {
    xputc(static_cast<char>(c));
    return static_cast<unsigned char>(c);
}

void srand(unsigned seed) { rand_next = seed; }

int rand() {
    rand_next = rand_next * 6364136223846793005ULL + 1;
    return static_cast<int>((rand_next >> 32) & RAND_MAX);
}

// System calls of the C library.

int _write(int fd, const char* data, int length) {
    if (fd != console_out && fd != console_err) {
        errno = EBADF;
        return -1;
    }
    for (int i = 0; i < length; ++i) {
        xputc(data[i]);
    }
    return length;
}

int _read(int, char*, int) { return 0; }
int _close(int) { return -1; }
int _lseek(int, int, int) { return 0; }
int _isatty(int fd) { return fd == console_out || fd == console_err ? 1 : 0; }
int _fstat(int, struct stat* st) {
    st->st_mode = S_IFCHR;
    return 0;
}
int _getpid() { return 1; }
int _kill(int, int) {
    errno = EINVAL;
    return -1;
}
void* _sbrk(ptrdiff_t) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
}
[[noreturn]] void _exit(int) {
    asm volatile("cpsid i" ::: "memory");
    while (true) {
    }
}

} // extern "C"

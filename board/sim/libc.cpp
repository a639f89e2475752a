// The C library pieces whose state belongs to one node: formatted output
// through the firmware's xputc, the embedded C library's random generator,
// and the heap. Images are linked with -Bsymbolic, so these definitions bind
// inside each copy of the image.
//
// The heap is the node's own, kept by the engine: a reset or power cycle
// frees every block, as the board's RAM would forget it. The image's static
// objects are never destroyed (a node does not exit; its memory is reset
// instead), so their destructors are not registered.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "board/api/firmware-hooks.h"
#include "board/sim/sim-abi.h"

uint32_t rpl_sim_load_allocations = 0;  // declared extern "C" in sim-abi.h

namespace {

const rpl_sim_host* heap_host;
void* heap_node;

// Blocks taken while the image loads (no node yet) come from here, with
// their size in front; the engine refuses an image that has any.
constexpr size_t load_heap_size = 4096;
constexpr size_t load_header = alignof(std::max_align_t);
alignas(std::max_align_t) unsigned char load_heap[load_heap_size];
size_t load_heap_used;

bool in_load_heap(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= load_heap && b < load_heap + load_heap_size;
}

void* load_alloc(size_t size, size_t align) {
    ++rpl_sim_load_allocations;
    align = align < load_header ? load_header : align;
    size_t at = (load_heap_used + load_header + align - 1) / align * align;
    if (size > load_heap_size || at > load_heap_size - size) {
        return nullptr;
    }
    std::memcpy(load_heap + at - sizeof size, &size, sizeof size);
    load_heap_used = at + size;
    return load_heap + at;
}

void* allocate(size_t size, size_t align, bool required) {
    if (heap_host == nullptr) {
        return load_alloc(size, align);
    }
    return heap_host->heap_alloc(heap_node, size, align, required ? 1 : 0);
}

void release(void* p) {
    if (p == nullptr || in_load_heap(p) || heap_host == nullptr) {
        return;
    }
    heap_host->heap_free(heap_node, p);
}

size_t block_size(const void* p) {
    if (in_load_heap(p)) {
        size_t size;
        std::memcpy(&size, static_cast<const unsigned char*>(p) - sizeof size, sizeof size);
        return size;
    }
    return heap_host != nullptr ? static_cast<size_t>(heap_host->heap_size(heap_node, p)) : 0;
}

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

void rpl_sim_attach_libc(const rpl_sim_host* host, void* node) {
    heap_host = host;
    heap_node = node;
}

void* malloc(size_t size) noexcept { return allocate(size, alignof(std::max_align_t), false); }

void* calloc(size_t count, size_t size) noexcept {
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    void* p = malloc(count * size);
    if (p != nullptr) {
        std::memset(p, 0, count * size);
    }
    return p;
}

void* realloc(void* old, size_t size) noexcept {
    if (old == nullptr) {
        return malloc(size);
    }
    if (size == 0) {
        release(old);
        return nullptr;
    }
    const size_t had = block_size(old);
    void* p = malloc(size);
    if (p != nullptr) {
        std::memcpy(p, old, had < size ? had : size);
        release(old);
    }
    return p;
}

void free(void* p) noexcept { release(p); }

void* aligned_alloc(size_t align, size_t size) noexcept { return allocate(size, align, false); }

void* memalign(size_t align, size_t size) noexcept { return allocate(size, align, false); }

int posix_memalign(void** out, size_t align, size_t size) noexcept {
    void* p = allocate(size, align, false);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}

int __cxa_atexit(void (*)(void*), void*, void*) noexcept { return 0; }

int atexit(void (*)()) noexcept { return 0; }

} // extern "C"

void* operator new(size_t size) { return allocate(size, alignof(std::max_align_t), true); }
void* operator new[](size_t size) { return allocate(size, alignof(std::max_align_t), true); }
void* operator new(size_t size, std::align_val_t align) { return allocate(size, static_cast<size_t>(align), true); }
void* operator new[](size_t size, std::align_val_t align) {
    return allocate(size, static_cast<size_t>(align), true);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, alignof(std::max_align_t), false);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, alignof(std::max_align_t), false);
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<size_t>(align), false);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<size_t>(align), false);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

// A byte buffer that ends right at an inaccessible page, so that a parser
// reading one byte past the end faults instead of reading stale memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

class GuardedBuffer {
public:
    GuardedBuffer()
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        base_ = static_cast<uint8_t *>(m);
        mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedBuffer() { munmap(base_, 2 * page_); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    // Places the bytes so that the last one is the last accessible byte.
    uint8_t *hold(std::span<const uint8_t> bytes)
    {
        uint8_t *start = base_ + page_ - bytes.size();
        if (!bytes.empty()) {
            std::memcpy(start, bytes.data(), bytes.size());
        }
        return start;
    }

private:
    size_t page_ = 0;
    uint8_t *base_ = nullptr;
};

/*
 * Serves a node's blocks from the host's allocator and records each with its size, so that
 * release() can reject unknown pointers and clear() can free whatever is left.
 */
#include "sim/heap.h"

#include <cstdlib>

namespace sim {

void* NodeHeap::allocate(size_t size, size_t align) {
    if (size == 0) {
        size = 1;  // a distinct block, as malloc(0) may give
    }
    // bytes_ never exceeds kLimit, so this subtraction cannot wrap, as bytes_ + size could.
    if (size > kLimit - bytes_) {
        return nullptr;
    }
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else if ((align & (align - 1)) == 0) {
        // The size is rounded up to a multiple of align: 100 bytes at 64 become 128, while bytes_
        // counts 100.
        p = std::aligned_alloc(align, (size + align - 1) / align * align);
    }
    if (p != nullptr) {
        blocks_.emplace(p, size);
        bytes_ += size;
    }
    return p;
}

bool NodeHeap::release(void* block) {
    const auto it = blocks_.find(block);
    if (it == blocks_.end()) {
        return false;
    }
    bytes_ -= it->second;
    blocks_.erase(it);
    std::free(block);
    return true;
}

size_t NodeHeap::size_of(const void* block) const {
    const auto it = blocks_.find(block);
    return it == blocks_.end() ? 0 : it->second;
}

void NodeHeap::clear() {
    for (const auto& [block, size] : blocks_) {
        std::free(const_cast<void*>(block));
    }
    blocks_.clear();
    bytes_ = 0;
}

}  // namespace sim

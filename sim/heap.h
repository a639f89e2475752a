// A node's heap: the blocks its image takes through malloc and operator new
// (test code may; firmware has no heap), kept apart from every other node's
// and freed all at once when the node resets or loses power.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace sim {

class NodeHeap {
public:
    // A node's share: the board has 64 KiB of RAM; test doubles need more,
    // a runaway image must not take the host's.
    static constexpr size_t kLimit = 64u << 20;

    NodeHeap() = default;
    ~NodeHeap() { clear(); }
    NodeHeap(const NodeHeap&) = delete;
    NodeHeap& operator=(const NodeHeap&) = delete;

    // Null when the share is used up (or the host has no memory).
    void* allocate(size_t size, size_t align);
    // False if the block is not one of this heap's (freed already, or never
    // taken here).
    bool release(void* block);
    size_t size_of(const void* block) const;  // 0 if not one of this heap's
    void clear();

    size_t blocks() const { return blocks_.size(); }
    size_t bytes() const { return bytes_; }

private:
    std::unordered_map<const void*, size_t> blocks_;
    size_t bytes_ = 0;
};

}  // namespace sim

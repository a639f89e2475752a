/*
 * Hands out blocks of a fixed array by scanning one count byte per block, where 0 means free. A
 * reused block keeps its old contents, since only memb_init clears the memory.
 */
#include "core/lib/memb.h"

#include <cstring>

namespace {
uint8_t* block(const struct memb* m, unsigned i) {
  return static_cast<uint8_t*>(m->mem) + static_cast<unsigned>(i) * m->size;
}
} // namespace

void memb_init(struct memb* m) {
  std::memset(m->count, 0, m->num);
  std::memset(m->mem, 0, static_cast<size_t>(m->size) * m->num);
}

void* memb_alloc(struct memb* m) {
  for (unsigned i = 0; i < m->num; ++i) {
    if (m->count[i] == 0) {
      m->count[i] = 1;
      return block(m, i);
    }
  }
  return nullptr;
}

// A block that is already free stays at count 0 and returns 0.
uint8_t memb_free(struct memb* m, void* ptr) {
  for (unsigned i = 0; i < m->num; ++i) {
    if (block(m, i) == ptr) {
      if (m->count[i] > 0) {
        --m->count[i];
      }
      return m->count[i];
    }
  }
  return 0xff;
}

// Addresses inside a block pass too: with 4 blocks of 12 bytes, offsets 0 to 47 are accepted and
// 48 is not.
int memb_inmemb(const struct memb* m, const void* ptr) {
  const uint8_t* const p = static_cast<const uint8_t*>(ptr);
  const uint8_t* const first = static_cast<const uint8_t*>(m->mem);
  return p >= first && p < first + static_cast<size_t>(m->num) * m->size;
}

int memb_numfree(const struct memb* m) {
  int n = 0;
  for (unsigned i = 0; i < m->num; ++i) {
    if (m->count[i] == 0) {
      ++n;
    }
  }
  return n;
}

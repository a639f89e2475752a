// Memory pools: fixed-size blocks from a static array, with a reference count
// per block.
#pragma once

#include <cstdint>

struct memb {
  uint16_t size;
  uint16_t num;
  uint8_t* count;
  void* mem;
};

#define MEMB_CONCAT2(s1, s2) s1##s2
#define MEMB_CONCAT(s1, s2) MEMB_CONCAT2(s1, s2)

// A pool of num blocks of structure, private to the declaring file.
#define MEMB(name, structure, num)                                        \
  static uint8_t MEMB_CONCAT(name, _memb_count)[num];                     \
  static structure MEMB_CONCAT(name, _memb_mem)[num];                     \
  static struct memb name = {sizeof(structure), num,                      \
                             MEMB_CONCAT(name, _memb_count),              \
                             static_cast<void*>(MEMB_CONCAT(name, _memb_mem))}

void memb_init(struct memb* m);          // every block free and zeroed
void* memb_alloc(struct memb* m);        // lowest free block, or null
// New count of the block that starts at ptr; 0xff when ptr is no block start.
uint8_t memb_free(struct memb* m, void* ptr);
int memb_inmemb(const struct memb* m, const void* ptr);
int memb_numfree(const struct memb* m);

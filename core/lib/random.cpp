/*
 * Draws numbers from rand(), so equal seeds give equal sequences.
 */
#include "core/lib/random.h"

#include <cstdlib>

#include "board/api/firmware-hooks.h"

void random_init(uint16_t seed) {
  srand(seed);
}

uint16_t random_rand() {
  return static_cast<uint16_t>(rand());
}

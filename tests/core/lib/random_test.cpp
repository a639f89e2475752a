/*
 * Checks that a seed repeats its sequence and that the numbers are the C library's rand() cut to
 * 16 bits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/lib/random.h"

namespace {

std::vector<uint16_t> draw(uint16_t seed, int n) {
  random_init(seed);
  std::vector<uint16_t> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(random_rand());
  }
  return v;
}

TEST(Random, SameSeedGivesTheSameSequence) {
  EXPECT_EQ(draw(0x1234, 20), draw(0x1234, 20));
  EXPECT_NE(draw(0x1234, 20), draw(0x1235, 20));
}

// Both sides share the state of rand(), so the first sequence is drawn completely before srand()
// restarts it.
TEST(Random, IsTheLibraryGeneratorTruncatedTo16Bits) {
  const std::vector<uint16_t> ours = draw(77, 50);
  srand(77);
  for (uint16_t v : ours) {
    EXPECT_EQ(v, static_cast<uint16_t>(rand() & 0xffff));
  }
}

} // namespace

/*
 * Checks a byte ring buffer over caller-supplied storage: its capacity, the result for an empty
 * buffer, and the order of bytes across wraps.
 */
#include <gtest/gtest.h>

#include "core/lib/ringbuf.h"

namespace {

class RingbufCapacity : public ::testing::TestWithParam<uint8_t> {};

// With size 4, the values 0, 1 and 2 fit and 0xaa is refused. Reading the 0 frees a place, and
// 0xaa then comes out after 1 and 2.
TEST_P(RingbufCapacity, HoldsOneLessThanItsSize) {
  const uint8_t size = GetParam();
  uint8_t storage[128];
  struct ringbuf r;
  ringbuf_init(&r, storage, size);
  EXPECT_EQ(ringbuf_size(&r), size);
  for (int i = 0; i < size - 1; ++i) {
    ASSERT_EQ(ringbuf_put(&r, static_cast<uint8_t>(i)), 1) << i;
  }
  EXPECT_EQ(ringbuf_elements(&r), size - 1);
  EXPECT_EQ(ringbuf_put(&r, 0xaa), 0);
  EXPECT_EQ(ringbuf_get(&r), 0);
  EXPECT_EQ(ringbuf_put(&r, 0xaa), 1);
  for (int i = 1; i < size - 1; ++i) {
    ASSERT_EQ(ringbuf_get(&r), i);
  }
  EXPECT_EQ(ringbuf_get(&r), 0xaa);
  EXPECT_EQ(ringbuf_get(&r), -1);
}

// Sizes have to be powers of two because the indices wrap by masking; 128 is the largest that a
// uint8_t holds.
INSTANTIATE_TEST_SUITE_P(Sizes, RingbufCapacity, ::testing::Values(2, 4, 16, 128));

TEST(Ringbuf, ByteFfIsDistinctFromEmpty) {
  uint8_t storage[8];
  struct ringbuf r;
  ringbuf_init(&r, storage, sizeof storage);
  EXPECT_EQ(ringbuf_get(&r), -1);
  ringbuf_put(&r, 0xff);
  ringbuf_put(&r, 0x00);
  EXPECT_EQ(ringbuf_get(&r), 255);
  EXPECT_EQ(ringbuf_get(&r), 0);
  EXPECT_EQ(ringbuf_get(&r), -1);
}

// Every third put has no matching get, so the fill level creeps up to 3, the limit for size 4; the
// inner loop then takes one byte to make room.
TEST(Ringbuf, KeepsOrderOverManyWraps) {
  uint8_t storage[4];
  struct ringbuf r;
  ringbuf_init(&r, storage, sizeof storage);
  int next_out = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(ringbuf_put(&r, static_cast<uint8_t>(i)), 1);
    if (i % 3 != 0) {
      ASSERT_EQ(ringbuf_get(&r), next_out++ & 0xff);
    }
    while (ringbuf_elements(&r) == 3) {
      ASSERT_EQ(ringbuf_get(&r), next_out++ & 0xff);
    }
  }
}

} // namespace

/*
 * Checks a pool of five fixed-size blocks: the order in which they are handed out, freeing, the
 * bounds test and the reset. The pool is static and shared, so the fixture initialises it before
 * each test, and most tests begin by taking all the blocks.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/lib/memb.h"

namespace {

// The members need 10 bytes, but alignment usually pads the struct to 12, so block addresses are
// worked out with sizeof.
struct block {
  uint32_t a;
  uint8_t b[6];
};

MEMB(pool, block, 5);

class MembTest : public ::testing::Test {
protected:
  void SetUp() override { memb_init(&pool); }
  block* blocks[5] = {};
  void fill() {
    for (auto& b : blocks) {
      b = static_cast<block*>(memb_alloc(&pool));
      ASSERT_NE(b, nullptr);
    }
  }
};

TEST_F(MembTest, AllocatesLowestFreeBlocksInOrderUntilFull) {
  fill();
  for (unsigned i = 1; i < 5; ++i) {
    EXPECT_EQ(reinterpret_cast<uint8_t*>(blocks[i]) - reinterpret_cast<uint8_t*>(blocks[0]),
              static_cast<std::ptrdiff_t>(i * sizeof(block)));
  }
  EXPECT_EQ(memb_alloc(&pool), nullptr);
  EXPECT_EQ(memb_numfree(&pool), 0);
}

// With the other four blocks in use, the freed one is the only choice left.
TEST_F(MembTest, FreedBlockIsTheNextAllocated) {
  fill();
  EXPECT_EQ(memb_free(&pool, blocks[3]), 0);
  EXPECT_EQ(memb_numfree(&pool), 1);
  EXPECT_EQ(memb_alloc(&pool), blocks[3]);
}

TEST_F(MembTest, FreeOfAForeignOrInnerPointerChangesNothing) {
  fill();
  block outside;
  // One byte into a block is inside the pool but not the start of a block, so it is refused like a
  // foreign pointer.
  EXPECT_EQ(memb_free(&pool, reinterpret_cast<uint8_t*>(blocks[2]) + 1), 0xff);
  EXPECT_EQ(memb_free(&pool, &outside), 0xff);
  EXPECT_EQ(memb_numfree(&pool), 0);
  // A second free of a free block stays at 0.
  EXPECT_EQ(memb_free(&pool, blocks[1]), 0);
  EXPECT_EQ(memb_free(&pool, blocks[1]), 0);
  EXPECT_EQ(memb_numfree(&pool), 1);
}

TEST_F(MembTest, InmembCoversExactlyThePool) {
  fill();
  auto* first = reinterpret_cast<uint8_t*>(blocks[0]);
  EXPECT_TRUE(memb_inmemb(&pool, first));
  EXPECT_TRUE(memb_inmemb(&pool, first + 5 * sizeof(block) - 1));
  EXPECT_FALSE(memb_inmemb(&pool, first + 5 * sizeof(block)));
  EXPECT_FALSE(memb_inmemb(&pool, first - 1));
}

TEST_F(MembTest, InitFreesAndZeroesEveryBlock) {
  fill();
  // The pattern makes the zeroing visible. The block can be read after the reset because the
  // pool's storage is static.
  std::memset(blocks[4], 0xab, sizeof(block));
  memb_init(&pool);
  EXPECT_EQ(memb_numfree(&pool), 5);
  const auto* bytes = reinterpret_cast<const uint8_t*>(blocks[4]);
  for (size_t i = 0; i < sizeof(block); ++i) {
    EXPECT_EQ(bytes[i], 0) << i;
  }
}

} // namespace

// Owned blocks and the blocks kept for reuse: where they come from, which are kept, and a slot
// that many threads take from and give back to at once never hands one block to two of them.

#include "fileutil/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "test_support.h"

namespace quillfen {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr ReuseRule kRule = {4 * kMiB, kMiB, 8 * kMiB};

TEST(MemoryTest, BlocksComeFromMallocOrHugePagesAsTheRuleSays) {
  struct Case {
    size_t length;
    size_t alignment;
  };
  const Case cases[] = {{0, 16},
                        {1, 16},
                        {4 * kMiB - 1, 16},
                        {4 * kMiB, kHugePageBytes},
                        {5 * kMiB + 3, kHugePageBytes}};
  for (const Case& c : cases) {
    MemoryBlock block;
    ASSERT_TRUE(block.allocate(c.length, kRule)) << c.length;
    EXPECT_GE(block.capacity(), c.length);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % c.alignment, 0u) << c.length;
    std::memset(block.data(), 0xA5, block.capacity());
  }
  // A rule may ask for more alignment from malloc.
  for (size_t length : {size_t{1}, 3 * kMiB + 1}) {
    MemoryBlock block;
    ASSERT_TRUE(block.allocate(length, kFeedChunkReuse));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % 64, 0u) << length;
  }
}

TEST(MemoryTest, ASpareBlockKeepsTheLargerBlockWithinTheRule) {
  SpareBlock spare(kRule);
  MemoryBlock block;
  ASSERT_TRUE(spare.take(2 * kMiB, &block));
  uint8_t* const kept = block.data();
  spare.giveBack(&block);
  EXPECT_EQ(block.data(), nullptr);
  // A smaller request gets the kept block; a larger one a new block, the kept one freed.
  ASSERT_TRUE(spare.take(kMiB, &block));
  EXPECT_EQ(block.data(), kept);
  spare.giveBack(&block);
  MemoryBlock larger;
  ASSERT_TRUE(spare.take(3 * kMiB, &larger));
  EXPECT_GE(larger.capacity(), 3 * kMiB);
  // Of two given back, the larger stays.
  MemoryBlock smaller;
  ASSERT_TRUE(spare.take(kMiB, &smaller));
  const size_t largerCapacity = larger.capacity();
  spare.giveBack(&smaller);
  spare.giveBack(&larger);
  ASSERT_TRUE(spare.take(kMiB, &block));
  EXPECT_EQ(block.capacity(), largerCapacity);
  spare.giveBack(&block);
  // Blocks outside the rule's sizes are not kept.
  for (size_t length : {kMiB / 2, 9 * kMiB}) {
    SpareBlock fresh(kRule);
    MemoryBlock outside;
    ASSERT_TRUE(fresh.take(length, &outside));
    fresh.giveBack(&outside);
    ASSERT_TRUE(fresh.take(1, &outside));
    EXPECT_LT(outside.capacity(), length) << length << " bytes were kept";
  }
  // Released, nothing is kept.
  spare.release();
  ASSERT_TRUE(spare.take(1, &block));
  EXPECT_EQ(block.capacity(), 1u);
}

TEST(MemoryTest, ThreadsSharingASpareBlockNeverHoldTheSameBlock) {
  SpareBlock spare(kRule);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(t + 1);
      for (int round = 0; round < 3000 / kRepeatDivisor; round++) {
        if (round % 97 == 0)
          spare.release();
        const size_t length = kMiB + random() % (2 * kMiB);
        MemoryBlock block;
        if (!spare.take(length, &block) || block.capacity() < length) {
          failures.fetch_add(1);
          continue;
        }
        // Another holder of the same block would overwrite the marks.
        const uint8_t mark = static_cast<uint8_t>(t * 31 + round);
        for (size_t at = 0; at < length; at += 4096)
          block.data()[at] = mark;
        for (size_t at = 0; at < length; at += 4096) {
          if (block.data()[at] != mark) {
            failures.fetch_add(1);
            break;
          }
        }
        spare.giveBack(&block);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quillfen

// Input copies: every byte arrives for inputs of every size around the thresholds, the calling
// thread, idle workers and the task's worker share a large copy, and the call never returns while
// a chunk that someone claimed is still being copied: the source is made unreadable the moment
// completeCopy() returns, so a late read ends the test.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "test_support.h"
#include "work/input_copy.h"
#include "work/pool.h"
#include "work_support.h"

namespace quillfen {
namespace {

// An anonymous mapping that a test can make unreadable.
class MappedSource {
 public:
  explicit MappedSource(size_t length) : length_(length) {
    mapping_ =
        mmap(nullptr, mappedBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~MappedSource() { munmap(mapping_, mappedBytes()); }

  bool ok() const { return mapping_ != MAP_FAILED; }
  ByteView fill(const Bytes& bytes) {
    mprotect(mapping_, mappedBytes(), PROT_READ | PROT_WRITE);
    if (!bytes.empty())
      std::memcpy(mapping_, bytes.data(), bytes.size());
    return ByteView{static_cast<uint8_t*>(mapping_), bytes.size()};
  }
  void makeUnreadable() { ASSERT_EQ(mprotect(mapping_, mappedBytes(), PROT_NONE), 0); }

 private:
  size_t mappedBytes() const { return length_ > 0 ? length_ : 1; }

  size_t length_;
  void* mapping_;
};

// The task's part: runs on a worker, joins the copy and compares what it got.
struct CopyingTask : PoolItem {
  CopyingTask(InputCopy* input, const Bytes* expected) : input(input), expected(expected) {}
  void run() override {
    const ByteView copy = input->joinCopy();
    matches.store(copy.length == expected->size() &&
                  (copy.length == 0 || std::memcmp(copy.data, expected->data(), copy.length) == 0));
    done.store(true, std::memory_order_release);
  }
  InputCopy* input;
  const Bytes* expected;
  std::atomic<bool> matches{false};
  std::atomic<bool> done{false};
};

// A pool with `idle` workers waiting for work, so that a large copy finds helpers.
void makeIdleWorkers(WorkPool* pool, int idle) {
  Gate gate;
  std::vector<std::unique_ptr<GatedItem>> items;
  ASSERT_TRUE(occupyWorkers(pool, &gate, idle, &items));
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool->idleWorkers.load() >= idle; }));
}

// One copy as the bindings make it: begun at the call, the task submitted, the copy completed by
// the calling thread, the source unreadable once the call has returned.
void copyAsACallDoes(InputCopies* copies, const Bytes& bytes, MappedSource* source) {
  InputCopy input;
  ASSERT_TRUE(input.beginCopy(copies, source->fill(bytes)));
  CopyingTask task(&input, &bytes);
  submit(copies->pool, &task);
  input.completeCopy();
  source->makeUnreadable();
  ASSERT_TRUE(eventually([&] { return task.done.load(std::memory_order_acquire); }));
  EXPECT_TRUE(task.matches.load()) << bytes.size() << " bytes";
  EXPECT_EQ(input.view().length, bytes.size());
}

TEST(InputCopyTest, EveryByteArrivesForInputsAroundEachThreshold) {
  TestPool test;
  InputCopies copies;
  copies.pool = &test.pool;
  makeIdleWorkers(&test.pool, 3);
  const size_t kMiB = size_t{1} << 20;
  const size_t sizes[] = {0,
                          1,
                          kMiB - 1,
                          kMiB,
                          kMiB + 1,
                          8 * kMiB - 1,
                          8 * kMiB,
                          8 * kMiB + 4097,
                          3 * kMiB + 100,
                          33 * kMiB + 7,
                          9 * kMiB};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    MappedSource source(size);
    ASSERT_TRUE(source.ok());
    copyAsACallDoes(&copies, seededBytes(size, seed++), &source);
  }
}

// Many large copies in a row, each with helpers: the kept block is reused (a chunk left over from
// the previous copy would show), and no helper reads the source after the call.
TEST(InputCopyTest, TheCallNeverReturnsWhileAClaimedChunkIsUnfinished) {
  TestPool test;
  InputCopies copies;
  copies.pool = &test.pool;
  const size_t kLength = (size_t{12} << 20) + 12345;
  MappedSource source(kLength);
  ASSERT_TRUE(source.ok());
  for (uint32_t round = 1; round <= 60 / kRepeatDivisor; round++) {
    makeIdleWorkers(&test.pool, 3);
    copyAsACallDoes(&copies, seededBytes(kLength, round), &source);
    if (HasFailure())
      return;
  }
}

// The worker that takes up the task copies by itself when the calling thread is slow to help.
TEST(InputCopyTest, TheTasksWorkerCopiesWhileTheCallerHasNotStarted) {
  TestPool test;
  InputCopies copies;
  copies.pool = &test.pool;
  const Bytes bytes = seededBytes((size_t{16} << 20) + 3, 7);
  MappedSource source(bytes.size());
  ASSERT_TRUE(source.ok());
  InputCopy input;
  ASSERT_TRUE(input.beginCopy(&copies, source.fill(bytes)));
  CopyingTask task(&input, &bytes);
  submit(&test.pool, &task);
  ASSERT_TRUE(eventually([&] { return task.done.load(std::memory_order_acquire); }));
  EXPECT_TRUE(task.matches.load());
  input.completeCopy();
}

// The copy's block is the environment's kept one: the next large copy gets it back, and the pool
// going idle (its idle hook) gives it up.
TEST(InputCopyTest, ALargeCopysBlockIsKeptForTheNextOne) {
  TestPool test;
  InputCopies copies;
  copies.pool = &test.pool;
  const Bytes bytes = seededBytes(size_t{3} << 20, 9);
  MappedSource source(bytes.size());
  ASSERT_TRUE(source.ok());
  const uint8_t* first = nullptr;
  {
    InputCopy input;
    ASSERT_TRUE(input.copyFrom(&copies, source.fill(bytes)));
    first = input.view().data;
  }
  {
    InputCopy input;
    ASSERT_TRUE(input.copyFrom(&copies, source.fill(bytes)));
    EXPECT_EQ(input.view().data, first);
    EXPECT_EQ(std::memcmp(input.view().data, bytes.data(), bytes.size()), 0);
    // While a copy holds the block, the next one gets a block of its own.
    InputCopy second;
    ASSERT_TRUE(second.copyFrom(&copies, source.fill(bytes)));
    EXPECT_NE(second.view().data, first);
  }
  copies.spare.release();
  InputCopy small;
  ASSERT_TRUE(small.copyFrom(&copies, ByteView{const_cast<uint8_t*>(bytes.data()), 100}));
  EXPECT_EQ(std::memcmp(small.view().data, bytes.data(), 100), 0);
}

}  // namespace
}  // namespace quillfen

#include "work/input_copy.h"

#include <emmintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "binding/task.h"
#include "work/pool.h"

namespace quillfen {

namespace {

// Copies from this size on go to a mapped block that is kept for reuse; smaller ones are
// malloc'ed. A malloc'ed block of some MiB comes from a fresh mapping or from warm memory as the
// allocator's thresholds happen to stand, while the kept block is warm every time.
constexpr size_t kKeptCopyBytes = size_t{1} << 20;
// Copies from this size on are shared with idle workers: below it, waking a worker costs about
// what its help saves.
constexpr size_t kHelpedCopyBytes = size_t{8} << 20;
// A block larger than this is unmapped when its copy ends rather than kept.
constexpr size_t kMaxSpareBytes = size_t{256} << 20;
// The unit claimed from the counter: large enough that the claims cost nothing next to the
// copying, small enough that the last claimed chunk keeps the caller waiting only briefly.
constexpr size_t kChunkBytes = size_t{256} << 10;
// Workers asked to help one copy; memory bandwidth stops growing after a few threads. Only
// workers already idle help: growing the pool for a copy would spread the tasks that follow
// over more threads, and so over more allocator arenas, whose fresh pages cost more than the
// copy saves.
constexpr int32_t kMaxHelpers = 3;

size_t roundUp(size_t value, size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Copies with non-temporal stores into a 16-byte aligned target. The kept block was last read by
// the worker that ran the previous task, on another core: an ordinary store must first take each
// of its cache lines away from that core, which between cores that share no cache costs several
// times the copy itself (a 1.6 MiB copy took 0.6 ms instead of 0.06 ms). Streaming stores need no
// line's old content. The fence orders them before whatever publishes the copy to other threads.
void streamCopy(uint8_t* target, const uint8_t* source, size_t length) {
  constexpr size_t kStep = 4 * sizeof(__m128i);
  size_t offset = 0;
  for (; offset + kStep <= length; offset += kStep) {
    const auto* from = reinterpret_cast<const __m128i*>(source + offset);
    auto* to = reinterpret_cast<__m128i*>(target + offset);
    const __m128i a = _mm_loadu_si128(from);
    const __m128i b = _mm_loadu_si128(from + 1);
    const __m128i c = _mm_loadu_si128(from + 2);
    const __m128i d = _mm_loadu_si128(from + 3);
    _mm_stream_si128(to, a);
    _mm_stream_si128(to + 1, b);
    _mm_stream_si128(to + 2, c);
    _mm_stream_si128(to + 3, d);
  }
  std::memcpy(target + offset, source + offset, length - offset);
  _mm_sfence();
}

InputBlock* mapBlock(size_t length) {
  auto* block = new (std::nothrow) InputBlock();
  if (block == nullptr)
    return nullptr;
  block->capacity = roundUp(length, kHugePageBytes);
  const HugePageBlock mapped = mapHugePageBlock(block->capacity);
  if (mapped.mapping == nullptr) {
    delete block;
    return nullptr;
  }
  block->mapping = mapped.mapping;
  block->mappingBytes = mapped.mappingBytes;
  block->data = mapped.data;
  return block;
}

void unmapBlock(InputBlock* block) {
  if (block == nullptr)
    return;
  munmap(block->mapping, block->mappingBytes);
  delete block;
}

// The environment's spare block when it holds `length` bytes, else a new one.
InputBlock* takeBlock(WorkPool* pool, size_t length) {
  InputBlock* spare = pool->spareInputBlock.exchange(nullptr, std::memory_order_acquire);
  if (spare != nullptr && spare->capacity >= length)
    return spare;
  unmapBlock(spare);
  return mapBlock(length);
}

// Keeps `block` as the spare when there is none yet and it is not too large.
void giveBackBlock(WorkPool* pool, InputBlock* block) {
  InputBlock* none = nullptr;
  if (pool == nullptr || block->capacity > kMaxSpareBytes ||
      !pool->spareInputBlock.compare_exchange_strong(none, block, std::memory_order_release)) {
    unmapBlock(block);
  }
}

struct CopyHelper final : PoolItem {
  void run() override;
  SharedCopy* copy = nullptr;
};

}  // namespace

// One copy in progress, shared by chunks. The InputCopy and each helper hold a reference; a
// helper that a worker takes up only after the copy has ended finds no chunk left and just lets
// go.
struct SharedCopy {
  uint8_t* target = nullptr;
  const uint8_t* source = nullptr;
  size_t length = 0;
  size_t chunks = 0;
  std::atomic<size_t> nextChunk{0};
  std::atomic<size_t> chunksDone{0};
  std::atomic<int32_t> references{1};
  CopyHelper helpers[kMaxHelpers];

  void copyChunks() {
    for (;;) {
      const size_t chunk = nextChunk.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= chunks)
        return;
      const size_t offset = chunk * kChunkBytes;
      streamCopy(target + offset, source + offset, std::min(kChunkBytes, length - offset));
      chunksDone.fetch_add(1, std::memory_order_release);
    }
  }

  // Copies chunks while any is unclaimed, then waits for those that others still copy.
  void copyAndWait() {
    copyChunks();
    while (chunksDone.load(std::memory_order_acquire) < chunks)
      _mm_pause();
  }

  void release() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
};

void CopyHelper::run() {
  SharedCopy* shared = copy;
  shared->copyChunks();
  shared->release();
}

namespace {

SharedCopy* newSharedCopy(uint8_t* target, const uint8_t* source, size_t length) {
  auto* shared = new (std::nothrow) SharedCopy();
  if (shared == nullptr)
    return nullptr;
  shared->target = target;
  shared->source = source;
  shared->length = length;
  shared->chunks = roundUp(length, kChunkBytes) / kChunkBytes;
  return shared;
}

// Event loop, during the call: idle workers join a large copy, the calling thread copies as
// well and waits for every chunk. Helpers that no worker has taken up yet then leave the queue,
// so that the task submitted next does not find them there as a backlog.
void completeAtCall(WorkPool* pool, SharedCopy* shared) {
  const int32_t idle = shared->length < kHelpedCopyBytes || isStopping(pool)
                           ? 0
                           : pool->idleWorkers.load(std::memory_order_relaxed);
  const int32_t helpers =
      static_cast<int32_t>(std::min<size_t>(std::min(idle, kMaxHelpers), shared->chunks - 1));
  shared->references.fetch_add(helpers, std::memory_order_relaxed);
  for (int32_t i = 0; i < helpers; i++) {
    shared->helpers[i].copy = shared;
    enqueue(pool, &shared->helpers[i]);
  }
  wakeIdleWorkers(pool, helpers);
  shared->copyAndWait();
  for (int32_t i = 0; i < helpers; i++) {
    if (withdraw(pool, &shared->helpers[i]))
      shared->release();
  }
}

}  // namespace

InputCopy::~InputCopy() {
  if (shared_ != nullptr)
    shared_->release();
  if (block_ != nullptr) {
    giveBackBlock(pool_, block_);
  } else {
    std::free(data_);
  }
}

InputCopy::InputCopy(InputCopy&& other) noexcept
    : pool_(other.pool_),
      data_(other.data_),
      length_(other.length_),
      block_(other.block_),
      shared_(other.shared_) {
  other.data_ = nullptr;
  other.length_ = 0;
  other.block_ = nullptr;
  other.shared_ = nullptr;
}

bool InputCopy::copyFrom(WorkPool* pool, ByteView source) {
  if (!beginCopy(pool, source))
    return false;
  completeCopy();
  return true;
}

bool InputCopy::beginCopy(WorkPool* pool, ByteView source) {
  pool_ = pool;
  if (source.length == 0)
    return true;
  if (source.length < kKeptCopyBytes || pool == nullptr) {
    data_ = static_cast<uint8_t*>(std::malloc(source.length));
    if (data_ == nullptr)
      return false;
    std::memcpy(data_, source.data, source.length);
  } else {
    block_ = takeBlock(pool, source.length);
    if (block_ == nullptr)
      return false;
    data_ = block_->data;
    shared_ = newSharedCopy(data_, source.data, source.length);
    if (shared_ == nullptr)
      streamCopy(data_, source.data, source.length);
  }
  length_ = source.length;
  return true;
}

void InputCopy::completeCopy() {
  if (shared_ != nullptr)
    completeAtCall(pool_, shared_);
}

ByteView InputCopy::joinCopy() {
  if (shared_ != nullptr)
    shared_->copyAndWait();
  return view();
}

Napi::Value submitWhileCopying(PoolTask* task, InputCopy* input) {
  if (!task->deferred.created() || task->pool == nullptr) {
    input->completeCopy();
    return submitTask(task);
  }
  const napi_env env = task->env;
  const napi_value promise = task->deferred.Promise();
  submit(task);
  // The task is not destroyed before this call returns: it is settled on this thread.
  input->completeCopy();
  return Napi::Value(env, promise);
}

void releaseSpareInputBlock(WorkPool* pool) {
  unmapBlock(pool->spareInputBlock.exchange(nullptr, std::memory_order_acquire));
}

}  // namespace quillfen

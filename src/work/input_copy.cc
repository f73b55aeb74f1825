#include "work/input_copy.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "work/pool.h"

namespace quillfen {

namespace {

// Copies from this size on are shared with idle workers: below it, waking a worker costs about
// what its help saves.
constexpr size_t kHelpedCopyBytes = size_t{8} << 20;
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

  // Copies chunks while any is unclaimed, then waits for those that others still copy. The wait
  // is a busy one, and short: it waits only for chunks that another thread has claimed, each at
  // most kChunkBytes, which the claimant copies without taking a lock, allocating or blocking, so
  // it lasts at most the copy of one chunk (some tens of microseconds at memory speed; a claimant
  // descheduled meanwhile stretches it to the rest of a time slice). It never waits for a worker
  // to start: a helper that has not run yet has claimed nothing. Sleeping would cost a system call
  // on both sides for a wait shorter than either.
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
  auto* shared = new SharedCopy();
  shared->target = target;
  shared->source = source;
  shared->length = length;
  shared->chunks = roundUp(length, kChunkBytes) / kChunkBytes;
  return shared;
}

// The calling thread, during the call: idle workers join a large copy, the calling thread copies as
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
  if (copies_ != nullptr)
    copies_->spare.giveBack(&block_);
}

InputCopy::InputCopy(InputCopy&& other) noexcept
    : copies_(other.copies_),
      block_(std::move(other.block_)),
      length_(other.length_),
      shared_(other.shared_) {
  other.length_ = 0;
  other.shared_ = nullptr;
}

bool InputCopy::copyFrom(InputCopies* copies, ByteView source) {
  if (!beginCopy(copies, source))
    return false;
  completeCopy();
  return true;
}

bool InputCopy::beginCopy(InputCopies* copies, ByteView source) {
  copies_ = copies;
  if (source.length == 0)
    return true;
  if (source.length < kInputCopyReuse.keepFrom || copies == nullptr) {
    if (!block_.allocate(source.length, kInputCopyReuse))
      return false;
    std::memcpy(block_.data(), source.data, source.length);
  } else {
    if (!copies->spare.take(source.length, &block_))
      return false;
    shared_ = newSharedCopy(block_.data(), source.data, source.length);
  }
  length_ = source.length;
  return true;
}

void InputCopy::completeCopy() {
  if (shared_ != nullptr)
    completeAtCall(copies_->pool, shared_);
}

ByteView InputCopy::joinCopy() {
  if (shared_ != nullptr)
    shared_->copyAndWait();
  return view();
}

}  // namespace quillfen

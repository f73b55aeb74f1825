#include "hash/file_feed.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "fileutil/memory.h"
#include "work/pool.h"

namespace quillfen {

namespace {

// The ring between the reading and the hashing worker, with room for the reader to run a few
// blocks ahead. Measured: a ring no larger than a core's L2 cache (1 MiB) runs up to three times
// slower than a plain read, as each read into a slot first evicts the lines the hasher's cache
// still holds; 2 MiB in 512 KiB slots ran at the speed of a plain read, 4 MiB a little slower.
constexpr size_t kSlotBytes = 524288;
constexpr uint32_t kSlots = 4;
constexpr size_t kRingBytes = kSlotBytes * kSlots;
static_assert(kRingBytes <= kFeedRingReuse.keepUpTo, "the ring is kept for the next large file");

// Block counts run modulo 2^31: `published` keeps its lowest bit for the end mark.
constexpr uint32_t kCountMask = 0x7fffffff;
constexpr uint32_t kEndedBit = 1;

// A waiting side polls this many times before it sleeps: the other side usually answers within
// the time of one block, and a sleep costs both sides a system call.
constexpr int kSpinsBeforeSleep = 4096;

FileError readAndFeed(RegularFile* file, XXH3_state_t* state, uint8_t* buffer, size_t length,
                      size_t* got) {
  FileError error;
  *got = file->read(buffer, length, &error);
  XXH3_128bits_update(state, buffer, *got);
  return error;
}

FileError feedSequentially(RegularFile* file, XXH3_state_t* state, uint8_t* block,
                           const WorkPool* pool) {
  size_t got;
  do {
    if (isStopping(pool))
      return kFeedStopped;
    const FileError error = readAndFeed(file, state, block, kFileBlockBytes, &got);
    if (error.failed())
      return error;
  } while (got == kFileBlockBytes);
  return FileError();
}

// A 32-bit word that one side changes and the other may wait on, spinning first, then asleep on
// a futex. The word and the sleeper count are written and read in sequentially consistent order
// on both sides, so that a change either finds the sleeper counted or is seen before it sleeps.
// Each side changes its word once per block (512 KiB, some tens of microseconds apart), and the
// word is itself the state waited on: a change costs one atomic store, plus a wake system call
// only while the other side sleeps, where a condition variable would take its mutex around every
// change and put the waiter to sleep at every wait.
class Signal {
 public:
  uint32_t load() const { return value_.load(std::memory_order_acquire); }

  void store(uint32_t value) {
    value_.store(value);
    wake();
  }

  void fetchOr(uint32_t bits) {
    value_.fetch_or(bits);
    wake();
  }

  // Replaces `expected` by `desired`; false (and no change) when the word held something else.
  bool replace(uint32_t expected, uint32_t desired) {
    return value_.compare_exchange_strong(expected, desired);
  }

  // Blocks until the word no longer holds `seen`.
  void waitWhile(uint32_t seen) {
    for (int i = 0; i < kSpinsBeforeSleep; i++) {
      if (load() != seen)
        return;
      _mm_pause();
    }
    sleepers_.fetch_add(1);
    while (value_.load() == seen)
      syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, seen, nullptr);
    sleepers_.fetch_sub(1);
  }

 private:
  uint32_t* word() { return reinterpret_cast<uint32_t*>(&value_); }

  void wake() {
    if (sleepers_.load() != 0)
      syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, INT_MAX);
  }

  std::atomic<uint32_t> value_{0};
  std::atomic<uint32_t> sleepers_{0};
};

// This worker's ring, kept between large files as kFeedRingReuse says.
SpareBlock& threadRing() {
  thread_local SpareBlock ring(kFeedRingReuse);
  return ring;
}

// One large file's hand-over between the reader (the task's worker) and the hasher (a pool item
// queued by the reader). The reader decides everything about the file: it alone reads, and it
// publishes each block's length and then the block count, with the end mark after the last. The
// blocks are hashed in order into the caller's state by whoever holds the hash token: the
// hasher, or the reader when it finds the ring full, so that a hasher that starts late (a busy
// pool) or runs slowly delays nothing. At the end the reader hashes what is left or waits for
// it, then closes the token, which the hasher can no longer take.
//
// Ownership: the reader and the queued item each hold a reference; the last to let go frees the
// hand-over (the item may run long after the reader has returned). The ring and the state belong
// to the reader and are touched by others only under the token, which is closed before the
// reader returns.
class alignas(64) Handoff final : public PoolItem {
 public:
  Handoff(XXH3_state_t* state, uint8_t* ring) : state_(state), ring_(ring) {}

  // The reading side; returns what feedRest returns.
  FileError read(RegularFile* file, const WorkPool* pool) {
    uint32_t count = 0;
    FileError error;
    for (;;) {
      if (isStopping(pool)) {
        error = kFeedStopped;
        break;
      }
      if (((count - consumed_.load()) & kCountMask) == kSlots) {
        awaitOldest((count - kSlots) & kCountMask);
        continue;
      }
      const uint32_t slot = count % kSlots;
      const size_t got = file->read(ring_ + slot * kSlotBytes, kSlotBytes, &error);
      lengths_[slot] = got;
      count = (count + 1) & kCountMask;
      published_.store(count << 1);
      if (got != kSlotBytes || error.failed())
        break;
    }
    published_.fetchOr(kEndedBit);
    for (uint32_t consumed = consumed_.load(); consumed != count; consumed = consumed_.load())
      awaitOldest(consumed);
    while (!token_.replace(kTokenFree, kTokenClosed))
      token_.waitWhile(kTokenHeld);
    return error;
  }

  // The hashing side, run by the pool.
  void run() override {
    for (;;) {
      const uint32_t published = published_.load();
      const uint32_t consumed = consumed_.load();
      if (consumed != published >> 1) {
        if (hashWithToken(consumed))
          continue;
        if (token_.load() == kTokenClosed)
          break;
        token_.waitWhile(kTokenHeld);
      } else if ((published & kEndedBit) != 0) {
        break;
      } else {
        published_.waitWhile(published);
      }
    }
    release();
  }

  void release() {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }

 private:
  enum : uint32_t { kTokenFree, kTokenHeld, kTokenClosed };

  // Reader: the oldest unhashed block, `block`, is hashed by the time this returns, here or by
  // the hasher.
  void awaitOldest(uint32_t block) {
    if (!hashWithToken(block))
      consumed_.waitWhile(block);
  }

  // Hashes block `block` if the token is free and the block is still the oldest unhashed one.
  // False when the token was taken (or closed); the holder is then hashing.
  bool hashWithToken(uint32_t block) {
    if (!token_.replace(kTokenFree, kTokenHeld))
      return false;
    if (consumed_.load() == block) {
      const uint32_t slot = block % kSlots;
      XXH3_128bits_update(state_, ring_ + slot * kSlotBytes, lengths_[slot]);
      consumed_.store((block + 1) & kCountMask);
    }
    token_.store(kTokenFree);
    return true;
  }

  XXH3_state_t* const state_;
  uint8_t* const ring_;
  size_t lengths_[kSlots] = {};
  std::atomic<int32_t> owners_{2};
  // Each word on a cache line of its own: the reader writes `published_`, whoever hashes
  // `consumed_`, and both `token_`.
  alignas(64) Signal published_;
  alignas(64) Signal consumed_;
  alignas(64) Signal token_;
};

// Reads the rest of the file on this worker while another hashes it; without the memory for a
// ring, reads and hashes it here.
FileError feedOverlapped(RegularFile* file, XXH3_state_t* state, uint8_t* block, WorkPool* pool) {
  MemoryBlock ring;
  if (!threadRing().take(kRingBytes, &ring))
    return feedSequentially(file, state, block, pool);
  Handoff* handoff = new Handoff(state, ring.data());
  enqueueAndWake(pool, handoff);
  const FileError error = handoff->read(file, pool);
  handoff->release();
  // No one touches the ring once read() has returned (it closes the hash token first).
  threadRing().giveBack(&ring);
  return error;
}

bool overlapPays(const RegularFile& file) {
  return file.info().st_size >= static_cast<off_t>(kOverlapMinBytes);
}

}  // namespace

FileError feedRest(RegularFile* file, XXH3_state_t* state, uint8_t* block,
                   const FeedOptions& options) {
  posix_fadvise(file->fd(), kFileBlockBytes, 0, POSIX_FADV_SEQUENTIAL);
  // The second read examines the file, which tells its reported size.
  size_t got;
  const FileError error = readAndFeed(file, state, block, kFileBlockBytes, &got);
  if (error.failed() || got != kFileBlockBytes)
    return error;
  if (options.overlap && overlapPays(*file))
    return feedOverlapped(file, state, block, options.pool);
  return feedSequentially(file, state, block, options.pool);
}

}  // namespace quillfen

#include "hash/file_feed.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

#include "fileutil/malloc_block.h"
#include "work/pool.h"

namespace quillfen {

namespace {

// A waiting side polls this many times before it sleeps: the other side usually answers within
// the time it takes to hash one block, and a sleep costs both sides a system call.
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
class Signal {
 public:
  uint32_t load() const { return value_.load(std::memory_order_acquire); }

  void store(uint32_t value) {
    value_.store(value);
    wake();
  }

  // Replaces `expected` by `desired`; false (and no change) when the word held something else.
  bool replace(uint32_t expected, uint32_t desired) {
    if (!value_.compare_exchange_strong(expected, desired))
      return false;
    wake();
    return true;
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

// This worker's buffer for the chunks it reads as a relay's helper, made at its first relay and
// kept until the thread ends, so that a relay costs no allocation and no page faults (a worker's
// stack has no room for it beside what the sanitizers keep there). Null when it cannot be had.
uint8_t* threadChunkBuffer() {
  thread_local MallocBlock buffer;
  if (buffer == nullptr) {
    void* bytes = nullptr;
    if (posix_memalign(&bytes, 64, kFileBlockBytes) == 0)
      buffer.reset(static_cast<uint8_t*>(bytes));
  }
  return buffer.get();
}

// The rest of one large file, read in chunks of one block by the task's worker and a helper
// from the pool at once, each into a buffer of its own. Whoever read a chunk hashes it, in file
// order: the hash state passes from one to the other like a baton, so that the two reads overlap
// each other and the hashing, while the bytes stay in the cache of the core that read them. A
// helper that comes late or not at all leaves the worker reading and hashing alone, as one thread
// would. Measured on a 1 GiB file in the page cache (15 cores): 0.75-1.0 times the time of a
// plain read loop; the ring before this (one worker reading into slots, the other hashing them)
// took 1.4-2.3 times as long, as every byte crossed from one core's cache to the other's, and
// reading and hashing in one thread 1.25-1.6 times.
//
// The chunks are claimed from one counter. The baton names the chunk whose turn it is, or that
// the relay is over: the end was found (a chunk came back short or failed; no later chunk counts)
// or teardown stopped it. Only the reader of the chunk in turn touches the state, and it passes
// the baton on (or ends the relay) when it has fed the chunk. The two sides hold one chunk each
// at most, so the chunk in turn is never more than one behind the one a side waits with, and the
// baton can count chunks modulo 2^30.
//
// Ownership: the worker and the queued helper each hold a reference; the last to let go frees the
// relay (the helper may run long after the worker has returned). The file and the state belong to
// the worker, which does not return before the helper has left them or was shut out.
class alignas(64) Relay final : public PoolItem {
 public:
  Relay(RegularFile* file, XXH3_state_t* state, WorkPool* pool)
      : file_(file), state_(state), pool_(pool), start_(file->bytesRead()) {}

  // The worker's side, once the helper is queued; returns what feedRest returns.
  FileError lead(uint8_t* block) {
    takePart(block);
    // A helper still queued is shut out and lets go when it runs; it stays queued, as taking it
    // out would walk the pool's queue under its lock, which in a burst of large files is long.
    // One inside is at most the read of one chunk away from leaving: the relay is over.
    if (!helper_.replace(kHelperQueued, kHelperShut)) {
      while (helper_.load() == kHelperInside)
        helper_.waitWhile(kHelperInside);
    }
    if (baton_.load() == kStopped)
      return kFeedStopped;
    file_->markEnded(end_);
    return error_;
  }

  // The helper's side, run by the pool. Without a buffer it takes no part.
  void run() override {
    if (helper_.replace(kHelperQueued, kHelperInside)) {
      if (uint8_t* buffer = threadChunkBuffer())
        takePart(buffer);
      helper_.store(kHelperLeft);
    }
    release();
  }

  void release() {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }

 private:
  // The baton's values: a chunk's turn (a multiple of 4), or the end of the relay.
  static constexpr uint32_t kFinished = 1;
  static constexpr uint32_t kStopped = 2;
  static uint32_t turnOf(uint64_t chunk) { return static_cast<uint32_t>(chunk << 2); }
  static bool isOver(uint32_t baton) { return (baton & 3) != 0; }

  enum : uint32_t { kHelperQueued, kHelperInside, kHelperLeft, kHelperShut };

  // One side's loop, reading through `buffer` (kFileBlockBytes); returns once the relay is over.
  void takePart(uint8_t* buffer) {
    for (;;) {
      if (isStopping(pool_))
        return stop();
      const uint64_t chunk = nextChunk_.fetch_add(1, std::memory_order_relaxed);
      if (isOver(baton_.load()))
        return;
      FileError error;
      const size_t got =
          file_->readAt(buffer, kFileBlockBytes, start_ + chunk * kFileBlockBytes, &error);
      const uint32_t turn = turnOf(chunk);
      if (!awaitTurn(turn))
        return;
      XXH3_128bits_update(state_, buffer, got);
      if (got != kFileBlockBytes || error.failed()) {
        error_ = error;
        end_ = start_ + chunk * kFileBlockBytes + got;
        baton_.replace(turn, kFinished);
        return;
      }
      // Fails only when the other side stopped the relay meanwhile.
      if (!baton_.replace(turn, turnOf(chunk + 1)))
        return;
    }
  }

  // True once it is `turn`; false when the relay is over first.
  bool awaitTurn(uint32_t turn) {
    for (uint32_t baton = baton_.load(); baton != turn; baton = baton_.load()) {
      if (isOver(baton))
        return false;
      baton_.waitWhile(baton);
    }
    return true;
  }

  void stop() {
    for (uint32_t baton = baton_.load(); !isOver(baton); baton = baton_.load()) {
      if (baton_.replace(baton, kStopped))
        return;
    }
  }

  // Read by both sides with readAt() alone, which changes nothing in it.
  RegularFile* const file_;
  XXH3_state_t* const state_;
  WorkPool* const pool_;
  const uint64_t start_;  // the file offset of chunk 0
  // Set by the side that ends the relay at the end of the file, before it moves the baton.
  FileError error_;
  uint64_t end_ = 0;
  std::atomic<int32_t> owners_{2};
  // Each word on a cache line of its own: both sides claim chunks, pass the baton and (the helper
  // alone) report its coming and going.
  alignas(64) std::atomic<uint64_t> nextChunk_{0};
  alignas(64) Signal baton_;
  alignas(64) Signal helper_;
};

// Reads and hashes the rest of the file on this worker and a helper.
FileError feedRelayed(RegularFile* file, XXH3_state_t* state, uint8_t* block, WorkPool* pool) {
  Relay* relay = new (std::nothrow) Relay(file, state, pool);
  if (relay == nullptr)
    return feedSequentially(file, state, block, pool);
  enqueueAndWake(pool, relay);
  const FileError error = relay->lead(block);
  relay->release();
  return error;
}

bool relayPays(const RegularFile& file) {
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
  if (options.overlap && relayPays(*file))
    return feedRelayed(file, state, block, options.pool);
  return feedSequentially(file, state, block, options.pool);
}

}  // namespace quillfen

#include "hash/file_feed.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "fileutil/memory.h"
#include "work/pool.h"

namespace quillfen {

namespace {

// A waiting side polls this many times before it sleeps: the other side usually answers within
// the time it takes to hash one block, and a sleep costs both sides a system call.
constexpr int kSpinsBeforeSleep = 4096;

constexpr int64_t kNoDeadline = INT64_MAX;
constexpr int64_t kNsPerSecond = 1000000000;

int64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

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
// The baton changes once per chunk (128 KiB, some microseconds apart), and the word is itself the
// state waited on: a change costs one compare-and-swap, plus a wake system call only while the
// other side sleeps, where a condition variable would take its mutex around every change and put
// the waiter to sleep at every wait.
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

  // Blocks until the word no longer holds `seen`, or until the monotonic clock reaches
  // `deadline` (nanoseconds; kNoDeadline for none); false when the deadline came first.
  bool waitWhile(uint32_t seen, int64_t deadline = kNoDeadline) {
    for (int i = 0; i < kSpinsBeforeSleep; i++) {
      if (load() != seen)
        return true;
      if (deadline != kNoDeadline && i % 64 == 63 && monotonicNs() >= deadline)
        return false;
      _mm_pause();
    }
    sleepers_.fetch_add(1);
    while (value_.load() == seen && sleepUntil(seen, deadline)) {
    }
    sleepers_.fetch_sub(1);
    return load() != seen;
  }

 private:
  uint32_t* word() { return reinterpret_cast<uint32_t*>(&value_); }

  // One sleep while the word holds `seen`, at most until `deadline`; false once that has passed.
  bool sleepUntil(uint32_t seen, int64_t deadline) {
    if (deadline == kNoDeadline) {
      syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, seen, nullptr);
      return true;
    }
    const int64_t left = deadline - monotonicNs();
    if (left <= 0)
      return false;
    const timespec timeout = {static_cast<time_t>(left / kNsPerSecond),
                              static_cast<long>(left % kNsPerSecond)};
    syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, seen, &timeout);
    return true;
  }

  void wake() {
    if (sleepers_.load() != 0)
      syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, INT_MAX);
  }

  std::atomic<uint32_t> value_{0};
  std::atomic<uint32_t> sleepers_{0};
};

// This worker's buffer for the chunks it reads as a relay's helper, kept as kFeedChunkReuse says
// (a worker's stack has no room for it beside what the sanitizers keep there).
SpareBlock& threadChunkBuffer() {
  thread_local SpareBlock buffer(kFeedChunkReuse);
  return buffer;
}

// The rest of one large file, read in chunks of one block by the task's worker and a helper
// from the pool at once, each into a buffer of its own. Whoever read a chunk hashes it, in file
// order: the hash state passes from one to the other like a baton, so that the two reads overlap
// each other and the hashing, while the bytes stay in the cache of the core that read them. A
// helper that comes late or not at all leaves the worker reading and hashing alone, as one thread
// would, and so does one that stops on the way (taken off its core while it holds a chunk): the
// worker, once it has waited clearly longer for that chunk than its own read took, reads and
// hashes the chunk itself, and the helper drops its copy when it comes back. Measured on a 1 GiB
// file in the page cache (15 cores): 0.75-1.0 times the time of a plain read loop; the ring
// before this (one worker reading into slots, the other hashing them) took 1.4-2.3 times as long,
// as every byte crossed from one core's cache to the other's, and reading and hashing in one
// thread 1.25-1.6 times.
//
// The chunks are claimed from one counter. The baton names the chunk whose turn it is, and
// whether someone is hashing it, or that the relay is over: the end was found (a chunk came back
// short or failed; no later chunk counts) or teardown stopped it. Only the side that marked the
// chunk in turn as being hashed touches the state, and it passes the baton on (or ends the
// relay) when it has fed the chunk. Each side holds one chunk at most, besides the one the worker
// takes over, so the chunk in turn is never more than one behind a chunk that a side waits with
// (a chunk the baton has passed is dropped), and the baton can count chunks modulo 2^30.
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
    takePart(block, kLeading);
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
    return firstFailure();
  }

  // The helper's side, run by the pool. Without a buffer it takes no part.
  void run() override {
    if (helper_.replace(kHelperQueued, kHelperInside)) {
      MemoryBlock buffer;
      if (threadChunkBuffer().take(kFileBlockBytes, &buffer)) {
        takePart(buffer.data(), kHelping);
        threadChunkBuffer().giveBack(&buffer);
      }
      helper_.store(kHelperLeft);
    }
    release();
  }

  void release() {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }

 private:
  // The baton's values: a chunk's turn (a multiple of 4), the same with kHashing while a side
  // hashes it, or the end of the relay.
  static constexpr uint32_t kHashing = 1;
  static constexpr uint32_t kFinished = 2;
  static constexpr uint32_t kStopped = 3;
  static constexpr uint32_t kChunkMask = 0x3fffffff;
  static uint32_t turnOf(uint64_t chunk) { return static_cast<uint32_t>(chunk << 2); }
  static bool isOver(uint32_t baton) { return (baton & 2) != 0; }

  enum : uint32_t { kHelperQueued, kHelperInside, kHelperLeft, kHelperShut };
  enum Side : bool { kHelping, kLeading };
  enum class Turn { kMine, kPassed, kOver, kOverdue };

  // The worker takes the helper's chunk over once it has waited for it twice as long as its own
  // read of the next chunk took, and at least this long (nanoseconds): the helper began its read
  // first, so by then it is off its core rather than slow.
  static constexpr int64_t kOverdueMinNs = 50000;

  // One side's loop, reading through `buffer` (kFileBlockBytes); returns once the relay is over.
  void takePart(uint8_t* buffer, Side side) {
    for (;;) {
      if (isStopping(pool_))
        return stop();
      const uint64_t chunk = nextChunk_.fetch_add(1, std::memory_order_relaxed);
      if (isOver(baton_.load()) || !readInTurn(chunk, buffer, side))
        return;
    }
  }

  // Reads `chunk` and hashes it when its turn comes, or drops it when the other side hashed it;
  // false once the relay is over.
  bool readInTurn(uint64_t chunk, uint8_t* buffer, Side side) {
    for (;;) {
      FileError error;
      const int64_t readStart = side == kLeading ? monotonicNs() : 0;
      const size_t got = readChunk(chunk, buffer, &error);
      const int64_t overdueAt = side == kLeading ? overdueAfterRead(readStart) : kNoDeadline;
      const Turn turn = awaitTurn(chunk, overdueAt);
      if (turn == Turn::kMine)
        return hashInTurn(chunk, buffer, got, error);
      noteDropped(side, chunk, error);
      switch (turn) {
        case Turn::kMine:
        case Turn::kPassed:
          return true;
        case Turn::kOver:
          return false;
        case Turn::kOverdue:
          // The helper's chunk, just before this one, which is read again after it.
          if (!takeOver(chunk - 1, buffer))
            return false;
          break;
      }
    }
  }

  size_t readChunk(uint64_t chunk, uint8_t* buffer, FileError* error) const {
    return file_->readAt(buffer, kFileBlockBytes, start_ + chunk * kFileBlockBytes, error);
  }

  // When the other side's chunk counts as overdue, for a read of the next one that began at
  // `readStart` and has just ended.
  static int64_t overdueAfterRead(int64_t readStart) {
    const int64_t now = monotonicNs();
    return now + std::max(kOverdueMinNs, 2 * (now - readStart));
  }

  // Waits for the turn of `chunk`: kMine once this side is to hash it (it is marked as being
  // hashed), kPassed when the other side hashed it or is hashing it, kOver when the relay ended,
  // and kOverdue when the chunk just before it, which the other side holds, is still not being
  // hashed when the monotonic clock reaches `overdueAt`.
  Turn awaitTurn(uint64_t chunk, int64_t overdueAt) {
    const uint32_t turn = turnOf(chunk);
    for (;;) {
      const uint32_t baton = baton_.load();
      if (isOver(baton))
        return Turn::kOver;
      // How many chunks the one in turn comes before this one.
      const uint32_t behind = ((turn >> 2) - (baton >> 2)) & kChunkMask;
      // Being hashed by the other side, which took it over.
      if (behind == 0 && baton != turn)
        return Turn::kPassed;
      if (behind == 0) {
        if (baton_.replace(turn, turn | kHashing))
          return Turn::kMine;
      } else if (behind > kChunkMask / 2) {
        return Turn::kPassed;
      } else {
        const bool mayBeOverdue = behind == 1 && baton == turnOf(chunk - 1);
        if (!baton_.waitWhile(baton, mayBeOverdue ? overdueAt : kNoDeadline))
          return Turn::kOverdue;
      }
    }
  }

  // The worker's hold on the helper's chunk `chunk`: reads it through `buffer` and hashes it in
  // its turn, unless the helper has begun to meanwhile; false once the relay is over.
  bool takeOver(uint64_t chunk, uint8_t* buffer) {
    FileError error;
    const size_t got = readChunk(chunk, buffer, &error);
    const uint32_t turn = turnOf(chunk);
    if (baton_.replace(turn, turn | kHashing))
      return hashInTurn(chunk, buffer, got, error);
    noteDropped(kLeading, chunk, error);
    return !isOver(baton_.load());
  }

  // Keeps the failure of a read of `chunk` that this side did not hash, the first in the file.
  void noteDropped(Side side, uint64_t chunk, const FileError& error) {
    if (error.failed() && chunk < dropped_[side].chunk)
      dropped_[side] = DroppedRead{chunk, error};
  }

  // Worker, once the helper has left: the failure of the relay's end, or an earlier one of a read
  // that was dropped; a dropped read past the end is one that a single reader would not have made.
  FileError firstFailure() const {
    FileError first = error_;
    uint64_t firstChunk = error_.failed() ? endChunk_ : UINT64_MAX;
    for (const DroppedRead& dropped : dropped_) {
      if (dropped.chunk <= endChunk_ && dropped.chunk < firstChunk) {
        first = dropped.error;
        firstChunk = dropped.chunk;
      }
    }
    return first;
  }

  // Feeds `chunk`, whose turn this side holds, and passes the baton on or ends the relay; false
  // once the relay is over.
  bool hashInTurn(uint64_t chunk, const uint8_t* buffer, size_t got, const FileError& error) {
    XXH3_128bits_update(state_, buffer, got);
    const uint32_t hashing = turnOf(chunk) | kHashing;
    if (got != kFileBlockBytes || error.failed()) {
      error_ = error;
      endChunk_ = chunk;
      end_ = start_ + chunk * kFileBlockBytes + got;
      baton_.replace(hashing, kFinished);
      return false;
    }
    // Fails only when the other side stopped the relay meanwhile.
    return baton_.replace(hashing, turnOf(chunk + 1));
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
  uint64_t endChunk_ = 0;
  uint64_t end_ = 0;
  // By side, each written by its own side alone: the first failed read that the side dropped (the
  // other side hashed the chunk, the relay ended, or the worker read the chunk again). It fails
  // the feed all the same, as it would have failed one reader that made it.
  struct DroppedRead {
    uint64_t chunk = UINT64_MAX;
    FileError error;
  };
  DroppedRead dropped_[2];
  std::atomic<int32_t> owners_{2};
  // Each word on a cache line of its own: both sides claim chunks, pass the baton and (the helper
  // alone) report its coming and going.
  alignas(64) std::atomic<uint64_t> nextChunk_{0};
  alignas(64) Signal baton_;
  alignas(64) Signal helper_;
};

// Reads and hashes the rest of the file on this worker and a helper.
FileError feedRelayed(RegularFile* file, XXH3_state_t* state, uint8_t* block, WorkPool* pool) {
  Relay* relay = new Relay(file, state, pool);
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

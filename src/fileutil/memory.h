// Memory for byte data: borrowed views, owned blocks, the blocks kept for reuse with the one table
// of when and how long they are kept, and the end of the process when small fixed memory runs out.
//
// Filling fresh memory costs a page fault (and the kernel's zeroing) per 4 KiB page, which for a
// block of some MiB takes longer than the copy or the read that fills it. So the blocks that recur
// are kept warm for the next use, and large ones are mapped in huge pages, which fault per 2 MiB.
// No Node-API here: the pool, the codecs and the native tests use the same blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillfen {

// Data pointer and byte length of bytes that someone else owns (for a JavaScript argument:
// valid during the call only).
struct ByteView {
  uint8_t* data = nullptr;
  size_t length = 0;
};

// Size of a huge page on x86-64 (bytes).
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// How the blocks of one use are made and kept. Each holder (an environment, a thread) keeps at
// most one block per use.
struct ReuseRule {
  // Blocks of at least this many bytes are mapped in huge pages; smaller ones come from malloc.
  size_t mapFrom;
  // Blocks of at least this many bytes and at most `keepUpTo` are kept for the next use.
  size_t keepFrom;
  size_t keepUpTo;
  // The alignment of a block from malloc, when it needs more than malloc's own 16 bytes.
  size_t alignment = 0;
};

inline constexpr size_t kNeverBytes = SIZE_MAX;

// The table of every block kept for reuse, one row per use.
//
// Copies of byte arguments that a task reads after the call (ByteCopy: lists of paths, cache
// arguments). None is kept: glibc's malloc serves blocks below 32 MiB, its largest dynamic mmap
// threshold, from memory it keeps (and has faulted in) once the first such block was freed, but
// maps every larger block afresh; so only those get a mapping of their own, in huge pages. Given
// back when the task ends.
inline constexpr ReuseRule kArgumentCopyReuse = {size_t{32} << 20, kNeverBytes, 0};
// LZ4 inputs copied at the call (InputCopy). From 1 MiB, one mapped block per environment, so
// that a run of calls copies into warm memory, which a malloc'ed block of some MiB is only as the
// allocator's thresholds happen to stand; smaller copies are malloc'ed and not kept. Kept up to
// 256 MiB, as a rare larger input should not pin its memory. Given back when the pool goes idle
// (a worker retires) and at teardown.
inline constexpr ReuseRule kInputCopyReuse = {size_t{1} << 20, size_t{1} << 20, size_t{256} << 20};
// The payload lists of a cache write, copied at the call (cache/write.cc): one malloc'ed block
// per event-loop thread, of any size up to 16 MiB, a list's usual size being the last one's.
// Given back when the thread ends.
inline constexpr ReuseRule kPayloadListReuse = {kNeverBytes, 0, size_t{16} << 20};
// The buffer into which a worker reads its chunks as the second worker of a large file
// (hash/file_feed.cc, 128 KiB): one per worker thread, so that a large file costs no allocation
// and no page faults. Given back when the worker ends (it retires, or the pool stops). It starts
// on a cache line.
inline constexpr ReuseRule kFeedChunkReuse = {kNeverBytes, 0, size_t{128} << 10, 64};

// A block of memory with one owner: from malloc, or mapped in huge pages.
class MemoryBlock {
 public:
  MemoryBlock() = default;
  ~MemoryBlock() { free(); }
  MemoryBlock(MemoryBlock&& other) noexcept { *this = static_cast<MemoryBlock&&>(other); }
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;

  // Room for at least `length` bytes, made as `rule` says (any earlier room is freed first);
  // false, with the block empty, when the memory cannot be had.
  bool allocate(size_t length, const ReuseRule& rule);
  void free();

  uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  void* mapping_ = nullptr;  // null for a block from malloc
  size_t mappingBytes_ = 0;
};

// The one block that a holder keeps for the next use of its kind. Any thread may take, give back
// or release it. The slot is held only to move the block in or out, and never waited for: a
// thread that finds another holding it takes a fresh block, frees its own, or (releasing) leaves
// the block kept, which is right, as someone is using the memory at that moment.
class SpareBlock {
 public:
  explicit constexpr SpareBlock(const ReuseRule& rule) : rule_(rule) {}
  ~SpareBlock() { release(); }
  SpareBlock(const SpareBlock&) = delete;
  SpareBlock& operator=(const SpareBlock&) = delete;

  // Room for at least `length` bytes in `block`: the kept block when it is large enough, else a
  // new one (a kept block too small is freed). False when the memory cannot be had.
  bool take(size_t length, MemoryBlock* block);
  // Keeps `block` for the next take, if the rule keeps blocks of its size and it is larger than
  // the one kept (which is then freed); else frees it. `block` is empty afterwards.
  void giveBack(MemoryBlock* block);
  // Frees the kept block.
  void release();

 private:
  bool tryHold() { return holder_.exchange(1, std::memory_order_acquire) == 0; }
  void letGo() { holder_.store(0, std::memory_order_release); }

  const ReuseRule rule_;
  std::atomic<uint8_t> holder_{0};
  MemoryBlock kept_;
};

// Ends the process with a message naming `what`, for a small allocation of fixed size that
// failed (the rule for running out of memory is in the README's Layout section).
[[noreturn]] void abortOutOfMemory(const char* what);

}  // namespace quillfen

/*
 * Makes, frees and recycles blocks of byte memory. A MemoryBlock is mapped or malloc'ed by the
 * size threshold of its ReuseRule, and mapping_ records which, so that free() returns it the right
 * way. A SpareBlock passes one block from use to use through a slot guarded by an atomic flag, and
 * does its allocating and freeing outside that hold.
 */
#include "fileutil/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quillfen {

namespace {

size_t roundUp(size_t value, size_t unit) {
  return (value + unit - 1) / unit * unit;
}

}  // namespace

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  // Without this test a self-move would free the block and then keep nothing.
  if (this != &other) {
    free();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mappingBytes_ = std::exchange(other.mappingBytes_, 0);
  }
  return *this;
}

bool MemoryBlock::allocate(size_t length, const ReuseRule& rule) {
  free();
  if (length >= rule.mapFrom) {
    // Whole huge pages, so that a slightly larger next use still fits a kept block, and one huge
    // page more for the mapping, so that the data can start on a huge-page boundary.
    const size_t capacity = roundUp(length, kHugePageBytes);
    const size_t bytes = capacity + kHugePageBytes;
    void* mapping =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
      return false;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
    // A mapping at 5 MiB puts the data at 6 MiB; the skipped part is below 2 MiB, so `capacity`
    // bytes still fit.
    data_ = reinterpret_cast<uint8_t*>(roundUp(start, kHugePageBytes));
    // Advice only: if refused, the block works with ordinary pages, hence the ignored result.
    madvise(data_, capacity, MADV_HUGEPAGE);
    mapping_ = mapping;
    mappingBytes_ = bytes;
    capacity_ = capacity;
    return true;
  }
  // malloc(0) may return null, which would read as a failure here.
  const size_t capacity = length > 0 ? length : 1;
  void* bytes = nullptr;
  if (rule.alignment == 0) {
    bytes = std::malloc(capacity);
  } else if (posix_memalign(&bytes, rule.alignment, capacity) != 0) {
    bytes = nullptr;
  }
  if (bytes == nullptr)
    return false;
  data_ = static_cast<uint8_t*>(bytes);
  capacity_ = capacity;
  return true;
}

void MemoryBlock::free() {
  if (mapping_ != nullptr) {
    // munmap needs the start of the mapping, which can lie below data_.
    munmap(mapping_, mappingBytes_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapping_ = nullptr;
  mappingBytes_ = 0;
}

bool SpareBlock::take(size_t length, MemoryBlock* block) {
  if (tryHold()) {
    MemoryBlock kept = std::move(kept_);
    letGo();
    if (kept.data() != nullptr && kept.capacity() >= length) {
      *block = std::move(kept);
      return true;
    }
  }
  return block->allocate(length, rule_);
}

void SpareBlock::giveBack(MemoryBlock* block) {
  const size_t capacity = block->capacity();
  // tryHold() comes last, so a block of unwanted size leaves the slot untouched.
  if (capacity < rule_.keepFrom || capacity > rule_.keepUpTo || !tryHold()) {
    block->free();
    return;
  }
  // The larger of the two stays: the other is freed after the slot is let go.
  if (capacity > kept_.capacity())
    std::swap(*block, kept_);
  letGo();
  block->free();
}

void SpareBlock::release() {
  if (!tryHold())
    return;
  MemoryBlock kept = std::move(kept_);
  letGo();
}

void abortOutOfMemory(const char* what) {
  char message[160];
  const int length =
      std::snprintf(message, sizeof message, "%s: no memory left for %s\n", "quillfen", what);
  // snprintf returns the untruncated length, so the write is capped at the 159 characters that
  // fit.
  if (length > 0)
    (void)!write(STDERR_FILENO, message, std::min<size_t>(length, sizeof message - 1));
  std::abort();
}

}  // namespace quillfen

// Task-owned copies of large inputs, made at the call on the event-loop thread.
//
// Work that runs after the call must never read the caller's buffer: JavaScript may detach or
// shrink it once the call has returned. While the call runs, JavaScript cannot, so idle pool
// workers may share the copy then; and the copy target is one warm block per environment where
// one is free, since filling fresh pages costs a page fault (and the kernel's zeroing) per page,
// which takes longer than the copy itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/addon.h"
#include "module/args.h"

namespace quillfen {

// A block of anonymous memory mapped for input copies.
struct InputBlock {
  void* mapping = nullptr;
  size_t mappingBytes = 0;
  uint8_t* data = nullptr;  // huge-page aligned within the mapping
  size_t capacity = 0;
};

class InputCopy {
 public:
  InputCopy() = default;
  // Gives a mapped block back to the environment for the next copy (event-loop thread).
  ~InputCopy();
  InputCopy(InputCopy&& other) noexcept;
  InputCopy(const InputCopy&) = delete;
  InputCopy& operator=(const InputCopy&) = delete;

  // Event loop, during the call: copies `source`; false when the memory cannot be had.
  bool copyFrom(AddonData* addon, ByteView source);
  ByteView view() const { return ByteView{data_, length_}; }

 private:
  AddonData* addon_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  InputBlock* block_ = nullptr;  // null for a small copy, which is malloc'ed
};

// Any thread: frees the environment's spare block, if it keeps one.
void releaseSpareInputBlock(AddonData* addon);

// Event loop, during the call: copies `length` bytes to a 16-byte aligned `target` in chunks
// that the calling thread and idle pool workers claim from one counter. The caller waits only
// for chunks that a worker has claimed and not yet finished, never for a worker to start, and
// no worker touches either side once this returns.
void copyWithIdleWorkers(AddonData* addon, uint8_t* target, const uint8_t* source, size_t length);

}  // namespace quillfen

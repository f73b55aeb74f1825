// Task-owned copies of inputs, made at the call on the calling (event-loop) thread.
//
// Work that runs after the call must never read the caller's buffer: JavaScript may detach or
// shrink it once the call has returned. While the call runs, JavaScript cannot, so idle pool
// workers and the worker that takes up the task may share the copy then; and the copy target is one
// warm block per environment where one is free (kInputCopyReuse), since filling fresh pages costs a
// page fault (and the kernel's zeroing) per page, which takes longer than the copy itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileutil/memory.h"

namespace quillfen {

struct SharedCopy;
struct WorkPool;

// The input copies' part of the per-environment record: the pool whose idle workers help with
// large copies, and the block kept for the next large copy (kInputCopyReuse).
struct InputCopies {
  WorkPool* pool = nullptr;
  SpareBlock spare{kInputCopyReuse};
};

class InputCopy {
 public:
  InputCopy() = default;
  // Gives a large copy's block back to the environment for the next copy.
  ~InputCopy();
  InputCopy(InputCopy&& other) noexcept;
  InputCopy(const InputCopy&) = delete;
  InputCopy& operator=(const InputCopy&) = delete;

  // During the call: copies `source`; false when the memory cannot be had. `copies` is null when
  // the environment has none (registration failed): the copy is then malloc'ed and made alone.
  bool copyFrom(InputCopies* copies, ByteView source);
  // During the call: makes room for a copy of `source`, false when the memory
  // cannot be had. A small input is copied at once; a large one is copied in chunks that the
  // calling thread (completeCopy), idle workers and the worker running the task (joinCopy)
  // claim from one counter. The caller waits only for chunks that a worker has claimed and not
  // yet finished, never for a worker to start, and no worker touches the source once the call
  // has returned.
  bool beginCopy(InputCopies* copies, ByteView source);
  // The calling thread, before the call returns: completes the copy that beginCopy began.
  void completeCopy();
  // Worker: takes part in the copy while it runs and returns it once complete.
  ByteView joinCopy();
  ByteView view() const { return ByteView{block_.data(), length_}; }

 private:
  InputCopies* copies_ = nullptr;
  MemoryBlock block_;
  size_t length_ = 0;
  SharedCopy* shared_ = nullptr;  // a large copy's chunks
};

}  // namespace quillfen

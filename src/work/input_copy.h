// Task-owned copies of large inputs, made at the call on the event-loop thread.
//
// Work that runs after the call must never read the caller's buffer: JavaScript may detach or
// shrink it once the call has returned. While the call runs, JavaScript cannot, so idle pool
// workers and the worker that takes up the task may share the copy then; and the copy target is one
// warm block per environment where one is free, since filling fresh pages costs a page fault (and
// the kernel's zeroing) per page, which takes longer than the copy itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/args.h"

namespace quillfen {

// A block of anonymous memory mapped for input copies.
struct InputBlock {
  void* mapping = nullptr;
  size_t mappingBytes = 0;
  uint8_t* data = nullptr;  // huge-page aligned within the mapping
  size_t capacity = 0;
};

struct PoolTask;
struct SharedCopy;
struct WorkPool;

class InputCopy {
 public:
  InputCopy() = default;
  // Gives a mapped block back to the environment for the next copy (event-loop thread).
  ~InputCopy();
  InputCopy(InputCopy&& other) noexcept;
  InputCopy(const InputCopy&) = delete;
  InputCopy& operator=(const InputCopy&) = delete;

  // Event loop, during the call: copies `source`; false when the memory cannot be had.
  bool copyFrom(WorkPool* pool, ByteView source);
  // Event loop, during the call: makes room for a copy of `source`, false when the memory
  // cannot be had. A small input is copied at once; a large one is copied in chunks that the
  // calling thread (completeCopy), idle workers and the worker running the task (joinCopy)
  // claim from one counter. The caller waits only for chunks that a worker has claimed and not
  // yet finished, never for a worker to start, and no worker touches the source once the call
  // has returned.
  bool beginCopy(WorkPool* pool, ByteView source);
  // Event loop, before the call returns: completes the copy that beginCopy began.
  void completeCopy();
  // Worker: takes part in the copy while it runs and returns it once complete.
  ByteView joinCopy();
  ByteView view() const { return ByteView{data_, length_}; }

 private:
  WorkPool* pool_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  InputBlock* block_ = nullptr;   // null for a small copy, which is malloc'ed
  SharedCopy* shared_ = nullptr;  // a large copy's chunks
};

// Event loop: submits `task`, whose execute() reads its input through input->joinCopy(), and
// then completes the copy, so that the worker's start overlaps the copy and the worker helps
// with it. Returns the task's Promise, as submitTask does.
Napi::Value submitWhileCopying(PoolTask* task, InputCopy* input);

// Any thread: frees the environment's spare block, if it keeps one.
void releaseSpareInputBlock(WorkPool* pool);

}  // namespace quillfen

// The frame every asynchronous cache task is built on, and the fulfilled Promise of the calls that
// end before a task exists.
#pragma once

#include <napi.h>

#include <cstddef>
#include <string>

#include "binding/task.h"
#include "cache/failure.h"
#include "cache/lock.h"
#include "cache/state.h"

namespace quillfen {

// A Promise already fulfilled with `value`, for calls that end before any task exists.
Napi::Value fulfilledPromise(napi_env env, napi_value value);

// The frame of every asynchronous cache task. Created on the event-loop thread with the state
// array already read. Workers never touch the array, which JavaScript may detach or shrink while
// they run: the task copies the cache path and reads the cancel byte at the call, and a cancel
// that comes later reaches it through its LockWaitNode, linked at the front of the environment's
// wait list (and unlinked when the task is destroyed), which cacheFireCancel marks. The
// task holds a strong reference to the array, through which its completion writes the results. A
// lock still held at destruction is closed.
struct CacheTask : PoolTask {
  // `function` names the export in a rejection.
  CacheTask(napi_env env, const char* function, napi_value stateValue, CacheState state);
  ~CacheTask() override;

  // Worker: true when the task was cancelled or the pool is stopping; long steps poll it and end
  // early.
  bool shouldStop() const;
  // Event loop: the state array as it is now, for the completion to write into. When it no
  // longer has the length it had at the call, the task's Promise is rejected with
  // "<function>: state buffer was detached or resized" and the state returned is invalid.
  CacheState liveState();
  // Event loop: rejects the task's Promise with `changed` (one of the rows "<what> was detached
  // or resized"), from `function`.
  void rejectChangedBuffer(const ErrorEntry& changed);

  const char* function;
  CacheLocks* locks;  // null when registration failed
  napi_ref stateRef = nullptr;
  size_t stateLength;
  std::string pathCopy;
  const char* path;  // the cache path, null when the state holds no terminated path
  LockWaitNode waitNode;
  LockEntry lock;     // the lock this task holds, -1 until it holds one
  FileError failure;  // the system call that failed the task, if one did
};

}  // namespace quillfen

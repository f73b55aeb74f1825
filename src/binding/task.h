// PoolTask: the base of every asynchronous operation, and the hand-back of finished tasks to the
// event loop through the lock-free completion list and the environment's one async handle.
//
// A task is created by its entry point on the event-loop thread, runs execute() on a worker, is
// pushed on the completion queue by postCompletion() (at the end of execute(), or by the last lane
// of a fan-out), and is settled and destroyed on the event-loop thread. execute() never touches
// JavaScript values; results wait in the task's own fields until onOK().
#pragma once

#include <napi.h>
#include <uv.h>

#include <atomic>
#include <cstdint>

#include "binding/error_table.h"
#include "fileutil/descriptor.h"
#include "work/completion_list.h"
#include "work/input_copy.h"
#include "work/pool.h"

namespace quillfen {

// The environment's pool, or null when registration failed. Defined by the module, which
// composes the per-environment record.
WorkPool* workPool(napi_env env);

// The environment's input copies, or null when registration failed; defined by the module.
InputCopies* inputCopies(napi_env env);

// The completion queue's part of the per-environment record: the event-loop side. On a cache
// line apart from the pool's words; only the list's head is written by the workers.
struct alignas(64) CompletionQueue {
  uv_async_t* asyncHandle = nullptr;
  // Finished tasks; its wake hook sends the async handle.
  CompletionList finished;
  std::atomic<int32_t> pendingTasks{0};  // the async handle is referenced while above 0
  napi_env env = nullptr;
  // The async context and resource that every delivery runs in.
  napi_async_context asyncContext = nullptr;
  napi_ref resourceRef = nullptr;
  uint8_t closing = 0;  // set when teardown begins; no completion is delivered afterwards
};

// The environment's completion queue, or null when registration failed. Defined by the module,
// which composes the per-environment record.
CompletionQueue* completionQueue(napi_env env);

// A task's Promise and its deferred. Unlike the wrapper's Deferred it records whether the
// Promise was made: creation fails with an exception pending, and also, silently, once a worker
// thread's environment has stopped running JavaScript (terminate() comes from another thread).
class TaskDeferred {
 public:
  explicit TaskDeferred(napi_env env);

  bool created() const { return deferred_ != nullptr; }
  // True until Resolve or Reject was called.
  bool unsettled() const { return deferred_ != nullptr && !settled_; }
  napi_value Promise() const { return promise_; }
  // Settle the Promise, once; a failure is raised as a pending exception, or dropped when the
  // environment can no longer run JavaScript.
  void Resolve(napi_value value);
  void Reject(napi_value value);

 private:
  napi_env env_;
  napi_deferred deferred_ = nullptr;
  napi_value promise_ = nullptr;
  // Node-API frees the deferred when it settles it.
  bool settled_ = false;
};

struct PoolTask : PoolItem {
  // Creates the Promise and fills the base fields; `pool` and `completions` are null when
  // registration failed.
  explicit PoolTask(napi_env env);
  ~PoolTask() override = default;

  void run() final { execute(); }

  // Worker: the work step. Ends with postCompletion(this), or leaves that to the last lane.
  virtual void execute() = 0;
  // Event loop: settles the Promise when no error was reported, as a rule by resolving it.
  virtual void onOK() = 0;
  // Event loop: settles the Promise with the given Error; the base rejects it.
  virtual void onError(Napi::Value error);

  TaskDeferred deferred;
  WorkPool* pool;
  CompletionQueue* completions;
  napi_env env;
  // Counted in the completion queue's pendingTasks while in flight (countPending), so that the
  // event loop stays alive for it; false for one that must not keep the loop alive.
  bool holdsEventLoop = true;
  // The error of a failed work step, which its Promise rejects with; none while the work succeeds.
  ErrorReport errorReport;
  // The system call behind errorReport, when a file operation failed: the Error then carries
  // `errno` (negative, as Node reports it), `syscall` and as `code` the errno's name (or, for a
  // refused file, codes::kNotRegularFile).
  FileError errorCause;
  // For a list of files: the position of the first file (in list order) that failed and how many
  // failed, carried as `index` and `failed` when `errorIndex` is 0 or more.
  int64_t errorIndex = -1;
  uint64_t failedCount = 0;

  // Worker: records a failure of the file operation `cause` as `report`.
  void failWith(const ErrorReport& report, const FileError& cause) {
    errorReport = report;
    errorCause = cause;
  }
};

// The row that names how reading a file failed with `error`: a refusal, a read, or else the
// opening, which a failed fstat counts as unless `statFailure` names it.
const ErrorEntry& fileErrorEntry(const FileError& error,
                                 const ErrorEntry& statFailure = errors::kCannotOpenFile);

// Event loop, at submission: counts one more task in flight; the first one references the async
// handle, so that the event loop stays alive until its completion is delivered.
inline void countPending(CompletionQueue* queue) {
  if (queue->pendingTasks.fetch_add(1) == 0)
    uv_ref(reinterpret_cast<uv_handle_t*>(queue->asyncHandle));
}

// Any thread (a worker, the last lane, or a thread of its own that the task was handed to): pushes
// the task on the completion queue and wakes the event loop.
void postCompletion(PoolTask* task);

// Event loop, on each wake-up of the async handle: settles every finished task inside the
// module's callback scope.
void deliverCompletions(CompletionQueue* queue);

// Teardown: destroys every finished task without settling its Promise.
void discardCompletions(CompletionQueue* queue);

// A strong reference (count 1) to `value`, or null when it cannot be made. Released by
// releaseReference.
napi_ref holdReference(napi_env env, napi_value value);
void releaseReference(napi_env env, napi_ref* ref);

// Submits `task` and returns its Promise. A task whose Promise could not be made is destroyed
// unsubmitted and the empty value returned.
Napi::Value submitTask(PoolTask* task);

// Submits `task`, whose execute() reads its input through input->joinCopy(), and then completes
// the copy, so that the worker's start overlaps the copy and the worker helps with it. Returns
// the task's Promise, as submitTask does.
Napi::Value submitWhileCopying(PoolTask* task, InputCopy* input);

// JavaScript export: asks idle workers to retire. Returns undefined.
Napi::Value poolTrim(const Napi::CallbackInfo& info);

}  // namespace quillfen

/*
 * Carries pool tasks from submission to the settling of their Promises. A submitted task is
 * counted as pending and queued on the pool; once finished it is pushed on the completion queue,
 * from which the event-loop thread takes the list, settles each task and deletes it. The pending
 * count keeps the event loop alive by referencing the queue's async handle until the last counted
 * task is delivered. Once teardown has set `closing`, finished tasks are left for
 * discardCompletions, which deletes them unsettled.
 */
#include "binding/task.h"

#include <cstring>

#include "binding/errors.h"

namespace quillfen {

namespace {

void closeHandleScope(napi_env env, napi_handle_scope scope) {
  if (napi_close_handle_scope(env, scope) != napi_ok) {
    napi_fatal_error("HandleScope::~HandleScope", NAPI_AUTO_LENGTH, "napi_close_handle_scope",
                     NAPI_AUTO_LENGTH);
  }
}

// The file-operation details of a failed task, as plain properties of its Error.
void attachErrorDetails(napi_env env, napi_value error, const PoolTask& task) {
  if (error == nullptr || !task.errorCause.failed())
    return;
  // Replaces any `code` the row gave the Error. The number is negated on the way: errno 2 (ENOENT)
  // becomes `errno` -2.
  setSystemCallDetails(env, error, task.errorCause.number, task.errorCause.syscall,
                       task.errorCause.notRegular);
  if (task.errorIndex >= 0) {
    setErrorNumber(env, error, "index", static_cast<double>(task.errorIndex));
    setErrorNumber(env, error, "failed", static_cast<double>(task.failedCount));
  }
}

void settle(napi_env env, PoolTask* task) {
  // A scope for each task frees its handles before the next one is settled, so a long batch does
  // not pile them up.
  napi_handle_scope scope = nullptr;
  napi_open_handle_scope(env, &scope);
  if (task->errorReport.failed()) {
    const napi_value error = makeError(env, task->errorReport);
    attachErrorDetails(env, error, *task);
    task->onError(Napi::Value(env, error));
  } else {
    task->onOK();
    // A result that could not be made (binding/buffers.h) leaves its error pending and the
    // Promise unsettled: the Promise rejects with that error.
    if (task->deferred.unsettled() && isExceptionPending(env)) {
      napi_value error = nullptr;
      // The exception has to be cleared first, because Node-API refuses to reject a deferred while
      // one is pending.
      napi_get_and_clear_last_exception(env, &error);
      task->deferred.Reject(error);
    }
  }
  // No JavaScript caller is there to catch what is still pending, so it is reported as an uncaught
  // exception. Left pending, it would make the Node-API calls for the next task in the batch fail.
  if (isExceptionPending(env)) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    napi_fatal_exception(env, exception);
  }
  closeHandleScope(env, scope);
}

}  // namespace

TaskDeferred::TaskDeferred(napi_env env) : env_(env) {
  if (napi_create_promise(env, &deferred_, &promise_) != napi_ok) {
    // created() judges by a null deferred_, so whatever the failed call may have written is
    // discarded.
    deferred_ = nullptr;
    promise_ = nullptr;
  }
}

void TaskDeferred::Resolve(napi_value value) {
  // Set before the call, so a failed attempt counts as settled too: settle() then reports the
  // error as uncaught instead of using the deferred a second time.
  settled_ = true;
  if (napi_resolve_deferred(env_, deferred_, value) != napi_ok) {
    Napi::Error::New(env_).ThrowAsJavaScriptException();
  }
}

void TaskDeferred::Reject(napi_value value) {
  settled_ = true;
  if (napi_reject_deferred(env_, deferred_, value) != napi_ok) {
    Napi::Error::New(env_).ThrowAsJavaScriptException();
  }
}

const ErrorEntry& fileErrorEntry(const FileError& error, const ErrorEntry& statFailure) {
  // Tested first, because a refusal carries the syscall "open" and would otherwise end as
  // kCannotOpenFile. Past this point `syscall` must not be null.
  if (error.notRegular)
    return errors::kNotRegularFile;
  if (std::strcmp(error.syscall, "read") == 0)
    return errors::kReadError;
  if (std::strcmp(error.syscall, "fstat") == 0)
    return statFailure;
  return errors::kCannotOpenFile;
}

// The pool and queue are looked up here and kept, so that postCompletion can reach the queue from
// a worker without calling Node-API.
PoolTask::PoolTask(napi_env env)
    : deferred(env), pool(workPool(env)), completions(completionQueue(env)), env(env) {}

void PoolTask::onError(Napi::Value error) {
  deferred.Reject(error);
}

void postCompletion(PoolTask* task) {
  CompletionQueue* queue = task->completions;
  if (queue == nullptr) {
    delete task;
    return;
  }
  // From here the event loop may delete the task at any moment, so the caller must not touch it
  // again.
  postFinished(&queue->finished, task);
}

void deliverCompletions(CompletionQueue* queue) {
  if (queue->closing)
    return;
  PoolTask* task = static_cast<PoolTask*>(takeFinished(&queue->finished));
  if (task == nullptr)
    return;

  napi_env env = queue->env;
  napi_handle_scope outer = nullptr;
  napi_open_handle_scope(env, &outer);
  napi_value resource = nullptr;
  napi_get_reference_value(env, queue->resourceRef, &resource);
  napi_callback_scope callbackScope = nullptr;
  // Closing this outermost scope runs the queued ticks and microtasks, so Promise reactions start
  // after the whole batch is settled.
  napi_open_callback_scope(env, resource, queue->asyncContext, &callbackScope);

  // Most recently finished first: the list is in push order, newest at the head.
  while (task != nullptr) {
    // Read before the task is deleted below, as the link lies inside it.
    PoolTask* next = static_cast<PoolTask*>(task->next);
    const bool counted = task->holdsEventLoop;
    settle(env, task);
    // fetch_sub returns the count before the subtraction: with two tasks in flight the first
    // delivery sees 2, the second sees 1 and lets the loop exit.
    if (counted && queue->pendingTasks.fetch_sub(1) == 1)
      uv_unref(reinterpret_cast<uv_handle_t*>(queue->asyncHandle));
    delete task;
    task = next;
  }

  napi_close_callback_scope(env, callbackScope);
  closeHandleScope(env, outer);
}

void discardCompletions(CompletionQueue* queue) {
  PoolTask* task = static_cast<PoolTask*>(takeFinished(&queue->finished));
  while (task != nullptr) {
    PoolTask* next = static_cast<PoolTask*>(task->next);
    delete task;
    task = next;
  }
}

napi_ref holdReference(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  if (value != nullptr)
    napi_create_reference(env, value, 1, &ref);
  return ref;
}

void releaseReference(napi_env env, napi_ref* ref) {
  if (*ref != nullptr) {
    // Clearing the caller's reference makes a second release do nothing.
    napi_delete_reference(env, *ref);
    *ref = nullptr;
  }
}

namespace {

// Counts the task as pending, then queues it on the pool; a task without a pool is destroyed.
void submitPending(PoolTask* task) {
  if (task->pool == nullptr) {
    delete task;
    return;
  }
  countPending(task->completions);
  submit(task->pool, task);
}

}  // namespace

Napi::Value submitTask(PoolTask* task) {
  // Both values are read before submitPending, which deletes a task that has no pool.
  const napi_env env = task->env;
  const napi_value promise = task->deferred.Promise();
  if (!task->deferred.created()) {
    delete task;
    return Napi::Value();
  }
  submitPending(task);
  return Napi::Value(env, promise);
}

Napi::Value submitWhileCopying(PoolTask* task, InputCopy* input) {
  if (!task->deferred.created() || task->pool == nullptr) {
    // In both of these cases submitTask deletes the task, so the copy is completed first, while
    // anything the task holds still exists.
    input->completeCopy();
    return submitTask(task);
  }
  const napi_env env = task->env;
  const napi_value promise = task->deferred.Promise();
  submitPending(task);
  // The task is not destroyed before this call returns: it is settled on this thread.
  input->completeCopy();
  return Napi::Value(env, promise);
}

Napi::Value poolTrim(const Napi::CallbackInfo& info) {
  WorkPool* pool = workPool(info.Env());
  if (pool != nullptr)
    trimPool(pool);
  return info.Env().Undefined();
}

}  // namespace quillfen

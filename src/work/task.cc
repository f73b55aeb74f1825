/*
 * Brings finished pool tasks back to the event loop and settles their JavaScript promises there.
 * submitTask takes a task's promise and hands the task on to run; postCompletion pushes the
 * finished task onto the lock-free list at AddonData's completionHead and signals the loop.
 * deliverCompletions then takes the whole list at once, settles each task through onOK or onError,
 * and deletes it. At closing it leaves the list alone, and discardCompletions frees tasks without
 * settling them.
 */
#include "work/task.h"

#include <emmintrin.h>

#include <cstring>

#include "module/args.h"

namespace quillfen {

namespace {

void closeHandleScope(napi_env env, napi_handle_scope scope) {
  if (napi_close_handle_scope(env, scope) != napi_ok) {
    napi_fatal_error("HandleScope::~HandleScope", NAPI_AUTO_LENGTH, "napi_close_handle_scope",
                     NAPI_AUTO_LENGTH);
  }
}

// The Error for a failed work step; empty (with the runtime's error pending) when it cannot be
// made.
napi_value makeWorkError(napi_env env, const char* message) {
  napi_value text = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, message, std::strlen(message), &text) != napi_ok ||
      napi_create_error(env, nullptr, text, &error) != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return nullptr;
  }
  return error;
}

void setNumber(napi_env env, napi_value error, const char* name, double number) {
  napi_value value = nullptr;
  if (napi_create_double(env, number, &value) == napi_ok)
    napi_set_named_property(env, error, name, value);
}

// The file-operation details of a failed task, as plain properties of its Error.
void attachErrorDetails(napi_env env, napi_value error, const PoolTask& task) {
  if (error == nullptr || !task.errorCause.failed())
    return;
  // Negated to follow Node's sign convention: a stored number of 2 is reported as errno -2.
  setNumber(env, error, "errno", -static_cast<double>(task.errorCause.number));
  napi_value syscall = nullptr;
  if (napi_create_string_utf8(env, task.errorCause.syscall, NAPI_AUTO_LENGTH, &syscall) == napi_ok)
    napi_set_named_property(env, error, "syscall", syscall);
  // A negative index means the failure belongs to no particular item, so both properties are left
  // off.
  if (task.errorIndex >= 0) {
    setNumber(env, error, "index", static_cast<double>(task.errorIndex));
    setNumber(env, error, "failed", static_cast<double>(task.failedCount));
  }
}

// The scope per task keeps handles from piling up over a long batch. An exception left pending by
// onOK or onError is cleared and reported as uncaught, so the next task starts with none pending.
void settle(napi_env env, PoolTask* task) {
  napi_handle_scope scope = nullptr;
  napi_open_handle_scope(env, &scope);
  if (task->errorMessage != nullptr) {
    const napi_value error = makeWorkError(env, task->errorMessage);
    attachErrorDetails(env, error, *task);
    task->onError(Napi::Value(env, error));
  } else {
    task->onOK();
  }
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
    deferred_ = nullptr;
    promise_ = nullptr;
  }
}

void TaskDeferred::Resolve(napi_value value) const {
  if (napi_resolve_deferred(env_, deferred_, value) != napi_ok) {
    Napi::Error::New(env_).ThrowAsJavaScriptException();
  }
}

void TaskDeferred::Reject(napi_value value) const {
  if (napi_reject_deferred(env_, deferred_, value) != napi_ok) {
    Napi::Error::New(env_).ThrowAsJavaScriptException();
  }
}

PoolTask::PoolTask(napi_env env) : deferred(env), addon(getAddonData(env)), env(env) {}

void PoolTask::onError(Napi::Value error) {
  deferred.Reject(error);
}

void postCompletion(PoolTask* task) {
  // Read before the push: once the task is on the list, the loop's thread may delete it.
  AddonData* addon = task->addon;
  if (addon == nullptr) {
    delete task;
    return;
  }
  PoolTask* head = addon->completionHead.load(std::memory_order_relaxed);
  task->next = head;
  // Release publishes the task's fields to the acquire exchange that takes the list. A failed
  // attempt reloads `head`, so `next` must be set again before retrying.
  while (!addon->completionHead.compare_exchange_weak(head, task, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
    _mm_pause();
    task->next = head;
  }
  // libuv may merge several sends into one callback, which is why deliverCompletions drains the
  // whole list.
  uv_async_send(addon->asyncHandle);
}

void deliverCompletions(uv_async_t* handle) {
  AddonData* addon = static_cast<AddonData*>(handle->data);
  if (addon->closing)
    return;
  PoolTask* task = addon->completionHead.exchange(nullptr, std::memory_order_acquire);
  if (task == nullptr)
    return;

  napi_env env = addon->env;
  napi_handle_scope outer = nullptr;
  napi_open_handle_scope(env, &outer);
  napi_value resource = nullptr;
  napi_get_reference_value(env, addon->resourceRef, &resource);
  napi_callback_scope callbackScope = nullptr;
  // Promise reactions run when this scope closes, after the whole batch has been settled.
  napi_open_callback_scope(env, resource, addon->asyncContext, &callbackScope);

  // Most recently finished first: the list is in push order, newest at the head.
  while (task != nullptr) {
    PoolTask* next = static_cast<PoolTask*>(task->next);
    settle(env, task);
    // fetch_sub returns the old count, so 1 means this was the last pending task and the handle no
    // longer needs to keep the loop alive.
    if (addon->pendingTasks.fetch_sub(1) == 1)
      uv_unref(reinterpret_cast<uv_handle_t*>(handle));
    delete task;
    task = next;
  }

  napi_close_callback_scope(env, callbackScope);
  closeHandleScope(env, outer);
}

void discardCompletions(AddonData* addon) {
  PoolTask* task = addon->completionHead.exchange(nullptr, std::memory_order_acquire);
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

// Nulls the caller's reference, so a repeated call does nothing.
void releaseReference(napi_env env, napi_ref* ref) {
  if (*ref != nullptr) {
    napi_delete_reference(env, *ref);
    *ref = nullptr;
  }
}

Napi::Value submitTask(PoolTask* task) {
  const napi_env env = task->env;
  // Copied out first, because after submit the task may already have finished and been deleted.
  const napi_value promise = task->deferred.Promise();
  if (!task->deferred.created()) {
    delete task;
    return Napi::Value();
  }
  submit(task);
  return Napi::Value(env, promise);
}

}  // namespace quillfen

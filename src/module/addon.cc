#include "module/addon.h"

#include <new>

#include "binding/errors.h"
#include "module/exports.h"

namespace quillfen {

namespace {

// The part `member` of the environment's record, or null when registration failed.
template <typename Part, Part AddonData::*member>
Part* recordPart(napi_env env) {
  AddonData* addon = getAddonData(env);
  return addon != nullptr ? &(addon->*member) : nullptr;
}

void freeAddonData(AddonData* addon) {
  releaseLockTable(&addon->cacheLocks);
  stopPool(&addon->pool);
  addon->~AddonData();
  ::operator delete(addon, std::align_val_t(alignof(AddonData)), std::nothrow);
}

void onHandleClosed(uv_handle_t* handle) {
  AddonData* addon = static_cast<AddonData*>(handle->data);
  const napi_async_cleanup_hook_handle hook = addon->cleanupHookHandle;
  delete reinterpret_cast<uv_async_t*>(handle);
  freeAddonData(addon);
  napi_remove_async_cleanup_hook(hook);
}

// Runs on the event-loop thread when the environment is torn down. Lock waits are cancelled
// before the pool is stopped so that the workers running them can end and be joined.
void onTeardown(napi_async_cleanup_hook_handle hook, void* data) {
  AddonData* addon = static_cast<AddonData*>(data);
  CompletionQueue& completions = addon->completions;
  completions.closing = 1;
  cancelLockWaits(&addon->cacheLocks);
  // Watchers first: their threads may be waiting for walk lanes on the pool.
  stopWatchers(&addon->watchers);
  stopPool(&addon->pool);
  discardCompletions(&completions);
  releaseLockTable(&addon->cacheLocks);
  if (completions.asyncContext != nullptr)
    napi_async_destroy(completions.env, completions.asyncContext);
  completions.asyncContext = nullptr;
  if (completions.resourceRef != nullptr)
    napi_delete_reference(completions.env, completions.resourceRef);
  completions.resourceRef = nullptr;
  releaseResultFactories(completions.env, &addon->resultFactories);
  addon->cleanupHookHandle = hook;
  uv_close(reinterpret_cast<uv_handle_t*>(completions.asyncHandle), onHandleClosed);
}

void onCompletionsPosted(uv_async_t* handle) {
  deliverCompletions(&static_cast<AddonData*>(handle->data)->completions);
}

// The pool's idle hook: an idle pool gives back the block kept for input copies.
void releaseInputCopyBlock(void* copies) {
  static_cast<InputCopies*>(copies)->spare.release();
}

void wakeEventLoop(void* handle) {
  uv_async_send(static_cast<uv_async_t*>(handle));
}

AddonData* createAddonData() {
  void* memory =
      ::operator new(sizeof(AddonData), std::align_val_t(alignof(AddonData)), std::nothrow);
  if (memory == nullptr)
    return nullptr;
  AddonData* addon = new (memory) AddonData();
  addon->inputCopies.pool = &addon->pool;
  addon->pool.idleHook = releaseInputCopyBlock;
  addon->pool.idleContext = &addon->inputCopies;
  return addon;
}

// Binds the record to the environment: async handle, async context, instance data and the
// cleanup hook. Returns false (having freed the record) when the handle cannot be allocated.
bool attachAddonData(napi_env env, AddonData* addon) {
  uv_async_t* handle = new (std::nothrow) uv_async_t();
  if (handle == nullptr) {
    freeAddonData(addon);
    return false;
  }
  uv_loop_t* loop = nullptr;
  napi_get_uv_event_loop(env, &loop);
  handle->data = addon;
  CompletionQueue& completions = addon->completions;
  completions.asyncHandle = handle;
  completions.finished.wake = wakeEventLoop;
  completions.finished.wakeContext = handle;
  uv_async_init(loop, handle, onCompletionsPosted);
  uv_unref(reinterpret_cast<uv_handle_t*>(handle));
  completions.env = env;

  napi_value resource = nullptr;
  napi_value name = nullptr;
  napi_create_object(env, &resource);
  napi_create_string_utf8(env, "quillfen", NAPI_AUTO_LENGTH, &name);
  napi_async_init(env, resource, name, &completions.asyncContext);
  napi_create_reference(env, resource, 1, &completions.resourceRef);
  napi_set_instance_data(env, addon, nullptr, nullptr);
  napi_add_async_cleanup_hook(env, onTeardown, addon, nullptr);
  return true;
}

napi_value registerModule(napi_env env, napi_value exports) {
  AddonData* addon = createAddonData();
  if (addon == nullptr) {
    throwError(env, errors::kOutOfMemoryForAddonData, "quillfen");
  } else if (!attachAddonData(env, addon)) {
    throwError(env, errors::kOutOfMemoryForAsyncHandle, "quillfen");
  }
  defineExports(env, exports);
  return exports;
}

}  // namespace

// The accessors that the subsystems declare for their parts of the record.

WorkPool* workPool(napi_env env) {
  return recordPart<WorkPool, &AddonData::pool>(env);
}

InputCopies* inputCopies(napi_env env) {
  return recordPart<InputCopies, &AddonData::inputCopies>(env);
}

CompletionQueue* completionQueue(napi_env env) {
  return recordPart<CompletionQueue, &AddonData::completions>(env);
}

CacheLocks* cacheLocks(napi_env env) {
  return recordPart<CacheLocks, &AddonData::cacheLocks>(env);
}

ResultFactories* resultFactories(napi_env env) {
  return recordPart<ResultFactories, &AddonData::resultFactories>(env);
}

WatchRegistry* watchRegistry(napi_env env) {
  return recordPart<WatchRegistry, &AddonData::watchers>(env);
}

}  // namespace quillfen

extern "C" {

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() {
  return 8;
}

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  return quillfen::registerModule(env, exports);
}

}  // extern "C"

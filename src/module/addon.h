// The per-environment record, composed of the parts that the subsystems own.
//
// Every environment (the main thread and each worker thread that loads the module) gets its own
// AddonData at registration; it is freed only by the close callback of the environment's teardown.
// The pool comes first and takes whole cache lines of its own (its groups are laid out in
// work/pool.h), so that the words the workers hammer never share a line with the event-loop side,
// which starts on the next line with the completion queue.
#pragma once

#include <node_api.h>

#include "binding/environment.h"
#include "binding/task.h"
#include "cache/lock.h"
#include "project/lookup.h"
#include "watch/watch.h"
#include "work/pool.h"

namespace quillfen {

struct alignas(64) AddonData {
  WorkPool pool;
  // The event-loop side.
  CompletionQueue completions;
  InputCopies inputCopies;
  CacheLocks cacheLocks;
  ResultFactories resultFactories;
  WatchRegistry watchers;
  napi_async_cleanup_hook_handle cleanupHookHandle = nullptr;
};

static_assert(
    alignof(WorkPool) == 64 && sizeof(WorkPool) % 64 == 0 && alignof(CompletionQueue) == 64,
    "the pool's words end on a cache-line boundary and nothing else starts on their lines");

}  // namespace quillfen

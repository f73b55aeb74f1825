// The watcher as exported functions: TreeWatcher (watch/tree_watcher.h) driven from the event loop,
// its messages handed over through the completion queue the pool uses.
//
// watchStart(root, patterns, ignoreFiles, useIgnoreFiles, maxDepth, top, rootBelowTop,
//   cookieDirectory, ignoreSources, debounceMs, maxDelayMs, persistent) returns a handle (an
//   external) and starts the reader thread; the first seven arguments are those of listFiles.
//   With `persistent` false a pending watchNext does not keep the event loop alive.
// watchNext(handle) returns a Promise of the next message: { ready, rescan, flushed, watchCount,
//   limitErrno (negative, or 0), watchesNeeded, unwatched (array of Buffers), end (0 running,
//   1 root deleted, 2 root moved), closed, paths (Buffer: sorted paths, each + NUL), types
//   (Buffer: 1 create, 2 update, 3 delete, one per path) }. One call at a time per handle; the
//   watcher's thread is joined once its last message (`end` or `closed`) is delivered.
// watchFlush(handle) asks for a barrier and returns its number, which `flushed` reaches once
//   every change made before the call has been delivered.
// watchClose(handle) stops the watcher; the pending (or next) watchNext resolves with `closed`.
// watchCount(handle): the inotify watches held now.
//
// Teardown of the environment stops every watcher and joins its thread before the pool stops;
// their pending Promises are dropped.
#pragma once

#include <napi.h>

#include <vector>

namespace quillfen {

struct WatchHandle;

// The watchers' part of the per-environment record: the live ones, for teardown. Event loop only.
struct WatchRegistry {
  std::vector<WatchHandle*> live;
};

// The environment's registry, or null when registration failed. Defined by the module, which
// composes the per-environment record.
WatchRegistry* watchRegistry(napi_env env);

// Teardown: stops and joins every watcher of the registry; nothing is delivered afterwards.
void stopWatchers(WatchRegistry* registry);

Napi::Value watchStart(const Napi::CallbackInfo& info);
Napi::Value watchNext(const Napi::CallbackInfo& info);
Napi::Value watchFlush(const Napi::CallbackInfo& info);
Napi::Value watchClose(const Napi::CallbackInfo& info);
Napi::Value watchCount(const Napi::CallbackInfo& info);

}  // namespace quillfen

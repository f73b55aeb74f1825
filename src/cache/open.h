// Opening a cache and checking it against the file system.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillfen {

Napi::Value cacheOpen(const Napi::CallbackInfo& info);

// cacheOpenChanges(state, fileList, rootPath, changedPaths?, changedCount?): locks and loads the
// cache as cacheOpen does and checks every listed file that may have changed (all of them, or
// those `changedPaths` names), without stopping at the first change. Resolves to { image, changed,
// added, removed, stale }: the image of exactly `fileList` (stored entries carried over, files new
// to the cache or all files when no stored data counts left without data for cacheRefresh), the
// changed, added and removed paths as encoded path lists, and how many entries cacheRefresh still
// has to bring up to date. With an empty `fileList` the image is the stored one, and every stored
// path is removed.
Napi::Value cacheOpenChanges(const Napi::CallbackInfo& info);

// The memory of an image that cacheOpen hands to JavaScript, with one share per owner: the
// Buffer's backing store (which a transfer moves to another ArrayBuffer, perhaps on another
// thread), the Buffer object (which a transfer leaves behind, detached) and each cacheWrite task
// that works in it. The last share frees it, so that a task can work in the image without a copy
// however JavaScript gives the Buffer up.
struct SharedImage {
  std::atomic<int32_t> shares;
  uint8_t* data;
  size_t length;
};

// Any thread: gives up one share.
void releaseSharedImage(SharedImage* image);
// Event loop: a new share of the image that `value` is when it is a Buffer made by cacheOpen
// that still has the image's memory and length; null for anything else (another array, a view
// of part of it, one that was detached).
SharedImage* shareImage(napi_env env, napi_value value);

}  // namespace quillfen

// Opening a cache and checking it against the file system.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value cacheOpen(const Napi::CallbackInfo& info);

// cacheOpenChanges(state, fileList, rootPath, changedPaths?, changedCount?, keptImage?,
// keptStatHash?): locks and loads the cache as cacheOpen does and checks every listed file that
// may have changed (all of them, or those `changedPaths` names), without stopping at the first
// change. Resolves to { image, changed,
// added, removed, stale }: the image of exactly `fileList` (stored entries carried over, files new
// to the cache or all files when no stored data counts left without data for cacheRefresh), the
// changed, added and removed paths as encoded path lists, and how many entries cacheRefresh still
// has to bring up to date. With an empty `fileList` the image is the stored one, and every stored
// path is removed. `keptImage`, an image from an earlier cacheOpenChanges or cacheStore of this
// cache, stands in for the load while the file's StatHash is still `keptStatHash` (16 bytes): the
// file is then locked and examined, but not read again. `changedPaths` may be undefined in front
// of it.
Napi::Value cacheOpenChanges(const Napi::CallbackInfo& info);

}  // namespace quillfen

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
// of it. With `hintNeedsKept` (argument 8, true) the hint is one about the kept image: when the
// file is no longer the one it was kept from, every listed file is checked.
Napi::Value cacheOpenChanges(const Napi::CallbackInfo& info);

// cacheOpenPatch(state, rootPath, keptImage, keptStatHash, existing, gone, fixedList): an open
// against `keptImage` (as cacheOpenChanges takes it) whose cost follows the changes alone.
// `existing` and `gone` (NUL-separated paths, any order) name every path that may have changed
// since the kept image was current, as it stands now; the list is the kept image's paths, with
// (unless `fixedList`) the existing paths new to it added and the gone ones taken out. While the
// file still has `keptStatHash` and a header the state accepts, only a patch is checked: the
// named paths in the list and the entries stored smudged (cache/patch.h). Resolves to { patch,
// count, changed, added, removed, stale }: the patch image, which cacheRefresh brings up to date
// as any image and cacheStore writes with the kept image; the list's length; the changes as
// cacheOpenChanges names them. Otherwise it opens the whole list as cacheOpenChanges does
// (without the kept image and without a hint) and resolves as it does, with `image`.
Napi::Value cacheOpenPatch(const Napi::CallbackInfo& info);

}  // namespace quillfen

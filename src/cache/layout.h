// The byte layout of cache files and images as JavaScript reads it, from the constants of
// cache/format.h and cache/state.h, so that JavaScript names no offset or code of its own.
#pragma once

#include <napi.h>

namespace quillfen {

// cacheAbiLayout(): { headerBytes, entryBytes, checksumBytes, header: { field: offset }, entry:
// { field: offset }, entryFlags: { byte, check, verified, rehash, changed }, stateBytes, state:
// { field: offset }, stateFlags: { noWrite }, statuses: [name by code], failedCalls: [name by
// number] }, a new object per call; the entry flags are the values of the entry's flags byte (the
// top byte of `inode`), `state.path` the offset of the cache path in a state array.
Napi::Value cacheAbiLayout(const Napi::CallbackInfo& info);

}  // namespace quillfen

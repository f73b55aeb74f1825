// The byte layout of cache files and images as JavaScript reads it, from the constants of
// cache/format.h, so that the image reader names no offset of its own.
#pragma once

#include <napi.h>

namespace quillfen {

// cacheAbiLayout(): { headerBytes, entryBytes, checksumBytes, header: { field: offset }, entry:
// { field: offset }, entryFlags: { byte, check, verified, rehash, changed } }, a new object per
// call; the flags are the values of the entry's flags byte (the top byte of `inode`).
Napi::Value cacheAbiLayout(const Napi::CallbackInfo& info);

}  // namespace quillfen

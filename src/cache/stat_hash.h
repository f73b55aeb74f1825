// Stat hashes that tell whether a cache file changed without locking or reading it: one open, one
// fstat and one close on the event-loop thread.
#pragma once

#include <napi.h>

namespace quillfen {

// true when the file at the state's path differs from the state's `statHash` or cannot be
// examined (no state, no terminated path, open or fstat failed); false when it matches.
Napi::Value cacheStatHash(const Napi::CallbackInfo& info);
// Writes the file's StatHash into the state's `statHash` (16 zero bytes when the file cannot be
// examined); writes nothing without a state. Returns undefined.
Napi::Value cacheFileStatGet(const Napi::CallbackInfo& info);

}  // namespace quillfen

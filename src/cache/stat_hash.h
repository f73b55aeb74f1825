// Stat hashes that tell whether a cache file changed without reading it.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value cacheStatHash(const Napi::CallbackInfo& info);
Napi::Value cacheFileStatGet(const Napi::CallbackInfo& info);

}  // namespace quillfen

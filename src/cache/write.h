// Writing a cache.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value cacheWrite(const Napi::CallbackInfo& info);
Napi::Value cacheWriteNew(const Napi::CallbackInfo& info);

}  // namespace quillfen

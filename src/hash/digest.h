// In-memory XXH3-128 digests written as Digest128 into caller arrays.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value digestBufferTo(const Napi::CallbackInfo& info);
Napi::Value digestBufferRangeTo(const Napi::CallbackInfo& info);
Napi::Value digestStringTo(const Napi::CallbackInfo& info);

}  // namespace quillfen

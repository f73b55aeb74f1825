// Opening a cache and checking it against the file system.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value cacheOpen(const Napi::CallbackInfo& info);

}  // namespace quillfen

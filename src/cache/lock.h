// Cache lock queries, waiting and cancellation.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value cacheIsLocked(const Napi::CallbackInfo& info);
Napi::Value cacheWaitUnlocked(const Napi::CallbackInfo& info);
Napi::Value cacheFireCancel(const Napi::CallbackInfo& info);

}  // namespace quillfen

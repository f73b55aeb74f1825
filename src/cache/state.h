// The cache state array shared with JavaScript, and the lock handover.
#pragma once

#include <napi.h>

#include "cache/format.h"

namespace quillfen {

inline constexpr double kCacheStateHeaderSize = 96;

Napi::Value cacheOpenLockOnly(const Napi::CallbackInfo& info);
Napi::Value cacheClose(const Napi::CallbackInfo& info);

}  // namespace quillfen

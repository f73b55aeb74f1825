// Byte-for-byte comparison of two files.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value filesEqual(const Napi::CallbackInfo& info);

}  // namespace quillfen

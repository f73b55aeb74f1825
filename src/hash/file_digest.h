// Digests of single files, read on the worker pool.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value digestFileTo(const Napi::CallbackInfo& info);
Napi::Value streamAddFile(const Napi::CallbackInfo& info);

}  // namespace quillfen

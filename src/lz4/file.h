// LZ4 blocks moved between memory and whole files.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value lz4ReadAndCompress(const Napi::CallbackInfo& info);
Napi::Value lz4DecompressAndWrite(const Napi::CallbackInfo& info);

}  // namespace quillfen

// LZ4 block compression and decompression of byte ranges.
#pragma once

#include <napi.h>

namespace quillfen {

// Entry points for JavaScript: either direction can return a new buffer, fill the caller's buffer
// and return the byte count, or return a Promise; lz4CompressBound helps size compression output.
Napi::Value lz4CompressBound(const Napi::CallbackInfo& info);
Napi::Value lz4CompressBlock(const Napi::CallbackInfo& info);
Napi::Value lz4CompressBlockTo(const Napi::CallbackInfo& info);
Napi::Value lz4CompressBlockAsync(const Napi::CallbackInfo& info);
Napi::Value lz4DecompressBlock(const Napi::CallbackInfo& info);
Napi::Value lz4DecompressBlockTo(const Napi::CallbackInfo& info);
Napi::Value lz4DecompressBlockAsync(const Napi::CallbackInfo& info);

}  // namespace quillfen

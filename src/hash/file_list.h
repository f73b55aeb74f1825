// Digests of whole file lists, in parallel lanes or in sequence.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info);
Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info);

}  // namespace quillfen

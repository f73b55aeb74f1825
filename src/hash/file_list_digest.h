// Digests of whole file lists, in parallel lanes or in sequence.
//
// A list is an EncodedPathList: paths each followed by a NUL byte, in one byte array. The parallel
// strategy digests every file on its own, spread over up to 10 lanes of the pool, and hashes (or
// feeds) the array of per-file Digest128s in list order; the sequential strategy feeds the files'
// contents one after another into one XXH3-128 computation.
#pragma once

#include <napi.h>

namespace quillfen {

Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info);
Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info);

}  // namespace quillfen

// Exports whose families are still to be built. Each throws "<name>: not implemented yet" so that
// the export table keeps its shape until the family replaces its entry points.
#include "module/args.h"
#include "cache/open.h"
#include "cache/write.h"
#include "hash/file_digest.h"
#include "hash/file_list.h"

namespace quillfen {

// cache/open

Napi::Value cacheOpen(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheOpen: not implemented yet");
}


// cache/write

Napi::Value cacheWrite(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheWrite: not implemented yet");
}

Napi::Value cacheWriteNew(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheWriteNew: not implemented yet");
}


// hash/file_digest

Napi::Value digestFileTo(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "digestFileTo: not implemented yet");
}

Napi::Value streamAddFile(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "streamAddFile: not implemented yet");
}


// hash/file_list

Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "encodedPathsDigestFilesParallelTo: not implemented yet");
}

Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "encodedPathsDigestFilesSequentialTo: not implemented yet");
}

Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "streamAddFilesParallel: not implemented yet");
}

Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "streamAddFilesSequential: not implemented yet");
}

}  // namespace quillfen

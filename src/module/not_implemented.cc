// Exports whose families are still to be built. Each throws "<name>: not implemented yet" so that
// the export table keeps its shape until the family replaces its entry points.
#include "module/args.h"
#include "hash/file_digest.h"
#include "hash/file_list.h"

namespace quillfen {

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

// Exports whose families are still to be built. Each throws "<name>: not implemented yet" so that
// the export table keeps its shape until the family replaces its entry points.
#include "module/args.h"
#include "hash/file_digest.h"
#include "hash/file_list.h"
#include "cache/state.h"
#include "cache/lock.h"
#include "cache/open.h"
#include "cache/write.h"
#include "cache/stat_hash.h"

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


// cache/state

Napi::Value cacheOpenLockOnly(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheOpenLockOnly: not implemented yet");
}

Napi::Value cacheClose(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheClose: not implemented yet");
}


// cache/lock

Napi::Value cacheIsLocked(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheIsLocked: not implemented yet");
}

Napi::Value cacheWaitUnlocked(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheWaitUnlocked: not implemented yet");
}

Napi::Value cacheFireCancel(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheFireCancel: not implemented yet");
}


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


// cache/stat_hash

Napi::Value cacheStatHash(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheStatHash: not implemented yet");
}

Napi::Value cacheFileStatGet(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "cacheFileStatGet: not implemented yet");
}

}  // namespace quillfen

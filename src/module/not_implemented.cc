// Exports whose families are still to be built. Each throws "<name>: not implemented yet" so that
// the export table keeps its shape until the family replaces its entry points.
#include "module/args.h"
#include "lz4/block.h"
#include "lz4/file.h"
#include "cache/state.h"
#include "cache/lock.h"
#include "cache/open.h"
#include "cache/write.h"
#include "cache/stat_hash.h"
#include "fileutil/files_equal.h"
#include "project/find_root.h"
#include "project/find_nearest.h"

namespace quillfen {

// lz4/block

Napi::Value lz4CompressBound(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "lz4CompressBound: not implemented yet");
}

Napi::Value lz4CompressBlock(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "lz4CompressBlock: not implemented yet");
}

Napi::Value lz4CompressBlockTo(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "lz4CompressBlockTo: not implemented yet");
}

Napi::Value lz4CompressBlockAsync(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "lz4CompressBlockAsync: not implemented yet");
}

Napi::Value lz4DecompressBlock(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "lz4DecompressBlock: not implemented yet");
}

Napi::Value lz4DecompressBlockTo(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "lz4DecompressBlockTo: not implemented yet");
}

Napi::Value lz4DecompressBlockAsync(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "lz4DecompressBlockAsync: not implemented yet");
}


// lz4/file

Napi::Value lz4ReadAndCompress(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "lz4ReadAndCompress: not implemented yet");
}

Napi::Value lz4DecompressAndWrite(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "lz4DecompressAndWrite: not implemented yet");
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


// fileutil/files_equal

Napi::Value filesEqual(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "filesEqual: not implemented yet");
}


// project/find_root

Napi::Value findProjectRoot(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "findProjectRoot: not implemented yet");
}

Napi::Value findProjectRootSync(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "findProjectRootSync: not implemented yet");
}


// project/find_nearest

Napi::Value findNearestProjectFiles(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "findNearestProjectFiles: not implemented yet");
}

Napi::Value findNearestProjectFilesSync(const Napi::CallbackInfo& info) {
  return throwError(info.Env(), "findNearestProjectFilesSync: not implemented yet");
}

}  // namespace quillfen

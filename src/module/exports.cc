#include "module/exports.h"

#include <napi.h>

#include "binding/task.h"
#include "cache/image_lookup.h"
#include "cache/layout.h"
#include "cache/lock.h"
#include "cache/lock_handover.h"
#include "cache/open.h"
#include "cache/stat_hash.h"
#include "cache/state.h"
#include "cache/write.h"
#include "compare/files_equal.h"
#include "hash/digest.h"
#include "hash/file_digest.h"
#include "hash/file_list_digest.h"
#include "hash/path_list_encoding.h"
#include "hash/stream.h"
#include "hash/tree_digest.h"
#include "lz4/block.h"
#include "lz4/file.h"
#include "lz4/frame.h"
#include "module/cpu_features.h"
#include "project/find_nearest.h"
#include "project/find_root.h"
#include "project/list_files.h"
#include "watch/watch.h"

namespace quillfen {

namespace {

using WrappedEntry = Napi::Value (*)(const Napi::CallbackInfo&);

// A function row's entry point: a node-addon-api one, or a plain Node-API callback for the hot
// calls. Both are created without a name, so they are anonymous in JavaScript.
struct EntryPoint {
  constexpr EntryPoint(std::nullptr_t) {}
  constexpr EntryPoint(WrappedEntry entry) : wrapped(entry) {}
  constexpr EntryPoint(napi_callback entry) : plain(entry) {}

  WrappedEntry wrapped = nullptr;
  napi_callback plain = nullptr;
};

// A row is either a function (`entry`) or a number (`entry` null).
struct Export {
  const char* name;
  EntryPoint entry;
  double number;
};

// Grouped by subsystem, one heading per group. The rows' order is the order of the exports
// object's keys, which test/exports_and_loading.test.js pins and checks lib/native.d.ts against.
// A new subsystem or a new family of operations goes in a new group at the end.
constexpr Export kExports[] = {
    // The CPU report, by which the loader chooses a variant.
    {"getCpuFeatures", getCpuFeatures, 0},

    // The worker pool.
    {"poolTrim", poolTrim, 0},

    // Digests of memory, strings, files and file lists.
    {"digestBufferTo", digestBufferTo, 0},
    {"digestBufferRangeTo", digestBufferRangeTo, 0},
    {"digestStringTo", digestStringTo, 0},
    {"digestBufferHex", digestBufferHex, 0},
    {"digestStringHex", digestStringHex, 0},
    {"digestFileTo", digestFileTo, 0},
    {"encodedPathsDigestFilesParallelTo", encodedPathsDigestFilesParallelTo, 0},
    {"encodedPathsDigestFilesSequentialTo", encodedPathsDigestFilesSequentialTo, 0},
    {"encodePathPieces", encodePathPieces, 0},

    // Streaming digests.
    {"streamAllocState", streamAllocState, 0},
    {"streamReset", streamReset, 0},
    {"streamAddBuffer", streamAddBuffer, 0},
    {"streamAddString", streamAddString, 0},
    {"streamDigestTo", streamDigestTo, 0},
    {"streamAddFile", streamAddFile, 0},
    {"streamAddFilesParallel", streamAddFilesParallel, 0},
    {"streamAddFilesSequential", streamAddFilesSequential, 0},
    {"streamIsBusy", streamIsBusy, 0},
    {"streamClone", streamClone, 0},

    // Project lookups upwards and the file listing downwards.
    {"findProjectRoot", findProjectRoot, 0},
    {"findProjectRootSync", findProjectRootSync, 0},
    {"findNearestProjectFiles", findNearestProjectFiles, 0},
    {"findNearestProjectFilesSync", findNearestProjectFilesSync, 0},
    {"listFiles", listFiles, 0},
    {"listFilesSync", listFilesSync, 0},

    // File comparison.
    {"filesEqual", filesEqual, 0},

    // LZ4 blocks.
    {"lz4CompressBlock", lz4CompressBlock, 0},
    {"lz4CompressBlockTo", lz4CompressBlockTo, 0},
    {"lz4CompressBlockAsync", lz4CompressBlockAsync, 0},
    {"lz4DecompressBlock", lz4DecompressBlock, 0},
    {"lz4DecompressBlockTo", lz4DecompressBlockTo, 0},
    {"lz4DecompressBlockAsync", lz4DecompressBlockAsync, 0},
    {"lz4CompressBound", lz4CompressBound, 0},

    // LZ4 files.
    {"lz4ReadAndCompress", lz4ReadAndCompress, 0},
    {"lz4DecompressAndWrite", lz4DecompressAndWrite, 0},

    // LZ4 frames.
    {"lz4FrameCompress", lz4FrameCompress, 0},
    {"lz4FrameCompressAsync", lz4FrameCompressAsync, 0},
    {"lz4FrameDecompress", lz4FrameDecompress, 0},
    {"lz4FrameDecompressAsync", lz4FrameDecompressAsync, 0},

    // The cache's layout, shared with the JavaScript side.
    {"cacheAbiVersion", nullptr, kCacheAbiVersion},
    {"cacheAbiStateHeaderSize", nullptr, kCacheStateHeaderSize},
    {"cacheAbiHeaderSize", nullptr, kCacheFileHeaderSize},
    {"cacheAbiLayout", cacheAbiLayout, 0},

    // Opening and writing a cache.
    {"cacheOpen", cacheOpen, 0},
    {"cacheOpenLockOnly", cacheOpenLockOnly, 0},
    {"cacheWrite", cacheWrite, 0},
    {"cacheWriteNew", cacheWriteNew, 0},

    // The cache's lock, cancellation and stat hash.
    {"cacheClose", cacheClose, 0},
    {"cacheIsLocked", cacheIsLocked, 0},
    {"cacheWaitUnlocked", cacheWaitUnlocked, 0},
    {"cacheFireCancel", cacheFireCancel, 0},
    {"cacheStatHash", cacheStatHash, 0},
    {"cacheFileStatGet", cacheFileStatGet, 0},

    // The tree digest of a file set.
    {"treeDigest", treeDigest, 0},
    {"treeDigestSync", treeDigestSync, 0},

    // The watcher.
    {"watchStart", watchStart, 0},
    {"watchNext", watchNext, 0},
    {"watchFlush", watchFlush, 0},
    {"watchClose", watchClose, 0},
    {"watchCount", watchCount, 0},

    // FileHashCache's operations: an open that names every change, the refresh of what it left,
    // the store, and the read of one entry's hash.
    {"cacheOpenChanges", cacheOpenChanges, 0},
    {"cacheRefresh", cacheRefresh, 0},
    {"cacheStore", cacheStore, 0},
    {"cacheImageHash", cacheImageHash, 0},

    // The open against a kept image that checks a patch of it, the whole image a patch makes, and
    // an image's paths.
    {"cacheOpenPatch", cacheOpenPatch, 0},
    {"cacheImageMerge", cacheImageMerge, 0},
    {"cacheImagePaths", cacheImagePaths, 0},
};

napi_value createPlainFunction(napi_env env, napi_callback entry) {
  napi_value function = nullptr;
  if (napi_create_function(env, nullptr, 0, entry, nullptr, &function) != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
  }
  return function;
}

napi_value createExport(napi_env env, const Export& row) {
  if (row.entry.wrapped != nullptr)
    return Napi::Function::New(env, row.entry.wrapped);
  if (row.entry.plain != nullptr)
    return createPlainFunction(env, row.entry.plain);
  return Napi::Number::New(env, row.number);
}

}  // namespace

// All rows go onto the object in one napi_define_properties call: properties set one by one turn
// the exports object into a dictionary after the first dozen, and every property read of every
// call then pays a hash lookup. A row that cannot be created leaves its error pending, and the
// definition then fails as a whole (Node-API refuses to run with an exception pending).
void defineExports(napi_env env, napi_value exports) {
  napi_property_descriptor descriptors[std::size(kExports)];
  size_t count = 0;
  for (const Export& row : kExports) {
    const napi_value value = createExport(env, row);
    if (value == nullptr)
      continue;
    descriptors[count++] = {
        row.name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  }
  if (napi_define_properties(env, exports, count, descriptors) != napi_ok)
    Napi::Error::New(env).ThrowAsJavaScriptException();
}

}  // namespace quillfen

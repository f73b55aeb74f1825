// Writing a cache file, with the caller's payload lists, through the cache lock.
#pragma once

#include <napi.h>

namespace quillfen {

// cacheWrite(state, dataBuf, fileList, rootPath, compressed, uncompressed): continues from the
// dataBuf that cacheOpen returned. Every entry that is not current (ENTRY_VERIFIED, or
// ENTRY_CHANGED left by an earlier refresh) is refreshed in lanes: stat, and a content hash where
// the stat data moved or the file is new. Then the image is written through the lock that
// cacheOpen handed to JavaScript (taken out of `lockFd` at the call and always given up by the
// write). Fulfils with 0 when the file was written, else -1.
//
// When `fileList` differs from the paths in dataBuf, the work goes on in a new image built for
// the list (carried-over entries are checked again) and dataBuf is not touched.
//
// Under noWrite (bit 0 of the state's flags) the lock stays with JavaScript, nothing is written
// and the result is 0; the refreshed entries, with ENTRY_CHANGED marking the files that are new,
// differ or are missing and ENTRY_VERIFIED the others, are left in dataBuf for JavaScript to read.
// That holds only when `fileList` is the list dataBuf was opened with: for a different list the
// refresh happens in the task's own image and its results are dropped, while the result is still
// 0. Callers that want to read the refresh must therefore refresh against the list they opened.
Napi::Value cacheWrite(const Napi::CallbackInfo& info);

// cacheWriteNew(state, fileList, rootPath, compressed, uncompressed, useHeldLock): builds a fresh
// image for the list with the state's version, fingerprint and user data, hashes every file in
// lanes and writes it, through the lock JavaScript holds when useHeldLock is true, else through a
// lock of its own (waiting up to the state's lockTimeoutMs). Fulfils with 0 or -1.
Napi::Value cacheWriteNew(const Napi::CallbackInfo& info);

// cacheRefresh(state, image, rootPath): brings every entry of the image (one from
// cacheOpenChanges) that is not current up to date in lanes, as cacheWrite's refresh does, and
// writes nothing; the lock stays with JavaScript. Fulfils with 0.
Napi::Value cacheRefresh(const Napi::CallbackInfo& info);

// cacheStore(state, image, rootPath, compressed, uncompressed, keepWritten): writes the image with
// the state's version, fingerprint and user data in its header and the payload lists, through the
// lock that JavaScript holds (taken out of `lockFd` at the call and always given up), after
// refreshing any entry that is not current. Fulfils with 0 when the file was written, else -1;
// with `keepWritten`, a written file fulfils with the image of what was written instead (`image`
// itself when it is that, with no payloads on either side), which cacheOpenChanges takes in place
// of a load while the file's StatHash is the one the state then holds.
Napi::Value cacheStore(const Napi::CallbackInfo& info);

}  // namespace quillfen

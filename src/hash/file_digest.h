// Digests of single files, read on the worker pool, and the file-reading routines that the
// file-list digests share.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>

#include "binding/args.h"
#include "fileutil/descriptor.h"
#include "hash/file_feed.h"
#include "hash/stream.h"

namespace quillfen {

struct PoolTask;

// Worker: the Digest128 of the regular file at `path`, written to `digest` (16 bytes) only on
// success; the file is read to its end, whatever size it reports. A file shorter than one block
// is read into one block and digested in one shot; a longer one is fed through feedRest, as
// `options` say. Returns the failure (none on success): the open, the regular-file check
// (RegularFile::openForReading and read), a read, or kFeedStopped; a read that fails after some
// bytes fails the digest, which is never one of part of a file. Takes about 130 KiB of the
// caller's stack.
FileError openAndDigestFile(const char* path, uint8_t* digest, const FeedOptions& options);

// Worker: openAndDigestFile's digest of a file already opened (RegularFile::open or
// openForReading), read from where it stands to its end; file->bytesRead() then tells how many
// bytes were digested.
FileError digestOpenFile(RegularFile* file, uint8_t* digest, const FeedOptions& options);

// Worker: feeds the bytes of the regular file at `path` into `state`, to the end of the file,
// through `block` (kFileBlockBytes), the blocks after a full first one through feedRest. After a
// failure `state` is as it was before the call: no byte of a file that could not be read to its
// end is fed. Returns the failure, as openAndDigestFile.
FileError feedFile(XXH3_state_t* state, const char* path, uint8_t* block,
                   const FeedOptions& options);

// Event loop, completion of a digest into a caller's output: copies the 16 bytes of `digest` into
// the referenced output at byte `offset` and resolves with the output, when the output still has
// the byte length `length` it had at the call. Otherwise (detached, resized, replaced) nothing is
// written and the Promise rejects with "<function>: output buffer was detached or resized".
void settleWithDigest(PoolTask* task, const char* function, napi_ref outputRef, size_t length,
                      uint32_t offset, const uint8_t* digest);

// An asynchronous feed of the stream state in argument 0: validates the state and marks it busy,
// then calls `start(state)`, which reads the other arguments and submits the task. When `start`
// throws (returns an empty value) nothing was submitted and the state is idle again.
template <typename Start>
Napi::Value feedStream(const Napi::CallbackInfo& info, Start&& start) {
  HashStreamState* state = reserveStreamState(info.Env(), info[0]);
  if (state == nullptr)
    return Napi::Value();
  Napi::Value promise = start(state);
  if (promise.IsEmpty())
    markStreamIdle(state);
  return promise;
}

Napi::Value digestFileTo(const Napi::CallbackInfo& info);
Napi::Value streamAddFile(const Napi::CallbackInfo& info);

}  // namespace quillfen

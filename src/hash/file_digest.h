// Digests of single files, read on the worker pool, and the file-reading routines that the
// file-list digests share.
#pragma once

#include <napi.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "hash/stream.h"
#include "module/args.h"

namespace quillfen {

// Every read of a file digest asks for at most one block (bytes).
inline constexpr size_t kFileBlockBytes = 131072;

enum class FileReadStatus { ok, openFailed, readFailed };

// A file opened with openReadOnly, closed when the holder goes out of scope.
class OpenFile {
 public:
  explicit OpenFile(const char* path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  const int fd_;
};

// read(2) repeated while it is interrupted: the byte count, 0 at the end of the file, -1 on error.
ssize_t readRetrying(int fd, void* buffer, size_t length);

// Worker: the Digest128 of the file at `path`, written to `digest` (16 bytes) only on success.
// A file shorter than one block is read into one block and digested in one shot; a longer one
// gets a read-ahead hint and the streaming hash. Takes about 129 KiB of the caller's stack.
FileReadStatus hashFile(const char* path, uint8_t* digest);

// Worker: feeds the bytes of the file at `path` into `state`. After a read failure the bytes fed
// before it stay fed. A short first read is taken as the end of the file.
FileReadStatus updateFile(XXH3_state_t* state, const char* path);

// Wrapper form of a byte argument: false, with the runtime's conversion error pending, when
// `value` is not a typed array. The element count is the byte length.
bool readByteArray(napi_env env, napi_value value, ByteView* view);

// Event loop: copies the 16 bytes of `digest` into the referenced output at byte `offset` when
// the output is still a typed array with that much room; returns the output value either way.
napi_value deliverDigest(napi_env env, napi_ref outputRef, uint32_t offset, const uint8_t* digest);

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

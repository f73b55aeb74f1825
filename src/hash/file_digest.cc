#include "hash/file_digest.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "fileutil/open.h"
#include "hash/xxh3.h"
#include "work/task.h"

namespace quillfen {

namespace {

constexpr const char* kHashFileCannotOpen = "hashFile: cannot open file";
constexpr const char* kHashFileReadError = "hashFile: read error";
constexpr const char* kUpdateFileCannotOpen = "updateFile: cannot open file";
constexpr const char* kUpdateFileReadError = "updateFile: read error";

// Fills `block` from the start of the file: the byte count, or -1 when the very first read
// fails. A failure after some bytes were read counts as the end of the file.
ssize_t fillFirstBlock(int fd, uint8_t* block) {
  size_t got = 0;
  while (got < kFileBlockBytes) {
    const ssize_t count = readRetrying(fd, block + got, kFileBlockBytes - got);
    if (count < 0)
      return got == 0 ? -1 : static_cast<ssize_t>(got);
    if (count == 0)
      break;
    got += static_cast<size_t>(count);
  }
  return static_cast<ssize_t>(got);
}

// The rest of a file whose first block is full: streamed behind a read-ahead hint.
FileReadStatus digestLargeFile(int fd, uint8_t* block, uint8_t* digest) {
  posix_fadvise(fd, kFileBlockBytes, 0, POSIX_FADV_SEQUENTIAL);
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  XXH3_128bits_update(&state, block, kFileBlockBytes);
  for (;;) {
    const ssize_t count = readRetrying(fd, block, kFileBlockBytes);
    if (count < 0)
      return FileReadStatus::readFailed;
    if (count == 0)
      break;
    XXH3_128bits_update(&state, block, static_cast<size_t>(count));
  }
  storeDigest128(digest, XXH3_128bits_digest(&state));
  return FileReadStatus::ok;
}

FileReadStatus digestOpenFile(int fd, uint8_t* digest) {
  alignas(64) uint8_t block[kFileBlockBytes];
  const ssize_t got = fillFirstBlock(fd, block);
  if (got < 0)
    return FileReadStatus::readFailed;
  if (static_cast<size_t>(got) == kFileBlockBytes)
    return digestLargeFile(fd, block, digest);
  digestBytes(block, static_cast<size_t>(got), digest);
  return FileReadStatus::ok;
}

FileReadStatus feedOpenFile(int fd, XXH3_state_t* state) {
  alignas(64) uint8_t block[kFileBlockBytes];
  ssize_t count = readRetrying(fd, block, kFileBlockBytes);
  if (count < 0)
    return FileReadStatus::readFailed;
  XXH3_128bits_update(state, block, static_cast<size_t>(count));
  if (static_cast<size_t>(count) < kFileBlockBytes)
    return FileReadStatus::ok;
  while ((count = readRetrying(fd, block, kFileBlockBytes)) > 0) {
    XXH3_128bits_update(state, block, static_cast<size_t>(count));
  }
  return count == 0 ? FileReadStatus::ok : FileReadStatus::readFailed;
}

// The failure message of `status` when failures are reported; null otherwise.
const char* failureMessage(FileReadStatus status, bool throwOnError, const char* cannotOpen,
                           const char* readError) {
  if (!throwOnError || status == FileReadStatus::ok)
    return nullptr;
  return status == FileReadStatus::openFailed ? cannotOpen : readError;
}

// A path argument as UTF-8 of any length; false with the conversion's TypeError pending when the
// value is not a string.
bool readPath(napi_env env, napi_value value, std::string* path) {
  *path = Napi::Value(env, value).As<Napi::String>().Utf8Value();
  return !isExceptionPending(env);
}

class DigestFileTask final : public PoolTask {
 public:
  DigestFileTask(napi_env env, std::string path, bool throwOnError, uint32_t outOffset,
                 napi_value output)
      : PoolTask(env),
        path_(std::move(path)),
        throwOnError_(throwOnError),
        outOffset_(outOffset),
        outputRef_(holdReference(env, output)) {}
  ~DigestFileTask() override { releaseReference(env, &outputRef_); }

  void execute() override {
    errorMessage = failureMessage(hashFile(path_.c_str(), digest_), throwOnError_,
                                  kHashFileCannotOpen, kHashFileReadError);
    postCompletion(this);
  }

  void onOK() override { deferred.Resolve(deliverDigest(env, outputRef_, outOffset_, digest_)); }

 private:
  const std::string path_;
  const bool throwOnError_;
  const uint32_t outOffset_;
  napi_ref outputRef_;
  uint8_t digest_[kDigestBytes] = {};
};

class UpdateFileTask final : public PoolTask {
 public:
  UpdateFileTask(napi_env env, napi_value stateValue, HashStreamState* state, std::string path,
                 bool throwOnError)
      : PoolTask(env),
        stateRef_(holdReference(env, stateValue)),
        state_(state),
        path_(std::move(path)),
        throwOnError_(throwOnError) {}
  ~UpdateFileTask() override { releaseReference(env, &stateRef_); }

  void execute() override {
    errorMessage = failureMessage(updateFile(&state_->xxh3, path_.c_str()), throwOnError_,
                                  kUpdateFileCannotOpen, kUpdateFileReadError);
    postCompletion(this);
  }

  void onOK() override {
    markStreamIdle(state_);
    deferred.Resolve(Napi::Env(env).Undefined());
  }

  void onError(Napi::Value error) override {
    markStreamIdle(state_);
    PoolTask::onError(error);
  }

 private:
  napi_ref stateRef_;
  HashStreamState* const state_;
  const std::string path_;
  const bool throwOnError_;
};

}  // namespace

OpenFile::OpenFile(const char* path) : fd_(openReadOnly(path)) {}

OpenFile::~OpenFile() {
  if (fd_ >= 0)
    close(fd_);
}

ssize_t readRetrying(int fd, void* buffer, size_t length) {
  ssize_t count;
  do {
    count = read(fd, buffer, length);
  } while (count < 0 && errno == EINTR);
  return count;
}

FileReadStatus hashFile(const char* path, uint8_t* digest) {
  const OpenFile file(path);
  if (!file.isOpen())
    return FileReadStatus::openFailed;
  return digestOpenFile(file.fd(), digest);
}

FileReadStatus updateFile(XXH3_state_t* state, const char* path) {
  const OpenFile file(path);
  if (!file.isOpen())
    return FileReadStatus::openFailed;
  return feedOpenFile(file.fd(), state);
}

bool readByteArray(napi_env env, napi_value value, ByteView* view) {
  Napi::Uint8Array array(env, value);
  if (isExceptionPending(env))
    return false;
  view->data = array.Data();
  view->length = view->data != nullptr ? array.ElementLength() : 0;
  return true;
}

napi_value deliverDigest(napi_env env, napi_ref outputRef, uint32_t offset, const uint8_t* digest) {
  napi_value output = nullptr;
  napi_get_reference_value(env, outputRef, &output);
  const ByteView view = readBytesExact(output, env);
  if (view.length >= offset && view.length - offset >= kDigestBytes) {
    std::memcpy(view.data + offset, digest, kDigestBytes);
  }
  return output;
}

Napi::Value digestFileTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView output;
  if (!readByteArray(env, info[1], &output))
    return Napi::Value();
  const uint32_t outOffset = readUint32(info[2], env);
  const bool throwOnError = readBoolean(info[3], env, true);
  if (!checkDigestOutput(env, "digestFileTo", output, outOffset))
    return Napi::Value();
  std::string path;
  if (!readPath(env, info[0], &path))
    return Napi::Value();
  return submitTask(new DigestFileTask(env, std::move(path), throwOnError, outOffset, info[1]));
}

Napi::Value streamAddFile(const Napi::CallbackInfo& info) {
  return feedStream(info, [&info](HashStreamState* state) {
    const napi_env env = info.Env();
    const bool throwOnError = readBoolean(info[2], env, true);
    std::string path;
    if (!readPath(env, info[1], &path))
      return Napi::Value();
    return submitTask(new UpdateFileTask(env, info[0], state, std::move(path), throwOnError));
  });
}

}  // namespace quillfen

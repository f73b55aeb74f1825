/*
 * Hashes whole files with XXH3-128, either to a digest or into the running state of a stream. A
 * first block is read onto the stack: a file that ends within it is finished there, and a longer
 * one continues in feedRest. The JavaScript entry points read their arguments into a task, whose
 * execute() does the file work without touching JavaScript values; onOK or onError then settles
 * the promise. Output arrays are written at that last step, not by the worker.
 */
#include "hash/file_digest.h"

#include <fcntl.h>

#include <cstring>
#include <string>
#include <utility>

#include "binding/task.h"
#include "hash/xxh3.h"

namespace quillfen {

namespace {

// A file that fills its first block is streamed: feedRest reads the rest.
FileError digestLargeFile(RegularFile* file, uint8_t* block, uint8_t* digest,
                          const FeedOptions& options) {
  // Expects `block` to hold the file's first kFileBlockBytes bytes, already read, so they are
  // hashed before feedRest is given the same buffer. `digest` is written on success only.
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  XXH3_128bits_update(&state, block, kFileBlockBytes);
  const FileError error = feedRest(file, &state, block, options);
  if (error.failed())
    return error;
  storeDigest128(digest, XXH3_128bits_digest(&state));
  return FileError();
}

// Digests one file into digest_, a buffer of its own, and copies it to the caller's array in onOK.
// The reference keeps that array alive meanwhile, and outputLength_ remembers its size for the
// check at the end. With throwOnError_ false a file that fails still resolves, and the array
// receives the zeros that digest_ started with.
class DigestFileTask final : public PoolTask {
 public:
  DigestFileTask(napi_env env, std::string path, bool throwOnError, napi_value output,
                 ByteView outputView, uint32_t outOffset)
      : PoolTask(env),
        path_(std::move(path)),
        throwOnError_(throwOnError),
        outOffset_(outOffset),
        outputLength_(outputView.length),
        outputRef_(holdReference(env, output)) {}
  ~DigestFileTask() override { releaseReference(env, &outputRef_); }

  void execute() override {
    const FileError error = openAndDigestFile(path_.c_str(), digest_, FeedOptions{pool, true});
    if (throwOnError_ && error.failed())
      failWith(ErrorReport{&fileErrorEntry(error), "hashFile"}, error);
    postCompletion(this);
  }

  void onOK() override {
    settleWithDigest(this, "digestFileTo", outputRef_, outputLength_, outOffset_, digest_);
  }

 private:
  const std::string path_;
  const bool throwOnError_;
  const uint32_t outOffset_;
  const size_t outputLength_;
  napi_ref outputRef_;
  uint8_t digest_[kDigestBytes] = {};
};

// Adds one file to a stream's state from a worker. state_ is a bare pointer, so stateRef_ holds
// the JavaScript value passed with it for as long as the task lives. With throwOnError_ false a
// failed file resolves too, and feedFile has left the state as if the file had not been added.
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
    alignas(64) uint8_t block[kFileBlockBytes];
    const FileError error = feedFile(&state_->xxh3, path_.c_str(), block, FeedOptions{pool, true});
    if (throwOnError_ && error.failed())
      failWith(ErrorReport{&fileErrorEntry(error), "updateFile"}, error);
    postCompletion(this);
  }

  void onOK() override {
    markStreamIdle(state_);
    deferred.Resolve(Napi::Env(env).Undefined());
  }

  // Failure must mark the stream idle just as onOK does, or it would stay marked as in use after
  // the promise is rejected.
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

FileError digestOpenFile(RegularFile* file, uint8_t* digest, const FeedOptions& options) {
  alignas(64) uint8_t block[kFileBlockBytes];
  FileError error;
  const size_t got = file->read(block, kFileBlockBytes, &error);
  if (error.failed())
    return error;
  // A full block does not tell whether more follows, so a file of exactly kFileBlockBytes takes
  // this path too. A shorter read means the end was reached, and the one-shot hash is enough.
  if (got == kFileBlockBytes)
    return digestLargeFile(file, block, digest, options);
  digestBytes(block, got, digest);
  return FileError();
}

FileError openAndDigestFile(const char* path, uint8_t* digest, const FeedOptions& options) {
  FileError error;
  RegularFile file;
  if (!file.openForReading(path, &error))
    return error;
  return digestOpenFile(&file, digest, options);
}

FileError feedFile(XXH3_state_t* state, const char* path, uint8_t* block,
                   const FeedOptions& options) {
  FileError error;
  RegularFile file;
  if (!file.openForReading(path, &error))
    return error;
  // A file that fails part-way leaves the state as it was: no byte of it counts.
  XXH3_state_t before;
  // Taken after the open, so that a path that cannot be opened costs no copy of the state.
  XXH3_copyState(&before, state);
  const size_t got = file.read(block, kFileBlockBytes, &error);
  // Runs even when the read failed part-way; the restore below takes those bytes out again.
  XXH3_128bits_update(state, block, got);
  if (got == kFileBlockBytes && !error.failed())
    error = feedRest(&file, state, block, options);
  if (error.failed())
    XXH3_copyState(state, &before);
  return error;
}

// Finishes a digest task on the JavaScript side. The caller's code ran while the worker hashed and
// may have detached or resized the buffer, so the view is taken afresh instead of trusting the
// pointer seen at the call.
void settleWithDigest(PoolTask* task, const char* function, napi_ref outputRef, size_t length,
                      uint32_t offset, const uint8_t* digest) {
  const napi_env env = task->env;
  napi_value output = nullptr;
  napi_get_reference_value(env, outputRef, &output);
  // Measured as at the call (element count), so that only a change of the buffer fails here.
  const ByteView view = readElementsAsBytes(output, env);
  // `length < offset` must be tested before the subtraction, which is unsigned: length 20 with
  // offset 24 would wrap to a huge number and pass. Length 20 with offset 8 leaves 12 bytes, too
  // few for the 16 of a digest, and is refused.
  if (view.data == nullptr || view.length != length || length < offset ||
      length - offset < kDigestBytes) {
    task->onError(Napi::Value(env, makeError(env, errors::kOutputChanged, function)));
    return;
  }
  std::memcpy(view.data + offset, digest, kDigestBytes);
  task->deferred.Resolve(output);
}

Napi::Value digestFileTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  // An output that is not a typed array reads as an empty one and fails the output check.
  const ByteView output = readElementsAsBytes(info[1], env);
  const uint32_t outOffset = readUint32(info[2], env);
  const bool throwOnError = readBoolean(info[3], env, true);
  // Refuses a bad output before any file work is queued; settleWithDigest repeats the test against
  // the array as it is then.
  if (!checkDigestOutput(env, "digestFileTo", output, outOffset))
    return Napi::Value();
  std::string path;
  if (!readString(env, info[0], &path))
    return Napi::Value();
  return submitTask(
      new DigestFileTask(env, std::move(path), throwOnError, info[1], output, outOffset));
}

Napi::Value streamAddFile(const Napi::CallbackInfo& info) {
  // The callback borrows `info` by reference, so it has to run before this function returns. What
  // the worker needs later, the path and the flag, is moved or copied into the task.
  return feedStream(info, [&info](HashStreamState* state) {
    const napi_env env = info.Env();
    const bool throwOnError = readBoolean(info[2], env, true);
    std::string path;
    if (!readString(env, info[1], &path))
      return Napi::Value();
    return submitTask(new UpdateFileTask(env, info[0], state, std::move(path), throwOnError));
  });
}

}  // namespace quillfen

#include "lz4/file.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "fileutil/descriptor.h"
#include "fileutil/open.h"
#include "lz4/codec.h"
#include "module/args.h"
#include "work/task.h"

namespace quillfen {

namespace {

constexpr const char* kReadCannotOpen = "lz4ReadAndCompress: cannot open file";
constexpr const char* kReadCannotStat = "lz4ReadAndCompress: cannot stat file";
constexpr const char* kReadTooLarge = "lz4ReadAndCompress: file exceeds 512 MiB limit";
constexpr const char* kReadFileOutOfMemory = "lz4ReadAndCompress: out of memory (file buffer)";
constexpr const char* kReadError = "lz4ReadAndCompress: read error";
constexpr const char* kReadOutputOutOfMemory = "lz4ReadAndCompress: out of memory (output buffer)";
constexpr const char* kReadCompressionFailed = "lz4ReadAndCompress: compression failed";
constexpr const char* kWriteSizeTooLarge = "lz4DecompressAndWrite: size exceeds 256 MiB";
constexpr const char* kWriteIntMax = "lz4DecompressAndWrite: size exceeds INT_MAX";
constexpr const char* kWriteOutOfMemory = "lz4DecompressAndWrite: out of memory";
constexpr const char* kWriteDecompressionFailed = "lz4DecompressAndWrite: decompression failed";
constexpr const char* kWriteCannotOpen = "lz4DecompressAndWrite: failed to open file for writing";
constexpr const char* kWriteCannotTruncate = "lz4DecompressAndWrite: failed to truncate file";
constexpr const char* kWriteError = "lz4DecompressAndWrite: write error";

// Largest file that lz4ReadAndCompress reads: 512 MiB, inclusive.
constexpr int64_t kMaxFileSize = int64_t{512} << 20;

bool truncateToEmpty(int fd) {
  int result;
  do {
    result = ftruncate(fd, 0);
  } while (result != 0 && errno == EINTR);
  return result == 0 && lseek(fd, 0, SEEK_SET) == 0;
}

struct ReadAndCompressTask final : PoolTask {
  ReadAndCompressTask(napi_env env, std::string file) : PoolTask(env), path(std::move(file)) {}

  void execute() override {
    errorMessage = readAndCompress();
    postCompletion(this);
  }

  // The failure message, or null on success.
  const char* readAndCompress() {
    const FileDescriptor file(openReadOnly(path.c_str()));
    if (!file.isOpen())
      return kReadCannotOpen;
    const int64_t size = fileSize(file.get());
    if (size < 0)
      return kReadCannotStat;
    if (size == 0)
      return nullptr;
    if (size > kMaxFileSize)
      return kReadTooLarge;
    const size_t length = static_cast<size_t>(size);
    fileBuffer.reset(static_cast<uint8_t*>(std::malloc(length)));
    if (!fileBuffer)
      return kReadFileOutOfMemory;
    uncompressedSize = static_cast<uint64_t>(size);
    if (readUpTo(file.get(), fileBuffer.get(), length) != length)
      return kReadError;
    const CodecStatus status = compressToBlock(fileBuffer.get(), length, &output, &compressedSize);
    fileBuffer.reset();
    return failureMessage(status, kReadOutputOutOfMemory, kReadCompressionFailed);
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    Napi::Value data;
    uint64_t size = 0;
    if (output && compressedSize > 0) {
      // The block keeps its worst-case allocation: shrinking a large block may copy it.
      data = externalBuffer(env, std::move(output), static_cast<size_t>(compressedSize));
      if (data.IsEmpty())
        return;
      size = uncompressedSize;
    } else {
      data = Napi::Buffer<uint8_t>::New(env, 0);
    }
    Napi::Object result = Napi::Object::New(env);
    result.Set("data", data);
    result.Set("uncompressedSize", Napi::Number::New(env, static_cast<double>(size)));
    deferred.Resolve(result);
  }

  std::string path;
  MallocBlock fileBuffer;
  MallocBlock output;
  int32_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
};

struct DecompressAndWriteTask final : PoolTask {
  DecompressAndWriteTask(napi_env env, std::string file, napi_value inputValue, uint32_t size)
      : PoolTask(env),
        path(std::move(file)),
        inputRef(holdReference(env, inputValue)),
        input(readBytes(inputValue, env)),
        uncompressedSize(static_cast<int32_t>(size)) {}
  ~DecompressAndWriteTask() override { releaseReference(env, &inputRef); }

  void execute() override {
    errorMessage = decompressAndWrite();
    postCompletion(this);
  }

  // The failure message, or null on success. The whole block is decompressed before the target
  // is opened, so a block that does not decode leaves an existing target untouched.
  const char* decompressAndWrite() {
    MallocBlock block;
    if (uncompressedSize != 0) {
      if (uncompressedSize < 0 || input.length > kLz4MaxCompressedSize)
        return kWriteIntMax;
      const char* failure =
          failureMessage(decompressToBlock(input.data, input.length, uncompressedSize, &block),
                         kWriteOutOfMemory, kWriteDecompressionFailed);
      if (failure != nullptr)
        return failure;
    }
    const FileDescriptor file(openCreatingParents(path.c_str()));
    if (!file.isOpen())
      return kWriteCannotOpen;
    if (!truncateToEmpty(file.get()))
      return kWriteCannotTruncate;
    if (!writeFully(file.get(), block.get(), static_cast<size_t>(uncompressedSize))) {
      return kWriteError;
    }
    return nullptr;
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    deferred.Resolve(Napi::Boolean::New(env, true));
  }

  std::string path;
  napi_ref inputRef;
  ByteView input;
  int32_t uncompressedSize;
};

}  // namespace

// Both entry points read the path before the task (and its Promise) exists: a Promise that is
// never settled would keep its deferred handle forever.
Napi::Value lz4ReadAndCompress(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  std::string path = info[0].As<Napi::String>().Utf8Value();
  if (isExceptionPending(env))
    return Napi::Value();
  return submitTask(new ReadAndCompressTask(env, std::move(path)));
}

Napi::Value lz4DecompressAndWrite(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!isTypedArray(env, info[0]))
    return Napi::Value();
  const uint32_t size = readUint32(info[1], env);
  if (size > kLz4MaxDecompressedSize)
    return throwRangeError(env, kWriteSizeTooLarge);
  std::string path = info[2].As<Napi::String>().Utf8Value();
  if (isExceptionPending(env))
    return Napi::Value();
  return submitTask(new DecompressAndWriteTask(env, std::move(path), info[0], size));
}

}  // namespace quillfen

#include "lz4/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "binding/args.h"
#include "binding/buffers.h"
#include "binding/task.h"
#include "fileutil/descriptor.h"
#include "fileutil/open.h"
#include "lz4/codec.h"
#include "work/input_copy.h"

namespace quillfen {

namespace {

// The exports' names, which begin their messages.
constexpr const char* kReadAndCompress = "lz4ReadAndCompress";
constexpr const char* kDecompressAndWrite = "lz4DecompressAndWrite";

// Largest file that lz4ReadAndCompress reads: 512 MiB, inclusive.
constexpr size_t kMaxFileSize = size_t{512} << 20;
// First room for a file that reports size 0 (a /proc or /sys file may still have content).
constexpr size_t kUnknownSizeBytes = 65536;

bool truncateToEmpty(int fd, FileError* error) {
  int result;
  do {
    result = ftruncate(fd, 0);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    *error = FileError{errno, "ftruncate"};
    return false;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    *error = FileError{errno, "lseek"};
    return false;
  }
  return true;
}

enum class WholeFile { read, tooLarge, outOfMemory, readFailed };

// Reads `file` to its end into a new block, trusting its reported `size` only for the first
// allocation: one byte more than it, so that a file as large as it says ends with the first
// pass, and a file that says 0 or grew gets more room, doubling, up to kMaxFileSize.
WholeFile readWholeFile(RegularFile* file, size_t size, MallocBlock* block, size_t* length,
                        FileError* error) {
  size_t capacity = size == 0 ? kUnknownSizeBytes : size + 1;
  size_t done = 0;
  for (;;) {
    void* grown = std::realloc(block->get(), capacity);
    if (grown == nullptr)
      return WholeFile::outOfMemory;
    block->release();
    block->reset(static_cast<uint8_t*>(grown));
    const size_t want = capacity - done;
    const size_t got = file->read(block->get() + done, want, error);
    done += got;
    if (error->failed())
      return WholeFile::readFailed;
    if (done > kMaxFileSize)
      return WholeFile::tooLarge;
    if (got < want)
      break;
    capacity = std::min(2 * capacity, kMaxFileSize + 1);
  }
  *length = done;
  return WholeFile::read;
}

struct ReadAndCompressTask final : PoolTask {
  ReadAndCompressTask(napi_env env, std::string file) : PoolTask(env), path(std::move(file)) {}

  void execute() override {
    errorReport = ErrorReport{readAndCompress(), kReadAndCompress};
    postCompletion(this);
  }

  // The row of the failure, or null on success. The file is read to its end, whatever size it
  // reports.
  const ErrorEntry* readAndCompress() {
    RegularFile file;
    if (!file.open(AT_FDCWD, path.c_str(), &errorCause))
      return &fileErrorEntry(errorCause, errors::kCannotStatFile);
    const uint64_t size = static_cast<uint64_t>(file.info().st_size);
    if (size > kMaxFileSize)
      return &errors::kFileTooLarge;
    size_t length = 0;
    switch (readWholeFile(&file, static_cast<size_t>(size), &fileBuffer, &length, &errorCause)) {
      case WholeFile::read:
        break;
      case WholeFile::tooLarge:
        return &errors::kFileTooLarge;
      case WholeFile::outOfMemory:
        return &errors::kOutOfMemoryForFile;
      case WholeFile::readFailed:
        return &fileErrorEntry(errorCause, errors::kCannotStatFile);
    }
    if (length == 0)
      return nullptr;
    uncompressedSize = length;
    const CodecStatus status = compressToBlock(fileBuffer.get(), length, &output, &compressedSize);
    fileBuffer.reset();
    return failureEntry(status, errors::kOutOfMemoryForOutput, errors::kCompressionFailed);
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    Napi::Value data;
    uint64_t size = 0;
    if (output && compressedSize > 0) {
      // The block keeps its worst-case allocation: shrinking a large block may copy it.
      data = externalBuffer(env, std::move(output), static_cast<size_t>(compressedSize),
                            kReadAndCompress);
      size = uncompressedSize;
    } else {
      uint8_t* empty = nullptr;
      data = newBuffer(env, 0, kReadAndCompress, &empty);
    }
    if (data.IsEmpty())
      return;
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

// The compressed input is copied at the call (it is smaller than the output the work step
// decompresses and writes), since the caller may detach or shrink its buffer meanwhile.
struct DecompressAndWriteTask final : PoolTask {
  DecompressAndWriteTask(napi_env env, std::string file, ByteView source, uint32_t size)
      : PoolTask(env),
        path(std::move(file)),
        copied(input.copyFrom(inputCopies(env), source)),
        uncompressedSize(static_cast<int32_t>(size)) {}

  void execute() override {
    errorReport = ErrorReport{decompressAndWrite(), kDecompressAndWrite};
    postCompletion(this);
  }

  // The row of the failure, or null on success. The whole block is decompressed before the
  // target is opened, so a block that does not decode leaves an existing target untouched.
  const ErrorEntry* decompressAndWrite() {
    if (!copied)
      return &errors::kOutOfMemory;
    MallocBlock block;
    if (uncompressedSize != 0) {
      const ByteView source = input.view();
      if (uncompressedSize < 0 || source.length > kLz4MaxCompressedSize)
        return &errors::kInputAboveIntMax;
      const ErrorEntry* failure =
          failureEntry(decompressToBlock(source.data, source.length, uncompressedSize, &block),
                       errors::kOutOfMemory, errors::kBlockInvalid);
      if (failure != nullptr)
        return failure;
    }
    const FileDescriptor file(openCreatingParents(path.c_str()));
    if (!file.isOpen()) {
      errorCause = FileError{errno, "open"};
      return &errors::kCannotOpenForWriting;
    }
    if (!truncateToEmpty(file.get(), &errorCause))
      return &errors::kCannotTruncate;
    if (!writeFully(file.get(), block.get(), static_cast<size_t>(uncompressedSize), &errorCause))
      return &errors::kWriteError;
    return nullptr;
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    deferred.Resolve(Napi::Boolean::New(env, true));
  }

  std::string path;
  InputCopy input;
  const bool copied;
  int32_t uncompressedSize;
};

}  // namespace

// Both entry points read the path before the task (and its Promise) exists: a Promise that is
// never settled would keep its deferred handle forever.
Napi::Value lz4ReadAndCompress(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  std::string path;
  if (!readString(env, info[0], &path))
    return Napi::Value();
  return submitTask(new ReadAndCompressTask(env, std::move(path)));
}

Napi::Value lz4DecompressAndWrite(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!requireTypedArray(env, info[0]))
    return Napi::Value();
  const uint32_t size = readUint32(info[1], env);
  if (size > kLz4MaxDecompressedSize)
    return throwError(env, errors::kSizeAbove256MiB, kDecompressAndWrite);
  std::string path;
  if (!readString(env, info[2], &path))
    return Napi::Value();
  return submitTask(
      new DecompressAndWriteTask(env, std::move(path), readElementsAsBytes(info[0], env), size));
}

}  // namespace quillfen

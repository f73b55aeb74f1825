#include "lz4/block.h"

#include <climits>
#include <memory>

#include "binding/args.h"
#include "binding/buffers.h"
#include "binding/task.h"
#include "lz4/codec.h"
#include "work/input_copy.h"

namespace quillfen {

namespace {

// The exports' names, which begin their messages.
constexpr const char* kCompressBlock = "lz4CompressBlock";
constexpr const char* kCompressBlockTo = "lz4CompressBlockTo";
constexpr const char* kCompressBlockAsync = "lz4CompressBlockAsync";
constexpr const char* kDecompressBlock = "lz4DecompressBlock";
constexpr const char* kDecompressBlockTo = "lz4DecompressBlockTo";
constexpr const char* kDecompressBlockAsync = "lz4DecompressBlockAsync";

// The input view of argument 0 narrowed by the offset and length at the given positions; false
// with a RangeError pending when they do not fit.
bool readInput(const Napi::CallbackInfo& info, size_t offsetIndex, ByteView* input) {
  *input = readElementsAsBytes(info[0], info.Env());
  return readInputRange(info, offsetIndex, offsetIndex + 1, input);
}

Napi::Value emptyBuffer(napi_env env, const char* origin) {
  uint8_t* data = nullptr;
  return newBuffer(env, 0, origin, &data);
}

// The asynchronous forms work on a copy of their input made at the call, since the caller may
// detach or shrink its buffer while the worker reads. The copy runs at memory speed, many times
// the codec's (LZ4 compresses at about 0.5 GB/s, a copy passes over 10 GB/s, more with workers
// sharing it), and the task is submitted before it, so that the worker's start overlaps it. The
// output is the task's own block, handed to JavaScript at completion.
struct CompressBlockTask final : PoolTask {
  CompressBlockTask(napi_env env, ByteView source)
      : PoolTask(env), copied(input.beginCopy(inputCopies(env), source)) {}

  void execute() override {
    const ByteView source = input.joinCopy();
    const ErrorEntry* failure = nullptr;
    if (!copied) {
      failure = &errors::kOutOfMemory;
    } else if (source.length > kLz4MaxInputSize) {
      failure = &errors::kInputAboveLz4LimitFound;
    } else if (source.length > 0) {
      failure = failureEntry(compressToBlock(source.data, source.length, &output, &compressedSize),
                             errors::kOutOfMemory, errors::kCompressionFailed);
    }
    errorReport = ErrorReport{failure, kCompressBlockAsync};
    postCompletion(this);
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    if (!output || compressedSize <= 0) {
      deferred.Resolve(emptyBuffer(env, kCompressBlockAsync));
      return;
    }
    const size_t size = static_cast<size_t>(compressedSize);
    shrinkBlock(&output, size);
    const Napi::Value buffer = externalBuffer(env, std::move(output), size, kCompressBlockAsync);
    if (!buffer.IsEmpty())
      deferred.Resolve(buffer);
  }

  // Must stay declared before copied: members are initialised in declaration order, and the
  // initialiser of copied calls input.beginCopy.
  InputCopy input;
  const bool copied;
  MallocBlock output;
  int32_t compressedSize = 0;
};

struct DecompressBlockTask final : PoolTask {
  DecompressBlockTask(napi_env env, ByteView source, uint32_t size)
      : PoolTask(env),
        copied(input.beginCopy(inputCopies(env), source)),
        uncompressedSize(static_cast<int32_t>(size)) {}

  void execute() override {
    const ByteView source = input.joinCopy();
    const ErrorEntry* failure = nullptr;
    if (!copied) {
      failure = &errors::kOutOfMemory;
    } else if (uncompressedSize < 0 || source.length > kLz4MaxCompressedSize) {
      failure = &errors::kInputAboveIntMax;
    } else if (uncompressedSize > 0) {
      failure =
          failureEntry(decompressToBlock(source.data, source.length, uncompressedSize, &output),
                       errors::kOutOfMemory, errors::kBlockInvalid);
    }
    errorReport = ErrorReport{failure, kDecompressBlockAsync};
    postCompletion(this);
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    if (!output) {
      deferred.Resolve(emptyBuffer(env, kDecompressBlockAsync));
      return;
    }
    const Napi::Value buffer = externalBuffer(
        env, std::move(output), static_cast<size_t>(uncompressedSize), kDecompressBlockAsync);
    if (!buffer.IsEmpty())
      deferred.Resolve(buffer);
  }

  // Declared before copied for the same reason as in CompressBlockTask.
  InputCopy input;
  const bool copied;
  int32_t uncompressedSize;
  MallocBlock output;
};

}  // namespace

// Applies the same lz4Bound that compressToBlock allocates by, so a caller can size the output for
// lz4CompressBlockTo beforehand.
Napi::Value lz4CompressBound(const Napi::CallbackInfo& info) {
  const uint32_t size = readUint32(info[0], info.Env());
  return Napi::Number::New(info.Env(), static_cast<double>(lz4Bound(size)));
}

Napi::Value lz4CompressBlock(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  if (!readInput(info, 1, &input))
    return Napi::Value();
  if (input.length == 0)
    return emptyBuffer(env, kCompressBlock);
  if (input.length > kLz4MaxInputSize)
    return throwError(env, errors::kInputAboveLz4Limit, kCompressBlock);
  MallocBlock output;
  int32_t compressedSize = 0;
  const ErrorEntry* failure =
      failureEntry(compressToBlock(input.data, input.length, &output, &compressedSize),
                   errors::kOutOfMemory, errors::kCompressionFailed);
  if (failure != nullptr)
    return throwError(env, *failure, kCompressBlock);
  const size_t size = static_cast<size_t>(compressedSize);
  shrinkBlock(&output, size);
  return externalBuffer(env, std::move(output), size, kCompressBlock);
}

Napi::Value lz4CompressBlockTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  if (!readInput(info, 3, &input))
    return Napi::Value();
  ByteView output = readElementsAsBytes(info[1], env);
  if (!readOutputOffset(info, 2, &output))
    return Napi::Value();
  if (input.length == 0)
    return Napi::Number::New(env, 0);
  if (input.length > kLz4MaxInputSize)
    return throwError(env, errors::kInputAboveLz4Limit, kCompressBlockTo);
  // LZ4 counts the capacity in an int; a larger room is more than any block can need.
  const size_t space = output.length < INT_MAX ? output.length : INT_MAX;
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(input.data),
                                           reinterpret_cast<char*>(output.data),
                                           static_cast<int>(input.length), static_cast<int>(space));
  if (written <= 0)
    return throwError(env, errors::kOutputTooSmallToCompress, kCompressBlockTo);
  return Napi::Number::New(env, written);
}

Napi::Value lz4CompressBlockAsync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!requireTypedArray(env, info[0]))
    return Napi::Value();
  ByteView input;
  if (!readInput(info, 1, &input))
    return Napi::Value();
  // The view points into the caller's buffer, so the bytes are copied during this call, before
  // JavaScript can run again and change them.
  auto* task = new CompressBlockTask(env, input);
  return submitWhileCopying(task, &task->input);
}

Napi::Value lz4DecompressBlock(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  const uint32_t size = readUint32(info[1], env);
  ByteView input;
  if (!readInput(info, 2, &input))
    return Napi::Value();
  if (size == 0)
    return emptyBuffer(env, kDecompressBlock);
  if (size > kLz4MaxDecompressedSize)
    return throwError(env, errors::kSizeAbove256MiB, kDecompressBlock);
  if (input.length > kLz4MaxCompressedSize)
    return throwError(env, errors::kInputAbove2GiB, kDecompressBlock);
  // Node's memory for a Buffer ends the process when it cannot be had, so a large result, which
  // may well not fit, is decompressed into a checked block of its own and handed over as it is.
  if (size > kBlockingResultInNodeMemory) {
    MallocBlock output;
    const ErrorEntry* failure = failureEntry(
        decompressToBlock(input.data, input.length, static_cast<int32_t>(size), &output),
        errors::kOutOfMemory, errors::kBlockInvalid);
    if (failure != nullptr)
      return throwError(env, *failure, kDecompressBlock);
    return externalBuffer(env, std::move(output), size, kDecompressBlock);
  }
  uint8_t* data = nullptr;
  const Napi::Value output = newBuffer(env, size, kDecompressBlock, &data);
  if (output.IsEmpty())
    return output;
  if (!decompressExact(input.data, input.length, data, size))
    return throwError(env, errors::kBlockInvalid, kDecompressBlock);
  return output;
}

Napi::Value lz4DecompressBlockTo(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  const uint32_t size = readUint32(info[1], env);
  ByteView input;
  if (!readInput(info, 4, &input))
    return Napi::Value();
  ByteView output = readElementsAsBytes(info[2], env);
  if (!readOutputOffset(info, 3, &output))
    return Napi::Value();
  if (size == 0)
    return Napi::Number::New(env, 0);
  if (output.length < size)
    return throwError(env, errors::kSizeExceedsOutput, kDecompressBlockTo);
  if (input.length > kLz4MaxCompressedSize)
    return throwError(env, errors::kInputAbove2GiB, kDecompressBlockTo);
  if (!decompressExact(input.data, input.length, output.data, size))
    return throwError(env, errors::kBlockInvalid, kDecompressBlockTo);
  return Napi::Number::New(env, size);
}

Napi::Value lz4DecompressBlockAsync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!requireTypedArray(env, info[0]))
    return Napi::Value();
  const uint32_t size = readUint32(info[1], env);
  ByteView input;
  if (!readInput(info, 2, &input))
    return Napi::Value();
  if (size > kLz4MaxDecompressedSize)
    return throwError(env, errors::kSizeAbove256MiB, kDecompressBlockAsync);
  auto* task = new DecompressBlockTask(env, input, size);
  return submitWhileCopying(task, &task->input);
}

}  // namespace quillfen

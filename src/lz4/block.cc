#include "lz4/block.h"

#include <climits>
#include <memory>

#include "binding/args.h"
#include "binding/task.h"
#include "lz4/codec.h"
#include "work/input_copy.h"

namespace quillfen {

namespace {

constexpr const char* kCompressTooLarge = "lz4CompressBlock: input exceeds LZ4_MAX_INPUT_SIZE";
constexpr const char* kCompressOutOfMemory = "lz4CompressBlock: out of memory";
constexpr const char* kCompressFailed = "lz4CompressBlock: compression failed";
constexpr const char* kCompressToTooLarge = "lz4CompressBlockTo: input exceeds LZ4_MAX_INPUT_SIZE";
constexpr const char* kCompressToFailed =
    "lz4CompressBlockTo: output buffer too small or compression failed";
constexpr const char* kCompressAsyncTooLarge =
    "lz4CompressBlockAsync: input exceeds LZ4_MAX_INPUT_SIZE";
constexpr const char* kCompressAsyncOutOfMemory = "lz4CompressBlockAsync: out of memory";
constexpr const char* kCompressAsyncFailed = "lz4CompressBlockAsync: compression failed";
constexpr const char* kDecompressSizeTooLarge = "lz4DecompressBlock: size exceeds 256 MiB";
constexpr const char* kDecompressInputTooLarge = "lz4DecompressBlock: input exceeds 2 GiB";
constexpr const char* kDecompressFailed = "lz4DecompressBlock: decompression failed";
constexpr const char* kDecompressToNoSpace =
    "lz4DecompressBlockTo: uncompressedSize exceeds output space";
constexpr const char* kDecompressToInputTooLarge = "lz4DecompressBlockTo: input exceeds 2 GiB";
constexpr const char* kDecompressToFailed = "lz4DecompressBlockTo: decompression failed";
constexpr const char* kDecompressAsyncSizeTooLarge =
    "lz4DecompressBlockAsync: size exceeds 256 MiB";
constexpr const char* kDecompressAsyncIntMax = "lz4DecompressBlockAsync: size exceeds INT_MAX";
constexpr const char* kDecompressAsyncOutOfMemory = "lz4DecompressBlockAsync: out of memory";
constexpr const char* kDecompressAsyncFailed = "lz4DecompressBlockAsync: decompression failed";

// The input view of argument 0 narrowed by the offset and length at the given positions; false
// with a RangeError pending when they do not fit.
bool readInput(const Napi::CallbackInfo& info, size_t offsetIndex, ByteView* input) {
  *input = readElementsAsBytes(info[0], info.Env());
  return readInputRange(info, offsetIndex, offsetIndex + 1, input);
}

Napi::Value emptyBuffer(napi_env env) {
  return Napi::Buffer<uint8_t>::New(env, 0);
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
    if (!copied) {
      errorMessage = kCompressAsyncOutOfMemory;
    } else if (source.length > kLz4MaxInputSize) {
      errorMessage = kCompressAsyncTooLarge;
    } else if (source.length > 0) {
      errorMessage =
          failureMessage(compressToBlock(source.data, source.length, &output, &compressedSize),
                         kCompressAsyncOutOfMemory, kCompressAsyncFailed);
    }
    postCompletion(this);
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    if (!output || compressedSize <= 0) {
      deferred.Resolve(emptyBuffer(env));
      return;
    }
    const size_t size = static_cast<size_t>(compressedSize);
    shrinkBlock(&output, size);
    const Napi::Value buffer = externalBuffer(env, std::move(output), size);
    if (!buffer.IsEmpty())
      deferred.Resolve(buffer);
  }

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
    if (!copied) {
      errorMessage = kDecompressAsyncOutOfMemory;
    } else if (uncompressedSize < 0 || source.length > kLz4MaxCompressedSize) {
      errorMessage = kDecompressAsyncIntMax;
    } else if (uncompressedSize > 0) {
      errorMessage =
          failureMessage(decompressToBlock(source.data, source.length, uncompressedSize, &output),
                         kDecompressAsyncOutOfMemory, kDecompressAsyncFailed);
    }
    postCompletion(this);
  }

  void onOK() override {
    Napi::HandleScope scope(env);
    if (!output) {
      deferred.Resolve(emptyBuffer(env));
      return;
    }
    const Napi::Value buffer =
        externalBuffer(env, std::move(output), static_cast<size_t>(uncompressedSize));
    if (!buffer.IsEmpty())
      deferred.Resolve(buffer);
  }

  InputCopy input;
  const bool copied;
  int32_t uncompressedSize;
  MallocBlock output;
};

}  // namespace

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
    return emptyBuffer(env);
  if (input.length > kLz4MaxInputSize)
    return throwRangeError(env, kCompressTooLarge);
  MallocBlock output;
  int32_t compressedSize = 0;
  const char* failure =
      failureMessage(compressToBlock(input.data, input.length, &output, &compressedSize),
                     kCompressOutOfMemory, kCompressFailed);
  if (failure != nullptr)
    return throwError(env, failure);
  const size_t size = static_cast<size_t>(compressedSize);
  shrinkBlock(&output, size);
  return externalBuffer(env, std::move(output), size);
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
    return throwRangeError(env, kCompressToTooLarge);
  // LZ4 counts the capacity in an int; a larger room is more than any block can need.
  const size_t space = output.length < INT_MAX ? output.length : INT_MAX;
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(input.data),
                                           reinterpret_cast<char*>(output.data),
                                           static_cast<int>(input.length), static_cast<int>(space));
  if (written <= 0)
    return throwError(env, kCompressToFailed);
  return Napi::Number::New(env, written);
}

Napi::Value lz4CompressBlockAsync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  if (!requireTypedArray(env, info[0]))
    return Napi::Value();
  ByteView input;
  if (!readInput(info, 1, &input))
    return Napi::Value();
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
    return emptyBuffer(env);
  if (size > kLz4MaxDecompressedSize)
    return throwRangeError(env, kDecompressSizeTooLarge);
  if (input.length > kLz4MaxCompressedSize)
    return throwRangeError(env, kDecompressInputTooLarge);
  Napi::Buffer<uint8_t> output = Napi::Buffer<uint8_t>::New(env, size);
  if (isExceptionPending(env))
    return Napi::Value();
  if (!decompressExact(input.data, input.length, output.Data(), size)) {
    return throwError(env, kDecompressFailed);
  }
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
    return throwRangeError(env, kDecompressToNoSpace);
  if (input.length > kLz4MaxCompressedSize)
    return throwRangeError(env, kDecompressToInputTooLarge);
  if (!decompressExact(input.data, input.length, output.data, size)) {
    return throwError(env, kDecompressToFailed);
  }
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
    return throwRangeError(env, kDecompressAsyncSizeTooLarge);
  auto* task = new DecompressBlockTask(env, input, size);
  return submitWhileCopying(task, &task->input);
}

}  // namespace quillfen

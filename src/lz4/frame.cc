#include "lz4/frame.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "binding/args.h"
#include "binding/buffers.h"
#include "binding/task.h"
#include "lz4/codec.h"
#include "lz4/frame_codec.h"
#include "work/input_copy.h"

namespace quillfen {

namespace {

// The exports' names, which begin their messages.
constexpr const char* kFrameCompress = "lz4FrameCompress";
constexpr const char* kFrameCompressAsync = "lz4FrameCompressAsync";
constexpr const char* kFrameDecompress = "lz4FrameDecompress";
constexpr const char* kFrameDecompressAsync = "lz4FrameDecompressAsync";

// The input of an entry point: any typed array, by its byte length. False, with a TypeError
// pending, for anything else.
bool readFrameInput(napi_env env, napi_value value, const char* function, ByteView* input) {
  if (value == nullptr || !isTypedArray(env, value)) {
    throwError(env, errors::kInputNotTypedArray, function);
    return false;
  }
  *input = readTypedArrayBytes(value, env);
  return true;
}

// The compressor's preferences from level, flags and block size id (arguments 1 to 3). False, with
// a RangeError pending, for a block size id liblz4 does not know.
bool readPreferences(const Napi::CallbackInfo& info, const char* function, size_t length,
                     LZ4F_preferences_t* preferences) {
  const napi_env env = info.Env();
  const uint32_t blockSizeId = readUint32(info[3], env);
  if (blockSizeId != 0 && (blockSizeId < static_cast<uint32_t>(LZ4F_max64KB) ||
                           blockSizeId > static_cast<uint32_t>(LZ4F_max4MB))) {
    throwError(env, errors::kBlockSizeIdInvalid, function);
    return false;
  }
  const uint32_t flags = readUint32(info[2], env);
  std::memset(preferences, 0, sizeof *preferences);
  preferences->compressionLevel = readInt32(info[1], env);
  LZ4F_frameInfo_t& frame = preferences->frameInfo;
  frame.blockSizeID = static_cast<LZ4F_blockSizeID_t>(blockSizeId);
  frame.blockMode = (flags & kFrameLinkedBlocks) != 0 ? LZ4F_blockLinked : LZ4F_blockIndependent;
  frame.contentChecksumFlag =
      (flags & kFrameContentChecksum) != 0 ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  frame.blockChecksumFlag =
      (flags & kFrameBlockChecksum) != 0 ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  frame.contentSize = (flags & kFrameContentSize) != 0 ? length : 0;
  return true;
}

// Reads argument 1 of the decompressors: a byte count, where missing, 0 or not a number means no
// limit.
size_t readOutputLimit(const Napi::CallbackInfo& info) {
  const Napi::Value value = info[1];
  if (!value.IsNumber())
    return std::numeric_limits<size_t>::max();
  const double limit = value.As<Napi::Number>().DoubleValue();
  if (!(limit >= 1))
    return std::numeric_limits<size_t>::max();
  if (limit >= static_cast<double>(std::numeric_limits<size_t>::max()))
    return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(std::floor(limit));
}

// When the decoder's `failure` is a fault of the data, adds to its `error` the fault alone as
// `reason`, for JavaScript to word its own error with.
void addFaultReason(napi_env env, napi_value error, const ErrorEntry& failure) {
  if (error != nullptr && failure.code == &codes::kLz4InvalidFrame)
    setErrorText(env, error, "reason", failure.text);
}

// The result as a new Buffer of the export `function`: empty, or taking over the block.
Napi::Value frameBuffer(napi_env env, FrameOutput* output, const char* function) {
  if (!output->block) {
    uint8_t* data = nullptr;
    return newBuffer(env, 0, function, &data);
  }
  return externalBuffer(env, std::move(output->block), output->length, function);
}

// The result of a blocking form. Up to kBlockingResultInNodeMemory it is copied into a Buffer of
// Node's memory and the block freed at once, so that the next call reuses that memory: an
// external Buffer's block waits for a garbage collection and a turn of the event loop, and a loop
// of calls would fault in fresh pages for each result, which costs more than the copy. Larger
// results come from new mappings either way and are handed over as they are.
Napi::Value blockingResult(napi_env env, FrameOutput* output, const char* function) {
  if (!output->block || output->length > kBlockingResultInNodeMemory)
    return frameBuffer(env, output, function);
  return copyBuffer(env, output->block.get(), output->length, function);
}

struct FrameTask : PoolTask {
  FrameTask(napi_env env, InputCopy input, const char* function)
      : PoolTask(env), input(std::move(input)), function(function) {}

  void onOK() override {
    Napi::HandleScope scope(env);
    const Napi::Value buffer = frameBuffer(env, &output, function);
    if (!buffer.IsEmpty())
      deferred.Resolve(buffer);
  }

  // The input, copied at the call so that the worker never reads the caller's memory.
  InputCopy input;
  // The export's name, which begins its messages.
  const char* function;
  FrameOutput output;
};

struct CompressFrameTask final : FrameTask {
  CompressFrameTask(napi_env env, InputCopy input, const LZ4F_preferences_t& preferences)
      : FrameTask(env, std::move(input), kFrameCompressAsync), preferences(preferences) {}

  void execute() override {
    const ByteView source = input.view();
    errorReport =
        ErrorReport{compressFrame(source.data, source.length, preferences, &output), function};
    postCompletion(this);
  }

  LZ4F_preferences_t preferences;
};

struct DecompressFrameTask final : FrameTask {
  DecompressFrameTask(napi_env env, InputCopy input, size_t limit)
      : FrameTask(env, std::move(input), kFrameDecompressAsync), limit(limit) {}

  void execute() override {
    const ByteView source = input.view();
    errorReport =
        ErrorReport{decompressFrame(source.data, source.length, limit, &output), function};
    postCompletion(this);
  }

  void onError(Napi::Value error) override {
    addFaultReason(env, error, *errorReport.entry);
    FrameTask::onError(error);
  }

  size_t limit;
};

}  // namespace

Napi::Value lz4FrameCompress(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  LZ4F_preferences_t preferences;
  if (!readFrameInput(env, info[0], kFrameCompress, &input) ||
      !readPreferences(info, kFrameCompress, input.length, &preferences)) {
    return Napi::Value();
  }
  FrameOutput output;
  const ErrorEntry* failure = compressFrame(input.data, input.length, preferences, &output);
  if (failure != nullptr)
    return throwError(env, *failure, kFrameCompress);
  return blockingResult(env, &output, kFrameCompress);
}

Napi::Value lz4FrameCompressAsync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  LZ4F_preferences_t preferences;
  if (!readFrameInput(env, info[0], kFrameCompressAsync, &input) ||
      !readPreferences(info, kFrameCompressAsync, input.length, &preferences)) {
    return Napi::Value();
  }
  InputCopy copy;
  if (!copy.copyFrom(inputCopies(env), input))
    return throwError(env, errors::kOutOfMemory, kFrameCompressAsync);
  return submitTask(new CompressFrameTask(env, std::move(copy), preferences));
}

Napi::Value lz4FrameDecompress(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  if (!readFrameInput(env, info[0], kFrameDecompress, &input))
    return Napi::Value();
  FrameOutput output;
  const ErrorEntry* failure =
      decompressFrame(input.data, input.length, readOutputLimit(info), &output);
  if (failure != nullptr) {
    const napi_value error = makeError(env, *failure, kFrameDecompress);
    addFaultReason(env, error, *failure);
    return raiseError(env, error);
  }
  return blockingResult(env, &output, kFrameDecompress);
}

Napi::Value lz4FrameDecompressAsync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  if (!readFrameInput(env, info[0], kFrameDecompressAsync, &input))
    return Napi::Value();
  InputCopy copy;
  if (!copy.copyFrom(inputCopies(env), input))
    return throwError(env, errors::kOutOfMemory, kFrameDecompressAsync);
  return submitTask(new DecompressFrameTask(env, std::move(copy), readOutputLimit(info)));
}

}  // namespace quillfen

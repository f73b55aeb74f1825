#include "lz4/frame.h"

// For LZ4F_getErrorCode, which tells the failures apart; it is part of the static library.
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "hash/xxh3.h"
#include "lz4/codec.h"
#include "module/args.h"
#include "work/task.h"

namespace quillfen {

namespace {

constexpr const char* kCompressNotBytes = "lz4FrameCompress: input must be a typed array";
constexpr const char* kCompressBlockSize = "lz4FrameCompress: blockSizeId must be 0 or 4 to 7";
constexpr const char* kCompressAsyncNotBytes = "lz4FrameCompressAsync: input must be a typed array";
constexpr const char* kCompressAsyncBlockSize =
    "lz4FrameCompressAsync: blockSizeId must be 0 or 4 to 7";
constexpr const char* kCompressAsyncOutOfMemory = "lz4FrameCompressAsync: out of memory";
constexpr const char* kDecompressNotBytes = "lz4FrameDecompress: input must be a typed array";
constexpr const char* kDecompressAsyncNotBytes =
    "lz4FrameDecompressAsync: input must be a typed array";
constexpr const char* kDecompressAsyncOutOfMemory = "lz4FrameDecompressAsync: out of memory";

// Work messages, shared by the blocking and the asynchronous forms.
constexpr const char* kCompressOutOfMemory = "compressFrame: out of memory";
constexpr const char* kCompressFailed = "compressFrame: compression failed";
constexpr const char* kDecompressOutOfMemory = "decompressFrame: out of memory";
constexpr const char* kDecompressTooLarge = "decompressFrame: output exceeds maxOutputLength";
constexpr const char* kDecompressTruncated = "decompressFrame: truncated frame";
constexpr const char* kDecompressNotFrame = "decompressFrame: not an LZ4 frame";
constexpr const char* kDecompressBadHeader = "decompressFrame: invalid frame header";
constexpr const char* kDecompressBlockSize = "decompressFrame: block size out of range";
constexpr const char* kDecompressHeaderChecksum = "decompressFrame: header checksum mismatch";
constexpr const char* kDecompressBlockChecksum = "decompressFrame: block checksum mismatch";
constexpr const char* kDecompressContentChecksum = "decompressFrame: content checksum mismatch";
constexpr const char* kDecompressContentSize = "decompressFrame: content size mismatch";
constexpr const char* kDecompressCorruptBlock = "decompressFrame: corrupt block";
constexpr const char* kDecompressInvalid = "decompressFrame: invalid frame";

// LZ4 expands a block at most about 255 times (one length byte per 255 bytes of match), so a
// frame whose header claims more than this much content is broken: the first allocation is not
// made larger than that, whatever the header says.
constexpr size_t kMaxExpansion = 256;
// First room for output when the header gives no content size.
constexpr size_t kMinOutputRoom = size_t{64} << 10;

// A frame result: the block (null when empty) and its length.
struct FrameOutput {
  MallocBlock block;
  size_t length = 0;
};

struct DecompressionContextDeleter {
  void operator()(LZ4F_dctx* context) const { LZ4F_freeDecompressionContext(context); }
};
using DecompressionContext = std::unique_ptr<LZ4F_dctx, DecompressionContextDeleter>;

// The input of an entry point: any typed array, by its byte length. False, with a TypeError
// pending, for anything else.
bool readFrameInput(napi_env env, napi_value value, const char* notBytes, ByteView* input) {
  bool isTypedArray = false;
  if (value == nullptr || napi_is_typedarray(env, value, &isTypedArray) != napi_ok ||
      !isTypedArray) {
    throwTypeError(env, notBytes);
    return false;
  }
  *input = readBytesExact(value, env);
  return true;
}

// The compressor's preferences from level, flags and block size id (arguments 1 to 3). False, with
// a RangeError pending, for a block size id liblz4 does not know.
bool readPreferences(const Napi::CallbackInfo& info, const char* badBlockSize, size_t length,
                     LZ4F_preferences_t* preferences) {
  const napi_env env = info.Env();
  const uint32_t blockSizeId = readUint32(info[3], env);
  if (blockSizeId != 0 && (blockSizeId < static_cast<uint32_t>(LZ4F_max64KB) ||
                           blockSizeId > static_cast<uint32_t>(LZ4F_max4MB))) {
    throwRangeError(env, badBlockSize);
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

// Compresses `length` bytes into one frame; the failure message, or null.
const char* compressFrame(const uint8_t* source, size_t length,
                          const LZ4F_preferences_t& preferences, FrameOutput* output) {
  const size_t bound = LZ4F_compressFrameBound(length, &preferences);
  MallocBlock block(static_cast<uint8_t*>(std::malloc(bound)));
  if (!block)
    return kCompressOutOfMemory;
  const size_t written = LZ4F_compressFrame(block.get(), bound, source, length, &preferences);
  if (LZ4F_isError(written))
    return kCompressFailed;
  shrinkBlock(&block, written);
  output->block = std::move(block);
  output->length = written;
  return nullptr;
}

const char* decodingFailure(size_t result) {
  switch (LZ4F_getErrorCode(result)) {
    case LZ4F_ERROR_allocation_failed:
      return kDecompressOutOfMemory;
    case LZ4F_ERROR_frameHeader_incomplete:
      return kDecompressTruncated;
    case LZ4F_ERROR_frameType_unknown:
      return kDecompressNotFrame;
    case LZ4F_ERROR_maxBlockSize_invalid:
      return kDecompressBlockSize;
    case LZ4F_ERROR_blockMode_invalid:
    case LZ4F_ERROR_contentChecksumFlag_invalid:
    case LZ4F_ERROR_headerVersion_wrong:
    case LZ4F_ERROR_reservedFlag_set:
      return kDecompressBadHeader;
    case LZ4F_ERROR_headerChecksum_invalid:
      return kDecompressHeaderChecksum;
    case LZ4F_ERROR_blockChecksum_invalid:
      return kDecompressBlockChecksum;
    case LZ4F_ERROR_contentChecksum_invalid:
      return kDecompressContentChecksum;
    case LZ4F_ERROR_frameSize_wrong:
      return kDecompressContentSize;
    case LZ4F_ERROR_decompressionFailed:
      return kDecompressCorruptBlock;
    default:
      return kDecompressInvalid;
  }
}

// The output of a decompression, growing as the frames need, never beyond `limit` bytes.
class GrowingOutput {
 public:
  explicit GrowingOutput(size_t limit) : limit_(limit) {}

  bool atLimit() const { return capacity_ >= limit_; }

  // Makes room for at least one more byte, below the limit: the first call allocates `first`
  // bytes, later ones double. False when the memory cannot be had.
  bool grow(size_t first) {
    const size_t wanted = capacity_ == 0 ? std::max<size_t>(first, 1) : capacity_ * 2;
    const size_t capacity = std::min(std::max(wanted, capacity_ + 1), limit_);
    void* larger = std::realloc(block_.get(), capacity);
    if (larger == nullptr)
      return false;
    block_.release();
    block_.reset(static_cast<uint8_t*>(larger));
    capacity_ = capacity;
    return true;
  }

  const uint8_t* data() const { return block_.get(); }
  uint8_t* end() { return block_.get() + length_; }
  size_t length() const { return length_; }
  size_t room() const { return capacity_ - length_; }
  void add(size_t count) { length_ += count; }

  // Hands over the block, trimmed to the output's length.
  void finish(FrameOutput* output) {
    if (length_ == 0)
      return;
    shrinkBlock(&block_, length_);
    output->block = std::move(block_);
    output->length = length_;
  }

 private:
  size_t limit_;
  MallocBlock block_;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

// The first allocation for a frame of at most `length` bytes: its content size when the header
// gives one (bounded by what the input can expand to), else a guess that doubling corrects.
size_t firstOutputRoom(const LZ4F_frameInfo_t& frame, size_t length) {
  const size_t expansionBound = length * kMaxExpansion + kMinOutputRoom;
  if (frame.frameType == LZ4F_frame && frame.contentSize > 0)
    return static_cast<size_t>(std::min<uint64_t>(frame.contentSize, expansionBound));
  return std::max(kMinOutputRoom, std::min(length * 4, expansionBound));
}

// Whether this code checks the frame's content checksum instead of liblz4: liblz4 hashes its
// output about three times slower than xxHash's own XXH32 does. liblz4 can only be told to skip
// all checksums of a frame, so a frame with block checksums is left to it.
bool checksumHere(const LZ4F_frameInfo_t& frame) {
  return frame.frameType == LZ4F_frame &&
         frame.contentChecksumFlag == LZ4F_contentChecksumEnabled &&
         frame.blockChecksumFlag == LZ4F_noBlockChecksum;
}

uint32_t readLittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Decodes the frame (or skippable frame) at `*position` of `length` bytes onto `target`, and
// moves `*position` past it; the failure message, or null.
const char* decodeOneFrame(LZ4F_dctx* context, const uint8_t* source, size_t length,
                           size_t* position, GrowingOutput* target) {
  LZ4F_frameInfo_t frame;
  std::memset(&frame, 0, sizeof frame);
  size_t headerLength = length - *position;
  const size_t header = LZ4F_getFrameInfo(context, &frame, source + *position, &headerLength);
  if (LZ4F_isError(header))
    return decodingFailure(header);
  *position += headerLength;
  const size_t firstRoom = firstOutputRoom(frame, length - *position);
  LZ4F_decompressOptions_t options;
  std::memset(&options, 0, sizeof options);
  options.skipChecksums = checksumHere(frame) ? 1 : 0;
  const size_t start = target->length();
  for (;;) {
    if (target->room() == 0 && !target->atLimit() && !target->grow(firstRoom))
      return kDecompressOutOfMemory;
    size_t produced = target->room();
    size_t taken = length - *position;
    const size_t pending =
        LZ4F_decompress(context, target->end(), &produced, source + *position, &taken, &options);
    if (LZ4F_isError(pending))
      return decodingFailure(pending);
    *position += taken;
    target->add(produced);
    if (pending == 0)
      break;
    // With all input read, only a full output can mean that liblz4 holds more to give.
    if (*position == length && target->room() > 0)
      return kDecompressTruncated;
    // liblz4 always moves on while it has input and room; standing still means that the next
    // byte of output would pass the limit.
    if (taken == 0 && produced == 0)
      return target->room() == 0 ? kDecompressTooLarge : kDecompressInvalid;
  }
  // The checksum is the frame's last 4 bytes, which liblz4 has read past.
  if (options.skipChecksums != 0 && XXH32(target->data() + start, target->length() - start, 0) !=
                                        readLittleEndian32(source + *position - 4)) {
    return kDecompressContentChecksum;
  }
  return nullptr;
}

// Decodes every frame of `length` bytes; the failure message, or null. An empty input is no
// frames, and decodes to nothing, as `lz4 -d` has it.
const char* decompressFrame(const uint8_t* source, size_t length, size_t limit,
                            FrameOutput* output) {
  LZ4F_dctx* created = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&created, LZ4F_VERSION)))
    return kDecompressOutOfMemory;
  const DecompressionContext context(created);
  GrowingOutput target(limit);
  for (size_t position = 0; position < length;) {
    const char* failure = decodeOneFrame(context.get(), source, length, &position, &target);
    if (failure != nullptr)
      return failure;
  }
  target.finish(output);
  return nullptr;
}

Napi::Value emptyBuffer(napi_env env) {
  return Napi::Buffer<uint8_t>::New(env, 0);
}

// The result as a new Buffer: empty, or taking over the block.
Napi::Value frameBuffer(napi_env env, FrameOutput* output) {
  if (!output->block)
    return emptyBuffer(env);
  return externalBuffer(env, std::move(output->block), output->length);
}

// Largest result that the blocking forms copy into Node's memory: 32 MiB, the most up to which
// the C library's allocator serves blocks from memory it keeps rather than from new mappings.
constexpr size_t kCopyLimit = size_t{32} << 20;

// The result of a blocking form. Up to kCopyLimit it is copied into a Buffer of Node's memory and
// the block freed at once, so that the next call reuses that memory: an external Buffer's block
// waits for a garbage collection and a turn of the event loop, and a loop of calls would fault in
// fresh pages for each result, which costs more than the copy. Larger results come from new
// mappings either way and are handed over as they are.
Napi::Value blockingResult(napi_env env, FrameOutput* output) {
  if (!output->block || output->length > kCopyLimit)
    return frameBuffer(env, output);
  return Napi::Buffer<uint8_t>::Copy(env, output->block.get(), output->length);
}

// A copy of the input, owned by the task, so that the worker never reads the caller's memory.
// False when it cannot be allocated.
bool copyInput(ByteView input, MallocBlock* copy) {
  if (input.length == 0)
    return true;
  copy->reset(static_cast<uint8_t*>(std::malloc(input.length)));
  if (!*copy)
    return false;
  std::memcpy(copy->get(), input.data, input.length);
  return true;
}

struct FrameTask : PoolTask {
  FrameTask(napi_env env, MallocBlock input, size_t length)
      : PoolTask(env), input(std::move(input)), inputLength(length) {}

  void onOK() override {
    Napi::HandleScope scope(env);
    const Napi::Value buffer = frameBuffer(env, &output);
    if (!buffer.IsEmpty())
      deferred.Resolve(buffer);
  }

  MallocBlock input;
  size_t inputLength;
  FrameOutput output;
};

struct CompressFrameTask final : FrameTask {
  CompressFrameTask(napi_env env, MallocBlock input, size_t length,
                    const LZ4F_preferences_t& preferences)
      : FrameTask(env, std::move(input), length), preferences(preferences) {}

  void execute() override {
    errorMessage = compressFrame(input.get(), inputLength, preferences, &output);
    input.reset();
    postCompletion(this);
  }

  LZ4F_preferences_t preferences;
};

struct DecompressFrameTask final : FrameTask {
  DecompressFrameTask(napi_env env, MallocBlock input, size_t length, size_t limit)
      : FrameTask(env, std::move(input), length), limit(limit) {}

  void execute() override {
    errorMessage = decompressFrame(input.get(), inputLength, limit, &output);
    input.reset();
    postCompletion(this);
  }

  size_t limit;
};

}  // namespace

Napi::Value lz4FrameCompress(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  LZ4F_preferences_t preferences;
  if (!readFrameInput(env, info[0], kCompressNotBytes, &input) ||
      !readPreferences(info, kCompressBlockSize, input.length, &preferences)) {
    return Napi::Value();
  }
  FrameOutput output;
  const char* failure = compressFrame(input.data, input.length, preferences, &output);
  if (failure != nullptr)
    return throwError(env, failure);
  return blockingResult(env, &output);
}

Napi::Value lz4FrameCompressAsync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  LZ4F_preferences_t preferences;
  if (!readFrameInput(env, info[0], kCompressAsyncNotBytes, &input) ||
      !readPreferences(info, kCompressAsyncBlockSize, input.length, &preferences)) {
    return Napi::Value();
  }
  MallocBlock copy;
  if (!copyInput(input, &copy))
    return throwError(env, kCompressAsyncOutOfMemory);
  return submitTask(new CompressFrameTask(env, std::move(copy), input.length, preferences));
}

Napi::Value lz4FrameDecompress(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  if (!readFrameInput(env, info[0], kDecompressNotBytes, &input))
    return Napi::Value();
  FrameOutput output;
  const char* failure = decompressFrame(input.data, input.length, readOutputLimit(info), &output);
  if (failure != nullptr)
    return throwError(env, failure);
  return blockingResult(env, &output);
}

Napi::Value lz4FrameDecompressAsync(const Napi::CallbackInfo& info) {
  const napi_env env = info.Env();
  ByteView input;
  if (!readFrameInput(env, info[0], kDecompressAsyncNotBytes, &input))
    return Napi::Value();
  MallocBlock copy;
  if (!copyInput(input, &copy))
    return throwError(env, kDecompressAsyncOutOfMemory);
  return submitTask(
      new DecompressFrameTask(env, std::move(copy), input.length, readOutputLimit(info)));
}

}  // namespace quillfen

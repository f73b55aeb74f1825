#include "lz4/frame_codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "hash/xxh3.h"

namespace quillfen {

namespace {

// LZ4 expands a block at most about 255 times (one length byte per 255 bytes of match), so a
// frame whose header claims more than this much content is broken: the first allocation is not
// made larger than that, whatever the header says.
constexpr size_t kMaxExpansion = 256;
// First room for output when the header gives no content size.
constexpr size_t kMinOutputRoom = size_t{64} << 10;

struct DecompressionContextDeleter {
  void operator()(LZ4F_dctx* context) const { LZ4F_freeDecompressionContext(context); }
};
using DecompressionContext = std::unique_ptr<LZ4F_dctx, DecompressionContextDeleter>;

const ErrorEntry* decodingFailure(size_t result) {
  switch (LZ4F_getErrorCode(result)) {
    case LZ4F_ERROR_allocation_failed:
      return &errors::kOutOfMemory;
    case LZ4F_ERROR_frameHeader_incomplete:
      return &errors::kFrameTruncated;
    case LZ4F_ERROR_frameType_unknown:
      return &errors::kFrameUnknown;
    case LZ4F_ERROR_maxBlockSize_invalid:
      return &errors::kFrameBlockSizeInvalid;
    case LZ4F_ERROR_blockMode_invalid:
    case LZ4F_ERROR_contentChecksumFlag_invalid:
    case LZ4F_ERROR_headerVersion_wrong:
    case LZ4F_ERROR_reservedFlag_set:
      return &errors::kFrameHeaderInvalid;
    case LZ4F_ERROR_headerChecksum_invalid:
      return &errors::kFrameHeaderChecksum;
    case LZ4F_ERROR_blockChecksum_invalid:
      return &errors::kFrameBlockChecksum;
    case LZ4F_ERROR_contentChecksum_invalid:
      return &errors::kFrameContentChecksum;
    case LZ4F_ERROR_frameSize_wrong:
      return &errors::kFrameContentSize;
    case LZ4F_ERROR_decompressionFailed:
      return &errors::kFrameCorruptBlock;
    default:
      return &errors::kFrameInvalid;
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
// moves `*position` past it; the row of the failure, or null.
const ErrorEntry* decodeOneFrame(LZ4F_dctx* context, const uint8_t* source, size_t length,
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
      return &errors::kOutOfMemory;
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
      return &errors::kFrameTruncated;
    // liblz4 always moves on while it has input and room; standing still means that the next
    // byte of output would pass the limit.
    if (taken == 0 && produced == 0)
      return target->room() == 0 ? &errors::kFrameOutputTooLarge : &errors::kFrameInvalid;
  }
  // The checksum is the frame's last 4 bytes, which liblz4 has read past.
  if (options.skipChecksums != 0 && XXH32(target->data() + start, target->length() - start, 0) !=
                                        readLittleEndian32(source + *position - 4)) {
    return &errors::kFrameContentChecksum;
  }
  return nullptr;
}

}  // namespace

const ErrorEntry* decompressFrame(const uint8_t* source, size_t length, size_t limit,
                                  FrameOutput* output) {
  LZ4F_dctx* created = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&created, LZ4F_VERSION)))
    return &errors::kOutOfMemory;
  const DecompressionContext context(created);
  GrowingOutput target(limit);
  for (size_t position = 0; position < length;) {
    const ErrorEntry* failure = decodeOneFrame(context.get(), source, length, &position, &target);
    if (failure != nullptr)
      return failure;
  }
  target.finish(output);
  return nullptr;
}

const ErrorEntry* compressFrame(const uint8_t* source, size_t length,
                                const LZ4F_preferences_t& preferences, FrameOutput* output) {
  const size_t bound = LZ4F_compressFrameBound(length, &preferences);
  MallocBlock block(static_cast<uint8_t*>(std::malloc(bound)));
  if (!block)
    return &errors::kOutOfMemory;
  const size_t written = LZ4F_compressFrame(block.get(), bound, source, length, &preferences);
  if (LZ4F_isError(written))
    return &errors::kCompressionFailed;
  shrinkBlock(&block, written);
  output->block = std::move(block);
  output->length = written;
  return nullptr;
}

}  // namespace quillfen

/*
 * Runs liblz4's one-shot block calls and turns their int results into a status or a bool. Each
 * allocating function fills a local block and moves it out only on success, so a failure frees it
 * and leaves the caller's outputs unchanged.
 */
#include "lz4/codec.h"

namespace quillfen {

CodecStatus compressToBlock(const uint8_t* source, size_t length, MallocBlock* block,
                            int32_t* compressedSize) {
  const size_t bound = lz4Bound(length);
  MallocBlock output(static_cast<uint8_t*>(std::malloc(bound)));
  if (!output)
    return CodecStatus::outOfMemory;
  // Both lengths fit an int: even the largest input, 2,113,929,216 bytes, has a bound of
  // 2,122,219,150.
  const int result = LZ4_compress_default(reinterpret_cast<const char*>(source),
                                          reinterpret_cast<char*>(output.get()),
                                          static_cast<int>(length), static_cast<int>(bound));
  if (result <= 0)
    return CodecStatus::failed;
  *block = std::move(output);
  *compressedSize = result;
  return CodecStatus::ok;
}

CodecStatus decompressToBlock(const uint8_t* source, size_t length, int32_t size,
                              MallocBlock* block) {
  MallocBlock output(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))));
  if (!output)
    return CodecStatus::outOfMemory;
  if (!decompressExact(source, length, output.get(), static_cast<size_t>(size))) {
    return CodecStatus::failed;
  }
  *block = std::move(output);
  return CodecStatus::ok;
}

bool decompressExact(const uint8_t* source, size_t length, uint8_t* target, size_t size) {
  // A capacity beyond what LZ4 can count could never be filled exactly.
  if (length > kLz4MaxCompressedSize || size > kLz4MaxCompressedSize)
    return false;
  const int result =
      LZ4_decompress_safe(reinterpret_cast<const char*>(source), reinterpret_cast<char*>(target),
                          static_cast<int>(length), static_cast<int>(size));
  // A negative result means malformed input; a block that yields 90 bytes for a `size` of 100 is
  // refused too.
  return result >= 0 && static_cast<size_t>(result) == size;
}

}  // namespace quillfen

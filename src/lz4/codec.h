// The LZ4 block operations shared by the block and file bindings: limits, the worst-case bound,
// and compression and exact decompression into malloc'ed blocks.
#pragma once

#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "binding/error_table.h"
#include "fileutil/malloc_block.h"

namespace quillfen {

// Largest input LZ4 compresses (2,113,929,216 bytes).
inline constexpr size_t kLz4MaxInputSize = LZ4_MAX_INPUT_SIZE;
// Largest declared size that the allocating decompressors accept: 256 MiB, inclusive.
inline constexpr size_t kLz4MaxDecompressedSize = size_t{256} << 20;
// LZ4 counts compressed bytes and capacities in signed 32-bit integers.
inline constexpr size_t kLz4MaxCompressedSize = INT32_MAX;
// Largest result that the blocking forms make in Node's memory: 32 MiB, the most up to which the
// C library's allocator serves blocks from memory it keeps rather than from new mappings. Larger
// ones are made in malloc'ed blocks, which may fail without ending the process, and handed over.
inline constexpr size_t kBlockingResultInNodeMemory = size_t{32} << 20;

enum class CodecStatus { ok, outOfMemory, failed };

// The caller's row for a failed status; null for ok.
constexpr const ErrorEntry* failureEntry(CodecStatus status, const ErrorEntry& outOfMemory,
                                         const ErrorEntry& failed) {
  return status == CodecStatus::ok            ? nullptr
         : status == CodecStatus::outOfMemory ? &outOfMemory
                                              : &failed;
}

// Worst-case compressed size of `size` bytes; 0 above kLz4MaxInputSize.
constexpr size_t lz4Bound(size_t size) {
  return size > kLz4MaxInputSize ? 0 : size + size / 255 + 16;
}

// Compresses `length` bytes (1..kLz4MaxInputSize) into a new block of the worst-case bound, with
// acceleration 1. On success `block` holds the result and `compressedSize` its length.
CodecStatus compressToBlock(const uint8_t* source, size_t length, MallocBlock* block,
                            int32_t* compressedSize);

// Decompresses `length` bytes (at most kLz4MaxCompressedSize) into a new block of exactly `size`
// bytes (1..INT32_MAX). Anything but exactly `size` bytes of output is a failure; neither side is
// read or written outside its range.
CodecStatus decompressToBlock(const uint8_t* source, size_t length, int32_t size,
                              MallocBlock* block);

// True when `length` compressed bytes decompress to exactly `size` bytes at `target`, which has
// room for `size` bytes. On failure `target` may hold partial output.
bool decompressExact(const uint8_t* source, size_t length, uint8_t* target, size_t size);

}  // namespace quillfen

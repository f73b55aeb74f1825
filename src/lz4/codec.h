// The LZ4 block operations shared by the block and file bindings: limits, the worst-case bound,
// compression and exact decompression into malloc'ed blocks, and the hand-over of such a block to
// JavaScript as an external Buffer.
#pragma once

#include <lz4.h>
#include <napi.h>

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

// A Buffer of `size` bytes that takes over `block` and frees it when collected. Empty, with the
// Node-API error pending and the block freed, when the Buffer cannot be made.
Napi::Value externalBuffer(napi_env env, MallocBlock block, size_t size);

}  // namespace quillfen

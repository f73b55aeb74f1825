// The LZ4 frame codec without Node-API: one frame from a byte range, and every frame of a byte
// range back, through liblz4's frame functions. Used by the frame bindings (lz4/frame.h) on the
// event-loop thread and on worker threads alike, and by the frame fuzz target.
#pragma once

// For LZ4F_getErrorCode, which tells the failures apart; it is part of the static library.
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include <cstddef>
#include <cstdint>

#include "binding/error_table.h"
#include "fileutil/malloc_block.h"

namespace quillfen {

// A frame result: the block (null when empty) and its length.
struct FrameOutput {
  MallocBlock block;
  size_t length = 0;
};

// Compresses `length` bytes into one frame with `preferences`; the row of the failure
// (errors::kOutOfMemory, errors::kCompressionFailed), or null.
const ErrorEntry* compressFrame(const uint8_t* source, size_t length,
                                const LZ4F_preferences_t& preferences, FrameOutput* output);

// Decodes every frame of `length` bytes, one after another (skippable frames are skipped), into
// at most `limit` bytes; the row of the failure (the fault of the data, one of code
// ERR_QUILLFEN_LZ4_INVALID_FRAME; errors::kFrameOutputTooLarge; errors::kOutOfMemory), or null.
// An empty input is no frames and decodes to nothing, as `lz4 -d` has it. Neither the input nor
// the output is touched outside its range, and no allocation exceeds `limit` or what the input
// can expand to.
const ErrorEntry* decompressFrame(const uint8_t* source, size_t length, size_t limit,
                                  FrameOutput* output);

}  // namespace quillfen

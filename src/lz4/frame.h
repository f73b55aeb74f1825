// LZ4 frames, the self-describing format of the `lz4` command (magic number, header, blocks,
// optional checksums and content size), written and read with liblz4's own frame functions.
//
// Unlike the block functions, these refuse an input that is not a typed array with a TypeError,
// and their asynchronous forms copy the input before the Promise is returned: the worker reads
// only memory its task owns, so the caller may change, transfer or shrink the input at once.
// The asynchronous forms hand their malloc'ed result over as an external Buffer; the blocking
// forms copy results up to 32 MiB into a Buffer of Node's memory (see blockingResult).
#pragma once

#include <napi.h>

#include <cstdint>

namespace quillfen {

// Bits of the `flags` argument of the compressors.
inline constexpr uint32_t kFrameContentChecksum = 1;  // XXH32 of the whole content at the end
inline constexpr uint32_t kFrameBlockChecksum = 2;    // XXH32 after each block
inline constexpr uint32_t kFrameLinkedBlocks = 4;     // blocks may refer to the previous 64 KiB
inline constexpr uint32_t kFrameContentSize = 8;      // the content size in the header

// lz4FrameCompress(input, level, flags, blockSizeId): one frame holding all of `input` (any
// typed array, its bytes), as a new Buffer. `level` (signed 32-bit): 0 to 2 the fast compressor,
// 3 to 12 the high-compression one (above 12 counts as 12), a negative value the fast one with
// acceleration -level. `blockSizeId`: 4 (64 KiB), 5 (256 KiB), 6 (1 MiB), 7 (4 MiB), or 0 for
// liblz4's default (64 KiB); anything else is a RangeError.
Napi::Value lz4FrameCompress(const Napi::CallbackInfo& info);
// The same on a worker thread; resolves to the new Buffer.
Napi::Value lz4FrameCompressAsync(const Napi::CallbackInfo& info);

// lz4FrameDecompress(input, maxOutputLength): the content of every frame in `input`, one after
// another (skippable frames are skipped), as a new Buffer. `maxOutputLength` (a number; missing,
// 0 or not a number: no limit) bounds the result. Fails with an Error whose fixed message names
// the fault ("decompressFrame: content checksum mismatch", "decompressFrame: truncated frame",
// ...) when the input is not one or more complete, valid frames.
Napi::Value lz4FrameDecompress(const Napi::CallbackInfo& info);
// The same on a worker thread; resolves to the new Buffer.
Napi::Value lz4FrameDecompressAsync(const Napi::CallbackInfo& info);

}  // namespace quillfen

// Every error the native module raises, listed once: the codes with their classes, then each
// error's code and text. Entry points throw a row through binding/errors.h, and work steps record
// one in their task, to reject its Promise with at completion; the message is "<origin>: <text>",
// where the origin is the name of the export (or of the routine) that failed, given by the
// caller, or the text alone when there is none.
//
// To add an error, add a row to the group of its kind:
// - its name says what went wrong (kOutputTooSmall), and its text comes without the origin;
// - its code is Node's own where Node raises one for the same situation with the same class (an
//   argument of the wrong type, a number out of range, a range outside a buffer, a failed
//   allocation); else one of the module's ("ERR_QUILLFEN_" and the situation), added to `codes`
//   when no code there fits;
// - a text that two rows share is spelled once, in the first row (or in the phrase below);
// - test/native_errors.test.js checks every row and that no message is spelled outside this file.
//
// Without Node-API, so that the code below the bindings (the walks, the frame codec) can name the
// rows it fails with.
#pragma once

#include <cstdint>

namespace quillfen {

enum ErrorClass : uint8_t { kError, kTypeError, kRangeError };

// A code and the class of every error that carries it.
struct ErrorCode {
  const char* name;
  ErrorClass errorClass;
};

// One row. `code` is null for the failures of a system call: such an error is an Error that
// carries the call's errno and syscall, and as code the errno's name ("ENOENT"), or
// codes::kNotRegularFile when a reader refused a file that is not regular (binding/errors.h
// sets them).
struct ErrorEntry {
  const ErrorCode* code;
  const char* text;

  ErrorClass errorClass() const { return code != nullptr ? code->errorClass : kError; }
};

// A row as raised by `origin`, the name that begins its message; null for a text alone.
struct ErrorReport {
  const ErrorEntry* entry = nullptr;
  const char* origin = nullptr;

  bool failed() const { return entry != nullptr; }
};

namespace codes {

// Node's own, as its errors carry them.
inline constexpr ErrorCode kInvalidArgType = {"ERR_INVALID_ARG_TYPE", kTypeError};
inline constexpr ErrorCode kOutOfRange = {"ERR_OUT_OF_RANGE", kRangeError};
inline constexpr ErrorCode kBufferOutOfBounds = {"ERR_BUFFER_OUT_OF_BOUNDS", kRangeError};
inline constexpr ErrorCode kBufferTooLarge = {"ERR_BUFFER_TOO_LARGE", kRangeError};
inline constexpr ErrorCode kInvalidState = {"ERR_INVALID_STATE", kError};
inline constexpr ErrorCode kMemoryAllocationFailed = {"ERR_MEMORY_ALLOCATION_FAILED", kError};

// The module's own.
inline constexpr ErrorCode kOutputTooSmall = {"ERR_QUILLFEN_OUTPUT_TOO_SMALL", kError};
inline constexpr ErrorCode kLz4InputTooLarge = {"ERR_QUILLFEN_LZ4_INPUT_TOO_LARGE", kError};
inline constexpr ErrorCode kFileTooLarge = {"ERR_QUILLFEN_FILE_TOO_LARGE", kError};
inline constexpr ErrorCode kEmptyPath = {"ERR_QUILLFEN_EMPTY_PATH", kError};
inline constexpr ErrorCode kBufferChanged = {"ERR_QUILLFEN_BUFFER_CHANGED", kError};
inline constexpr ErrorCode kLz4InvalidBlock = {"ERR_QUILLFEN_LZ4_INVALID_BLOCK", kError};
inline constexpr ErrorCode kLz4InvalidFrame = {"ERR_QUILLFEN_LZ4_INVALID_FRAME", kError};
inline constexpr ErrorCode kLz4CompressionFailed = {"ERR_QUILLFEN_LZ4_COMPRESSION_FAILED", kError};
inline constexpr ErrorCode kResultNotCreated = {"ERR_QUILLFEN_RESULT_NOT_CREATED", kError};
inline constexpr ErrorCode kCacheBuildFailed = {"ERR_QUILLFEN_CACHE_BUILD_FAILED", kError};
inline constexpr ErrorCode kInputTooShort = {"ERR_QUILLFEN_INPUT_TOO_SHORT", kError};
// A file that a reader refused: a FIFO, device or socket, which could block or never end. Its
// errno is EINVAL and its syscall "open".
inline constexpr ErrorCode kNotRegularFile = {"ERR_QUILLFEN_NOT_REGULAR_FILE", kError};

}  // namespace codes

// The phrase every allocation failure begins with.
#define QUILLFEN_OUT_OF_MEMORY "out of memory"

namespace errors {

// Arguments of the wrong kind. The first three keep the texts that Node-API's own conversions
// gave them before the module checked the kind itself, which callers may rely on.
inline constexpr ErrorEntry kStringExpected = {&codes::kInvalidArgType, "A string was expected"};
inline constexpr ErrorEntry kNumberExpected = {&codes::kInvalidArgType, "A number was expected"};
inline constexpr ErrorEntry kTypedArrayExpected = {&codes::kInvalidArgType, "Invalid argument"};
inline constexpr ErrorEntry kInputNotTypedArray = {&codes::kInvalidArgType,
                                                   "input must be a typed array"};
inline constexpr ErrorEntry kStreamStateExpected = {
    &codes::kInvalidArgType, "Invalid stream state: expected object from streamAllocState()"};
inline constexpr ErrorEntry kStartPathNotString = {&codes::kInvalidArgType,
                                                   "startPath must be a string"};
inline constexpr ErrorEntry kRootNotString = {&codes::kInvalidArgType, "root must be a string"};
inline constexpr ErrorEntry kPatternsNotStrings = {
    &codes::kInvalidArgType, "patterns and ignoreFiles must be arrays of strings"};
inline constexpr ErrorEntry kTopNotString = {&codes::kInvalidArgType,
                                             "top and rootBelowTop must be strings"};
inline constexpr ErrorEntry kIgnoreSourcesNotStrings = {
    &codes::kInvalidArgType, "ignoreSources must be an array of strings"};
inline constexpr ErrorEntry kPathPiecesExpected = {&codes::kInvalidArgType,
                                                   "expected an array of strings and a path count"};
inline constexpr ErrorEntry kNotWatchHandle = {&codes::kInvalidArgType,
                                               "expected a handle from watchStart()"};
inline constexpr ErrorEntry kCachePathExpected = {&codes::kInvalidArgType,
                                                  "expected (cachePath: string)"};
inline constexpr ErrorEntry kCompressedItemNotBytes = {
    &codes::kInvalidArgType, "compressed payload items must be Uint8Array"};
inline constexpr ErrorEntry kUncompressedItemNotBytes = {
    &codes::kInvalidArgType, "uncompressed payload items must be Uint8Array"};

// Numbers and sizes outside the range an export takes.
inline constexpr ErrorEntry kBlockSizeIdInvalid = {&codes::kOutOfRange,
                                                   "blockSizeId must be 0 or 4 to 7"};
inline constexpr ErrorEntry kInputAboveLz4Limit = {&codes::kOutOfRange,
                                                   "input exceeds LZ4_MAX_INPUT_SIZE"};
inline constexpr ErrorEntry kInputAbove2GiB = {&codes::kOutOfRange, "input exceeds 2 GiB"};
inline constexpr ErrorEntry kSizeAbove256MiB = {&codes::kOutOfRange, "size exceeds 256 MiB"};
inline constexpr ErrorEntry kCompressedPayloadTooLarge = {
    &codes::kOutOfRange, "total compressed payload size exceeds 128 MiB"};
inline constexpr ErrorEntry kUncompressedPayloadTooLarge = {
    &codes::kOutOfRange, "total uncompressed payload size exceeds 128 MiB"};

// Offsets and lengths that reach past the buffer they select from.
inline constexpr ErrorEntry kOffsetExceedsBuffer = {&codes::kBufferOutOfBounds,
                                                    "offset exceeds buffer length"};
inline constexpr ErrorEntry kRangeExceedsBuffer = {&codes::kBufferOutOfBounds,
                                                   "offset + length exceeds buffer length"};
inline constexpr ErrorEntry kOffsetExceedsBufferSize = {&codes::kBufferOutOfBounds,
                                                        "offset exceeds buffer size"};
inline constexpr ErrorEntry kRangeExceedsBufferSize = {&codes::kBufferOutOfBounds,
                                                       "offset + length exceeds buffer size"};
inline constexpr ErrorEntry kOutputOffsetExceedsOutput = {&codes::kBufferOutOfBounds,
                                                          "outputOffset exceeds output buffer"};
inline constexpr ErrorEntry kOutputOffsetExceedsOutputSize = {
    &codes::kBufferOutOfBounds, "outputOffset exceeds output buffer size"};
inline constexpr ErrorEntry kDigestExceedsOutput = {&codes::kBufferOutOfBounds,
                                                    "outOffset + 16 exceeds output buffer size"};
inline constexpr ErrorEntry kStreamDigestExceedsOutput = {&codes::kBufferOutOfBounds,
                                                          "offset + 16 exceeds output buffer size"};
inline constexpr ErrorEntry kSizeExceedsOutput = {&codes::kBufferOutOfBounds,
                                                  "uncompressedSize exceeds output space"};

// Limits that a work step finds passed.
inline constexpr ErrorEntry kOutputTooSmall = {&codes::kOutputTooSmall, "output buffer too small"};
inline constexpr ErrorEntry kOutputTooSmallToCompress = {
    &codes::kOutputTooSmall, "output buffer too small or compression failed"};
inline constexpr ErrorEntry kFrameOutputTooLarge = {&codes::kBufferTooLarge,
                                                    "output exceeds maxOutputLength"};
inline constexpr ErrorEntry kInputAboveLz4LimitFound = {&codes::kLz4InputTooLarge,
                                                        kInputAboveLz4Limit.text};
inline constexpr ErrorEntry kInputAboveIntMax = {&codes::kLz4InputTooLarge, "size exceeds INT_MAX"};
inline constexpr ErrorEntry kFileTooLarge = {&codes::kFileTooLarge, "file exceeds 512 MiB limit"};
inline constexpr ErrorEntry kKnownTooShort = {
    &codes::kInputTooShort, "knownDigests and known must hold 16 bytes and 1 byte per listed path"};

// A value that is not in the state the call needs.
inline constexpr ErrorEntry kStartPathEmpty = {&codes::kEmptyPath, "start path is empty"};
inline constexpr ErrorEntry kStreamBusy = {
    &codes::kInvalidState,
    "cannot use state while an async operation is pending \xE2\x80\x94 await it first"};
inline constexpr ErrorEntry kOutputChanged = {&codes::kBufferChanged,
                                              "output buffer was detached or resized"};
inline constexpr ErrorEntry kStateChanged = {&codes::kBufferChanged,
                                             "state buffer was detached or resized"};
inline constexpr ErrorEntry kDataBufChanged = {&codes::kBufferChanged,
                                               "dataBuf was detached or resized"};
inline constexpr ErrorEntry kWatchPullPending = {&codes::kInvalidState,
                                                 "a call for the next message is already pending"};

// LZ4 data that does not decode. A frame's fault is also carried as its error's `reason`.
inline constexpr ErrorEntry kBlockInvalid = {&codes::kLz4InvalidBlock, "decompression failed"};
inline constexpr ErrorEntry kFrameTruncated = {&codes::kLz4InvalidFrame, "truncated frame"};
inline constexpr ErrorEntry kFrameUnknown = {&codes::kLz4InvalidFrame, "not an LZ4 frame"};
inline constexpr ErrorEntry kFrameHeaderInvalid = {&codes::kLz4InvalidFrame,
                                                   "invalid frame header"};
inline constexpr ErrorEntry kFrameBlockSizeInvalid = {&codes::kLz4InvalidFrame,
                                                      "block size out of range"};
inline constexpr ErrorEntry kFrameHeaderChecksum = {&codes::kLz4InvalidFrame,
                                                    "header checksum mismatch"};
inline constexpr ErrorEntry kFrameBlockChecksum = {&codes::kLz4InvalidFrame,
                                                   "block checksum mismatch"};
inline constexpr ErrorEntry kFrameContentChecksum = {&codes::kLz4InvalidFrame,
                                                     "content checksum mismatch"};
inline constexpr ErrorEntry kFrameContentSize = {&codes::kLz4InvalidFrame, "content size mismatch"};
inline constexpr ErrorEntry kFrameCorruptBlock = {&codes::kLz4InvalidFrame, "corrupt block"};
inline constexpr ErrorEntry kFrameInvalid = {&codes::kLz4InvalidFrame, "invalid frame"};
inline constexpr ErrorEntry kCompressionFailed = {&codes::kLz4CompressionFailed,
                                                  "compression failed"};

// Memory that could not be had, and results that could not be made.
inline constexpr ErrorEntry kOutOfMemory = {&codes::kMemoryAllocationFailed,
                                            QUILLFEN_OUT_OF_MEMORY};
inline constexpr ErrorEntry kOutOfMemoryForFile = {&codes::kMemoryAllocationFailed,
                                                   QUILLFEN_OUT_OF_MEMORY " (file buffer)"};
inline constexpr ErrorEntry kOutOfMemoryForOutput = {&codes::kMemoryAllocationFailed,
                                                     QUILLFEN_OUT_OF_MEMORY " (output buffer)"};
inline constexpr ErrorEntry kOutOfMemoryForArguments = {
    &codes::kMemoryAllocationFailed, QUILLFEN_OUT_OF_MEMORY " copying arguments"};
inline constexpr ErrorEntry kOutOfMemoryForPayloads = {&codes::kMemoryAllocationFailed,
                                                       QUILLFEN_OUT_OF_MEMORY " reading payloads"};
inline constexpr ErrorEntry kOutOfMemoryForAddonData = {
    &codes::kMemoryAllocationFailed, QUILLFEN_OUT_OF_MEMORY " allocating AddonData"};
inline constexpr ErrorEntry kOutOfMemoryForAsyncHandle = {
    &codes::kMemoryAllocationFailed, QUILLFEN_OUT_OF_MEMORY " allocating async handle"};
inline constexpr ErrorEntry kResultStringFailed = {&codes::kResultNotCreated,
                                                   "cannot create the result string"};
inline constexpr ErrorEntry kResultObjectFailed = {&codes::kResultNotCreated,
                                                   "failed to build result object"};
inline constexpr ErrorEntry kCacheImageFailed = {&codes::kCacheBuildFailed,
                                                 "failed to build dataBuf"};

// Failures of a system call (see ErrorEntry).
inline constexpr ErrorEntry kCannotOpenFile = {nullptr, "cannot open file"};
inline constexpr ErrorEntry kCannotStatFile = {nullptr, "cannot stat file"};
inline constexpr ErrorEntry kReadError = {nullptr, "read error"};
inline constexpr ErrorEntry kNotRegularFile = {nullptr, "not a regular file"};
inline constexpr ErrorEntry kFilesUnreadable = {nullptr, "one or more files could not be read"};
inline constexpr ErrorEntry kCannotOpenRoot = {nullptr, "cannot open root"};
inline constexpr ErrorEntry kCannotReadFile = {nullptr, "cannot read file"};
inline constexpr ErrorEntry kCannotOpenForWriting = {nullptr, "failed to open file for writing"};
inline constexpr ErrorEntry kCannotTruncate = {nullptr, "failed to truncate file"};
inline constexpr ErrorEntry kWriteError = {nullptr, "write error"};
inline constexpr ErrorEntry kCannotStartWatcher = {nullptr, "cannot start the watcher's thread"};

}  // namespace errors

}  // namespace quillfen

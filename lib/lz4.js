'use strict';
// LZ4 for callers, in two formats, each compressed and decompressed as a Promise (on the module's
// worker threads) or a Sync call:
// - sized blocks: the content's length as 4 bytes, little-endian, then one LZ4 block; the
//   length travels with the data, so the caller need not keep it;
// - frames: the format of the `lz4` command (`lz4 -d` reads what lz4CompressFrame writes, and
//   lz4DecompressFrame reads what `lz4` writes), with optional checksums.
// The Promise forms work on a copy of the input taken at the call, so the caller may change or
// transfer it at once.

const { constants: { MAX_LENGTH } } = require('node:buffer');
const { isAnyArrayBuffer } = require('node:util').types;
const native = require('./native');
const args = require('./internal/args');

// The length field before a sized block.
const SIZE_FIELD = 4;
// Most content one sized block holds: the native block decompressors' limit.
const MAX_BLOCK_CONTENT = 256 * 1024 * 1024;

const FRAME_BLOCK_SIZE_IDS = new Map([[65536, 4], [262144, 5], [1048576, 6], [4194304, 7]]);
const FRAME_FLAGS = { contentChecksum: 1, blockChecksum: 2, linkedBlocks: 4, contentSize: 8 };
const FRAME_DEFAULTS = {
  level: 0,
  blockSize: 4194304,
  contentChecksum: true,
  blockChecksum: false,
  linkedBlocks: false,
  contentSize: true,
};
// liblz4's range: 3 to 12 select the high-compression coder, -n the fast one with acceleration n + 1.
const MIN_LEVEL = -65536;
const MAX_LEVEL = 12;

// The codes of the native decoders' faults of the data (src/binding/error_table.h): a block
// that does not decode to the length asked for, a frame that does not decode (its error names
// the fault as `reason`); and of a frame's content above the limit.
const NATIVE_INVALID_BLOCK = 'ERR_QUILLFEN_LZ4_INVALID_BLOCK';
const NATIVE_INVALID_FRAME = 'ERR_QUILLFEN_LZ4_INVALID_FRAME';
const NATIVE_TOO_LARGE = 'ERR_BUFFER_TOO_LARGE';

const INVALID_DATA = 'ERR_LZ4_INVALID_DATA';
const BLOCK_FAULT = 'the block does not decode to the length its size field states';

function invalidData(fault) {
  const error = new Error(`Invalid LZ4 data: ${fault}`);
  error.code = INVALID_DATA;
  return error;
}

// Node's own error for a result above a limit, as node:zlib raises it for maxOutputLength.
function tooLarge(limit) {
  const error = new RangeError(`Cannot create a Buffer larger than ${limit} bytes`);
  error.code = 'ERR_BUFFER_TOO_LARGE';
  return error;
}

// The bytes of an (Shared)ArrayBuffer or of any ArrayBufferView, as a Uint8Array over them.
function readBinary(data, expected) {
  if (isAnyArrayBuffer(data)) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return args.readBytes('data', data);
  throw args.invalidType('data', expected);
}

// The bytes to compress: those of a string (UTF-8) or of binary data.
function readContent(data) {
  if (typeof data === 'string') return Buffer.from(data, 'utf8');
  return readBinary(data, 'a string or an instance of Buffer, TypedArray, DataView or ArrayBuffer');
}

function readCompressed(data) {
  return readBinary(data, 'an instance of Buffer, TypedArray, DataView or ArrayBuffer');
}

function readInteger(name, value, fallback, min, max) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number') throw args.invalidType(name, 'of type number');
  if (!Number.isInteger(value) || value < min || value > max) {
    throw args.outOfRange(name, `an integer >= ${min} and <= ${max}`);
  }
  return value;
}

function readMaxOutputLength(options, fallback) {
  const { maxOutputLength } = args.readOptions(options);
  return readInteger('maxOutputLength', maxOutputLength, fallback, 1, MAX_LENGTH);
}

// The native arguments (level, flags, block size id) of the frame options.
function readFrameOptions(options) {
  const given = args.readOptions(options);
  const level = readInteger('level', given.level, FRAME_DEFAULTS.level, MIN_LEVEL, MAX_LEVEL);
  const blockSizeId = FRAME_BLOCK_SIZE_IDS.get(given.blockSize ?? FRAME_DEFAULTS.blockSize);
  if (blockSizeId === undefined) {
    throw args.outOfRange('blockSize', `one of ${[...FRAME_BLOCK_SIZE_IDS.keys()].join(', ')}`);
  }
  let flags = 0;
  for (const [name, bit] of Object.entries(FRAME_FLAGS)) {
    if (args.readBoolean(name, given[name], FRAME_DEFAULTS[name])) flags |= bit;
  }
  return [level, flags, blockSizeId];
}

function checkBlockContent(bytes) {
  if (bytes.length > MAX_BLOCK_CONTENT) {
    throw args.outOfRange('data.byteLength', `<= ${MAX_BLOCK_CONTENT}; use lz4CompressFrame for more`);
  }
}

function withSizeField(length, block) {
  const sized = Buffer.allocUnsafe(SIZE_FIELD + block.length);
  sized.writeUInt32LE(length, 0);
  sized.set(block, SIZE_FIELD);
  return sized;
}

// The content length a sized block states, checked against the limit.
function readSizeField(bytes, limit) {
  if (bytes.length < SIZE_FIELD) throw invalidData(`shorter than the ${SIZE_FIELD}-byte size field`);
  const length = (bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (bytes[3] << 24)) >>> 0;
  if (length > Math.min(limit, MAX_BLOCK_CONTENT)) throw tooLarge(Math.min(limit, MAX_BLOCK_CONTENT));
  return length;
}

// The public error for a failure of a native block decompressor: the block does not decode to
// the stated length; other errors pass as they are.
function blockError(error) {
  return error.code === NATIVE_INVALID_BLOCK ? invalidData(BLOCK_FAULT) : error;
}

// The public error for a failure of the native frame decoder: a fault of the data, or a result
// above the limit; other errors (out of memory) pass as they are.
function frameError(error, limit) {
  if (error.code === NATIVE_TOO_LARGE) return tooLarge(limit);
  if (error.code === NATIVE_INVALID_FRAME) return invalidData(error.reason);
  return error;
}

/** `data` as one sized block: its length (uint32, little-endian), then the LZ4 block. */
function lz4CompressSync(data) {
  const bytes = readContent(data);
  checkBlockContent(bytes);
  return withSizeField(bytes.length, native.lz4CompressBlock(bytes));
}

/** lz4CompressSync on a worker thread. */
async function lz4Compress(data) {
  const bytes = readContent(data);
  checkBlockContent(bytes);
  return withSizeField(bytes.length, await native.lz4CompressBlockAsync(bytes));
}

// The bytes of a sized block and the content length it states, within `maxOutputLength`.
function readSizedBlock(data, options) {
  const bytes = readCompressed(data);
  return { bytes, length: readSizeField(bytes, readMaxOutputLength(options, MAX_BLOCK_CONTENT)) };
}

// The bytes of frames and the limit of their content.
function readFrames(data, options) {
  return { bytes: readCompressed(data), limit: readMaxOutputLength(options, MAX_LENGTH) };
}

/** The content of one sized block; `maxOutputLength` bounds it (default and at most 256 MiB). */
function lz4DecompressSync(data, options) {
  const { bytes, length } = readSizedBlock(data, options);
  if (length === 0) return emptyBlockContent(bytes);
  try {
    return native.lz4DecompressBlock(bytes, length, SIZE_FIELD);
  } catch (error) {
    throw blockError(error);
  }
}

/** lz4DecompressSync on a worker thread. */
async function lz4Decompress(data, options) {
  const { bytes, length } = readSizedBlock(data, options);
  if (length === 0) return emptyBlockContent(bytes);
  try {
    // The native call copies the block at the call, so the caller may change its buffer at once.
    return await native.lz4DecompressBlockAsync(bytes, length, SIZE_FIELD);
  } catch (error) {
    throw blockError(error);
  }
}

// Empty content is an empty block, or the one-byte block liblz4 writes for it.
function emptyBlockContent(bytes) {
  const block = bytes.subarray(SIZE_FIELD);
  if (block.length > 1 || (block.length === 1 && block[0] !== 0)) {
    throw invalidData(BLOCK_FAULT);
  }
  return Buffer.alloc(0);
}

/**
 * `data` as one LZ4 frame. Options: `level` (0 default; 3 to 12 high compression; negative:
 * faster), `blockSize` (4 MiB default, or 64 KiB, 256 KiB, 1 MiB), `contentChecksum` (true),
 * `blockChecksum` (false), `linkedBlocks` (false), `contentSize` (true).
 */
function lz4CompressFrameSync(data, options) {
  return native.lz4FrameCompress(readContent(data), ...readFrameOptions(options));
}

/** lz4CompressFrameSync on a worker thread. */
async function lz4CompressFrame(data, options) {
  return native.lz4FrameCompressAsync(readContent(data), ...readFrameOptions(options));
}

/** The content of every frame in `data`, one after another; `maxOutputLength` bounds it. */
function lz4DecompressFrameSync(data, options) {
  const { bytes, limit } = readFrames(data, options);
  try {
    return native.lz4FrameDecompress(bytes, limit);
  } catch (error) {
    throw frameError(error, limit);
  }
}

/** lz4DecompressFrameSync on a worker thread. */
async function lz4DecompressFrame(data, options) {
  const { bytes, limit } = readFrames(data, options);
  try {
    return await native.lz4FrameDecompressAsync(bytes, limit);
  } catch (error) {
    throw frameError(error, limit);
  }
}

module.exports = {
  lz4Compress,
  lz4CompressSync,
  lz4Decompress,
  lz4DecompressSync,
  lz4CompressFrame,
  lz4CompressFrameSync,
  lz4DecompressFrame,
  lz4DecompressFrameSync,
};

'use strict';
// The raw LZ4 frame exports: their positional arguments as the frame header shows them, their
// refusals, and the output limit argument.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, seededBytes } = require('./helpers');

const content = Buffer.concat([seededBytes(100000, 3), Buffer.alloc(100000, 'x')]);

// FLG (byte 4) and BD (byte 5) of a frame descriptor.
const FLG_BLOCK_INDEPENDENCE = 0x20;
const FLG_BLOCK_CHECKSUM = 0x10;
const FLG_CONTENT_SIZE = 0x08;
const FLG_CONTENT_CHECKSUM = 0x04;
const VERSION_01 = 0x40;

test('flags and block size id as the frame header records them', async () => {
  const rows = [
    // flags, block size id, then the FLG and BD bytes expected
    [0, 0, VERSION_01 | FLG_BLOCK_INDEPENDENCE, 4 << 4],
    [1, 4, VERSION_01 | FLG_BLOCK_INDEPENDENCE | FLG_CONTENT_CHECKSUM, 4 << 4],
    [2, 5, VERSION_01 | FLG_BLOCK_INDEPENDENCE | FLG_BLOCK_CHECKSUM, 5 << 4],
    [4, 6, VERSION_01, 6 << 4],
    [8, 7, VERSION_01 | FLG_BLOCK_INDEPENDENCE | FLG_CONTENT_SIZE, 7 << 4],
    [15, 7, VERSION_01 | FLG_BLOCK_CHECKSUM | FLG_CONTENT_SIZE | FLG_CONTENT_CHECKSUM, 7 << 4],
  ];
  // liblz4 gives a frame smaller blocks when its content fits them, so the content is larger
  // than the largest block size here.
  const large = Buffer.concat(Array.from({ length: 24 }, () => content));
  for (const [flags, blockSizeId, flg, bd] of rows) {
    for (const compress of [native.lz4FrameCompress, native.lz4FrameCompressAsync]) {
      const frame = await compress(large, 0, flags, blockSizeId);
      assert.equal(frame.readUInt32LE(0), 0x184d2204, 'magic number');
      assert.deepEqual([frame[4], frame[5]], [flg, bd], `flags ${flags}, block size id ${blockSizeId}`);
      if (flags & 8) assert.equal(Number(frame.readBigUInt64LE(6)), large.length, 'content size');
      assert.ok(native.lz4FrameDecompress(frame).equals(large));
    }
  }
});

test('refusals: input that is not a typed array, unknown block size ids', () => {
  const cases = [
    ['lz4FrameCompress', ['text'], TypeError, 'lz4FrameCompress: input must be a typed array'],
    ['lz4FrameCompress', [new ArrayBuffer(4)], TypeError, 'lz4FrameCompress: input must be a typed array'],
    ['lz4FrameCompress', [content, 0, 0, 3], RangeError, 'lz4FrameCompress: blockSizeId must be 0 or 4 to 7'],
    ['lz4FrameCompress', [content, 0, 0, 8], RangeError, 'lz4FrameCompress: blockSizeId must be 0 or 4 to 7'],
    ['lz4FrameCompressAsync', [null], TypeError, 'lz4FrameCompressAsync: input must be a typed array'],
    ['lz4FrameCompressAsync', [content, 0, 0, 1], RangeError, 'lz4FrameCompressAsync: blockSizeId must be 0 or 4 to 7'],
    ['lz4FrameDecompress', [42], TypeError, 'lz4FrameDecompress: input must be a typed array'],
    ['lz4FrameDecompressAsync', [], TypeError, 'lz4FrameDecompressAsync: input must be a typed array'],
  ];
  for (const [name, args, type, message] of cases) {
    // The Async forms refuse before a Promise exists.
    assert.throws(() => native[name](...args), (error) => error instanceof type && error.message === message, name);
  }
});

test('the output limit: missing, 0 or not a number is none; else exact', async () => {
  const frame = native.lz4FrameCompress(content, 0, 0, 4);
  for (const limit of [undefined, 0, NaN, 'many', content.length, content.length + 0.5, 2 ** 60]) {
    assert.ok(native.lz4FrameDecompress(frame, limit).equals(content), String(limit));
    assert.ok((await native.lz4FrameDecompressAsync(frame, limit)).equals(content), String(limit));
  }
  const tooLarge = (name) => ({ message: `${name}: output exceeds maxOutputLength`, code: 'ERR_BUFFER_TOO_LARGE' });
  assert.throws(() => native.lz4FrameDecompress(frame, content.length - 1), tooLarge('lz4FrameDecompress'));
  await assert.rejects(native.lz4FrameDecompressAsync(frame, 1), tooLarge('lz4FrameDecompressAsync'));
});

test('levels: the high-compression range is smaller, large negative accelerations larger', () => {
  const size = (level) => native.lz4FrameCompress(content, level, 0, 4).length;
  assert.ok(size(12) < size(1));
  assert.ok(size(-1000) > size(1));
  assert.equal(size(20), size(12), 'levels above 12 are 12');
});

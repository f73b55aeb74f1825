'use strict';
// The public LZ4 API: frames against the lz4 command-line tool in both directions (every header
// variant the tool writes, and the header fields our options set as `lz4 --list` reads them),
// sized blocks against lz4js, malformed data, argument errors, limits, and the Promise forms'
// own copy of their input.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { constants: { MAX_LENGTH } } = require('node:buffer');
const lz4js = require('lz4js');
const quillfen = require('..');
const { makeTempDir, seededBytes, npmJavaScript, lz4jsDecompress, RESIZABLE_BUFFERS } = require('./helpers');

const {
  lz4Compress, lz4CompressSync, lz4Decompress, lz4DecompressSync,
  lz4CompressFrame, lz4CompressFrameSync, lz4DecompressFrame, lz4DecompressFrameSync,
} = quillfen;

const MiB = 1 << 20;
const MAX_BLOCK_CONTENT = 256 * MiB;
const dir = makeTempDir('quillfen-lz4-api-');

// Text with repeats at every distance and a stretch without any, across several 64 KiB and
// 256 KiB blocks.
const MIXED = Buffer.concat([npmJavaScript(700000), seededBytes(300000, 5), Buffer.alloc(200000, 'a')]);

// Each form of a call, so that every case runs through the blocking and the Promise form.
const FRAME_FORMS = [
  ['Sync', lz4CompressFrameSync, lz4DecompressFrameSync],
  ['Promise', lz4CompressFrame, lz4DecompressFrame],
];
const BLOCK_FORMS = [
  ['Sync', lz4CompressSync, lz4DecompressSync],
  ['Promise', lz4Compress, lz4Decompress],
];

let fileCount = 0;
function tempFile(bytes) {
  const file = path.join(dir, `f${fileCount++}`);
  fs.writeFileSync(file, bytes);
  return file;
}

function lz4Tool(args, input) {
  return execFileSync('lz4', ['-q', ...args], { input, maxBuffer: 512 * MiB });
}

// The tool's frame of `bytes`, written from a file so that it knows the size.
const toolCompress = (bytes, flags) => lz4Tool([...flags, '-c', tempFile(bytes)]);
const toolDecompress = (frame) => lz4Tool(['-d', '-c', tempFile(frame)]);

// `lz4 -v --list` of one frame: its block column (size id, D linked or I independent), its
// checksum column (XXH32 when the content checksum is present) and its uncompressed size ('-'
// without a content size).
function toolList(frame) {
  const listing = spawnSync('lz4', ['-v', '--list', tempFile(frame)], { encoding: 'utf8' });
  const out = `${listing.stdout}${listing.stderr}`;
  const row = out.split('\n').find((line) => /^\s*1\s+LZ4Frame/.test(line));
  assert.ok(row, `a frame row in: ${out}`);
  const [, , block, checksum, , uncompressed] = row.trim().split(/\s+/);
  return { block, checksum, uncompressed };
}

// The frame descriptor's FLG byte: bit 4 says there is a checksum after each block.
const hasBlockChecksums = (frame) => (frame[4] & 0x10) !== 0;

test('frames we write decode with lz4 -d, with the header fields the options ask for', async () => {
  const rows = [
    // options, then the header as lz4 --list shows it: block column, checksum, content size
    [{}, 'B7I', 'XXH32', true, false],
    [{ contentChecksum: false }, 'B7I', '-', true, false],
    [{ blockChecksum: true, blockSize: 65536 }, 'B4I', 'XXH32', true, true],
    [{ linkedBlocks: true, blockSize: 65536 }, 'B4D', 'XXH32', true, false],
    [{ contentSize: false, blockSize: 262144 }, 'B5I', 'XXH32', false, false],
    [{ blockSize: 1048576, blockChecksum: true, contentChecksum: false, linkedBlocks: true }, 'B6D', '-', true, true],
    [{ level: 9 }, 'B7I', 'XXH32', true, false],
    [{ level: 12, linkedBlocks: true, blockSize: 65536 }, 'B4D', 'XXH32', true, false],
    [{ level: -20 }, 'B7I', 'XXH32', true, false],
  ];
  for (const [options, block, checksum, contentSize, blockChecksums] of rows) {
    for (const [form, compress] of FRAME_FORMS) {
      const label = `${form} ${JSON.stringify(options)}`;
      const frame = await compress(MIXED, options);
      assert.ok(toolDecompress(frame).equals(MIXED), `${label}: lz4 -d gives the content back`);
      // Small inputs get smaller blocks: liblz4 picks the smallest size id that holds them.
      assert.deepEqual(toolList(frame), { block, checksum, uncompressed: contentSize ? String(MIXED.length) : '-' }, label);
      assert.equal(hasBlockChecksums(frame), blockChecksums, `${label}: block checksums`);
    }
  }
});

test('higher levels compress the same content smaller, and negative ones larger', () => {
  const size = (level) => lz4CompressFrameSync(MIXED, { level }).length;
  assert.ok(size(9) < size(0), 'level 9 is smaller than the fast coder');
  assert.ok(size(0) < size(-50), 'acceleration 51 is larger than the fast coder');
});

test('frames the lz4 tool writes decode here, in every header variant it has', async () => {
  const variants = [
    [], ['-BD'], ['-BX'], ['--no-frame-crc'], ['--content-size'], ['-B4', '-BD', '-BX', '--content-size'],
    ['-B5', '--no-frame-crc', '-BX'], ['-B6', '-BD'], ['-9'], ['-12', '-BD'], ['--fast=5'], ['--favor-decSpeed', '-9'],
  ];
  for (const flags of variants) {
    const frame = toolCompress(MIXED, flags);
    for (const [form, , decompress] of FRAME_FORMS) {
      assert.ok((await decompress(frame)).equals(MIXED), `${form} lz4 ${flags.join(' ')}`);
    }
  }
});

// A skippable frame: one of the 16 magic numbers 0x184D2A50..5F, a 4-byte length, that many bytes.
function skippableFrame(magicLowNibble, bytes) {
  const head = Buffer.alloc(8);
  head.writeUInt32LE(0x184d2a50 + magicLowNibble, 0);
  head.writeUInt32LE(bytes.length, 4);
  return Buffer.concat([head, bytes]);
}

test('several frames, skippable ones and empty data decode as lz4 -d decodes them', async () => {
  const first = toolCompress(Buffer.from('first frame\n'), []);
  const second = lz4CompressFrameSync('second frame\n', { contentSize: false });
  const cases = [
    ['empty data: no frames', Buffer.alloc(0)],
    ["the tool's frame of empty content", toolCompress(Buffer.alloc(0), [])],
    ['our frame of empty content', lz4CompressFrameSync('')],
    ['two frames', Buffer.concat([first, second])],
    ['a skippable frame between two frames', Buffer.concat([first, skippableFrame(0, Buffer.from('skip me')), second])],
    ['only a skippable frame (the last magic number)', skippableFrame(15, Buffer.alloc(100, 1))],
    ['an empty skippable frame last', Buffer.concat([second, skippableFrame(3, Buffer.alloc(0))])],
  ];
  for (const [name, data] of cases) {
    const expected = toolDecompress(data);
    for (const [form, , decompress] of FRAME_FORMS) {
      assert.ok((await decompress(data)).equals(expected), `${form}: ${name}`);
    }
  }
  assert.equal(toolDecompress(lz4CompressFrameSync('')).length, 0, 'lz4 -d reads our empty frame');
});

// `frame` with the byte at `index` (negative: from the end) changed.
function flipped(frame, index) {
  const copy = Buffer.from(frame);
  copy[index < 0 ? copy.length + index : index] ^= 0x01;
  return copy;
}

// `frame` (without a content size) with the size word of its first block replaced.
function withFirstBlockSize(frame, size) {
  const copy = Buffer.from(frame);
  copy.writeUInt32LE(size, 7);
  return copy;
}

// One frame without checksums or content size around `block`, a compressed block spelled out.
function handMadeFrame(block) {
  const empty = lz4CompressFrameSync('', { contentChecksum: false, contentSize: false });
  const size = Buffer.alloc(4);
  size.writeUInt32LE(block.length);
  return Buffer.concat([empty.subarray(0, 7), size, Buffer.from(block), empty.subarray(7)]);
}

test('malformed frames fail with the fault named, as the lz4 tool also refuses them', async () => {
  const checked = lz4CompressFrameSync(MIXED.subarray(0, 200000), { blockChecksum: true, blockSize: 65536 });
  const plain = lz4CompressFrameSync(MIXED.subarray(0, 200000), { contentChecksum: false, contentSize: false, blockSize: 65536 });
  // The content checksum alone, as the tool writes frames by default.
  const summed = lz4CompressFrameSync(MIXED.subarray(0, 200000), { blockSize: 65536 });
  // Header: magic (4), FLG, BD, content size (8), header checksum; then the first block's size.
  const firstBlockData = 4 + 3 + 8 + 4 + 100;
  const cases = [
    ['cut short in a block', checked.subarray(0, checked.length - 1000), 'truncated frame'],
    ['cut short in the content checksum', checked.subarray(0, checked.length - 2), 'truncated frame'],
    ['cut short in the header', checked.subarray(0, 6), 'truncated frame'],
    ['three bytes', Buffer.from([4, 0x22, 0x4d]), 'truncated frame'],
    ['another magic number', flipped(checked, 0), 'not an LZ4 frame'],
    ['text', Buffer.from('just some text'), 'not an LZ4 frame'],
    // The tool still reads the format of its first versions; we read frames only.
    ['the legacy format', lz4Tool(['-l', '-c', tempFile(MIXED.subarray(0, 1000))]), 'not an LZ4 frame', false],
    ['a frame followed by other bytes', Buffer.concat([plain, Buffer.from('trailing')]), 'not an LZ4 frame'],
    ['a changed content size byte', flipped(checked, 6), 'header checksum mismatch'],
    ['a reserved FLG bit set', Buffer.from(checked).fill(checked[4] | 0x02, 4, 5), 'invalid frame header'],
    ['a changed byte in a checked block', flipped(checked, firstBlockData), 'block checksum mismatch'],
    ['a changed content checksum', flipped(checked, -1), 'content checksum mismatch'],
    ['a changed content checksum, no block checksums', flipped(summed, -1), 'content checksum mismatch'],
    ['a changed byte in the last literals', flipped(summed, -10), 'content checksum mismatch'],
    ['a frame whose checksum is wrong after a right one', Buffer.concat([summed, flipped(summed, -1)]), 'content checksum mismatch'],
    ['a broken block checksum after a frame without them', Buffer.concat([summed, flipped(checked, firstBlockData)]), 'block checksum mismatch'],
    ['a block longer than the block size', withFirstBlockSize(plain, 65537), 'block size out of range'],
    ['a match before the start of the content', handMadeFrame([0x10, 0x61, 0x05, 0x00]), 'corrupt block'],
  ];
  for (const [name, data, fault, toolRefuses = true] of cases) {
    const tool = spawnSync('lz4', ['-d', '-c', '-q', tempFile(data)], { maxBuffer: 64 * MiB });
    assert.equal(tool.status !== 0, toolRefuses, `${name}: what lz4 -d makes of it`);
    for (const [form, , decompress] of FRAME_FORMS) {
      await assert.rejects(async () => decompress(data), (error) => {
        assert.equal(error.constructor, Error, `${form} ${name}`);
        assert.equal(error.code, 'ERR_LZ4_INVALID_DATA', `${form} ${name}`);
        assert.equal(error.message, `Invalid LZ4 data: ${fault}`, `${form} ${name}`);
        return true;
      });
    }
  }
});

test('maxOutputLength bounds the content, with and without its size in the header', async () => {
  const content = MIXED.subarray(0, 300000);
  for (const contentSize of [true, false]) {
    const frame = lz4CompressFrameSync(content, { contentSize, blockSize: 65536 });
    for (const [form, , decompress] of FRAME_FORMS) {
      const label = `${form} contentSize ${contentSize}`;
      assert.ok((await decompress(frame, { maxOutputLength: content.length })).equals(content), `${label}: exactly fits`);
      await assert.rejects(async () => decompress(frame, { maxOutputLength: content.length - 1 }), {
        name: 'RangeError',
        code: 'ERR_BUFFER_TOO_LARGE',
        message: `Cannot create a Buffer larger than ${content.length - 1} bytes`,
      }, label);
    }
  }
  // At the limit exactly, a skippable frame may still follow, but no more content.
  const frame = lz4CompressFrameSync(content, { contentSize: false });
  for (const [form, , decompress] of FRAME_FORMS) {
    const limit = { maxOutputLength: content.length };
    const skippable = Buffer.concat([frame, skippableFrame(1, Buffer.from('note')), lz4CompressFrameSync('')]);
    assert.ok((await decompress(skippable, limit)).equals(content), `${form}: then a skippable and an empty frame`);
    await assert.rejects(async () => decompress(Buffer.concat([frame, lz4CompressFrameSync('x')]), limit), { code: 'ERR_BUFFER_TOO_LARGE' }, form);
  }
  // A header that claims far more content than its data holds takes no memory for it.
  const claim = lz4CompressFrameSync('tiny', { contentChecksum: false });
  for (const [form, , decompress] of FRAME_FORMS) {
    await assert.rejects(async () => decompress(claim, { maxOutputLength: 3 }), { code: 'ERR_BUFFER_TOO_LARGE' }, form);
  }
});

test('large content: 80 MiB through frames both ways, and a high ratio without a content size', async () => {
  const large = Buffer.concat([npmJavaScript(40 * MiB), seededBytes(8 * MiB, 11), npmJavaScript(32 * MiB)]);
  for (const [form, compress, decompress] of FRAME_FORMS) {
    const ours = await compress(large, { contentSize: false });
    assert.ok(toolDecompress(ours).equals(large), `${form}: lz4 -d reads our frame`);
    assert.ok((await decompress(toolCompress(large, ['-BD']))).equals(large), `${form}: we read the tool's frame`);
  }
  // 200 MiB of zeros is about 800 KiB of frame: the output grows from a first guess many times.
  const zeros = toolCompress(Buffer.alloc(200 * MiB), ['-B4']);
  for (const [form, , decompress] of FRAME_FORMS) {
    const content = await decompress(zeros);
    assert.equal(content.length, 200 * MiB, form);
    assert.ok(content.every((byte) => byte === 0), form);
  }
});

// lz4js's block of `bytes` after a length field; null where it declines to make a block (input
// without any match).
function lz4jsSizedBlock(bytes) {
  const block = Buffer.alloc(lz4js.compressBound(bytes.length));
  const length = lz4js.compressBlock(bytes, block, 0, bytes.length, new Uint32Array(1 << 16));
  if (length === 0) return null;
  const field = Buffer.alloc(4);
  field.writeUInt32LE(bytes.length);
  return Buffer.concat([field, block.subarray(0, length)]);
}

test('sized blocks: the length field, then a block lz4js decodes; lz4js blocks decode here', async () => {
  const samples = [
    ['one byte', Buffer.from('x')],
    ['text', Buffer.from('abcabcabcabcabcabcabcabcabcabc')],
    ['random 70000 bytes', seededBytes(70000, 2)],
    ['mixed 1.2 MB', MIXED],
  ];
  for (const [name, bytes] of samples) {
    for (const [form, compress, decompress] of BLOCK_FORMS) {
      const sized = await compress(bytes);
      assert.equal(sized.readUInt32LE(0), bytes.length, `${form} ${name}: length field`);
      assert.ok(lz4jsDecompress(sized.subarray(4), bytes.length).equals(bytes), `${form} ${name}: lz4js decodes it`);
      assert.ok((await decompress(sized)).equals(bytes), `${form} ${name}: round trip`);
      const theirs = lz4jsSizedBlock(bytes);
      if (theirs !== null) assert.ok((await decompress(theirs)).equals(bytes), `${form} ${name}: lz4js's block`);
    }
  }
});

test('every kind of input is read by its bytes', async () => {
  const bytes = Buffer.from(MIXED.subarray(0, 40000));
  const shared = new SharedArrayBuffer(bytes.length);
  new Uint8Array(shared).set(bytes);
  const inputs = [
    ['Buffer', bytes],
    ['Uint8Array at an offset', new Uint8Array(Buffer.concat([Buffer.alloc(3), bytes]).buffer, 3, bytes.length)],
    ['Uint16Array', new Uint16Array(Uint8Array.from(bytes).buffer)],
    ['Float64Array', new Float64Array(Uint8Array.from(bytes).buffer)],
    ['DataView', new DataView(Uint8Array.from(bytes).buffer)],
    ['ArrayBuffer', Uint8Array.from(bytes).buffer],
    ['SharedArrayBuffer', shared],
  ];
  const asBytes = (data) => Buffer.from(ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : data);
  for (const [kind, data] of inputs) {
    for (const [form, compress, decompress] of [...FRAME_FORMS, ...BLOCK_FORMS]) {
      const compressed = await compress(data);
      assert.ok((await decompress(compressed)).equals(bytes), `${form} ${kind}: compressed by its bytes`);
      assert.ok((await decompress(asBytes(compressed))).equals(bytes), `${form} ${kind}: read by its bytes`);
    }
  }
  const text = 'grüße, 🌍 '.repeat(1000);
  for (const [form, compress, decompress] of [...FRAME_FORMS, ...BLOCK_FORMS]) {
    assert.equal((await decompress(await compress(text))).toString('utf8'), text, `${form}: a string is its UTF-8 bytes`);
  }
});

test('empty content in sized blocks', async () => {
  for (const [form, compress, decompress] of BLOCK_FORMS) {
    assert.deepEqual(await compress(''), Buffer.alloc(4), `${form}: the length field alone`);
    assert.equal((await decompress(Buffer.alloc(4))).length, 0, form);
    // The one-byte block liblz4 and lz4js write for no content.
    assert.equal((await decompress(Buffer.from([0, 0, 0, 0, 0]))).length, 0, form);
  }
});

test('malformed sized blocks and their limits', async () => {
  const sized = lz4CompressSync(MIXED.subarray(0, 5000));
  const withLength = (length, block = sized.subarray(4)) => {
    const copy = Buffer.concat([Buffer.alloc(4), block]);
    copy.writeUInt32LE(length >>> 0);
    return copy;
  };
  const invalid = (fault) => ({ name: 'Error', code: 'ERR_LZ4_INVALID_DATA', message: `Invalid LZ4 data: ${fault}` });
  const wrongLength = invalid('the block does not decode to the length its size field states');
  const tooLarge = (limit) => ({ name: 'RangeError', code: 'ERR_BUFFER_TOO_LARGE', message: `Cannot create a Buffer larger than ${limit} bytes` });
  const cases = [
    ['empty', Buffer.alloc(0), {}, invalid('shorter than the 4-byte size field')],
    ['three bytes', Buffer.from([1, 0, 0]), {}, invalid('shorter than the 4-byte size field')],
    ['a length one too large', withLength(5001), {}, wrongLength],
    ['a length one too small', withLength(4999), {}, wrongLength],
    ['a cut block', sized.subarray(0, sized.length - 1), {}, wrongLength],
    ['no content stated, a block given', withLength(0), {}, wrongLength],
    ['a length field alone', withLength(5000, Buffer.alloc(0)), {}, wrongLength],
    ['a length above 256 MiB', withLength(MAX_BLOCK_CONTENT + 1), {}, tooLarge(MAX_BLOCK_CONTENT)],
    ['the largest length', withLength(0xffffffff), { maxOutputLength: MAX_LENGTH }, tooLarge(MAX_BLOCK_CONTENT)],
    ['a length above maxOutputLength', sized, { maxOutputLength: 4999 }, tooLarge(4999)],
  ];
  for (const [name, data, options, expected] of cases) {
    for (const [form, , decompress] of BLOCK_FORMS) {
      await assert.rejects(async () => decompress(data, options), expected, `${form}: ${name}`);
    }
  }
  for (const [form, , decompress] of BLOCK_FORMS) {
    assert.equal((await decompress(sized, { maxOutputLength: 5000 })).length, 5000, `${form}: exactly the limit`);
  }
  // The most one block holds is 256 MiB; more is for frames.
  const tooMuch = Buffer.allocUnsafe(MAX_BLOCK_CONTENT + 1);
  for (const [form, compress] of BLOCK_FORMS) {
    await assert.rejects(async () => compress(tooMuch), { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' }, form);
  }
});

test('arguments of the wrong type or out of range', async () => {
  const compressors = [lz4Compress, lz4CompressSync, lz4CompressFrame, lz4CompressFrameSync];
  const decompressors = [lz4Decompress, lz4DecompressSync, lz4DecompressFrame, lz4DecompressFrameSync];
  const typeError = { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' };
  const rangeError = { name: 'RangeError', code: 'ERR_OUT_OF_RANGE' };
  const frame = lz4CompressFrameSync('x');
  const block = lz4CompressSync('x');
  const cases = [
    // functions, arguments, expected error
    [compressors, [42], typeError],
    [compressors, [null], typeError],
    [compressors, [undefined], typeError],
    [compressors, [[1, 2, 3]], typeError],
    [compressors, [{ length: 3 }], typeError],
    [decompressors, ['text'], typeError],
    [decompressors, [42], typeError],
    [decompressors, [null], typeError],
    [[lz4Compress, lz4CompressSync], ['x', 42], null],
    [[lz4CompressFrame, lz4CompressFrameSync], ['x', 42], typeError],
    [[lz4CompressFrame, lz4CompressFrameSync], ['x', { level: 13 }], rangeError],
    [[lz4CompressFrame, lz4CompressFrameSync], ['x', { level: -65537 }], rangeError],
    [[lz4CompressFrame, lz4CompressFrameSync], ['x', { level: 1.5 }], rangeError],
    [[lz4CompressFrame, lz4CompressFrameSync], ['x', { level: '9' }], typeError],
    [[lz4CompressFrame, lz4CompressFrameSync], ['x', { blockSize: 1000 }], rangeError],
    [[lz4CompressFrame, lz4CompressFrameSync], ['x', { blockSize: '65536' }], rangeError],
    [[lz4CompressFrame, lz4CompressFrameSync], ['x', { blockChecksum: 1 }], typeError],
    [[lz4CompressFrame, lz4CompressFrameSync], ['x', { linkedBlocks: 'yes' }], typeError],
    [[lz4DecompressFrame, lz4DecompressFrameSync], [frame, { maxOutputLength: 0 }], rangeError],
    [[lz4DecompressFrame, lz4DecompressFrameSync], [frame, { maxOutputLength: -1 }], rangeError],
    [[lz4DecompressFrame, lz4DecompressFrameSync], [frame, { maxOutputLength: 2.5 }], rangeError],
    [[lz4DecompressFrame, lz4DecompressFrameSync], [frame, { maxOutputLength: MAX_LENGTH + 1 }], rangeError],
    [[lz4DecompressFrame, lz4DecompressFrameSync], [frame, { maxOutputLength: '10' }], typeError],
    [[lz4Decompress, lz4DecompressSync], [block, { maxOutputLength: 0 }], rangeError],
    [[lz4Decompress, lz4DecompressSync], [block, 7], typeError],
  ];
  for (const [functions, args, expected] of cases) {
    for (const fn of functions) {
      const label = `${fn.name}(${args.map((arg) => JSON.stringify(arg) ?? String(arg)).join(', ')})`;
      if (expected === null) {
        // The block compressors take no options: a second argument is ignored.
        assert.ok(Buffer.isBuffer(await fn(...args)), label);
        continue;
      }
      // The blocking forms throw; the Promise forms reject rather than throw.
      if (fn.name.endsWith('Sync')) assert.throws(() => fn(...args), expected, label);
      else await assert.rejects(fn(...args), expected, label);
    }
  }
});

// Runs `source` in a child Node process that has the package as `quillfen`; resolves to its
// result. A crash or a hang fails the test instead of the runner.
function runChild(source) {
  const result = spawnSync(process.execPath, ['-e', `const quillfen = require(${JSON.stringify(path.join(__dirname, '..'))});\n${source}`], {
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(result.error, undefined, 'the child ends before its 60 s guard');
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}

test('the Promise forms read a copy: the caller may transfer, shrink or overwrite the input at once', () => {
  const out = runChild(`
    const content = Buffer.from('the quick brown fox jumps over the lazy dog. '.repeat(50000));
    const forms = [
      ['lz4CompressFrame', 'lz4DecompressFrameSync', content],
      ['lz4DecompressFrame', null, quillfen.lz4CompressFrameSync(content)],
      ['lz4Compress', 'lz4DecompressSync', content],
      ['lz4Decompress', null, quillfen.lz4CompressSync(content)],
    ];
    // Each way a caller's memory can change under a pending call.
    const spoilers = [
      ['transferred', (view) => structuredClone(view.buffer, { transfer: [view.buffer] })],
      ...(${RESIZABLE_BUFFERS} ? [['shrunk to nothing', (view) => view.buffer.resize(0)]] : []),
      ['overwritten', (view) => view.fill(0x5a)],
    ];
    function ownView(bytes) {
      const buffer = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length });
      const view = new Uint8Array(buffer);
      view.set(bytes);
      return view;
    }
    (async () => {
      const lines = [];
      for (const [call, check, input] of forms) {
        for (const [how, spoil] of spoilers) {
          const view = ownView(input);
          const pending = quillfen[call](view);
          spoil(view);
          const result = await pending;
          const content2 = check ? quillfen[check](result) : result;
          lines.push(call + ' ' + how + ': ' + content2.equals(content));
        }
      }
      process.stdout.write(lines.join('\\n'));
    })();
  `);
  const lines = out.split('\n');
  assert.equal(lines.length, RESIZABLE_BUFFERS ? 12 : 8);
  for (const line of lines) assert.match(line, /: true$/);
});

// A worker that round-trips content through both formats, reports, then leaves calls pending.
const WORKER_SOURCE = `
  const { parentPort } = require('node:worker_threads');
  const quillfen = require(${JSON.stringify(path.join(__dirname, '..'))});
  const content = Buffer.from('worker '.repeat(200000));
  (async () => {
    const frame = await quillfen.lz4CompressFrame(content);
    const block = await quillfen.lz4Compress(content);
    const same = (await quillfen.lz4DecompressFrame(frame)).equals(content) &&
      (await quillfen.lz4Decompress(block)).equals(content);
    for (let i = 0; i < 64; i++) quillfen.lz4CompressFrame(content, { level: 9 });
    parentPort.postMessage(same);
  })();
`;

test('a worker thread uses the API and ends, also while its calls are pending', () => {
  const out = runChild(`
    const { Worker } = require('node:worker_threads');
    const done = Array.from({ length: 3 }, () => new Promise((resolve, reject) => {
      const worker = new Worker(${JSON.stringify(WORKER_SOURCE)}, { eval: true });
      worker.on('error', reject);
      worker.on('message', async (same) => { await worker.terminate(); resolve(same); });
    }));
    Promise.all(done).then((results) => process.stdout.write(results.join(' ')));
  `);
  assert.equal(out, 'true true true');
});

// Frames with random damage (flipped bits, a cut, an inserted byte, flips in the header), from
// a fixed seed.
function damagedFrames(count) {
  let x = 12345;
  const random = (n) => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x % n;
  };
  const content = Buffer.concat([npmJavaScript(150000), seededBytes(20000, 2)]);
  const bases = [
    {},
    { blockChecksum: true, blockSize: 65536 },
    { linkedBlocks: true, blockSize: 65536, contentSize: false },
    { contentChecksum: false, contentSize: false, blockSize: 65536 },
    { contentChecksum: false },
  ].map((options) => lz4CompressFrameSync(content, options));
  const damages = [
    (frame) => {
      for (let flips = 1 + random(3); flips > 0; flips--) frame[random(frame.length)] ^= 1 << random(8);
      return frame;
    },
    (frame) => frame.subarray(0, random(frame.length)),
    (frame) => {
      frame[random(40)] ^= 1 << random(8);
      return frame;
    },
    (frame) => {
      const at = random(frame.length);
      return Buffer.concat([frame.subarray(0, at), Buffer.from([random(256)]), frame.subarray(at)]);
    },
  ];
  return Array.from({ length: count }, (_, i) => damages[random(damages.length)](Buffer.from(bases[i % bases.length])));
}

test('damaged frames decode, or fail, exactly as lz4 -d has them', () => {
  const frames = damagedFrames(300);
  const files = frames.map((frame) => tempFile(frame));
  // Both forms in a child, so that a crash or a hang fails this test: per frame, the digest of
  // the content or the error's code, and whether the Promise form agreed.
  const out = runChild(`
    const crypto = require('node:crypto');
    const fs = require('node:fs');
    const files = ${JSON.stringify(files)};
    const sha1 = (bytes) => crypto.createHash('sha1').update(bytes).digest('hex');
    const outcome = (run) => { try { return 'ok ' + sha1(run()); } catch (error) { return 'error ' + error.code; } };
    (async () => {
      const lines = [];
      for (const file of files) {
        const frame = fs.readFileSync(file);
        const blocking = outcome(() => quillfen.lz4DecompressFrameSync(frame));
        let promise;
        try { promise = 'ok ' + sha1(await quillfen.lz4DecompressFrame(frame)); } catch (error) { promise = 'error ' + error.code; }
        lines.push(blocking === promise ? blocking : 'forms differ: ' + blocking + ' / ' + promise);
      }
      process.stdout.write(lines.join('\\n'));
    })();
  `);
  const ours = out.split('\n');
  assert.equal(ours.length, frames.length);
  let decoded = 0;
  for (const [i, file] of files.entries()) {
    const tool = spawnSync('lz4', ['-d', '-c', '-q', file], { maxBuffer: 64 * MiB });
    const expected = tool.status === 0 ? `ok ${crypto.createHash('sha1').update(tool.stdout).digest('hex')}` : 'error ERR_LZ4_INVALID_DATA';
    assert.equal(ours[i], expected, `damaged frame ${i}`);
    if (tool.status === 0) decoded++;
  }
  // Damage that misses every check still decodes (to other content): both kinds are exercised.
  assert.ok(decoded > 0 && decoded < frames.length, `${decoded} of ${frames.length} decode`);
});

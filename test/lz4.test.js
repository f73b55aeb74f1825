'use strict';
// LZ4 block bindings: interoperability with independent encoders and decoders (lz4js, written in
// JavaScript, and the lz4 command-line tool through its frames), malformed blocks, and every range
// check, limit and message.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const lz4js = require('lz4js');
const { native, seededBytes, npmJavaScript, lz4jsDecompress } = require('./helpers');

const MiB = 1 << 20;
const MAX_INPUT = 2113929216; // LZ4_MAX_INPUT_SIZE
const MAX_DECLARED = 256 * MiB;
const INT_MAX = 2147483647;

// An input whose matches lie exactly at the largest offset the format allows (65535).
function farMatches() {
  const half = seededBytes(65535, 7);
  return Buffer.concat([half, half, half.subarray(0, 1000)]);
}

const SAMPLES = [
  ['empty', Buffer.alloc(0)],
  ['one byte', Buffer.from('x')],
  ['12 bytes, below the shortest block with a match', Buffer.from('abcdefabcdef')],
  ['tiny repetitive text', Buffer.from('abcabcabcabcabcabcabcabcabcabc')],
  ['random 1000 bytes', seededBytes(1000, 3)],
  ['random 3 MiB', seededBytes(3 * MiB, 4)],
  ['zeros 4 MiB', Buffer.alloc(4 * MiB)],
  [
    'repeated sentence 6 MiB',
    Buffer.from('the quick brown fox jumps over the lazy dog. '.repeat((6 * MiB) / 45)),
  ],
  ['matches at offset 65535', farMatches()],
  ['JavaScript source 3 MiB', npmJavaScript(3 * MiB)],
];

// lz4js's raw block encoder; null where it declines to make a block (input without any match).
function lz4jsCompress(bytes) {
  const out = Buffer.alloc(lz4js.compressBound(bytes.length));
  const length = lz4js.compressBlock(bytes, out, 0, bytes.length, new Uint32Array(1 << 16));
  return length === 0 ? null : out.subarray(0, length);
}

// A block of literals only, spelled out from the block format: one token whose high nibble is the
// literal count (15 and extension bytes for longer runs), then the bytes themselves.
function literalBlock(bytes) {
  const head = [Math.min(bytes.length, 15) << 4];
  if (bytes.length >= 15) {
    let rest = bytes.length - 15;
    for (; rest >= 255; rest -= 255) head.push(255);
    head.push(rest);
  }
  return Buffer.concat([Buffer.from(head), bytes]);
}

// The lz4 tool's frame for `bytes` (4 MiB blocks, no checksums), split into its 7-byte header and
// its one data block. Null when the frame does not hold exactly one compressed block.
function cliFrame(bytes) {
  const frame = execFileSync('lz4', ['-c', '-q', '-B7', '--no-frame-crc'], {
    input: bytes,
    maxBuffer: 64 * MiB,
  });
  assert.equal(frame.readUInt32LE(0), 0x184d2204, 'frame magic');
  assert.equal(frame[4], 0x60, 'version 1, independent blocks, no sizes or checksums');
  const header = frame.subarray(0, 7);
  const word = frame.readUInt32LE(7);
  const stored = (word & 0x80000000) !== 0;
  const size = word & 0x7fffffff;
  const end = 11 + size;
  if (stored || size === 0 || frame.length !== end + 4 || frame.readUInt32LE(end) !== 0)
    return null;
  return { header, block: frame.subarray(11, end) };
}

// Our block inside a frame with the tool's own header, decoded by `lz4 -d`.
function cliDecompress(header, block) {
  const size = Buffer.alloc(4);
  size.writeUInt32LE(block.length);
  const frame = Buffer.concat([header, size, block, Buffer.alloc(4)]);
  return execFileSync('lz4', ['-d', '-c', '-q'], { input: frame, maxBuffer: 64 * MiB });
}

test('our blocks decode in lz4js and lz4js blocks decode here', async () => {
  for (const [name, bytes] of SAMPLES) {
    const ours = native.lz4CompressBlock(bytes);
    assert.ok(lz4jsDecompress(ours, bytes.length).equals(bytes), `${name}: ours in lz4js`);
    assert.ok(
      (await native.lz4CompressBlockAsync(bytes)).equals(ours),
      `${name}: async, same block`,
    );
    const theirs = lz4jsCompress(bytes);
    if (theirs !== null) {
      assert.ok(
        native.lz4DecompressBlock(theirs, bytes.length).equals(bytes),
        `${name}: lz4js here`,
      );
      assert.ok(
        (await native.lz4DecompressBlockAsync(theirs, bytes.length)).equals(bytes),
        `${name}: async`,
      );
    }
    if (bytes.length > 0) {
      const literals = literalBlock(bytes);
      assert.ok(
        native.lz4DecompressBlock(literals, bytes.length).equals(bytes),
        `${name}: literals only`,
      );
    }
  }
});

test('lz4js makes blocks for every sample that has matches', () => {
  // Guards the test above against skipping the lz4js direction silently. Data without matches has
  // no compressed form other than literals; there the literal-only block stands in.
  const declined = SAMPLES.filter(([, bytes]) => lz4jsCompress(bytes) === null).map(
    ([name]) => name,
  );
  assert.deepEqual(declined, [
    'empty',
    'one byte',
    '12 bytes, below the shortest block with a match',
    'random 1000 bytes',
    'random 3 MiB',
  ]);
});

test('blocks move both ways through the lz4 command-line tool', () => {
  // Our blocks, incompressible ones included, inside frames with the tool's own 4 MiB header.
  const { header } = cliFrame(Buffer.alloc(4 * MiB));
  for (const [name, bytes] of SAMPLES) {
    if (bytes.length === 0 || bytes.length > 4 * MiB) continue;
    assert.ok(
      cliDecompress(header, native.lz4CompressBlock(bytes)).equals(bytes),
      `${name}: ours in the tool`,
    );
  }
  const decoded = [];
  for (const [name, bytes] of SAMPLES) {
    const frame = bytes.length > 0 ? cliFrame(bytes) : null;
    if (frame === null) continue;
    assert.ok(
      native.lz4DecompressBlock(frame.block, bytes.length).equals(bytes),
      `${name}: the tool's block here`,
    );
    decoded.push(name);
  }
  // The tool stores data without matches raw and splits inputs above 4 MiB: no block to take.
  assert.deepEqual(decoded, [
    'tiny repetitive text',
    'zeros 4 MiB',
    'matches at offset 65535',
    'JavaScript source 3 MiB',
  ]);
});

test('the To and Async forms agree with the Buffer forms', async () => {
  const bytes = npmJavaScript(300000);
  const block = native.lz4CompressBlock(bytes);
  const output = Buffer.alloc(native.lz4CompressBound(bytes.length) + 8, 0xee);
  const written = native.lz4CompressBlockTo(bytes, output, 8);
  assert.equal(written, block.length);
  assert.ok(output.subarray(8, 8 + written).equals(block));
  assert.ok(
    output.subarray(0, 8).equals(Buffer.alloc(8, 0xee)),
    'bytes before outputOffset untouched',
  );

  const target = Buffer.alloc(bytes.length + 10, 0xee);
  assert.equal(native.lz4DecompressBlockTo(block, bytes.length, target, 5), bytes.length);
  assert.ok(target.subarray(5, 5 + bytes.length).equals(bytes));
  assert.ok(target.subarray(0, 5).equals(Buffer.alloc(5, 0xee)));
  assert.ok(
    target.subarray(5 + bytes.length).equals(Buffer.alloc(5, 0xee)),
    'bytes after the range untouched',
  );

  const exact = Buffer.alloc(bytes.length);
  assert.equal(
    native.lz4DecompressBlockTo(block, bytes.length, exact),
    bytes.length,
    'space exactly the size',
  );
  assert.ok(exact.equals(bytes));

  // Typed arrays other than Buffer: the element count is the byte count for Uint8Array.
  const view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length);
  assert.ok(native.lz4CompressBlock(view).equals(block));
  assert.ok(native.lz4DecompressBlock(new Uint8Array(block), bytes.length).equals(bytes));
});

test('results are exactly sized Buffers that own their memory', async () => {
  const bytes = Buffer.from('abc'.repeat(10000));
  const results = [native.lz4CompressBlock(bytes), await native.lz4CompressBlockAsync(bytes)];
  for (const block of results) {
    assert.ok(Buffer.isBuffer(block));
    assert.equal(block.byteOffset, 0);
    assert.equal(block.buffer.byteLength, block.length, 'no oversized backing memory');
  }
  const decoded = await native.lz4DecompressBlockAsync(results[0], bytes.length);
  assert.equal(decoded.buffer.byteLength, bytes.length);
  // Many dropped results: their finalizers free the blocks (an ASan run with leaks on shows any).
  for (let i = 0; i < 200; i++)
    native.lz4DecompressBlock(native.lz4CompressBlock(bytes), bytes.length);
});

test('lz4CompressBound follows n + n/255 + 16 up to LZ4_MAX_INPUT_SIZE', () => {
  const cases = [
    [0, 16],
    [1, 17],
    [255, 272],
    [65536, 65809],
    [MAX_INPUT, 2122219150],
    [MAX_INPUT + 1, 0],
    [4294967295, 0],
    ['not a number', 16],
  ];
  for (const [size, bound] of cases)
    assert.equal(native.lz4CompressBound(size), bound, `bound(${size})`);
  assert.equal(native.lz4CompressBound(), 16, 'missing size reads as 0');
});

// Calls of each block function with the input range arguments at its own positions.
const OUT = Buffer.alloc(1 << 16);
const COMPRESSORS = {
  lz4CompressBlock: (input, range) => native.lz4CompressBlock(input, ...range),
  lz4CompressBlockTo: (input, range) =>
    OUT.subarray(0, native.lz4CompressBlockTo(input, OUT, 0, ...range)),
};

test('input range rule of the compressors (offset, length, undefined and null)', async () => {
  const input = seededBytes(100, 9);
  const ok = (from, to) => input.subarray(from, to);
  const rows = [
    // [range arguments, expected source bytes or the RangeError message]
    [[], ok(0, 100)],
    [[0], ok(0, 100)],
    [[10, 20], ok(10, 30)],
    [[10, undefined], ok(10, 100)], // undefined length: to the end
    [[10, null], ok(10, 10)], // null length reads as 0: empty range
    [[100], ok(100, 100)], // offset at the end: empty range
    [[0, 100], ok(0, 100)],
    [[99, 1], ok(99, 100)],
    [['seven', 5], ok(0, 5)], // a non-number offset reads as 0
    [[undefined, 5], ok(0, 5)],
    [[101], 'offset exceeds buffer length'],
    [[101, 0], 'offset exceeds buffer length'],
    [[4294967295], 'offset exceeds buffer length'],
    [[0, 101], 'offset + length exceeds buffer length'],
    [[50, 51], 'offset + length exceeds buffer length'],
    [[100, 1], 'offset + length exceeds buffer length'],
  ];
  for (const [range, expected] of rows) {
    const label = JSON.stringify(range);
    for (const [name, compress] of Object.entries(COMPRESSORS)) {
      if (typeof expected === 'string') {
        assert.throws(
          () => compress(input, range),
          { name: 'RangeError', message: expected },
          `${name} ${label}`,
        );
      } else {
        assert.ok(
          lz4jsDecompress(compress(input, range), expected.length).equals(expected),
          `${name} ${label}`,
        );
      }
    }
    if (typeof expected === 'string') {
      // Synchronously, not as a rejected Promise.
      assert.throws(() => native.lz4CompressBlockAsync(input, ...range), {
        name: 'RangeError',
        message: expected,
      });
    } else {
      const block = await native.lz4CompressBlockAsync(input, ...range);
      assert.ok(lz4jsDecompress(block, expected.length).equals(expected), `async ${label}`);
    }
  }
});

test('input range rule of the decompressors: only the selected bytes are read', async () => {
  const bytes = npmJavaScript(5000);
  const block = native.lz4CompressBlock(bytes);
  const L = block.length;
  // The block between junk on both sides, so that reading past the range shows as a failure.
  const input = Buffer.concat([seededBytes(7, 1), block, seededBytes(5, 2)]);
  const rows = [
    [[7, L], 'ok'],
    [[7, L - 1], 'fail'], // truncated by the length: the last byte is never read
    [[7], 'fail'], // to the end: the trailing junk is part of the block
    [[6, L + 1], 'fail'],
    [[7, null], 'fail'], // empty range
    [[input.length], 'fail'],
    [[input.length + 1], 'offset exceeds buffer length'],
    [[0, input.length + 1], 'offset + length exceeds buffer length'],
    [[8, input.length - 7], 'offset + length exceeds buffer length'],
  ];
  const calls = {
    lz4DecompressBlock: (range) => native.lz4DecompressBlock(input, bytes.length, ...range),
    lz4DecompressBlockTo: (range) => {
      const out = Buffer.alloc(bytes.length);
      native.lz4DecompressBlockTo(input, bytes.length, out, 0, ...range);
      return out;
    },
  };
  for (const [range, expected] of rows) {
    const label = JSON.stringify(range);
    for (const [name, call] of Object.entries(calls)) {
      if (expected === 'ok') assert.ok(call(range).equals(bytes), `${name} ${label}`);
      else if (expected === 'fail')
        assert.throws(
          () => call(range),
          { name: 'Error', message: `${name}: decompression failed` },
          `${name} ${label}`,
        );
      else
        assert.throws(
          () => call(range),
          { name: 'RangeError', message: expected },
          `${name} ${label}`,
        );
    }
    const name = 'lz4DecompressBlockAsync';
    if (expected === 'ok')
      assert.ok((await native[name](input, bytes.length, ...range)).equals(bytes));
    else if (expected === 'fail')
      await assert.rejects(native[name](input, bytes.length, ...range), {
        message: `${name}: decompression failed`,
      });
    else
      assert.throws(() => native[name](input, bytes.length, ...range), {
        name: 'RangeError',
        message: expected,
      });
  }
});

test('output offset rule of the To forms', () => {
  const input = Buffer.from('hello hello hello hello');
  const block = native.lz4CompressBlock(input);
  const output = Buffer.alloc(64);
  const rows = [
    // [call, expected result or RangeError message]
    [
      () => native.lz4CompressBlockTo(input, output, 64),
      'lz4CompressBlockTo: output buffer too small or compression failed',
    ],
    [() => native.lz4CompressBlockTo(input, output, 65), 'outputOffset exceeds output buffer'],
    [() => native.lz4CompressBlockTo(input, output, 64 - block.length), block.length],
    [() => native.lz4CompressBlockTo(input, output, undefined), block.length],
    [() => native.lz4CompressBlockTo(input, output, 1, 0, 0), 0], // empty input: 0, output untouched
    [
      () => native.lz4CompressBlockTo(Buffer.alloc(0), output, 1000),
      'outputOffset exceeds output buffer',
    ],
    [
      () => native.lz4CompressBlockTo(input, 'not a buffer'),
      'lz4CompressBlockTo: output buffer too small or compression failed',
    ],
    [
      () => native.lz4DecompressBlockTo(block, input.length, output, 64 - input.length),
      input.length,
    ],
    [
      () => native.lz4DecompressBlockTo(block, input.length, output, 65 - input.length),
      'lz4DecompressBlockTo: uncompressedSize exceeds output space',
    ],
    [
      () => native.lz4DecompressBlockTo(block, input.length, output, 65),
      'outputOffset exceeds output buffer',
    ],
    [
      () => native.lz4DecompressBlockTo(block, input.length, output, 64),
      'lz4DecompressBlockTo: uncompressedSize exceeds output space',
    ],
    [() => native.lz4DecompressBlockTo(block, 0, output, 64), 0],
    [
      () => native.lz4DecompressBlockTo(block, input.length),
      'lz4DecompressBlockTo: uncompressedSize exceeds output space',
    ],
  ];
  for (const [index, [call, expected]] of rows.entries()) {
    if (typeof expected === 'number') {
      assert.equal(call(), expected, `row ${index}`);
    } else {
      const name = expected.endsWith('compression failed') ? 'Error' : 'RangeError';
      assert.throws(call, { name, message: expected }, `row ${index}`);
    }
  }
});

test('size rules: zero sizes, the 256 MiB boundary, wrong declared sizes', async () => {
  const garbage = seededBytes(100, 5);
  assert.equal(
    native.lz4DecompressBlock(garbage, 0).length,
    0,
    'size 0 returns empty for any input',
  );
  assert.equal((await native.lz4DecompressBlockAsync(garbage, 0)).length, 0);
  assert.equal(native.lz4DecompressBlockTo(garbage, 0, Buffer.alloc(0)), 0);
  assert.equal(native.lz4CompressBlock(Buffer.alloc(0)).length, 0);
  assert.equal((await native.lz4CompressBlockAsync(Buffer.alloc(0))).length, 0);
  assert.equal(native.lz4CompressBlockTo(Buffer.alloc(0), Buffer.alloc(0)), 0);

  const bytes = npmJavaScript(10000);
  const block = native.lz4CompressBlock(bytes);
  for (const size of [bytes.length - 1, bytes.length + 1, 1, 2 * bytes.length]) {
    assert.throws(() => native.lz4DecompressBlock(block, size), {
      message: 'lz4DecompressBlock: decompression failed',
    });
    assert.throws(() => native.lz4DecompressBlockTo(block, size, Buffer.alloc(size)), {
      message: 'lz4DecompressBlockTo: decompression failed',
    });
    await assert.rejects(native.lz4DecompressBlockAsync(block, size), {
      message: 'lz4DecompressBlockAsync: decompression failed',
    });
  }

  const zeros = Buffer.alloc(MAX_DECLARED + 1);
  const atLimit = native.lz4CompressBlock(zeros, 0, MAX_DECLARED);
  const overLimit = native.lz4CompressBlock(zeros);
  assert.ok(
    native.lz4DecompressBlock(atLimit, MAX_DECLARED).equals(zeros.subarray(0, MAX_DECLARED)),
  );
  assert.ok(
    (await native.lz4DecompressBlockAsync(atLimit, MAX_DECLARED)).equals(
      zeros.subarray(0, MAX_DECLARED),
    ),
  );
  assert.throws(() => native.lz4DecompressBlock(overLimit, MAX_DECLARED + 1), {
    name: 'RangeError',
    message: 'lz4DecompressBlock: size exceeds 256 MiB',
  });
  assert.throws(() => native.lz4DecompressBlockAsync(overLimit, MAX_DECLARED + 1), {
    name: 'RangeError',
    message: 'lz4DecompressBlockAsync: size exceeds 256 MiB',
  });
  // The To form has no such limit: the caller's buffer bounds it.
  const target = Buffer.alloc(MAX_DECLARED + 1, 1);
  assert.equal(native.lz4DecompressBlockTo(overLimit, MAX_DECLARED + 1, target), MAX_DECLARED + 1);
  assert.ok(target.equals(zeros));
  // The range rule is checked before the size.
  assert.throws(() => native.lz4DecompressBlock(overLimit, MAX_DECLARED + 1, 1e9), {
    message: 'offset exceeds buffer length',
  });
});

test('input limits: LZ4_MAX_INPUT_SIZE and 2 GiB of compressed input', async () => {
  // Never filled: the checks come before any byte is read, or the call fails after a few bytes.
  const huge = Buffer.allocUnsafe(2 ** 31);
  const over = [0, MAX_INPUT + 1];
  assert.throws(() => native.lz4CompressBlock(huge, ...over), {
    name: 'RangeError',
    message: 'lz4CompressBlock: input exceeds LZ4_MAX_INPUT_SIZE',
  });
  assert.throws(() => native.lz4CompressBlock(huge), {
    name: 'RangeError',
    message: 'lz4CompressBlock: input exceeds LZ4_MAX_INPUT_SIZE',
  });
  assert.throws(() => native.lz4CompressBlockTo(huge, Buffer.alloc(64), 0, ...over), {
    name: 'RangeError',
    message: 'lz4CompressBlockTo: input exceeds LZ4_MAX_INPUT_SIZE',
  });
  await assert.rejects(native.lz4CompressBlockAsync(huge, ...over), {
    name: 'Error',
    code: 'ERR_QUILLFEN_LZ4_INPUT_TOO_LARGE',
    message: 'lz4CompressBlockAsync: input exceeds LZ4_MAX_INPUT_SIZE',
  });
  // Exactly the limit is accepted: compression starts and runs out of room.
  assert.throws(() => native.lz4CompressBlockTo(huge, Buffer.alloc(64), 0, 0, MAX_INPUT), {
    name: 'Error',
    message: 'lz4CompressBlockTo: output buffer too small or compression failed',
  });

  const overInt = [0, INT_MAX + 1];
  assert.throws(() => native.lz4DecompressBlock(huge, 10, ...overInt), {
    name: 'RangeError',
    message: 'lz4DecompressBlock: input exceeds 2 GiB',
  });
  assert.throws(() => native.lz4DecompressBlockTo(huge, 10, Buffer.alloc(10), 0, ...overInt), {
    name: 'RangeError',
    message: 'lz4DecompressBlockTo: input exceeds 2 GiB',
  });
  await assert.rejects(native.lz4DecompressBlockAsync(huge, 10, ...overInt), {
    name: 'Error',
    code: 'ERR_QUILLFEN_LZ4_INPUT_TOO_LARGE',
    message: 'lz4DecompressBlockAsync: size exceeds INT_MAX',
  });
  // INT_MAX bytes are accepted; the bytes themselves do not decode to exactly 10 bytes.
  huge.fill(0, 0, 16);
  const atInt = [0, INT_MAX];
  assert.throws(() => native.lz4DecompressBlock(huge, 10, ...atInt), {
    message: 'lz4DecompressBlock: decompression failed',
  });
  await assert.rejects(native.lz4DecompressBlockAsync(huge, 10, ...atInt), {
    message: 'lz4DecompressBlockAsync: decompression failed',
  });
});

test('arguments that are not typed arrays', async () => {
  assert.equal(native.lz4CompressBlock('text').length, 0, 'reads as an empty view');
  assert.equal(native.lz4CompressBlock().length, 0);
  assert.throws(() => native.lz4DecompressBlock('text', 5), {
    message: 'lz4DecompressBlock: decompression failed',
  });
  assert.throws(() => native.lz4DecompressBlockTo(Buffer.from([0x10, 0x41]), 1, [0]), {
    message: 'lz4DecompressBlockTo: uncompressedSize exceeds output space',
  });
  // The asynchronous forms refuse them synchronously, without a Promise.
  for (const value of ['text', undefined, [1, 2, 3], {}, new ArrayBuffer(8)]) {
    assert.throws(() => native.lz4CompressBlockAsync(value), Error);
    assert.throws(() => native.lz4DecompressBlockAsync(value, 4), Error);
  }
  assert.throws(() => native.lz4CompressBlockAsync(), Error);
});

test('malformed blocks fail cleanly and stay inside their ranges', async () => {
  const bytes = npmJavaScript(70000);
  const block = native.lz4CompressBlock(bytes);
  // [name, input, declared size, must fail (false: a damaged block may still decode)]
  const cases = [];
  for (const cut of [0, 1, 2, 3, 100, block.length >> 1, block.length - 2, block.length - 1]) {
    cases.push([`truncated to ${cut}`, block.subarray(0, cut), bytes.length, true]);
  }
  for (let seed = 1; seed <= 300; seed++) {
    const noise = seededBytes(1 + ((seed * 7919) % 5000), seed);
    cases.push([`random ${seed}`, noise, 1 + ((seed * 104729) % 200000), true]);
  }
  for (const size of [1, bytes.length - 1, bytes.length + 1, bytes.length * 3]) {
    cases.push([`valid block, declared ${size}`, block, size, true]);
  }
  // Flipped bytes inside a valid block: tokens, offsets and lengths that point elsewhere.
  for (let i = 0; i < 100; i++) {
    const damaged = Buffer.from(block);
    damaged[(i * 7777) % damaged.length] ^= 0xff;
    cases.push([`damaged ${i}`, damaged, bytes.length, false]);
  }
  const GUARD = 64;
  for (const [name, input, size, mustFail] of cases) {
    // The range sits inside a larger buffer; the neighbours must be neither read nor written.
    const source = Buffer.concat([Buffer.alloc(GUARD, 0x11), input, Buffer.alloc(GUARD, 0x11)]);
    const output = Buffer.alloc(size + 2 * GUARD, 0xaa);
    let decoded = null;
    try {
      native.lz4DecompressBlockTo(source, size, output, GUARD, GUARD, input.length);
      decoded = output.subarray(GUARD, GUARD + size);
    } catch (error) {
      assert.equal(error.message, 'lz4DecompressBlockTo: decompression failed', name);
    }
    if (mustFail) assert.equal(decoded, null, `${name}: must fail`);
    assert.ok(
      output.subarray(0, GUARD).equals(Buffer.alloc(GUARD, 0xaa)),
      `${name}: before the output`,
    );
    assert.ok(
      output.subarray(GUARD + size).equals(Buffer.alloc(GUARD, 0xaa)),
      `${name}: after the output`,
    );
    let direct = null;
    try {
      direct = native.lz4DecompressBlock(source, size, GUARD, input.length);
    } catch (error) {
      assert.equal(error.message, 'lz4DecompressBlock: decompression failed', name);
    }
    assert.equal(direct === null, decoded === null, `${name}: both forms agree`);
    if (direct !== null) assert.ok(direct.equals(decoded), name);
  }
  const outcomes = await Promise.allSettled(
    cases.map(([, input, size]) => native.lz4DecompressBlockAsync(input, size)),
  );
  for (const [index, outcome] of outcomes.entries()) {
    const [name, , size, mustFail] = cases[index];
    if (outcome.status === 'rejected') {
      assert.equal(outcome.reason.message, 'lz4DecompressBlockAsync: decompression failed', name);
    } else {
      assert.ok(!mustFail, `${name}: must be rejected`);
      assert.equal(outcome.value.length, size, name);
    }
  }
});

test('many asynchronous calls at once settle with their own results', async () => {
  const inputs = Array.from({ length: 64 }, (_, i) =>
    seededBytes(1000 + i * 997, i + 1).map((b) => b & 0x0f),
  );
  const blocks = await Promise.all(inputs.map((input) => native.lz4CompressBlockAsync(input)));
  const decoded = await Promise.all(
    blocks.map((block, i) => native.lz4DecompressBlockAsync(block, inputs[i].length)),
  );
  for (const [i, input] of inputs.entries()) {
    assert.ok(lz4jsDecompress(blocks[i], input.length).equals(input), `block ${i}`);
    assert.ok(decoded[i].equals(input), `decoded ${i}`);
  }
});

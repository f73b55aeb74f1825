'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, EMPTY_DIGEST, makeTempDir, xxhsum128, seededBytes } = require('./helpers');

const BOUNDARY_LENGTHS = [
  0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 127, 128, 129, 239, 240, 241,
  1023, 1024, 1025, 8185, 8186, 8187, 65535, 65536, 65537, 1 << 20,
];

// xxhsum -H2 of many byte strings in one run: hex digests in input order.
function referenceDigests(inputs) {
  const dir = makeTempDir();
  const files = inputs.map((bytes, i) => {
    const file = path.join(dir, `input-${i}`);
    fs.writeFileSync(file, bytes);
    return file;
  });
  return xxhsum128(...files);
}

function digestHex(bytes) {
  return native.digestBufferTo(bytes, Buffer.alloc(16)).toString('hex');
}

function stringDigestHex(text) {
  return native.digestStringTo(text, Buffer.alloc(16)).toString('hex');
}

// A string of exactly `utf8Length` UTF-8 bytes built from characters of 1 to 4 bytes, so that the
// 8191-byte first conversion can stop in the middle of a character.
function multiByteString(utf8Length, pattern) {
  const chars = ['a', 'é', '€', '😀'];
  let text = '';
  let bytes = 0;
  for (let i = 0; bytes < utf8Length; i++) {
    let char = chars[pattern[i % pattern.length]];
    if (bytes + Buffer.byteLength(char) > utf8Length) char = 'a';
    text += char;
    bytes += Buffer.byteLength(char);
  }
  assert.equal(Buffer.byteLength(text), utf8Length);
  return text;
}

test('digestBufferTo equals xxhsum -H2 around every block boundary', () => {
  const inputs = BOUNDARY_LENGTHS.map((length) => seededBytes(length, length + 1));
  const expected = referenceDigests(inputs);
  inputs.forEach((bytes, i) => {
    assert.equal(digestHex(bytes), expected[i], `length ${bytes.length}`);
    assert.equal(native.digestBufferHex(bytes), expected[i], `digestBufferHex, length ${bytes.length}`);
  });
  assert.equal(expected[0], EMPTY_DIGEST);
});

test('digestBufferRangeTo digests the slice it is given', () => {
  const data = seededBytes(70000, 9);
  const slices = [
    [0, 0], [70000, 0], [1, 16], [3, 241], [100, 8187], [4, 65536], [0, 70000],
  ];
  const expected = referenceDigests(slices.map(([offset, length]) => data.subarray(offset, offset + length)));
  slices.forEach(([offset, length], i) => {
    const output = native.digestBufferRangeTo(data, offset, length, Buffer.alloc(16));
    assert.equal(output.toString('hex'), expected[i], `offset ${offset} length ${length}`);
  });
});

test('digestStringTo hashes the UTF-8 bytes, whichever buffer the string needs', () => {
  const lengths = [0, 1, 4, 8185, 8186, 8187, 8188, 8189, 8190, 8191, 8192, 8193, 65534, 65535,
    65536, 65537, 200001];
  const patterns = [[0], [1], [2], [3], [0, 1, 2, 3], [3, 2, 1]];
  const strings = [];
  for (const length of lengths) {
    for (const pattern of patterns) strings.push(multiByteString(length, pattern));
  }
  const expected = referenceDigests(strings.map((text) => Buffer.from(text, 'utf8')));
  strings.forEach((text, i) => {
    assert.equal(stringDigestHex(text), expected[i], `UTF-8 length ${Buffer.byteLength(text)}`);
    assert.equal(native.digestStringHex(text), expected[i], `digestStringHex, UTF-8 length ${Buffer.byteLength(text)}`);
  });
});

test('digestStringTo encodes lone surrogates as U+FFFD, as Buffer.from does', () => {
  for (const text of ['\ud800', 'a\udc00b', `${'x'.repeat(8190)}\ud83d`]) {
    assert.equal(stringDigestHex(text), digestHex(Buffer.from(text, 'utf8')));
    assert.equal(native.digestStringHex(text), digestHex(Buffer.from(text, 'utf8')));
  }
});

test('the digest lands at outOffset and touches nothing else', () => {
  const input = seededBytes(300, 4);
  const text = 'zwölf Boxkämpfer 😀';
  const cases = [
    ['digestBufferTo', input, (output, at) => native.digestBufferTo(input, output, at)],
    ['digestBufferRangeTo', input.subarray(10, 250),
      (output, at) => native.digestBufferRangeTo(input, 10, 240, output, at)],
    ['digestStringTo', Buffer.from(text), (output, at) => native.digestStringTo(text, output, at)],
  ];
  for (const [name, bytes, call] of cases) {
    const expected = Buffer.from(digestHex(bytes), 'hex');
    for (const at of [0, 1, 7, 24]) {
      const output = Buffer.alloc(40, 0xee);
      assert.equal(call(output, at), output, `${name} returns its output`);
      assert.deepEqual(output.subarray(at, at + 16), expected, `${name} at ${at}`);
      assert.ok(output.subarray(0, at).every((b) => b === 0xee), `${name} bytes before ${at}`);
      assert.ok(output.subarray(at + 16).every((b) => b === 0xee), `${name} bytes after ${at}`);
    }
  }
});

test('a Uint8Array works like a Buffer, and the output needs no alignment', () => {
  const input = seededBytes(1000, 5);
  const output = new Uint8Array(new ArrayBuffer(33), 1, 17);
  assert.equal(native.digestBufferTo(new Uint8Array(input), output, 1), output);
  assert.equal(Buffer.from(output.subarray(1)).toString('hex'), digestHex(input));
});

test('values that are not byte arrays or strings read as empty', () => {
  for (const input of [undefined, null, 42, 'text', {}, [1, 2, 3], new ArrayBuffer(8)]) {
    assert.equal(digestHex(input), EMPTY_DIGEST, String(input));
    assert.equal(native.digestBufferHex(input), EMPTY_DIGEST, `digestBufferHex ${String(input)}`);
  }
  for (const text of [undefined, null, 42, {}, Symbol('s'), Buffer.from('abc')]) {
    assert.equal(stringDigestHex(text), EMPTY_DIGEST, String(text));
    assert.equal(native.digestStringHex(text), EMPTY_DIGEST, `digestStringHex ${String(text)}`);
  }
  assert.equal(native.digestBufferHex(), EMPTY_DIGEST, 'digestBufferHex without arguments');
  assert.equal(native.digestStringHex(), EMPTY_DIGEST, 'digestStringHex without arguments');
  assert.equal(stringDigestHex(''), EMPTY_DIGEST);
  const output = native.digestBufferRangeTo(seededBytes(10), 10, 0, Buffer.alloc(16));
  assert.equal(output.toString('hex'), EMPTY_DIGEST);
});

test('offsets that are not numbers read as 0', () => {
  const input = Buffer.from('abc');
  for (const at of ['5', null, {}, undefined, -0]) {
    const output = Buffer.alloc(16);
    native.digestBufferTo(input, output, at);
    assert.equal(output.toString('hex'), digestHex(input), String(at));
  }
});

const out = (length) => Buffer.alloc(length);
const OUTPUT_MESSAGE = (name) => `${name}: outOffset + 16 exceeds output buffer size`;

// [description, call, error class, message]
const ERROR_CASES = [
  ['digestBufferTo without output', () => native.digestBufferTo(Buffer.from('a')), RangeError,
    OUTPUT_MESSAGE('digestBufferTo')],
  ['digestBufferTo into 15 bytes', () => native.digestBufferTo(Buffer.from('a'), out(15)), RangeError,
    OUTPUT_MESSAGE('digestBufferTo')],
  ['digestBufferTo at length - 15', () => native.digestBufferTo(Buffer.from('a'), out(32), 17),
    RangeError, OUTPUT_MESSAGE('digestBufferTo')],
  ['digestBufferTo past the end', () => native.digestBufferTo(Buffer.from('a'), out(16), 17),
    RangeError, OUTPUT_MESSAGE('digestBufferTo')],
  ['digestBufferTo at 2^32 - 1', () => native.digestBufferTo(Buffer.from('a'), out(16), 2 ** 32 - 1),
    RangeError, OUTPUT_MESSAGE('digestBufferTo')],
  ['digestBufferTo into a plain array', () => native.digestBufferTo(Buffer.from('a'), new Array(16)),
    RangeError, OUTPUT_MESSAGE('digestBufferTo')],
  ['digestBufferTo into 8 Uint16 elements (element count is the byte count)',
    () => native.digestBufferTo(Buffer.from('a'), new Uint16Array(8)), RangeError,
    OUTPUT_MESSAGE('digestBufferTo')],
  ['digestBufferRangeTo one past the end', () => native.digestBufferRangeTo(out(10), 5, 6, out(16)),
    RangeError, 'digestBufferRangeTo: offset + length exceeds buffer size'],
  ['digestBufferRangeTo length above the input', () => native.digestBufferRangeTo(out(10), 0, 11, out(16)),
    RangeError, 'digestBufferRangeTo: offset + length exceeds buffer size'],
  ['digestBufferRangeTo offset past the end', () => native.digestBufferRangeTo(out(10), 11, 0, out(16)),
    RangeError, 'digestBufferRangeTo: offset + length exceeds buffer size'],
  ['digestBufferRangeTo range checked before output',
    () => native.digestBufferRangeTo(out(10), 2 ** 32 - 1, 2, out(0)), RangeError,
    'digestBufferRangeTo: offset + length exceeds buffer size'],
  ['digestBufferRangeTo into 15 bytes', () => native.digestBufferRangeTo(out(10), 0, 10, out(15)),
    RangeError, OUTPUT_MESSAGE('digestBufferRangeTo')],
  ['digestBufferRangeTo output past the end', () => native.digestBufferRangeTo(out(10), 0, 10, out(20), 5),
    RangeError, OUTPUT_MESSAGE('digestBufferRangeTo')],
  ['digestStringTo into 15 bytes', () => native.digestStringTo('abc', out(15)), RangeError,
    OUTPUT_MESSAGE('digestStringTo')],
  ['digestStringTo output past the end', () => native.digestStringTo('abc', out(16), 1), RangeError,
    OUTPUT_MESSAGE('digestStringTo')],
  ['digestStringTo checks the output before the text', () => native.digestStringTo(42, out(4)),
    RangeError, OUTPUT_MESSAGE('digestStringTo')],
];

test('range errors of the in-memory digests', () => {
  for (const [description, call, kind, message] of ERROR_CASES) {
    assert.throws(call, (error) => {
      assert.equal(error.constructor, kind, description);
      assert.equal(error.message, message, description);
      assert.equal(error.code, 'ERR_BUFFER_OUT_OF_BOUNDS', description);
      return true;
    }, description);
  }
});

test('a failed call leaves the output untouched', () => {
  const output = Buffer.alloc(20, 0xab);
  assert.throws(() => native.digestBufferTo(Buffer.from('a'), output, 5), RangeError);
  assert.throws(() => native.digestBufferRangeTo(Buffer.from('a'), 0, 2, output), RangeError);
  assert.throws(() => native.digestStringTo('a', output, 5), RangeError);
  assert.ok(output.every((b) => b === 0xab));
});

test('outOffset equal to length - 16 fills the last 16 bytes', () => {
  const output = Buffer.alloc(48);
  native.digestBufferTo(Buffer.alloc(0), output, 32);
  assert.equal(output.subarray(32).toString('hex'), EMPTY_DIGEST);
  assert.ok(output.subarray(0, 32).every((b) => b === 0));
});

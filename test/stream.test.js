'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, EMPTY_DIGEST, referenceDigest, seededBytes } = require('./helpers');

const INVALID_STATE = 'Invalid stream state: expected object from streamAllocState()';

function streamHex(state) {
  return native.streamDigestTo(state, Buffer.alloc(16)).toString('hex');
}

function digestHex(bytes) {
  return native.digestBufferTo(bytes, Buffer.alloc(16)).toString('hex');
}

// Deterministic piece sizes from 0 to `max` bytes, for feeding a stream in random pieces.
function* pieces(total, max, seed) {
  const sizes = seededBytes(total + 1, seed);
  let at = 0;
  for (let i = 0; at < total; i++) {
    const size = Math.min(total - at, Math.floor((sizes[i] / 255) * max));
    yield [at, size];
    at += size;
  }
}

test('a fresh unseeded stream digests to the digest of nothing', () => {
  assert.equal(streamHex(native.streamAllocState()), EMPTY_DIGEST);
  assert.equal(streamHex(native.streamAllocState(0, 0)), EMPTY_DIGEST);
});

test('a stream fed in random pieces equals the one-shot digest and xxhsum', () => {
  for (const [length, maxPiece] of [[0, 1], [17, 3], [241, 16], [1025, 300], [70000, 9000],
    [(1 << 20) + 5, 70000]]) {
    const data = seededBytes(length, length + 3);
    const expected = referenceDigest(data);
    for (const seed of [1, 2]) {
      const state = native.streamAllocState();
      for (const [at, size] of pieces(length, maxPiece, seed)) {
        // Alternate the argument forms: (data slice), (data, offset, length), (data, offset).
        if (size % 3 === 0) native.streamAddBuffer(state, data.subarray(at, at + size));
        else if (size % 3 === 1 || at + size < length) native.streamAddBuffer(state, data, at, size);
        else native.streamAddBuffer(state, data, at);
      }
      assert.equal(streamHex(state), expected, `length ${length}, pieces seed ${seed}`);
    }
  }
});

test('strings fed in pieces equal their UTF-8 bytes in one go', () => {
  const parts = ['', 'ab', 'c', 'é€😀', 'x'.repeat(8190), '😀'.repeat(20000), 'tail'];
  const state = native.streamAllocState();
  for (const part of parts) assert.equal(native.streamAddString(state, part), undefined);
  const bytes = Buffer.from(parts.join(''), 'utf8');
  assert.equal(streamHex(state), referenceDigest(bytes));
  assert.equal(streamHex(state), digestHex(bytes));
});

test('"ab" then "c" equals "abc"; a string that is not a string feeds nothing', () => {
  const state = native.streamAllocState();
  native.streamAddString(state, 'ab');
  native.streamAddString(state, 42);
  native.streamAddString(state);
  native.streamAddString(state, 'c');
  assert.equal(streamHex(state), digestHex(Buffer.from('abc')));
});

test('taking a digest does not change the stream', () => {
  const state = native.streamAllocState();
  native.streamAddBuffer(state, Buffer.from('hello '));
  const first = streamHex(state);
  assert.equal(streamHex(state), first);
  native.streamAddBuffer(state, Buffer.from('world'));
  assert.equal(streamHex(state), digestHex(Buffer.from('hello world')));
});

test('streamDigestTo writes at outOffset, returns its output and touches nothing else', () => {
  const state = native.streamAllocState();
  const output = Buffer.alloc(40, 0xee);
  assert.equal(native.streamDigestTo(state, output, 20), output);
  assert.equal(output.subarray(20, 36).toString('hex'), EMPTY_DIGEST);
  assert.ok(output.subarray(0, 20).every((b) => b === 0xee));
  assert.ok(output.subarray(36).every((b) => b === 0xee));
  native.streamDigestTo(state, output, 24);
  assert.equal(output.subarray(24).toString('hex'), EMPTY_DIGEST);
});

test('seeds: halves low first, seed 0 is unseeded, reset equals a fresh state', () => {
  const data = seededBytes(5000, 8);
  const fed = (state) => {
    native.streamAddBuffer(state, data);
    return streamHex(state);
  };
  const unseeded = fed(native.streamAllocState());
  assert.equal(unseeded, digestHex(data));
  const seed5 = fed(native.streamAllocState(5, 0));
  const seedHigh = fed(native.streamAllocState(0, 5));
  assert.notEqual(seed5, unseeded);
  assert.notEqual(seedHigh, seed5);
  assert.equal(fed(native.streamAllocState(5)), seed5);

  const state = native.streamAllocState();
  native.streamAddBuffer(state, Buffer.from('forgotten'));
  assert.equal(native.streamReset(state, 5, 0), undefined);
  assert.equal(fed(state), seed5);
  native.streamReset(state, 0, 5);
  assert.equal(fed(state), seedHigh);
  native.streamReset(state);
  assert.equal(fed(state), unseeded);
});

test('streamAddBuffer offset and length forms', () => {
  const data = Buffer.from('0123456789');
  const cases = [
    [[data, 10], ''],
    [[data, 4], '456789'],
    [[data, 4, undefined], '456789'],
    [[data, 4, '2'], '456789'],
    [[data, 4, 2], '45'],
    [[data, 10, 0], ''],
    [[data, 0, 10], '0123456789'],
    [[data, undefined, 3], '012'],
    [[new Uint8Array(data)], '0123456789'],
    [[{}], ''],
  ];
  for (const [args, fedText] of cases) {
    const state = native.streamAllocState();
    assert.equal(native.streamAddBuffer(state, ...args), undefined);
    assert.equal(streamHex(state), digestHex(Buffer.from(fedText)), JSON.stringify(args.slice(1)));
  }
});

test('a clone continues the source and then evolves on its own', () => {
  const source = native.streamAllocState(7, 1);
  native.streamAddBuffer(source, seededBytes(3000, 2));
  const target = native.streamAllocState();
  native.streamAddString(target, 'to be overwritten');
  assert.equal(native.streamClone(target, source), undefined);
  assert.equal(streamHex(target), streamHex(source));
  const before = streamHex(source);
  native.streamAddString(target, 'only the clone');
  assert.equal(streamHex(source), before);
  native.streamAddString(source, 'only the clone');
  assert.equal(streamHex(source), streamHex(target));
  native.streamClone(source, source);
  assert.equal(streamHex(source), streamHex(target));
});

test('streamIsBusy is false for an idle state', () => {
  assert.equal(native.streamIsBusy(native.streamAllocState()), false);
});

test('a failed call leaves the state unchanged', () => {
  const state = native.streamAllocState();
  native.streamAddBuffer(state, Buffer.from('abc'));
  const before = streamHex(state);
  assert.throws(() => native.streamAddBuffer(state, Buffer.from('xyz'), 2, 2), RangeError);
  assert.throws(() => native.streamAddBuffer(state, Buffer.from('xyz'), 4), RangeError);
  assert.throws(() => native.streamDigestTo(state, Buffer.alloc(15)), RangeError);
  assert.equal(streamHex(state), before);
});

const STATE_FUNCTIONS = {
  streamReset: (state) => native.streamReset(state),
  streamAddBuffer: (state) => native.streamAddBuffer(state, Buffer.from('a')),
  streamAddString: (state) => native.streamAddString(state, 'a'),
  streamDigestTo: (state) => native.streamDigestTo(state, Buffer.alloc(16)),
  streamIsBusy: (state) => native.streamIsBusy(state),
  'streamClone target': (state) => native.streamClone(state, native.streamAllocState()),
  'streamClone source': (state) => native.streamClone(native.streamAllocState(), state),
};
const NOT_STATES = [{}, 1, undefined, null, 'state', Buffer.alloc(600), () => {}];

test('every stream function refuses a value that is not a state', () => {
  for (const [name, call] of Object.entries(STATE_FUNCTIONS)) {
    for (const value of NOT_STATES) {
      assert.throws(() => call(value), { constructor: TypeError, message: INVALID_STATE },
        `${name}(${typeof value})`);
    }
  }
  for (const name of ['streamReset', 'streamAddBuffer', 'streamAddString', 'streamDigestTo',
    'streamIsBusy', 'streamClone']) {
    assert.throws(() => native[name](), { constructor: TypeError, message: INVALID_STATE },
      `${name}()`);
  }
});

// [description, call, error class, message]
const RANGE_CASES = [
  ['streamAddBuffer offset one past the end', (s) => native.streamAddBuffer(s, Buffer.alloc(4), 5),
    'streamAddBuffer: offset exceeds buffer size'],
  ['streamAddBuffer offset past the end, length not a number',
    (s) => native.streamAddBuffer(s, Buffer.alloc(4), 5, null),
    'streamAddBuffer: offset exceeds buffer size'],
  ['streamAddBuffer offset + length one past the end',
    (s) => native.streamAddBuffer(s, Buffer.alloc(4), 2, 3),
    'streamAddBuffer: offset + length exceeds buffer size'],
  ['streamAddBuffer length above the data', (s) => native.streamAddBuffer(s, Buffer.alloc(4), 0, 5),
    'streamAddBuffer: offset + length exceeds buffer size'],
  ['streamAddBuffer huge offset with length 0',
    (s) => native.streamAddBuffer(s, Buffer.alloc(4), 2 ** 32 - 1, 0),
    'streamAddBuffer: offset + length exceeds buffer size'],
  ['streamDigestTo without output', (s) => native.streamDigestTo(s),
    'streamDigestTo: offset + 16 exceeds output buffer size'],
  ['streamDigestTo into 15 bytes', (s) => native.streamDigestTo(s, Buffer.alloc(15)),
    'streamDigestTo: offset + 16 exceeds output buffer size'],
  ['streamDigestTo at length - 15', (s) => native.streamDigestTo(s, Buffer.alloc(32), 17),
    'streamDigestTo: offset + 16 exceeds output buffer size'],
  ['streamDigestTo past the end', (s) => native.streamDigestTo(s, Buffer.alloc(16), 17),
    'streamDigestTo: offset + 16 exceeds output buffer size'],
];

test('range errors of the stream functions', () => {
  for (const [description, call, message] of RANGE_CASES) {
    assert.throws(() => call(native.streamAllocState()), (error) => {
      assert.equal(error.constructor, RangeError, description);
      assert.equal(error.message, message, description);
      assert.equal(error.code, 'ERR_BUFFER_OUT_OF_BOUNDS', description);
      return true;
    }, description);
  }
});

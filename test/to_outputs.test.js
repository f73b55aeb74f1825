'use strict';
// Every export that writes into a caller's output ("...To") reads an output that is not a typed
// array as an empty one, and answers it as it answers an empty output.
const test = require('node:test');
const assert = require('node:assert/strict');
const { native, encodePaths } = require('./helpers');

const list = encodePaths([__filename]);
// [call with the given output, how an empty output is answered: a thrown RangeError, a thrown
// Error or a rejection, and its message]
const CASES = [
  [(out) => native.digestBufferTo(Buffer.from('a'), out), 'RangeError', 'digestBufferTo: outOffset + 16 exceeds output buffer size'],
  [(out) => native.digestBufferRangeTo(Buffer.from('a'), 0, 1, out), 'RangeError', 'digestBufferRangeTo: outOffset + 16 exceeds output buffer size'],
  [(out) => native.digestStringTo('a', out), 'RangeError', 'digestStringTo: outOffset + 16 exceeds output buffer size'],
  [(out) => native.digestFileTo(__filename, out), 'RangeError', 'digestFileTo: outOffset + 16 exceeds output buffer size'],
  [(out) => native.streamDigestTo(native.streamAllocState(), out), 'RangeError', 'streamDigestTo: offset + 16 exceeds output buffer size'],
  [(out) => native.lz4CompressBlockTo(Buffer.from('aaaa'), out), 'Error', 'lz4CompressBlockTo: output buffer too small or compression failed'],
  [(out) => native.lz4DecompressBlockTo(native.lz4CompressBlock(Buffer.from('aaaa')), 4, out), 'RangeError', 'lz4DecompressBlockTo: uncompressedSize exceeds output space'],
  [(out) => native.encodedPathsDigestFilesParallelTo(list, 0, out), 'rejection', 'digestFilesParallelTo: output buffer too small'],
  [(out) => native.encodedPathsDigestFilesSequentialTo(list, out), 'rejection', 'hashFilesSequential: output buffer too small'],
];
const NOT_TYPED_ARRAYS = [['missing', undefined], ['an object', {}], ['a string', 'output'], ['an array', []], ['an ArrayBuffer', new ArrayBuffer(16)]];

test('an output that is not a typed array is answered as an empty one', async () => {
  for (const [call, kind, message] of CASES) {
    for (const output of [Buffer.alloc(0), ...NOT_TYPED_ARRAYS.map(([, value]) => value)]) {
      const label = `${message} (${NOT_TYPED_ARRAYS.find(([, value]) => value === output)?.[0] ?? 'empty Buffer'})`;
      if (kind === 'rejection') {
        await assert.rejects(call(output), { name: 'Error', message }, label);
      } else {
        assert.throws(() => call(output), { name: kind, message }, label);
      }
    }
  }
});

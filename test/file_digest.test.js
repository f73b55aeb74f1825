'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, EMPTY_DIGEST, makeTempDir, xxhsum128, seededBytes } = require('./helpers');

const dir = makeTempDir();
const ZEROS = '0'.repeat(32);
const BUSY = {
  name: 'Error',
  message: 'XxHash128Stream: cannot use state while an async operation is pending — await it first',
};

function writeFile(name, bytes) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

function streamHex(state) {
  return native.streamDigestTo(state, Buffer.alloc(16)).toString('hex');
}

test('digestFileTo equals xxhsum -H2 around the block size', async () => {
  // Sizes: empty, one byte, one short of a block, exactly a block (streamed), one past it, MiBs.
  const sizes = [0, 1, 131071, 131072, 131073, 3 * 1024 * 1024 + 17];
  const files = sizes.map((size, i) => writeFile(`size-${size}`, seededBytes(size, i + 7)));
  const expected = xxhsum128(...files);
  const outputs = await Promise.all(files.map((file) => native.digestFileTo(file, Buffer.alloc(16))));
  assert.deepEqual(outputs.map((out) => out.toString('hex')), expected);
  assert.equal(expected[0], EMPTY_DIGEST);
});

test('digestFileTo writes at outOffset and fulfils with the output itself', async () => {
  const file = writeFile('offset', 'abc');
  const output = Buffer.alloc(40, 0xee);
  assert.equal(await native.digestFileTo(file, output, 20), output);
  assert.equal(output.subarray(20, 36).toString('hex'), xxhsum128(file)[0]);
  assert.ok(output.subarray(0, 20).every((b) => b === 0xee) && output.subarray(36).every((b) => b === 0xee));
});

test('digestFileTo rejects a missing file and a directory unless throwOnError is false', async () => {
  const cases = [
    // [path, message when throwOnError holds]
    [path.join(dir, 'missing'), 'hashFile: cannot open file'],
    [dir, 'hashFile: read error'],
  ];
  for (const [file, message] of cases) {
    for (const flag of [undefined, true, 0, null, 'false']) {
      await assert.rejects(native.digestFileTo(file, Buffer.alloc(16), 0, flag), (error) => {
        assert.equal(error.constructor, Error);
        assert.equal(error.message, message);
        return true;
      });
    }
    const output = Buffer.alloc(16, 0xff);
    assert.equal(await native.digestFileTo(file, output, 0, false), output);
    assert.equal(output.toString('hex'), ZEROS);
  }
});

test('digestFileTo checks its arguments before touching the file system', () => {
  const file = path.join(dir, 'never-read');
  const cases = [
    // [output, outOffset, message]
    [Buffer.alloc(15), 0, /^digestFileTo: outOffset \+ 16 exceeds output buffer size$/],
    [Buffer.alloc(16), 1, /^digestFileTo: outOffset \+ 16 exceeds output buffer size$/],
    [Buffer.alloc(16), 17, /^digestFileTo: outOffset \+ 16 exceeds output buffer size$/],
  ];
  for (const [output, offset, message] of cases) {
    assert.throws(() => native.digestFileTo(file, output, offset), (error) => error instanceof RangeError && message.test(error.message));
  }
  assert.throws(() => native.digestFileTo(file, 'not bytes'));
  assert.throws(() => native.digestFileTo(42, Buffer.alloc(16)), TypeError);
});

test('streamAddFile feeds the file after what was fed before', async () => {
  const large = seededBytes(300000, 3);
  const file = writeFile('stream-large', large);
  const state = native.streamAllocState();
  native.streamAddString(state, 'prefix');
  const pending = native.streamAddFile(state, file);
  assert.equal(native.streamIsBusy(state), true);
  assert.throws(() => native.streamAddBuffer(state, Buffer.from('x')), BUSY);
  assert.throws(() => native.streamAddFile(state, file), BUSY);
  assert.equal(await pending, undefined);
  assert.equal(native.streamIsBusy(state), false);
  const reference = writeFile('stream-reference', Buffer.concat([Buffer.from('prefix'), large]));
  assert.equal(streamHex(state), xxhsum128(reference)[0]);
});

test('streamAddFile of a missing file rejects, or feeds nothing, and leaves the stream idle', async () => {
  const state = native.streamAllocState();
  native.streamAddString(state, 'kept');
  const before = streamHex(state);
  await assert.rejects(native.streamAddFile(state, path.join(dir, 'missing')), {
    message: 'updateFile: cannot open file',
  });
  assert.equal(native.streamIsBusy(state), false);
  await assert.rejects(native.streamAddFile(state, dir), { message: 'updateFile: read error' });
  assert.equal(await native.streamAddFile(state, path.join(dir, 'missing'), false), undefined);
  assert.equal(await native.streamAddFile(state, dir, false), undefined);
  assert.equal(streamHex(state), before);
});

test('an asynchronous stream call that throws for an argument leaves the stream idle', () => {
  const list = Buffer.from('a\0');
  const cases = [
    // [what is wrong, call]
    ['path not a string', (s) => native.streamAddFile(s, 42)],
    ['path missing', (s) => native.streamAddFile(s)],
    ['parallel list not bytes', (s) => native.streamAddFilesParallel(s, 'a\0', 0)],
    ['parallel concurrency not a number', (s) => native.streamAddFilesParallel(s, list, '4')],
    ['sequential list not bytes', (s) => native.streamAddFilesSequential(s, {})],
  ];
  for (const [name, call] of cases) {
    const state = native.streamAllocState();
    native.streamAddString(state, 'data');
    const before = streamHex(state);
    assert.throws(() => call(state), undefined, name);
    assert.equal(native.streamIsBusy(state), false, name);
    assert.equal(streamHex(state), before, name);
  }
});

test('asynchronous stream calls refuse a value that is not a stream state', () => {
  for (const value of [undefined, {}, 5, Buffer.alloc(8)]) {
    assert.throws(() => native.streamAddFile(value, 'x'), {
      name: 'TypeError',
      message: 'Invalid stream state: expected object from streamAllocState()',
    });
  }
});

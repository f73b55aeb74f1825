'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  native,
  EMPTY_DIGEST,
  makeTempDir,
  xxhsum128,
  referenceDigest,
  encodePaths,
  makeFiles,
} = require('./helpers');

const dir = makeTempDir();
const ZERO_DIGEST = Buffer.alloc(16);
// Source-tree sizes with a few files above one block, so lanes take both reading paths.
const files = makeFiles(dir, 10000, (i) => (i % 997 === 5 ? 131072 + i : (i * 7919) % 20000));
const fileDigests = new Map();
for (let start = 0; start < files.length; start += 2000) {
  const chunk = files.slice(start, start + 2000);
  xxhsum128(...chunk).forEach((hex, i) => fileDigests.set(chunk[i], Buffer.from(hex, 'hex')));
}
const missing = path.join(dir, 'missing');

// Reference of the parallel digest: XXH3-128 (by xxhsum) of the concatenated per-file digests,
// with 16 zero bytes for an empty path or an unreadable file.
function parallelReference(paths) {
  return referenceDigest(Buffer.concat(paths.map((p) => fileDigests.get(p) ?? ZERO_DIGEST)), dir);
}

// Reference of the sequential digest: xxhsum of the concatenated contents of the readable files.
function sequentialReference(paths) {
  const bytes = paths.filter((p) => fileDigests.has(p)).map((p) => fs.readFileSync(p));
  return referenceDigest(Buffer.concat(bytes), dir);
}

async function parallelHex(paths, concurrency = 0, throwOnError = true) {
  const output = Buffer.alloc(16);
  await native.encodedPathsDigestFilesParallelTo(encodePaths(paths), concurrency, output, 0, throwOnError);
  return output.toString('hex');
}

async function sequentialHex(paths, throwOnError = true) {
  const output = Buffer.alloc(16);
  await native.encodedPathsDigestFilesSequentialTo(encodePaths(paths), output, 0, throwOnError);
  return output.toString('hex');
}

function streamHex(state) {
  return native.streamDigestTo(state, Buffer.alloc(16)).toString('hex');
}

test('list digests match their references for lists around the lane plan boundaries', async () => {
  // 1-4 files: one lane; 5: two lanes; 40: ten lanes of one file per chunk; 10000: chunks of 32.
  for (const count of [1, 3, 4, 5, 40, 10000]) {
    const paths = files.slice(0, count);
    assert.equal(await parallelHex(paths), parallelReference(paths), `parallel, ${count} files`);
    assert.equal(await sequentialHex(paths), sequentialReference(paths), `sequential, ${count} files`);
  }
});

test('the sequential digest of A, B is the one-shot digest of their bytes; order matters', async () => {
  const [a, b] = [files[5], files[7]];
  const both = Buffer.concat([fs.readFileSync(a), fs.readFileSync(b)]);
  assert.equal(await sequentialHex([a, b]), native.digestBufferTo(both, Buffer.alloc(16)).toString('hex'));
  assert.notEqual(await sequentialHex([b, a]), await sequentialHex([a, b]));
  assert.notEqual(await parallelHex([b, a]), await parallelHex([a, b]));
  // One file: sequential is the file's own digest, parallel the digest of that digest.
  assert.equal(await sequentialHex([a]), fileDigests.get(a).toString('hex'));
  assert.equal(await parallelHex([a]), referenceDigest(fileDigests.get(a), dir));
});

test('the parallel digest does not depend on concurrency', async () => {
  const paths = files.slice(0, 777);
  const expected = parallelReference(paths);
  for (const concurrency of [1, 2, 3, 7, 10, 64, 0, -1, -2147483648]) {
    assert.equal(await parallelHex(paths, concurrency), expected, `concurrency ${concurrency}`);
  }
});

test('empty lists, lists without a NUL and a trailing path without its NUL', async () => {
  const cases = [
    // [list bytes, the entries it stands for]
    [Buffer.alloc(0), []],
    [new Uint8Array(0), []],
    [Buffer.from('no-nul-at-all'), []],
    [Buffer.from(`${files[1]}\0${files[2]}`), [files[1]]],
  ];
  for (const [list, entries] of cases) {
    const parallel = Buffer.alloc(16);
    const sequential = Buffer.alloc(16);
    await native.encodedPathsDigestFilesParallelTo(list, 0, parallel);
    await native.encodedPathsDigestFilesSequentialTo(list, sequential);
    const expectParallel = entries.length === 0 ? EMPTY_DIGEST : parallelReference(entries);
    const expectSequential = entries.length === 0 ? EMPTY_DIGEST : sequentialReference(entries);
    assert.equal(parallel.toString('hex'), expectParallel);
    assert.equal(sequential.toString('hex'), expectSequential);
  }
});

test('missing files, directories and empty paths in both throwOnError modes', async () => {
  const withGaps = [files[0], missing, files[1], '', files[2], dir, files[3]];
  const noFailures = [files[0], '', files[1], '', files[2]];

  // throwOnError false: a failed file or an empty path is 16 zero bytes (parallel) or skipped.
  assert.equal(await parallelHex(withGaps, 0, false), parallelReference(withGaps));
  assert.equal(await sequentialHex(withGaps, false), sequentialReference(withGaps));
  // Empty paths are never failures.
  assert.equal(await parallelHex(noFailures), parallelReference(noFailures));
  assert.equal(await sequentialHex(noFailures), sequentialReference(noFailures));

  const rejections = [
    // [list, parallel message, sequential message]
    [[files[0], missing], 'digestFilesParallelTo: one or more files could not be read', 'hashFilesSequential: cannot open file'],
    [[files[0], dir], 'digestFilesParallelTo: one or more files could not be read', 'hashFilesSequential: read error'],
  ];
  for (const [paths, parallelMessage, sequentialMessage] of rejections) {
    await assert.rejects(parallelHex(paths), { name: 'Error', message: parallelMessage });
    await assert.rejects(sequentialHex(paths), { name: 'Error', message: sequentialMessage });
  }
});

test('output offsets: checked at the call, and the room for 16 bytes in the work step', async () => {
  const list = encodePaths(files.slice(0, 3));
  const output = Buffer.alloc(24, 0xee);
  await native.encodedPathsDigestFilesParallelTo(list, 0, output, 8);
  assert.equal(output.subarray(8).toString('hex'), parallelReference(files.slice(0, 3)));
  assert.ok(output.subarray(0, 8).every((b) => b === 0xee));

  const small = Buffer.alloc(20);
  await assert.rejects(native.encodedPathsDigestFilesParallelTo(list, 0, small, 20), {
    message: 'digestFilesParallelTo: output buffer too small',
  });
  await assert.rejects(native.encodedPathsDigestFilesSequentialTo(list, small, 5), {
    message: 'hashFilesSequential: output buffer too small',
  });
  assert.throws(() => native.encodedPathsDigestFilesParallelTo(list, 0, small, 21), {
    name: 'RangeError',
    message: 'encodedPathsDigestFilesParallelTo: outputOffset exceeds output buffer size',
  });
  assert.throws(() => native.encodedPathsDigestFilesSequentialTo(list, small, 21), {
    name: 'RangeError',
    message: 'encodedPathsDigestFilesSequentialTo: outputOffset exceeds output buffer size',
  });
});

test('arguments of the wrong type throw at the call', () => {
  const list = encodePaths([files[0]]);
  const output = Buffer.alloc(16);
  assert.throws(() => native.encodedPathsDigestFilesParallelTo('a\0', 0, output));
  assert.throws(() => native.encodedPathsDigestFilesParallelTo(list, '2', output), TypeError);
});

test('streamAddFilesParallel feeds the per-file digests after what was fed before', async () => {
  const paths = [files[10], '', files[11], missing];
  const state = native.streamAllocState();
  native.streamAddString(state, 'head');
  const pending = native.streamAddFilesParallel(state, encodePaths(paths), 3, false);
  assert.equal(native.streamIsBusy(state), true);
  assert.equal(await pending, null);
  assert.equal(native.streamIsBusy(state), false);
  const digests = paths.map((p) => fileDigests.get(p) ?? ZERO_DIGEST);
  assert.equal(streamHex(state), referenceDigest(Buffer.concat([Buffer.from('head'), ...digests]), dir));

  // A rejection feeds nothing at all.
  const before = streamHex(state);
  await assert.rejects(native.streamAddFilesParallel(state, encodePaths(paths), 0), {
    message: 'hash_files: one or more files could not be read',
  });
  assert.equal(native.streamIsBusy(state), false);
  assert.equal(streamHex(state), before);
  // An empty list feeds nothing and fulfils with null.
  assert.equal(await native.streamAddFilesParallel(state, Buffer.alloc(0), 0), null);
  assert.equal(streamHex(state), before);
});

test('streamAddFilesSequential feeds the contents; a rejection leaves the stream as it was', async () => {
  const state = native.streamAllocState();
  assert.equal(await native.streamAddFilesSequential(state, encodePaths([files[20], files[21]])), null);
  assert.equal(streamHex(state), sequentialReference([files[20], files[21]]));

  const other = native.streamAllocState();
  native.streamAddString(other, 'fed before');
  const before = streamHex(other);
  await assert.rejects(native.streamAddFilesSequential(other, encodePaths([files[22], missing, files[23]])), {
    message: 'hashFilesSequential: cannot open file',
  });
  assert.equal(native.streamIsBusy(other), false);
  // No byte of a call that failed stays in the stream, not even the files before the failure.
  assert.equal(streamHex(other), before);
});

test('many list digests in flight at once all settle with the right digests', async () => {
  const lists = Array.from({ length: 40 }, (_, i) => files.slice(i * 50, i * 50 + 1 + (i % 9) * 20));
  const results = await Promise.all(lists.map((paths, i) => parallelHex(paths, i % 5)));
  results.forEach((hex, i) => assert.equal(hex, parallelReference(lists[i]), `list ${i}`));
});

'use strict';
// Files large enough to be read on one worker while a second one hashes them: agreement with
// xxhsum at the sizes where the hand-over changes, under a busy pool, while the file changes size,
// and at teardown.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir, xxhsum128, referenceDigest, seededBytes, encodePaths, runNode, FIXTURES, ASAN_NATIVE, asanEnv } = require('./helpers');

const dir = makeTempDir();
const KIB = 1024;
const MIB = 1024 * KIB;
// The hand-over starts at files of 4 MiB, after two 128 KiB reads, and moves the rest through
// four 512 KiB slots.
const THRESHOLD = 4 * MIB;
const SLOTS_START = 256 * KIB;
const SLOT = 512 * KIB;
const source = seededBytes(10 * MIB, 15);

const SIZES = [
  // [size, what it exercises]
  [THRESHOLD - 1, 'one byte below the threshold: read by one worker'],
  [THRESHOLD, 'exactly the threshold: the rest ends inside a slot'],
  [THRESHOLD + 1, 'one byte past it'],
  [SLOTS_START + 8 * SLOT - 1, 'one short of a full slot at the second turn of the ring'],
  [SLOTS_START + 8 * SLOT, 'ends on a slot boundary: the last read finds nothing'],
  [SLOTS_START + 8 * SLOT + 1, 'one byte in a new slot'],
  [SLOTS_START + 13 * SLOT + 12345, 'several turns, a short last slot'],
  [10 * MIB, 'ten MiB'],
];

function writeFile(name, bytes) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

const files = SIZES.map(([size]) => writeFile(`large-${size}`, source.subarray(0, size)));
const expected = xxhsum128(...files);

function streamHex(state) {
  return native.streamDigestTo(state, Buffer.alloc(16)).toString('hex');
}

test('digestFileTo of large files equals xxhsum -H2 around the threshold and the slot boundaries', async () => {
  for (const [i, [size, what]] of SIZES.entries()) {
    const output = await native.digestFileTo(files[i], Buffer.alloc(16));
    assert.equal(output.toString('hex'), expected[i], `${size} bytes: ${what}`);
  }
});

test('streamAddFile of large files continues the stream as xxhsum -H2 of the whole', async () => {
  const prefix = Buffer.from('fed before the file');
  for (const [i, [size, what]] of SIZES.entries()) {
    const state = native.streamAllocState();
    native.streamAddBuffer(state, prefix);
    await native.streamAddFile(state, files[i]);
    native.streamAddString(state, 'and after');
    const whole = Buffer.concat([prefix, source.subarray(0, size), Buffer.from('and after')]);
    assert.equal(streamHex(state), referenceDigest(whole, dir), `${size} bytes: ${what}`);
  }
});

test('list digests of large files equal the references', async () => {
  const list = encodePaths(files);
  const concatenated = Buffer.concat(SIZES.map(([size]) => source.subarray(0, size)));
  const sequential = await native.encodedPathsDigestFilesSequentialTo(list, Buffer.alloc(16));
  assert.equal(sequential.toString('hex'), referenceDigest(concatenated, dir), 'sequential: the files as one stream');
  const state = native.streamAllocState();
  await native.streamAddFilesSequential(state, list);
  assert.equal(streamHex(state), referenceDigest(concatenated, dir), 'sequential stream');
  const parallel = await native.encodedPathsDigestFilesParallelTo(list, 0, Buffer.alloc(16));
  const digests = Buffer.concat(expected.map((hex) => Buffer.from(hex, 'hex')));
  assert.equal(parallel.toString('hex'), referenceDigest(digests, dir), 'parallel: the digest of the digests');
});

test('many large digests at once, more than the pool has workers, each equal xxhsum -H2', async () => {
  // Hashing workers that start late or never (all busy with readers) leave the hashing to the
  // readers: every digest must still come out right.
  const calls = [];
  for (let round = 0; round < 6; round++) {
    for (const [i] of SIZES.entries()) {
      if (round % 2 === 0) {
        calls.push(native.digestFileTo(files[i], Buffer.alloc(16)).then((out) => [i, out.toString('hex')]));
      } else {
        const state = native.streamAllocState();
        calls.push(native.streamAddFile(state, files[i]).then(() => [i, streamHex(state)]));
      }
    }
  }
  for (const [i, hex] of await Promise.all(calls)) assert.equal(hex, expected[i], `${SIZES[i][0]} bytes`);
});

// Every prefix of zeros that a read of the resized file can end at: the sizes set are whole MiBs
// and a read cut short by a truncation stops at a page boundary, so the ends fall on multiples of
// 4 KiB.
function zeroPrefixDigests(maxBytes) {
  const state = native.streamAllocState();
  const step = Buffer.alloc(4 * KIB);
  const digests = new Set([streamHex(state)]);
  for (let length = 0; length < maxBytes; length += step.length) {
    native.streamAddBuffer(state, step);
    digests.add(streamHex(state));
  }
  return digests;
}

function runResizeFixture(env, timeout) {
  const file = path.join(makeTempDir(), 'zeros');
  fs.writeFileSync(file, '');
  const result = runNode([path.join(FIXTURES, 'resize_while_hashing.js'), file, '24'], { env, timeout });
  assert.equal(result.signal, null, `the digests did not settle within ${timeout} ms`);
  assert.equal(result.status, 0, result.stderr.slice(0, 4000));
  return { digests: JSON.parse(result.stdout), stderr: result.stderr };
}

test('a file that shrinks and grows while it is hashed gives the digest of one of its prefixes', () => {
  const valid = zeroPrefixDigests(24 * MIB);
  const { digests } = runResizeFixture({}, 60000);
  for (const [i, digest] of digests.entries()) assert.ok(valid.has(digest), `round ${i}: ${digest} is no prefix of zeros`);
});

// A sparse file of 1 TiB, which reads as zeros for many minutes; null where none can be made.
function makeSparseFile(t) {
  const sparse = path.join(makeTempDir(), 'sparse');
  try {
    fs.writeFileSync(sparse, '');
    fs.truncateSync(sparse, 2 ** 40);
    return sparse;
  } catch (error) {
    t.skip(`no 1 TiB sparse file here: ${error.message}`);
    return null;
  }
}

function terminateInFlight(sparse, kind, env, limitMs) {
  const result = runNode([path.join(FIXTURES, 'terminate_in_flight.js'), sparse, '1', kind], { env, timeout: 30000 });
  assert.equal(result.signal, null, `${kind}: terminate() did not return in 30 s`);
  assert.equal(result.status, 0, result.stderr.slice(0, 4000));
  assert.ok(Number(result.stdout) < limitMs, `${kind}: terminate() took ${result.stdout} ms`);
  return result.stderr;
}

test('terminate() of a worker with one very large file being digested returns within a second', (t) => {
  const sparse = makeSparseFile(t);
  if (sparse === null) return;
  for (const kind of ['file', 'stream', 'sequential']) terminateInFlight(sparse, kind, {}, 1000);
  fs.rmSync(sparse);
});

test('the resized-file and teardown cases under ASan and UBSan', { skip: !fs.existsSync(ASAN_NATIVE) && 'no build-asan/' }, (t) => {
  const valid = zeroPrefixDigests(24 * MIB);
  const { digests, stderr } = runResizeFixture(asanEnv(), 240000);
  assert.doesNotMatch(stderr, /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/);
  for (const [i, digest] of digests.entries()) assert.ok(valid.has(digest), `round ${i}: ${digest} is no prefix of zeros`);
  const sparse = makeSparseFile(t);
  if (sparse === null) return;
  for (const kind of ['file', 'stream']) {
    assert.doesNotMatch(terminateInFlight(sparse, kind, asanEnv(), 5000), /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/);
  }
  fs.rmSync(sparse);
});

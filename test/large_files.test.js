'use strict';
// Files large enough to be read and hashed by two workers at once: agreement with xxhsum at the
// sizes where the reads change hands, under a busy pool, with reads that fail part-way, while the
// file changes size, and at teardown.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { native, makeTempDir, xxhsum128, referenceDigest, seededBytes, encodePaths, runNode, FIXTURES, ASAN_NATIVE, asanEnv } = require('./helpers');

const dir = makeTempDir();
const KIB = 1024;
const MIB = 1024 * KIB;
// Two workers read files of 4 MiB and more, after two 128 KiB reads on the first: the rest in
// chunks of 128 KiB, which either worker claims and hashes in its turn.
const THRESHOLD = 4 * MIB;
const CHUNKS_START = 256 * KIB;
const CHUNK = 128 * KIB;
const source = seededBytes(10 * MIB, 15);

const SIZES = [
  // [size, what it exercises]
  [THRESHOLD - 1, 'one byte below the threshold: read by one worker'],
  [THRESHOLD, 'exactly the threshold, a chunk boundary: the last chunk read finds nothing'],
  [THRESHOLD + 1, 'one byte in a new chunk'],
  [CHUNKS_START + 33 * CHUNK - 1, 'one short of a full chunk'],
  [CHUNKS_START + 41 * CHUNK, 'ends on a chunk boundary after an odd number of chunks'],
  [CHUNKS_START + 42 * CHUNK + 1, 'one byte after an even number of chunks'],
  [CHUNKS_START + 67 * CHUNK + 12345, 'many chunks, a short last one'],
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

test('digestFileTo of large files equals xxhsum -H2 around the threshold and the chunk boundaries', async () => {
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
  // Second workers that start late or never (all busy with files of their own) leave the whole
  // file to the first: every digest must still come out right.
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

// Children started through onOneCore() run on one core: there the second worker of a large file
// is off the core most of the time while it holds a chunk, and the first takes such chunks over,
// racing with it when it comes back. Null where taskset cannot pin a child.
const FIRST_CPU = /^Cpus_allowed_list:\s*(\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '0';
const CAN_PIN = spawnSync('taskset', ['-c', FIRST_CPU, 'true']).status === 0;
function onOneCore(command, args) {
  return ['taskset', ['-c', FIRST_CPU, command, ...args]];
}

test('with both workers on one core every digest still equals xxhsum -H2', { skip: !CAN_PIN && 'taskset cannot keep a child on one core' }, () => {
  const script = `const native = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native.js'))});
    (async () => {
      const digests = [];
      for (const file of process.argv.slice(1)) digests.push((await native.digestFileTo(file, Buffer.alloc(16))).toString('hex'));
      process.stdout.write(JSON.stringify(digests));
    })();`;
  const result = spawnSync(...onOneCore(process.execPath, ['-e', script, ...files, ...files]), { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 0, result.stderr.slice(0, 4000));
  assert.deepEqual(JSON.parse(result.stdout), [...expected, ...expected]);
});

// Why strace cannot inject faults here, or null when it can.
function straceUnavailable() {
  const probe = spawnSync('strace', ['-f', '-qq', '-o', '/dev/null', '-e', 'trace=none', 'true'], { stdio: 'ignore' });
  if (probe.error) return `strace cannot be run (${probe.error.code}), so no read can be made to fail`;
  return probe.status === 0 ? null : 'strace cannot trace here (ptrace refused?), so no read can be made to fail';
}

// One feed of `file` in a child under strace, whose fault injection changes what the reads of that
// file return: `injection` is strace's (SYSCALL:RESULT:when=CALLS), its calls counted on each
// thread over the calls on this file alone; with `oneCore`, on one core. Returns the feed's
// outcome and, for each offset that a pread read from, the results of the preads there
// ("INJECTED" marking those strace made).
function feedUnderStrace(kind, file, injection, { oneCore = false } = {}) {
  const syscall = injection.split(':')[0];
  const log = path.join(makeTempDir(), 'strace.log');
  const strace = ['-f', '-qq', '-o', log, '--seccomp-bpf', '-P', file, '-e', `trace=${syscall}`, '-e', `inject=${injection}`,
    process.execPath, path.join(FIXTURES, 'feed_outcome.js'), kind, file];
  const result = spawnSync(...(oneCore ? onOneCore('strace', strace) : ['strace', strace]), { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.signal, null, `${kind}: no outcome within 60 s`);
  assert.equal(result.status, 0, result.stderr.slice(0, 4000));
  // "pread64(18, "", 131072, 1179648) = 0 (INJECTED)", or the same call "<... pread64 resumed>".
  const preads = new Map();
  for (const [, offset, outcome] of fs.readFileSync(log, 'utf8').matchAll(/, \d+, (\d+)\)\s+= (-?\w+(?: \w+)?(?: \(INJECTED\))?)/g)) {
    preads.set(Number(offset), [...(preads.get(Number(offset)) ?? []), outcome]);
  }
  return { ...JSON.parse(result.stdout), preads };
}

// The digest of every prefix of `content` whose length is a multiple of `step`, mapped to that
// length.
function prefixDigests(content, step) {
  const state = native.streamAllocState();
  const digests = new Map([[streamHex(state), 0]]);
  for (let length = 0; length < content.length; length += step) {
    native.streamAddBuffer(state, content.subarray(length, length + step));
    digests.set(streamHex(state), Math.min(length + step, content.length));
  }
  return digests;
}

test('a read that fails part-way through the file fails every feed with the system error, never a digest', (t) => {
  const unavailable = straceUnavailable();
  if (unavailable) return t.skip(unavailable);
  const small = files[SIZES.findIndex(([size]) => size === THRESHOLD - 1)];
  const large = files[SIZES.findIndex(([size]) => size === 10 * MIB)];
  const ROWS = [
    // [kind, file, the reads that fail, what it exercises]
    ['hashFile', large, 'pread64:error=EIO:when=3+', 'two workers: each from its third chunk on'],
    ['addFile', large, 'pread64:error=EIO:when=3+', 'two workers, a stream'],
    ['sequential', large, 'pread64:error=EIO:when=3+', 'two workers, a sequential list'],
    ['hashFile', large, 'pread64:error=EIO:when=7', 'one chunk fails, the chunks after it are read'],
    // A failed read that the first worker made again, or took over, still fails the feed.
    ...(CAN_PIN ? [['hashFile', large, 'pread64:error=EIO:when=7', 'the same on one core', { oneCore: true }]] : []),
    ...(CAN_PIN ? [['addFile', large, 'pread64:error=EIO:when=2+6', 'every sixth chunk fails, on one core', { oneCore: true }]] : []),
    ['parallel', large, 'read:error=EIO:when=3', 'a parallel list: one worker per file'],
    ['hashFile', small, 'read:error=EIO:when=3', 'one worker: the third block'],
    ['addFile', small, 'read:error=EIO:when=3', 'one worker, a stream'],
    ['sequential', small, 'read:error=EIO:when=3', 'one worker, a sequential list'],
  ];
  for (const [kind, file, injection, what, options] of ROWS) {
    const outcome = feedUnderStrace(kind, file, injection, options);
    assert.deepEqual(
      { code: outcome.error?.code, errno: outcome.error?.errno, syscall: outcome.error?.syscall, path: outcome.error?.path },
      { code: 'EIO', errno: -5, syscall: 'read', path: file },
      `${kind}, ${injection} (${what}): ${JSON.stringify(outcome)}`,
    );
  }
});

test('the first read that finds the end ends the digest there, whatever the reads after it find', (t) => {
  const unavailable = straceUnavailable();
  if (unavailable) return t.skip(unavailable);
  const large = files[SIZES.findIndex(([size]) => size === 10 * MIB)];
  const atChunkEnds = prefixDigests(source, CHUNK);
  const ROWS = [
    // [kind, the reads that find the end: strace returns 0 for them, as at the end of a file]
    ['hashFile', 'pread64:retval=0:when=4'],
    ['addFile', 'pread64:retval=0:when=1'],
    ['sequential', 'pread64:retval=0:when=9'],
    ['hashFile', 'read:retval=0:when=2'],
  ];
  for (const [kind, injection] of ROWS) {
    const { digest, preads } = feedUnderStrace(kind, large, injection);
    const length = atChunkEnds.get(digest);
    if (injection.startsWith('read')) {
      assert.equal(length, CHUNK, `${kind}, ${injection}: ${digest} is not the digest of the first block`);
      continue;
    }
    // The two workers each find the end at one chunk and read on; the first such chunk in the
    // file ends the digest. A chunk may be read twice (when the first worker takes over one the
    // second is slow to hash), and either read may count; a chunk read once where the end was
    // found is an end that no later chunk may pass.
    const ends = [...preads].filter(([, outcomes]) => outcomes.some((outcome) => outcome.endsWith('(INJECTED)')));
    const endsReadOnce = ends.filter(([, outcomes]) => outcomes.length === 1).map(([offset]) => offset);
    assert.ok(
      ends.some(([offset]) => offset === length) && length <= Math.min(...endsReadOnce),
      `${kind}, ${injection}: ${digest} (${length} bytes) ends at none of the first ends found, ${JSON.stringify(ends)}`,
    );
  }
});

// What the resize fixture's file holds in each mode, before it is resized.
const RESIZED_BYTES = 24 * MIB;
const RESIZED_CONTENT = { zeros: Buffer.alloc(RESIZED_BYTES), content: seededBytes(RESIZED_BYTES, 27) };

// Runs the resize fixture in `mode` and checks that each digest is of a prefix of the content;
// returns the child's stderr.
function checkResizedDigests(mode, env, timeout) {
  const file = path.join(makeTempDir(), mode);
  fs.writeFileSync(file, mode === 'zeros' ? '' : RESIZED_CONTENT[mode]);
  const result = runNode([path.join(FIXTURES, 'resize_while_hashing.js'), file, '24', mode], { env, timeout });
  assert.equal(result.signal, null, `${mode}: the digests did not settle within ${timeout} ms`);
  assert.equal(result.status, 0, result.stderr.slice(0, 4000));
  // The sizes set are whole pages, and a read cut short by a truncation or a write under way
  // stops at a page boundary: the reads can end at multiples of 4 KiB.
  const valid = prefixDigests(RESIZED_CONTENT[mode], 4 * KIB);
  for (const [i, digest] of JSON.parse(result.stdout).entries()) {
    assert.ok(valid.has(digest), `${mode}, round ${i}: ${digest} is the digest of no prefix of the content`);
  }
  return result.stderr;
}

test('a file that shrinks and grows while it is hashed gives the digest of one of its prefixes', () => {
  // Zeros, resized with ftruncate; and distinct bytes, cut short and written back, where a chunk
  // hashed out of its place or past the end the reads found gives a digest of no prefix.
  for (const mode of Object.keys(RESIZED_CONTENT)) checkResizedDigests(mode, {}, 60000);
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
  for (const mode of Object.keys(RESIZED_CONTENT)) {
    assert.doesNotMatch(checkResizedDigests(mode, asanEnv(), 240000), /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/);
  }
  const sparse = makeSparseFile(t);
  if (sparse === null) return;
  for (const kind of ['file', 'stream']) {
    assert.doesNotMatch(terminateInFlight(sparse, kind, asanEnv(), 5000), /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/);
  }
  fs.rmSync(sparse);
});

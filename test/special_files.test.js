'use strict';
// Files that never end, never open or report a size that says nothing: every file-reading export
// settles, refuses what is not a regular file through its own error channel, and reads a regular
// file to its end.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { native, makeTempDir, xxhsum128, runNode, FIXTURES, EMPTY_DIGEST } = require('./helpers');

const dir = makeTempDir();
execFileSync('mkfifo', [path.join(dir, 'fifo'), path.join(dir, 'fifo-written')]);
fs.writeFileSync(path.join(dir, 'version'), fs.readFileSync('/proc/version'));

// One child runs every call; a call that hangs fails this test through the time limit.
const run = runNode([path.join(FIXTURES, 'special_files.js'), dir], { timeout: 30000 });
const results = run.status === 0 ? JSON.parse(run.stdout) : null;

test('every file-reading export settles on FIFOs, devices and directories', () => {
  assert.equal(run.signal, null, `the calls did not all settle in 30 s:\n${run.stderr}`);
  assert.equal(run.status, 0, run.stderr);
});

const NOT_REGULAR = { errno: -22, syscall: 'open' };
const DIRECTORY = { errno: -21, syscall: 'read' };
const MISSING = { errno: -2, syscall: 'open' };

// [export, failure message prefix, whether the path is the second entry of a list]
const REJECTING = [
  ['digestFileTo', 'hashFile', false],
  ['streamAddFile', 'updateFile', false],
  ['encodedPathsDigestFilesSequentialTo', 'hashFilesSequential', true],
  ['streamAddFilesSequential', 'hashFilesSequential', true],
  ['lz4ReadAndCompress', 'lz4ReadAndCompress', false],
];
// [input, expected details, message suffix]
const REFUSED = [
  ['fifo', NOT_REGULAR, 'not a regular file'],
  ['fifo with a writer', NOT_REGULAR, 'not a regular file'],
  ['/dev/zero', NOT_REGULAR, 'not a regular file'],
  ['/dev/urandom', NOT_REGULAR, 'not a regular file'],
  ['directory', DIRECTORY, 'read error'],
  ['missing', MISSING, 'cannot open file'],
];

test('single-file and sequential exports reject with the message, errno and syscall of the cause', () => {
  for (const [name, prefix, listed] of REJECTING) {
    for (const [input, details, suffix] of REFUSED) {
      const expected = { message: `${prefix}: ${suffix}`, ...details, ...(listed ? { index: 1, failed: 1 } : {}) };
      assert.deepEqual(results[`${name} ${input}`].error, expected, `${name} ${input}`);
    }
  }
});

test('the parallel list digests name the first failing position and the count', () => {
  for (const [name, message] of [
    ['encodedPathsDigestFilesParallelTo', 'digestFilesParallelTo: one or more files could not be read'],
    ['streamAddFilesParallel', 'hash_files: one or more files could not be read'],
  ]) {
    for (const [input, details] of REFUSED) {
      assert.deepEqual(results[`${name} ${input}`].error, { message, ...details, index: 1, failed: 1 }, `${name} ${input}`);
    }
  }
});

test('without throwOnError a refused file digests as zeros; filesEqual answers false', () => {
  for (const [input] of REFUSED) {
    assert.deepEqual(results[`digestFileTo without throwOnError ${input}`], { value: '0'.repeat(32) }, input);
    assert.deepEqual(results[`filesEqual with itself ${input}`], { value: false }, input);
  }
});

test('a /proc file, which reports size 0, is read to its end by every export', () => {
  const [reference] = xxhsum128('/proc/version');
  assert.notEqual(reference, EMPTY_DIGEST);
  const proc = (name) => results[`${name} /proc/version`];
  const copy = (name) => results[`${name} copy of /proc/version`];
  assert.deepEqual(proc('digestFileTo'), { value: reference });
  assert.deepEqual(proc('streamAddFile'), { value: reference });
  assert.deepEqual(proc('lz4ReadAndCompress'), { value: fs.readFileSync('/proc/version').toString('hex') });
  assert.deepEqual(proc('filesEqual with itself'), { value: true });
  for (const name of Object.keys(results).map((key) => key.slice(0, key.indexOf(' ')))) {
    assert.deepEqual(proc(name), copy(name), name);
  }
});

test('filesEqual compares /proc files by content', async () => {
  assert.equal(await native.filesEqual('/proc/self/status', '/proc/cpuinfo'), false);
  assert.equal(await native.filesEqual('/proc/version', path.join(dir, 'version')), true);
});

test('a cache file list treats directories, FIFOs and devices as files that cannot be read', () => {
  const root = makeTempDir();
  fs.writeFileSync(path.join(root, 'plain'), 'plain content');
  fs.mkdirSync(path.join(root, 'directory'));
  execFileSync('mkfifo', [path.join(root, 'fifo')]);
  fs.symlinkSync('/dev/zero', path.join(root, 'zero'));
  const names = ['directory', 'fifo', 'missing', 'plain', 'zero'];
  const run = runNode([path.join(FIXTURES, 'cache_special_entries.js'), root, path.join(root, 'cache.qln'), ...names], { timeout: 30000 });
  assert.equal(run.signal, null, 'the cache cycles did not end in 30 s');
  assert.equal(run.status, 0, run.stderr);
  const { status, changed, hashes } = JSON.parse(run.stdout);
  // Each unreadable entry is reported changed with no hash, as a missing file is, every time.
  assert.equal(status, 'Changed');
  assert.deepEqual(changed, ['directory', 'fifo', 'missing', 'zero']);
  const [plain] = xxhsum128(path.join(root, 'plain'));
  assert.deepEqual(hashes, { directory: null, fifo: null, missing: null, plain, zero: null });
});

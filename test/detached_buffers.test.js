'use strict';
// Caller memory that goes away while a task runs: every asynchronous export that takes a buffer
// either works on its own copy (the result is the one intact memory gives) or, for an output,
// rejects instead of writing. Each case runs in a child of its own, so that a crash fails the
// case; the sanitizer build runs them once more where it exists.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, makeFiles, runNode, FIXTURES, ASAN_NATIVE, RESIZABLE_BUFFERS, asanEnv } = require('./helpers');

const dir = makeTempDir();
makeFiles(dir, 2000, (i) => 100 + (i % 300));

const INPUTS = [
  'lz4CompressBlockAsync',
  'lz4DecompressBlockAsync',
  'lz4DecompressAndWrite',
  'encodedPathsDigestFilesParallelTo',
  'encodedPathsDigestFilesSequentialTo',
  'streamAddFilesParallel',
  'streamAddFilesSequential',
];
// [case, the rejection's message]
const OUTPUTS = [
  ['digestFileTo', 'digestFileTo: output buffer was detached or resized'],
  ['encodedPathsDigestFilesParallelTo output', 'encodedPathsDigestFilesParallelTo: output buffer was detached or resized'],
  ['encodedPathsDigestFilesSequentialTo output', 'encodedPathsDigestFilesSequentialTo: output buffer was detached or resized'],
];
// The cache exports: arguments that are only read give the result intact memory gives, and the
// state or dataBuf, which the completion writes, make it reject.
const CACHE_INPUTS = [
  'cacheOpen fileList', 'cacheOpen rootPath', 'cacheOpen changedPaths', 'cacheWaitUnlocked state',
  'cacheWrite fileList', 'cacheWrite other fileList', 'cacheWrite rootPath', 'cacheWrite payload',
  'cacheWriteNew fileList', 'cacheWriteNew rootPath', 'cacheWriteNew payload',
];
const CACHE_OUTPUTS = [
  ['cacheOpen state', 'cacheOpen: state buffer was detached or resized'],
  ['cacheOpenLockOnly state', 'cacheOpenLockOnly: state buffer was detached or resized'],
  ['cacheWrite state', 'cacheWrite: state buffer was detached or resized'],
  ['cacheWrite dataBuf', 'cacheWrite: dataBuf was detached or resized'],
  ['cacheWriteNew state', 'cacheWriteNew: state buffer was detached or resized'],
];
// cacheOpen's own image as dataBuf, which the write works on in place: it cannot be resized, and
// Node clones rather than moves it on a transfer, so the write goes on as on intact memory.
const CACHE_IMAGE = 'cacheWrite image';
const HOWS = RESIZABLE_BUFFERS ? ['transfer', 'shrink'] : ['transfer'];

function runCase(name, how, env) {
  const result = runNode(['--expose-gc', path.join(FIXTURES, 'detach_during_task.js'), name, how, dir], { env, timeout: 240000 });
  assert.equal(result.signal, null, `${name} ${how}: ended by ${result.signal}\n${result.stderr.slice(-3000)}`);
  assert.equal(result.status, 0, `${name} ${how}:\n${result.stderr.slice(-3000)}`);
  return JSON.parse(result.stdout);
}

function runAll(env) {
  assert.deepEqual(runCase(CACHE_IMAGE, 'transfer', env), { match: true }, CACHE_IMAGE);
  for (const how of HOWS) {
    for (const name of [...INPUTS, ...CACHE_INPUTS]) assert.deepEqual(runCase(name, how, env), { match: true }, `${name} ${how}`);
    for (const [name, error] of [...OUTPUTS, ...CACHE_OUTPUTS]) assert.deepEqual(runCase(name, how, env), { error }, `${name} ${how}`);
  }
}

test('inputs taken away during the task are not read; outputs taken away are not written', () => runAll({}));

test('the same under AddressSanitizer', { skip: !fs.existsSync(ASAN_NATIVE) && 'no build-asan/' }, () => runAll(asanEnv()));
